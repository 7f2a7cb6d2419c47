#pragma once
// A peer's handshake selections, read from the device's encryption settings
// (keys P2P_HANDSHAKE_METHOD and P2P_HANDSHAKE_CPA_KEM) whenever a tunnel is
// built. An absent key means the default; an unknown text logs a warning and
// gives the default too.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace glenwick::noise {

enum class HandshakeMethod : uint8_t {
  ClassicWireGuard = 0,  // always the classic X25519 exchange
  QuillfernPQ = 1,       // post-quantum when the peer's key file is known, else classic
};

// The ephemeral KEM of a pq35 initiation (post35 always uses Kyber768).
enum class CpaKem : uint8_t {
  Varlow = 0,
  Kyber768 = 1,
};

inline constexpr HandshakeMethod kDefaultHandshakeMethod = HandshakeMethod::QuillfernPQ;
inline constexpr CpaKem kDefaultCpaKem = CpaKem::Kyber768;

// "ClassicWireGuard" / "QuillfernPQ"; "Varlow" / "Kyber768".
std::string_view to_string(HandshakeMethod method);
std::string_view to_string(CpaKem kem);

// Exact, case-sensitive match of the whole text. Anything else: a Warn line
// (target glenwick::noise) and the default.
HandshakeMethod parse_handshake_method(std::string_view text);
CpaKem parse_handshake_cpa_kem(std::string_view text);

}  // namespace glenwick::noise

template <>
struct fmt::formatter<glenwick::noise::HandshakeMethod> : fmt::formatter<std::string_view> {
  auto format(glenwick::noise::HandshakeMethod m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(glenwick::noise::to_string(m), ctx);
  }
};
template <>
struct fmt::formatter<glenwick::noise::CpaKem> : fmt::formatter<std::string_view> {
  auto format(glenwick::noise::CpaKem k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(glenwick::noise::to_string(k), ctx);
  }
};
