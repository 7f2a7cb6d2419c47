#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace common {

// Names the calling thread (the kernel keeps the first 15 bytes).
void set_current_thread_name(std::string_view name);

// Starts `body` on a new detached thread, named `name` unless it is empty.
// False (and `body` dropped) when the system cannot make the thread; nothing
// is thrown.
[[nodiscard]] bool spawn_detached(std::string name, std::function<void()> body);

}  // namespace common
