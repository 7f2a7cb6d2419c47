#pragma once
// Ed25519 (RFC 8032) signatures made with the device's handshake certificate
// and checked against a peer's certificate key. The membership messages carry
// them; they are the only thing that makes such a message trustworthy.
//
// Pure functions; any thread may call them.

#include <array>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/noise/tunnel_error.h"

namespace glenwick::noise::handshake {

inline constexpr size_t kEd25519SignatureBytes = 64;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureBytes>;

// Signs message with the certificate's private key (deterministic nonce, as
// RFC 8032 prescribes) and checks the new signature with the key derived from
// it. A certificate whose public half is not that derived key is refused with
// WrongKey and the Error line "Certificate public key does not belong to its
// private key": peers would verify with the public half and drop every message
// signed here. The expanded secret key is wiped before returning. A failed
// self-check stops the process (it cannot happen with a correct Ed25519).
[[nodiscard]] common::Result<Ed25519Signature, TunnelError> sign_ed25519(
    const handshakecert::HandshakeCert& certificate, std::span<const uint8_t> message);

enum class Ed25519Check : uint8_t {
  Valid,
  // Not a usable Ed25519 public key: no curve point, not canonical, or of small
  // order (such a key would accept forged signatures).
  BadKey,
  BadSignature,
};

[[nodiscard]] Ed25519Check verify_ed25519(
    std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
    std::span<const uint8_t, kEd25519SignatureBytes> signature);

}  // namespace glenwick::noise::handshake
