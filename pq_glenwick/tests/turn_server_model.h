#pragma once
// A TURN server's side of one allocation, as RFC 8656 has it, for the TURN
// client's tests and fuzz target: it answers the client's requests as told
// (signed with the long-term key, as coturn signs every answer to an
// authenticated request but its 401 and 438), keeps permissions for 300 s
// and channel bindings for 600 s from their grant, and says what the relay
// does with the client's datagrams and a peer's. Its grants check the
// request's nonce against its own, which it may change (a stale one gets an
// unsigned 438 with the new one), and refuse the peer IPs it denies, as
// coturn's denied-peer-ip does (a signed 403).

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/socket_address.h"
#include "pq_glenwick/src/noise/stun_message.h"

namespace glenwick::device::testing {

class TurnServerModel {
 public:
  static constexpr std::string_view kUser = "user";
  static constexpr std::string_view kPassword = "pass";
  static constexpr std::string_view kRealm = "wendral.net";
  static constexpr common::Seconds kPermissionLifetime{300};
  static constexpr common::Seconds kChannelLifetime{600};
  static constexpr common::Seconds kChannelRest{300};

  explicit TurnServerModel(common::SocketAddress relayed) : relayed_(relayed) {}

  static noise::StunMessage parse(std::span<const uint8_t> request) {
    auto m = noise::parse_stun_message(request);
    return m ? std::move(*m) : noise::StunMessage{};
  }
  static bool signed_request(std::span<const uint8_t> request) {
    return parse(request).find(noise::stun_attr::kMessageIntegrity) != nullptr;
  }
  static common::SecretArray<16> key(std::string_view realm = kRealm) {
    return noise::stun_long_term_key(kUser, realm, kPassword);
  }

  // An error answer; 401 and 438 carry REALM and NONCE (none when `nonce`
  // is empty). `sign`: with MESSAGE-INTEGRITY under `realm`'s key.
  static std::vector<uint8_t> error(std::span<const uint8_t> request, uint16_t code, bool sign,
                                    std::string_view nonce = "n1",
                                    std::string_view realm = kRealm) {
    const auto m = parse(request);
    noise::StunMessageWriter w(m.method, noise::StunClass::ErrorResponse, m.transaction_id);
    w.add_error_code({code, "x"});
    if (code == 401 || code == 438) {
      w.add_text(noise::stun_attr::kRealm, realm);
      if (!nonce.empty()) w.add_text(noise::stun_attr::kNonce, nonce);
    }
    if (sign) w.add_message_integrity(key(realm).span());
    return *w.finish();
  }
  // What a server answers with `code`: signed when the request was (but a
  // 401 or 438).
  static std::vector<uint8_t> refuse(std::span<const uint8_t> request, uint16_t code,
                                     std::string_view nonce = "n1") {
    return error(request, code, code != 401 && code != 438 && signed_request(request), nonce);
  }

  // A success answer of `method` (the request's when 0) carrying the
  // request's transaction id, signed when `sign`. Allocate gets the relayed
  // address; Allocate and Refresh a LIFETIME.
  std::vector<uint8_t> success(std::span<const uint8_t> request, uint32_t lifetime = 600,
                               bool sign = true, uint16_t method = 0) const {
    const auto m = parse(request);
    const uint16_t answer = method != 0 ? method : m.method;
    noise::StunMessageWriter w(answer, noise::StunClass::SuccessResponse, m.transaction_id);
    if (answer == noise::stun_method::kAllocate) {
      w.add_xor_address(noise::stun_attr::kXorRelayedAddress, relayed_);
    }
    if (answer == noise::stun_method::kAllocate || answer == noise::stun_method::kRefresh) {
      w.add_u32(noise::stun_attr::kLifetime, lifetime);
    }
    if (sign) w.add_message_integrity(key().span());
    return *w.finish();
  }

  // Grants the request as the server does: its permissions and binding
  // start (or start again) now; answers signed. A signed request with
  // another nonce than the server's gets a 438 with the server's; a
  // CreatePermission or ChannelBind for a denied IP a 403. A ChannelBind
  // that RFC 8656 forbids (the number or the address held otherwise, up to
  // 5 minutes past the binding's end) is refused with 400 and counted.
  std::vector<uint8_t> grant(std::span<const uint8_t> request, common::MonoTime now) {
    const auto m = parse(request);
    if (const auto* n = m.find(noise::stun_attr::kNonce);
        signed_request(request) &&
        (n == nullptr || std::string_view(reinterpret_cast<const char*>(n->value.data()),
                                          n->value.size()) != nonce_)) {
      return error(request, 438, false, nonce_);
    }
    if (m.method == noise::stun_method::kCreatePermission) {
      for (const auto& a : m.attributes) {
        if (a.type != noise::stun_attr::kXorPeerAddress) continue;
        auto peer = noise::decode_stun_xor_address(a.value, m.transaction_id);
        if (peer && denied_.count(peer->ip()) != 0) return refuse(request, 403);
      }
      for (const auto& a : m.attributes) {
        if (a.type != noise::stun_attr::kXorPeerAddress) continue;
        auto peer = noise::decode_stun_xor_address(a.value, m.transaction_id);
        if (peer) permissions_[peer->ip()] = now + kPermissionLifetime;
      }
    }
    if (m.method == noise::stun_method::kChannelBind) {
      const auto* number = m.find(noise::stun_attr::kChannelNumber);
      const auto* address = m.find(noise::stun_attr::kXorPeerAddress);
      auto peer = address ? noise::decode_stun_xor_address(address->value, m.transaction_id)
                          : common::Result<common::SocketAddress, noise::StunError>(
                                common::fail(noise::StunError::kBadAttribute));
      if (number == nullptr || number->value.size() != 4 || !peer) return refuse(request, 400);
      if (denied_.count(peer->ip()) != 0) return refuse(request, 403);
      const uint16_t n = static_cast<uint16_t>(number->value[0] << 8 | number->value[1]);
      if (!bind_allowed(n, *peer, now)) {
        ++forbidden_binds;
        return refuse(request, 400);
      }
      bindings_[n] = {*peer, now + kChannelLifetime};
      numbers_[*peer] = n;
      permissions_[peer->ip()] = now + kPermissionLifetime;
    }
    return success(request);
  }

