#pragma once
// The calling thread's stack as return addresses, and their text form. Taking
// the addresses is cheap (no allocation after the first call, no symbols);
// naming them is not, so code that may never show a trace keeps the addresses
// and formats them only when it does.

#include <string>
#include <vector>

namespace common {

using StackFrames = std::vector<void*>;

// Up to `max_frames` return addresses of the caller's stack, innermost first.
[[nodiscard]] StackFrames capture_stack(int max_frames = 64);

// "stack backtrace:" and one line per frame, "\n  {index}: {binary(symbol+offset) [address]}",
// C++ names demangled.
[[nodiscard]] std::string format_stack(const StackFrames& frames);

// format_stack(capture_stack()) without this function's own frame.
[[nodiscard]] std::string current_backtrace();

}  // namespace common
