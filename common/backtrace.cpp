/*
 * Turns a thread's stack into text in two stages: glibc's backtrace() collects raw return
 * addresses, and backtrace_symbols() names them later, with each line passed through the C++
 * demangler. When a stage can't name a frame, the output falls back to glibc's own line or to the
 * bare address.
 */
#include "common/backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace common {
namespace {

// glibc's form: "binary(symbol+0x1f) [0xaddr]"; the symbol demangled when it is a C++ name.
std::string demangle_frame(const char* line) {
  std::string text(line);
  const size_t open = text.find('(');
  const size_t plus = text.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol, such as "binary(+0x1f)", has its plus right after the parenthesis
  // and goes back unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = -1;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !plain) return text;
  return text.substr(0, open + 1) + plain.get() + text.substr(plus);
}

}  // namespace

StackFrames capture_stack(int max_frames) {
  StackFrames frames(size_t(max_frames > 0 ? max_frames : 1));
  const int n = ::backtrace(frames.data(), int(frames.size()));
  frames.resize(size_t(n > 0 ? n : 0));
  return frames;
}

std::string format_stack(const StackFrames& frames) {
  std::string out = "stack backtrace:";
  const int n = int(frames.size());
  // One malloc'd block holds both the pointer array and the strings, so the single free() covers
  // every line. It is null when memory runs out.
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      n > 0 ? ::backtrace_symbols(const_cast<void* const*>(frames.data()), n) : nullptr,
      &std::free);
  for (int i = 0; i < n; ++i) {
    out += fmt::format("\n  {:>2}: {}", i,
                       symbols ? demangle_frame(symbols.get()[i])
                               : fmt::format("{}", frames[size_t(i)]));
  }
  return out;
}

std::string current_backtrace() {
  StackFrames frames = capture_stack(65);
  if (!frames.empty()) frames.erase(frames.begin());
  return format_stack(frames);
}

}  // namespace common
