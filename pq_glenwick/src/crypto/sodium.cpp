#include "pq_glenwick/src/crypto/sodium.h"

#include <sodium.h>

#include "pq_glenwick/src/crypto/check.h"

namespace glenwick::crypto {

void ensure_sodium() {
  // A function-local static runs its initialiser exactly once, and other
  // threads wait for it to finish.
  static const bool ready = [] {
    detail::require(sodium_init() >= 0, "libsodium failed to initialise");
    return true;
  }();
  (void)ready;
}

}  // namespace glenwick::crypto
