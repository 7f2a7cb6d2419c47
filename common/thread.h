#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/result.h"

namespace common {

// Names the calling thread (the kernel keeps the first 15 bytes).
void set_current_thread_name(std::string_view name);

// The cores this process may run on (its affinity mask: a process confined
// to some cores counts those), else every core the system has; at least 1.
[[nodiscard]] uint32_t usable_cores();

// Starts `body` on a new detached thread, named `name` unless it is empty.
// False (and `body` dropped) when the system cannot make the thread; nothing
// is thrown.
[[nodiscard]] bool spawn_detached(std::string name, std::function<void()> body);

// Starts `body` on a new joinable thread. std::thread reports a start the
// system refuses (no threads or no memory left for a stack) by exception; here
// it is the error, with the system's reason, so a component that cannot start
// its thread reports it as any other failure.
template <class F>
[[nodiscard]] Result<std::thread> start_thread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    return fail(e.code().message());
  } catch (const std::exception& e) {  // no memory for the thread's state
    return fail(e.what());
  }
}

}  // namespace common
