#pragma once

#include <string_view>

namespace common {

// Names the calling thread (the kernel keeps the first 15 bytes).
void set_current_thread_name(std::string_view name);

}  // namespace common