  // Where the relay sends one datagram of the client, and what: ChannelData
  // on a live binding or a Send indication, either to a permitted IP.
  std::optional<std::pair<common::SocketAddress, std::vector<uint8_t>>> relay(
      std::span<const uint8_t> datagram, common::MonoTime now) const {
    if (!datagram.empty() && (datagram[0] & 0xC0) == 0x40) {
      common::ByteReader r(datagram);
      const uint16_t n = r.u16_be();
      const auto payload = r.view(r.u16_be());
      const auto b = bindings_.find(n);
      if (!r.ok() || b == bindings_.end() || now >= b->second.second) return std::nullopt;
      if (!permitted(b->second.first.ip(), now)) return std::nullopt;
      return std::pair{b->second.first, std::vector<uint8_t>(payload.begin(), payload.end())};
    }
    const auto m = parse(datagram);
    if (m.method != noise::stun_method::kSend || m.cls != noise::StunClass::Indication) {
      return std::nullopt;
    }
    const auto* address = m.find(noise::stun_attr::kXorPeerAddress);
    const auto* data = m.find(noise::stun_attr::kData);
    if (address == nullptr || data == nullptr) return std::nullopt;
    auto peer = noise::decode_stun_xor_address(address->value, m.transaction_id);
    if (!peer || !permitted(peer->ip(), now)) return std::nullopt;
    return std::pair{*peer, data->value};
  }

  // A peer's datagram to the relayed address as the server passes it on:
  // ChannelData on the peer's live binding, else a Data indication; nothing
  // without a permission for the peer's IP.
  std::optional<std::vector<uint8_t>> from_peer(const common::SocketAddress& peer,
                                                std::span<const uint8_t> payload,
                                                common::MonoTime now) const {
    if (!permitted(peer.ip(), now)) return std::nullopt;
    const auto n = numbers_.find(peer);
    if (n != numbers_.end() && bound_peer(n->second, now) == peer) {
      common::ByteWriter w(4 + payload.size());
      w.u16_be(n->second);
      w.u16_be(static_cast<uint16_t>(payload.size()));
      w.bytes(payload);
      return w.take();
    }
    return data_indication(peer, payload);
  }
  static std::vector<uint8_t> data_indication(const common::SocketAddress& peer,
                                              std::span<const uint8_t> payload) {
    noise::StunMessageWriter w(noise::stun_method::kData, noise::StunClass::Indication,
                               noise::StunTransactionId{7});
    w.add_xor_address(noise::stun_attr::kXorPeerAddress, peer);
    w.add(noise::stun_attr::kData, payload);
    return *w.finish();
  }

  [[nodiscard]] bool permitted(const common::IpAddress& ip, common::MonoTime now) const {
    const auto p = permissions_.find(ip);
    return p != permissions_.end() && now < p->second;
  }
  // The peer a number is bound to now.
  [[nodiscard]] std::optional<common::SocketAddress> bound_peer(uint16_t n,
                                                                common::MonoTime now) const {
    const auto b = bindings_.find(n);
    if (b == bindings_.end() || now >= b->second.second) return std::nullopt;
    return b->second.first;
  }
  // RFC 8656 section 12: a number and an address stay out of other bindings
  // until 5 minutes after their binding ran out.
  [[nodiscard]] bool bind_allowed(uint16_t n, const common::SocketAddress& peer,
                                  common::MonoTime now) const {
    const auto b = bindings_.find(n);
    if (b != bindings_.end() && b->second.first != peer && now < b->second.second + kChannelRest) {
      return false;
    }
    const auto p = numbers_.find(peer);
    if (p == numbers_.end() || p->second == n) return true;
    const auto& other = bindings_.at(p->second);
    return other.first != peer || now >= other.second + kChannelRest;
  }

  // The nonce the server takes from now on.
  void rotate_nonce(std::string nonce) { nonce_ = std::move(nonce); }
  [[nodiscard]] const std::string& nonce() const { return nonce_; }
  // Refuses permissions and channels for `ip` from now on.
  void deny(const common::IpAddress& ip) { denied_.insert(ip); }

  uint32_t forbidden_binds = 0;

 private:
  common::SocketAddress relayed_;
  std::string nonce_ = "n1";  // what the challenge (refuse(request, 401)) gives
  std::set<common::IpAddress> denied_;
  std::map<common::IpAddress, common::MonoTime> permissions_;
  // number -> (peer, end of the binding)
  std::map<uint16_t, std::pair<common::SocketAddress, common::MonoTime>> bindings_;
  std::map<common::SocketAddress, uint16_t> numbers_;  // each peer's last number
};

}  // namespace glenwick::device::testing
