/*
 * Wipes memory with explicit_bzero, and compares by OR-ing every byte difference, since an early
 * exit would reveal the mismatch position.
 */
#include "common/secret.h"

#include <cstring>

namespace common {

void secure_wipe(void* p, size_t n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace common
