/*
 * Fills the key value from a fixed 32-byte span and renders those bytes as decimal text.
 */
#include "pq_glenwick/src/handshakecert/public_key.h"

#include <fmt/ranges.h>

namespace glenwick::handshakecert {

PublicKey::PublicKey(std::span<const uint8_t, 32> bytes) {
  for (size_t i = 0; i < 32; ++i) bytes_[i] = bytes[i];
}

std::string PublicKey::fmt() const { return ::fmt::format("PublicKey({})", bytes_); }

}  // namespace glenwick::handshakecert
