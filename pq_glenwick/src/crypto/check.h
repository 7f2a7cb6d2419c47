#pragma once
// Size-rule checks of the primitives: a broken rule is a programming error in
// the caller, so it ends the process with a message naming the rule.

#include <cstdio>
#include <cstdlib>

namespace glenwick::crypto::detail {

[[noreturn]] inline void rule_broken(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

inline void require(bool ok, const char* message) {
  if (!ok) [[unlikely]] rule_broken(message);
}

}  // namespace glenwick::crypto::detail
