// Tunn::handle_verified_packet: what a tunnel does with a datagram the device
// verified and found to be its peer's.

#include <optional>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"
#include "pq_glenwick/src/noise/log_targets.h"
#include "pq_glenwick/src/noise/pq_handshake.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::noise {

namespace {

// High byte first: 0x05 0xDC gives 5 << 8 | 220 = 1500. Both bytes must exist, so callers check
// the length before they call.
size_t be16(const uint8_t* p) { return size_t{p[0]} << 8 | p[1]; }

constexpr size_t kIpv4HeaderBytes = 20;  // RFC 791, without options
constexpr size_t kIpv6HeaderBytes = 40;  // RFC 8200

// Joins several lambdas into one callable. The using-declaration puts their call operators in one
// overload set, so std::visit picks by the type the packet holds, and a packet type that no lambda
// takes fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

TunnResult Tunn::handle_verified_packet(const ParsedPacket& packet, std::span<uint8_t> dst,
                                        const McElieceDecapsulation* decapsulated) {
  return std::visit(
      Overloaded{
          [&](const HandshakeInit& p) { return accept_handshake_initiation(*this, p, dst); },
          [&](const HandshakeInitPq35& p) {
            return accept_pq35_initiation(*this, p, dst, decapsulated);
          },
          [&](const HandshakeInitPost35& p) {
            return accept_post35_initiation(*this, p, dst, decapsulated);
          },
          [&](const HandshakeResponse& p) { return accept_handshake_response(*this, p, dst); },
          [&](const HandshakeResponsePq35& p) { return accept_pq35_response(*this, p, dst); },
          [&](const HandshakeResponsePost35& p) { return accept_post35_response(*this, p, dst); },
          [&](const CookieReply& p) { return handle_cookie_reply(p); },
          [&](const ParsedPacket::Data& p) { return handle_data(p.packet, dst); },
          [&](const ParsedPacket::ProtocolData&) {
            common::log::debug(kNoiseTarget,
                               "Verified packet is (already handled) protocol data; DONE.");
            // std::visit needs one return type from all the lambdas, so Done is wrapped in a
            // TunnResult here.
            return TunnResult(TunnResult::Done{});
          },
          [&](const ParsedPacket::MembershipAnonymous&) { return TunnResult(TunnResult::Done{}); },
          [&](const ParsedPacket::MembershipSigned&) { return TunnResult(TunnResult::Done{}); },
      },
      packet.value());
}

TunnResult Tunn::handle_cookie_reply(const CookieReply& reply) {
  common::log::debug(kNoiseTarget, "Received cookie_reply (local_idx {})", reply.receiver_idx);
  {
    // The lock covers the checks and the store together. The block ends before the timers are
    // touched, so they run without it.
    auto hs = handshake_.lock();
    crypto::CookieState& cookies = hs->cookies;
    if (!cookies.last_mac1) return TunnResult::err(TunnelError::UnexpectedPacket);
    if (reply.receiver_idx != cookies.index) return TunnResult::err(TunnelError::WrongIndex);
    const NoiseParams& p = hs->params;
    // The peer's certificate key takes the place of its static key when there is one. The reply
    // opens only if its sender derived the same key.
    const auto key = derive_label_key("cookie--", p.peer_cert_public_key
                                                      ? p.peer_cert_public_key->as_bytes()
                                                      : p.peer_static_public.as_bytes());
    // A local buffer takes the output, so a failed open leaves the stored cookie as it was.
    std::array<uint8_t, 16> cookie{};
    if (!crypto::chacha20poly1305::xopen(key, reply.nonce, *cookies.last_mac1,
                                         reply.encrypted_cookie, cookie)) {
      return TunnResult::err(TunnelError::InvalidAeadTag);
    }
    cookies.cookie = cookie;
  }
  tick_packet_received();
  set_timer(TimerName::TimeCookieReceived);
  common::log::debug(kNoiseTarget, "Did set cookie");
  return TunnResult::Done{};
}

TunnResult Tunn::handle_data(const DataPacket& packet, std::span<uint8_t> dst) {
  SharedOpen opened = open_data(packet, dst);
  // open_data is const and only names the session to switch to; the switch happens here. It
  // follows a packet that decrypted, even one that deliver_data then refuses as malformed.
  if (opened.promote) promote(packet.receiver_idx, opened.promote);
  return std::move(opened.result);
}

// Tries this tunnel's slot and then the same slot of the tunnel in chained_. A session equal to
// tried is skipped in both, so a caller can pass the one it has already used.
Tunn::SharedOpen Tunn::open_data(const DataPacket& packet, std::span<uint8_t> dst,
                                 const Session* tried) const {
  const uint32_t index = packet.receiver_idx;
  const size_t slot = index & 7;
  common::Result<std::span<uint8_t>, TunnelError> plain =
      common::fail(TunnelError::NoCurrentSession);
  // The own slot first, alone: the common case takes no other lock. A
  // failed open clears dst, so a second attempt can use it directly.
  std::shared_ptr<Session> own;
  bool own_tried = false;
  {
    auto mine = sessions_[slot]->read();
    if (*mine != nullptr && mine->get() != tried) {
      plain = (*mine)->decrypt_packet(packet, dst);
      own_tried = true;
    }
    // The session is kept when it may have to become current, or when the
    // predecessor's slot is to be tried (after a rotation both may hold it).
    if (plain ? index != current_.load() : chained_ != nullptr) own = *mine;
  }
  if (!plain && chained_ != nullptr) {
    auto old = chained_->sessions[slot]->read();
    Session* previous = old->get();
    // After a failure own still points at this tunnel's session, so a session held by both tunnels
    // isn't tried twice.
    if (previous != nullptr && previous != tried && previous != own.get()) {
      if (own_tried) {
        common::log::debug(kNoiseTarget, "handle_data received error {}, trying old tunnel",
                           plain.error());
      } else if (!own) {
        common::log::debug(kNoiseTarget,
                           "handshake not complete, forwarding packet to old session");
      }
      // Replaces the first error too: if both opens fail, the caller gets the older session's
      // error.
      plain = previous->decrypt_packet(packet, dst);
      if (!plain && own_tried) common::log::debug(kNoiseTarget, "old tunnel decaps failed as well");
    }
    own.reset();  // a packet that opened here keeps the current session
  }
  if (!plain) return {TunnResult::err(plain.error()), nullptr};
  SharedOpen out{deliver_data(*plain), nullptr};
  // own survives to this point only if this tunnel's slot opened the packet under an index that
  // isn't the current one.
  if (own && would_become_current(index)) out.promote = std::move(own);
  return out;
}

void Tunn::promote(uint32_t index, const std::shared_ptr<Session>& session) {
  // open_data has released the slot lock by now, so another session may have taken the slot.
  // Comparing pointers keeps a stale result from making that one current.
  if (sessions_[index & 7]->read()->get() != session.get()) return;
  set_current_session(index);
}

std::shared_ptr<Session> Tunn::current_session_for(const DataPacket& packet) const {
  if (packet.receiver_idx != current_.load()) return nullptr;
  // Copies the shared_ptr out under the read lock, so the session stays alive after the lock goes.
  // The result is null if the slot is empty.
  return *sessions_[packet.receiver_idx & 7]->read();
}

TunnResult Tunn::deliver_data(std::span<uint8_t> p) const {
  // Runs before the contents are checked, so keepalives and malformed packets count as received
  // too; the data timer and rx_bytes_ wait for an acceptable header.
  tick_packet_received();

  if (p.empty()) return TunnResult::Done{};  // keepalive
  const uint8_t version = p[0] >> 4;
  // The header's own length field decides what is delivered; one shorter than
  // the header itself (IPv4 20 bytes, IPv6 40) is as malformed as one longer
  // than the packet.
  if (version == 4 && p.size() >= kIpv4HeaderBytes) {
    // Bytes beyond the header's total are cut off: 96 bytes of plaintext with a total of 84 yield
    // the first 84.
    const size_t total = be16(p.data() + 2);
    if (total >= kIpv4HeaderBytes && total <= p.size()) {
      set_timer(TimerName::TimeLastDataPacketReceived);
      rx_bytes_.fetch_add(static_cast<uint32_t>(total));
      return TunnResult::WriteToTunnelV4{p.first(total),
                                         common::IpAddress::v4({p[12], p[13], p[14], p[15]})};
    }
  } else if (version == 6 && p.size() >= kIpv6HeaderBytes) {
    const size_t total = kIpv6HeaderBytes + be16(p.data() + 4);  // never below the header
    if (total <= p.size()) {
      set_timer(TimerName::TimeLastDataPacketReceived);
      rx_bytes_.fetch_add(static_cast<uint32_t>(total));
      std::array<uint8_t, 16> source{};
      std::copy_n(p.begin() + 8, 16, source.begin());
      return TunnResult::WriteToTunnelV6{p.first(total), common::IpAddress::v6(source)};
    }
  }
  return TunnResult::err(TunnelError::InvalidPacket);
}

}  // namespace glenwick::noise
