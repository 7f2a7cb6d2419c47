// The TURN client's exchanges, driven by handle() and poll(). Responses are
// matched by transaction id; a success response counts only with a valid
// MESSAGE-INTEGRITY once the client has credentials (an error response may
// lack one: a 401 always does).

#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/device/turn_client.h"

#include <algorithm>
#include <string_view>

#include "common/bytes.h"
#include "common/log.h"

namespace glenwick::device {
namespace {

// RFC 8656 section 14.7: REQUESTED-TRANSPORT carries the protocol number
// (17, UDP) in its first byte.
constexpr uint32_t kRequestedUdp = uint32_t{17} << 24;
constexpr uint16_t kUnauthorized = 401;
constexpr uint16_t kAllocationMismatch = 437;
constexpr uint16_t kStaleNonce = 438;

std::string_view kind_name(uint8_t kind) {
  switch (kind) {
    case 0: return "Allocate";
    case 1: return "Refresh";
    case 2: return "CreatePermission";
    default: return "ChannelBind";
  }
}

}  // namespace

TurnClientCore::TurnClientCore(common::SocketAddress server, std::string username,
                               common::SecretBytes password, const common::Clock& clock,
                               common::RandomSource& random, TurnTimings timings)
    : server_(server),
      username_(std::move(username)),
      password_(std::move(password)),
      clock_(clock),
      random_(random),
      timings_(timings) {}

void TurnClientCore::start_allocate(TurnOutbox& out) {
  phase_ = Phase::Allocating;
  failure_.clear();
  allocate_deadline_ = clock_.now() + timings_.allocate_bound;
  send_request(Kind::Allocate, false, {}, out);
}

std::vector<uint8_t> TurnClientCore::build(Kind kind, const noise::StunTransactionId& id,
                                           const Target& target, uint32_t lifetime) const {
  const uint16_t method = kind == Kind::Allocate     ? noise::stun_method::kAllocate
                          : kind == Kind::Refresh    ? noise::stun_method::kRefresh
                          : kind == Kind::Permission ? noise::stun_method::kCreatePermission
                                                     : noise::stun_method::kChannelBind;
  noise::StunMessageWriter w(method, noise::StunClass::Request, id);
  if (kind == Kind::Allocate) w.add_u32(noise::stun_attr::kRequestedTransport, kRequestedUdp);
  if (kind == Kind::Refresh) w.add_u32(noise::stun_attr::kLifetime, lifetime);
  if (kind == Kind::Permission && target.peer_ip) {
    w.add_xor_address(noise::stun_attr::kXorPeerAddress,
                      common::SocketAddress(*target.peer_ip, 0));
  }
  if (kind == Kind::Channel && target.peer) {
    // The number in the first two bytes, two reserved bytes of zero.
    w.add_u32(noise::stun_attr::kChannelNumber, uint32_t{target.channel} << 16);
    w.add_xor_address(noise::stun_attr::kXorPeerAddress, *target.peer);
  }
  if (key_) {
    w.add_text(noise::stun_attr::kUsername, username_);
    w.add_text(noise::stun_attr::kRealm, realm_);
    w.add(noise::stun_attr::kNonce, nonce_);
    w.add_message_integrity(key_->span());
  }
  auto bytes = w.finish();
  return bytes ? std::move(*bytes) : std::vector<uint8_t>{};
}

void TurnClientCore::send_request(Kind kind, bool nonce_retried, const Target& target,
                                  TurnOutbox& out) {
  noise::StunTransactionId id{};
  random_.fill(id);
  const uint32_t lifetime = phase_ == Phase::Closed ? 0 : 600;
  Pending p;
  p.kind = kind;
  p.bytes = build(kind, id, target, lifetime);
  if (p.bytes.empty()) {
    fail("request too long");
    return;
  }
  p.rto = timings_.initial_rto;
  p.next_at = clock_.now() + p.rto;
  p.authenticated = authenticated();
  p.nonce_retried = nonce_retried;
  p.target = target;
  out.push_back(p.bytes);
  if (phase_ != Phase::Closed) pending_[id] = std::move(p);
}

std::optional<TurnClientCore::DataIndication> TurnClientCore::channel_data(
    std::span<const uint8_t> datagram) const {
  if (phase_ != Phase::Allocated) return std::nullopt;
  common::ByteReader r(datagram);
  const uint16_t number = r.u16_be();
  const uint16_t length = r.u16_be();
  // What follows the payload is padding (the server may pad to 4 bytes).
  const std::span<const uint8_t> payload = r.view(length);
  if (!r.ok()) return std::nullopt;
  const auto peer = channel_peers_.find(number);
  if (peer == channel_peers_.end()) return std::nullopt;
  return DataIndication{peer->second, payload};
}

std::optional<TurnClientCore::DataIndication> TurnClientCore::handle(
    std::span<const uint8_t> datagram, TurnOutbox& out) {
  // ChannelData starts with 0b01, a STUN message with 0b00.
  if (!datagram.empty() && (datagram[0] & 0xC0) == 0x40) return channel_data(datagram);
  auto parsed = noise::parse_stun_message(datagram);
  if (!parsed) return std::nullopt;
  const noise::StunMessage& m = *parsed;
  if (m.cls == noise::StunClass::Indication) {
    if (m.method != noise::stun_method::kData || phase_ != Phase::Allocated) return std::nullopt;
    const auto* peer = m.find(noise::stun_attr::kXorPeerAddress);
    const auto* data = m.find(noise::stun_attr::kData);
    if (peer == nullptr || data == nullptr) return std::nullopt;
    auto address = noise::decode_stun_xor_address(peer->value, m.transaction_id);
    if (!address) return std::nullopt;
    // The value lies in `datagram` right after its 4-byte attribute header.
    const uint32_t start = data->offset + 4;
    if (start + data->value.size() > datagram.size()) return std::nullopt;
    return DataIndication{*address, datagram.subspan(start, data->value.size())};
  }
  auto it = pending_.find(m.transaction_id);
  if (it == pending_.end()) return std::nullopt;
  if (m.cls == noise::StunClass::SuccessResponse) {
    if (it->second.authenticated && key_ && !noise::stun_verify_integrity(m, key_->span())) {
      return std::nullopt;  // forged or corrupted: the retransmission goes on
    }
    const Pending request = std::move(it->second);
    pending_.erase(it);
    on_success(request, m, out);
  } else if (m.cls == noise::StunClass::ErrorResponse) {
    const Pending request = std::move(it->second);
    pending_.erase(it);
    on_error(request, m, out);
  }
  return std::nullopt;
}

void TurnClientCore::schedule_refresh(uint32_t lifetime_s) {
  common::Millis period = timings_.refresh_period;
  if (period.count() == 0) period = common::Millis(uint64_t{lifetime_s} * 750);
  refresh_at_ = clock_.now() + period;
}

void TurnClientCore::on_success(const Pending& request, const noise::StunMessage& m,
                                TurnOutbox& out) {
  const auto* lifetime = m.find(noise::stun_attr::kLifetime);
  uint32_t lifetime_s = 600;
  if (lifetime != nullptr && lifetime->value.size() == 4) {
    lifetime_s = (uint32_t{lifetime->value[0]} << 24) | (uint32_t{lifetime->value[1]} << 16) |
                 (uint32_t{lifetime->value[2]} << 8) | lifetime->value[3];
  }
  switch (request.kind) {
    case Kind::Allocate: {
      if (phase_ != Phase::Allocating) return;
      const auto* relayed = m.find(noise::stun_attr::kXorRelayedAddress);
      auto address = relayed ? noise::decode_stun_xor_address(relayed->value, m.transaction_id)
                             : common::Result<common::SocketAddress, noise::StunError>(
                                   common::fail(noise::StunError::kBadAttribute));
      if (!address) {
        fail("no relayed address");
        return;
      }
      relayed_ = *address;
      phase_ = Phase::Allocated;
      schedule_refresh(lifetime_s);
      return;
    }
    case Kind::Refresh:
      if (phase_ == Phase::Allocated) schedule_refresh(lifetime_s);
      return;
    case Kind::Permission:
      if (request.target.peer_ip) {
        Permission& p = permissions_[*request.target.peer_ip];
        p.installed = true;
        p.pending = false;
        p.refresh_at = clock_.now() + timings_.permission_period;
        if (phase_ == Phase::Allocated) {
          for (auto& indication : p.waiting) out.push_back(std::move(indication));
        }
        p.waiting.clear();
      }
      return;
    case Kind::Channel:
      if (request.target.peer) {
        const auto c = channels_.find(*request.target.peer);
        if (c == channels_.end()) return;
        c->second.bound = true;
        c->second.pending = false;
        c->second.refresh_at = clock_.now() + timings_.channel_period;
      }
      return;
  }
}

void TurnClientCore::channel_lost(const Target& target) {
  if (!target.peer) return;
  const auto c = channels_.find(*target.peer);
  if (c == channels_.end()) return;
  c->second.bound = false;
  c->second.pending = false;
  c->second.refresh_at = clock_.now() + timings_.channel_period;
}

void TurnClientCore::on_error(const Pending& request, const noise::StunMessage& m,
                              TurnOutbox& out) {
  const auto* attr = m.find(noise::stun_attr::kErrorCode);
  auto error = attr ? noise::decode_stun_error_code(attr->value)
                    : common::Result<noise::StunErrorCode, noise::StunError>(
                          common::fail(noise::StunError::kBadAttribute));
  const uint16_t code = error ? error->code : 0;
  const auto* realm = m.find(noise::stun_attr::kRealm);
  const auto* nonce = m.find(noise::stun_attr::kNonce);
  if (code == kAllocationMismatch) {
    // The server no longer holds this allocation (its own reason phrase
    // varies; the text here is fixed).
    fail("437: Allocation Mismatch");
    return;
  }
  const bool first_challenge = code == kUnauthorized && !request.authenticated;
  const bool stale = code == kStaleNonce && !request.nonce_retried;
  if ((first_challenge || stale) && nonce != nullptr && (realm != nullptr || key_)) {
    nonce_ = nonce->value;
    if (realm != nullptr) {
      realm_.assign(realm->value.begin(), realm->value.end());
      key_ = noise::stun_long_term_key(username_, realm_, std::string_view(
          reinterpret_cast<const char*>(password_.data()), password_.size()));
    }
    send_request(request.kind, stale, request.target, out);
    return;
  }
  common::log::debug(kTurnRelayTarget, "turn: {} refused: {}", kind_name(uint8_t(request.kind)),
                     code);
  switch (request.kind) {
    case Kind::Allocate:
      if (phase_ == Phase::Allocating) {
        fail(fmt::format("{}: {}", code, error ? error->reason : std::string("error")));
      }
      return;
    case Kind::Refresh:
      fail(fmt::format("refresh refused: {}", code));
      return;
    case Kind::Permission:
      if (request.target.peer_ip) permissions_.erase(*request.target.peer_ip);
      return;
    case Kind::Channel:
      channel_lost(request.target);
      return;
  }
}

void TurnClientCore::fail(std::string why) {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Failed;
  failure_ = std::move(why);
  pending_.clear();
  refresh_at_.reset();
}

void TurnClientCore::poll(TurnOutbox& out) {
  const common::MonoTime now = clock_.now();
  if (phase_ == Phase::Allocating && now >= allocate_deadline_) {
    fail("timed out");
    return;
  }
  std::vector<noise::StunTransactionId> expired;
  for (auto& [id, p] : pending_) {
    if (now < p.next_at) continue;
    if (p.transmits >= timings_.max_transmits) {
      expired.push_back(id);
      continue;
    }
    ++p.transmits;
    p.rto *= 2;
    p.next_at = now + p.rto;
    out.push_back(p.bytes);
  }
  for (const auto& id : expired) {
    const Kind kind = pending_[id].kind;
    const Target target = pending_[id].target;
    pending_.erase(id);
    if (kind == Kind::Allocate) fail("timed out");
    if (kind == Kind::Refresh) fail("refresh timed out");
    if (kind == Kind::Permission && target.peer_ip) {
      permissions_[*target.peer_ip].pending = false;
      permissions_[*target.peer_ip].waiting.clear();
    }
    if (kind == Kind::Channel) channel_lost(target);
  }
  if (phase_ != Phase::Allocated) return;
  if (refresh_at_ && now >= *refresh_at_) {
    refresh_at_.reset();
    send_request(Kind::Refresh, false, {}, out);
  }
  for (auto& [ip, p] : permissions_) {
    if (p.installed && !p.pending && now >= p.refresh_at) {
      p.pending = true;
      send_request(Kind::Permission, false, Target{ip, std::nullopt, 0}, out);
    }
  }
  for (auto& [peer, c] : channels_) {
    if (c.bound && !c.pending && now >= c.refresh_at) {
      c.pending = true;
      send_request(Kind::Channel, false, Target{std::nullopt, peer, c.number}, out);
    }
  }
}

common::MonoTime TurnClientCore::next_deadline() const {
  common::MonoTime next = clock_.now() + common::Millis(1000);
  if (phase_ == Phase::Allocating) next = std::min(next, allocate_deadline_);
  for (const auto& [id, p] : pending_) next = std::min(next, p.next_at);
  if (refresh_at_) next = std::min(next, *refresh_at_);
  for (const auto& [ip, p] : permissions_) {
    if (p.installed && !p.pending) next = std::min(next, p.refresh_at);
  }
  for (const auto& [peer, c] : channels_) {
    if (c.bound && !c.pending) next = std::min(next, c.refresh_at);
  }
  return next;
}

common::Result<void> TurnClientCore::send(const common::SocketAddress& peer,
                                          std::span<const uint8_t> payload, TurnOutbox& out) {
  if (phase_ == Phase::Failed) return common::fail(failure_);
  if (phase_ != Phase::Allocated) return common::fail("no allocation");
  if (const auto c = channels_.find(peer); c != channels_.end() && c->second.bound) {
    if (payload.size() > 0xFFFF) return common::fail("datagram too long");
    common::ByteWriter w(4 + payload.size());
    w.u16_be(c->second.number);
    w.u16_be(static_cast<uint16_t>(payload.size()));
    w.bytes(payload);
    out.push_back(w.take());
    return {};
  }
  noise::StunTransactionId id{};
  random_.fill(id);
  noise::StunMessageWriter w(noise::stun_method::kSend, noise::StunClass::Indication, id);
  w.add_xor_address(noise::stun_attr::kXorPeerAddress, peer);
  w.add(noise::stun_attr::kData, payload);
  auto bytes = w.finish();
  if (!bytes) return common::fail("datagram too long");
  Permission& permission = permissions_[peer.ip()];
  if (!permission.installed) {
    if (!permission.pending) {
      permission.pending = true;
      send_request(Kind::Permission, false, Target{peer.ip(), std::nullopt, 0}, out);
    }
    if (permission.waiting.size() < kMaxWaiting) permission.waiting.push_back(std::move(*bytes));
    return common::fail("no permission");
  }
  bind_channel(peer, out);
  out.push_back(std::move(*bytes));
  return {};
}

void TurnClientCore::bind_channel(const common::SocketAddress& peer, TurnOutbox& out) {
  auto c = channels_.find(peer);
  if (c == channels_.end()) {
    if (next_channel_ > kLastChannel) return;  // out of numbers: indications
    c = channels_.emplace(peer, Channel{}).first;
    c->second.number = next_channel_++;
    channel_peers_[c->second.number] = peer;
  }
  Channel& channel = c->second;
  if (channel.bound || channel.pending || clock_.now() < channel.refresh_at) return;
  channel.pending = true;
  send_request(Kind::Channel, false, Target{std::nullopt, peer, channel.number}, out);
}

void TurnClientCore::close(TurnOutbox& out) {
  const bool was_allocated = phase_ == Phase::Allocated;
  pending_.clear();
  refresh_at_.reset();
  phase_ = Phase::Closed;
  failure_ = "closed";
  if (was_allocated) send_request(Kind::Refresh, false, {}, out);
}

}  // namespace glenwick::device
