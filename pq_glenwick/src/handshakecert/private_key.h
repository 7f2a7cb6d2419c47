#pragma once
// An X25519 private key (32-byte scalar, clamped per RFC 7748 when used) and
// the Diffie-Hellman operations on it, served by libsodium. The same type holds
// static keys and handshake ephemerals.

#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include "common/random.h"
#include "common/result.h"
#include "common/secret.h"
#include "pq_glenwick/src/handshakecert/public_key.h"

namespace glenwick::handshakecert {

// An X25519 result. Wiped when dropped.
using SharedSecret = common::SecretArray<32>;

// Not copyable (clone() is explicit); wiped when dropped; compares in constant time.
class PrivateKey {
 public:
  explicit PrivateKey(std::span<const uint8_t, 32> bytes) : bytes_(bytes) {}
  // 32 bytes from the given random source.
  [[nodiscard]] static PrivateKey generate(common::RandomSource& random);

  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;
  [[nodiscard]] PrivateKey clone() const { return PrivateKey(bytes_.span()); }

  [[nodiscard]] std::span<const uint8_t, 32> as_bytes() const { return bytes_.span(); }
  bool operator==(const PrivateKey& o) const { return bytes_ == o.bytes_; }

  // X25519 base-point multiplication.
  [[nodiscard]] PublicKey public_key() const;

  // X25519(this, peer). A peer key of small order gives the all-zero result,
  // which is refused with an error ("X25519 result is all zeros") rather than
  // used as a key.
  [[nodiscard]] common::Result<SharedSecret> diffie_hellman(const PublicKey& peer) const;

  // Never shows the bytes.
  [[nodiscard]] std::string fmt() const { return "(Secret key)"; }

 private:
  common::SecretArray<32> bytes_;
};

}  // namespace glenwick::handshakecert

template <>
struct fmt::formatter<glenwick::handshakecert::PrivateKey> : fmt::formatter<std::string_view> {
  auto format(const glenwick::handshakecert::PrivateKey&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("(Secret key)", ctx);
  }
};
