// The TURN client's exchanges, driven by handle() and poll(). What a
// response may do depends on whether it is believed (believed(), and the
// header's rules); peer datagrams on whether the relay holds a binding or a
// permission for them now.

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
// RFC 8656 section 9: a permission lasts 300 s from its grant.
constexpr common::Seconds kPermissionLifetime{300};
// RFC 8656 section 12: a binding lasts 600 s; its number and address stay
// out of other bindings for 5 minutes after it ran out.
constexpr common::Seconds kChannelLifetime{600};
constexpr common::Seconds kChannelRest{300};

std::string_view kind_name(uint8_t kind) {
  switch (kind) {
    case 0: return "Allocate";
    case 1: return "Refresh";
    case 2: return "CreatePermission";
    default: return "ChannelBind";
  }
}

uint16_t method_of(uint8_t kind) {
  switch (kind) {
    case 0: return noise::stun_method::kAllocate;
    case 1: return noise::stun_method::kRefresh;
    case 2: return noise::stun_method::kCreatePermission;
    default: return noise::stun_method::kChannelBind;
  }
}

uint16_t error_code(const noise::StunMessage& m) {
  const auto* attr = m.find_before_integrity(noise::stun_attr::kErrorCode);
  if (attr == nullptr) return 0;
  const auto error = noise::decode_stun_error_code(attr->value);
  return error ? error->code : 0;
}

// What the relay knows of a peer's address: no IPv6 scope or flow label.
common::SocketAddress relay_form(const common::SocketAddress& peer) {
  return {peer.ip(), peer.port()};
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
  noise::StunMessageWriter w(method_of(uint8_t(kind)), noise::StunClass::Request, id);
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
    std::span<const uint8_t> datagram) {
  if (phase_ != Phase::Allocated) return std::nullopt;
  common::ByteReader r(datagram);
  const uint16_t number = r.u16_be();
  const uint16_t length = r.u16_be();
  // What follows the payload is padding (the server may pad to 4 bytes).
  const std::span<const uint8_t> payload = r.view(length);
  if (!r.ok() || payload.empty()) return std::nullopt;
  const auto peer = channel_peers_.find(number);
  if (peer == channel_peers_.end()) return std::nullopt;
  const auto channel = channels_.find(peer->second);  // none: resting
  const common::MonoTime now = clock_.now();
  if (channel == channels_.end() || channel->second.number != number ||
      now >= channel->second.bound_until) {
    return std::nullopt;
  }
  channel->second.used_at = now;
  if (const auto p = permissions_.find(peer->second.ip()); p != permissions_.end()) {
    p->second.used_at = now;
  }
  return DataIndication{peer->second, payload};
}

std::optional<TurnClientCore::DataIndication> TurnClientCore::data_indication(
    const noise::StunMessage& m, std::span<const uint8_t> datagram) {
  if (m.method != noise::stun_method::kData || phase_ != Phase::Allocated) return std::nullopt;
  const auto* peer = m.find(noise::stun_attr::kXorPeerAddress);
  const auto* data = m.find(noise::stun_attr::kData);
  if (peer == nullptr || data == nullptr || data->value.empty()) return std::nullopt;
  auto address = noise::decode_stun_xor_address(peer->value, m.transaction_id);
  if (!address) return std::nullopt;
  const common::MonoTime now = clock_.now();
  const auto p = permissions_.find(address->ip());
  if (p == permissions_.end() || !p->second.granted || now >= p->second.expires_at) {
    return std::nullopt;
  }
  // The value lies in `datagram` right after its 4-byte attribute header.
  const uint32_t start = data->offset + 4;
  if (start + data->value.size() > datagram.size()) return std::nullopt;
  p->second.used_at = now;
  const common::SocketAddress from = relay_form(*address);
  if (const auto c = channels_.find(from); c != channels_.end()) c->second.used_at = now;
  return DataIndication{from, datagram.subspan(start, data->value.size())};
}

bool TurnClientCore::believed(const Pending& request, const noise::StunMessage& m) const {
  if (request.authenticated) {
    if (key_ && noise::stun_verify_integrity(m, key_->span())) return true;
  } else {
    // Nothing to check against yet; the only answer taken is an error (the
    // challenge, or a refusal that ends the attempt).
    return m.cls == noise::StunClass::ErrorResponse;
  }
  if (m.cls != noise::StunClass::ErrorResponse) return false;
  // The answers a server cannot sign, as it did not take the request's
  // credentials or nonce.
  const uint16_t code = error_code(m);
  if (code == kStaleNonce && !request.nonce_retried) return true;
  return (code == kUnauthorized || code == kStaleNonce) && request.kind == Kind::Allocate &&
         phase_ == Phase::Allocating;
}

std::optional<TurnClientCore::DataIndication> TurnClientCore::handle(
    std::span<const uint8_t> datagram, TurnOutbox& out) {
  // ChannelData starts with 0b01, a STUN message with 0b00.
  if (!datagram.empty() && (datagram[0] & 0xC0) == 0x40) return channel_data(datagram);
  auto parsed = noise::parse_stun_message(datagram);
  if (!parsed) return std::nullopt;
  const noise::StunMessage& m = *parsed;
  if (m.cls == noise::StunClass::Indication) return data_indication(m, datagram);
  if (m.cls == noise::StunClass::Request) return std::nullopt;
  auto it = pending_.find(m.transaction_id);
  if (it == pending_.end() || m.method != method_of(uint8_t(it->second.kind))) return std::nullopt;
  if (!believed(it->second, m)) {
    if (!it->second.unverified) {
      common::log::debug(kTurnRelayTarget, "turn: {} answer without valid integrity ignored",
                         kind_name(uint8_t(it->second.kind)));
    }
    it->second.unverified = true;  // the retransmissions go on
    return std::nullopt;
  }
  const Pending request = std::move(it->second);
  pending_.erase(it);
  if (m.cls == noise::StunClass::SuccessResponse) {
    on_success(request, m, out);
  } else {
    on_error(request, m, out);
  }
  return std::nullopt;
}

bool TurnClientCore::schedule_refresh(uint32_t lifetime_s, std::string_view what) {
  if (lifetime_s < kMinLifetimeSeconds) {
    fail(fmt::format("{}: lifetime {} s", what, lifetime_s));
    return false;
  }
  common::Millis period = timings_.refresh_period;
  if (period.count() == 0) period = common::Millis(uint64_t{lifetime_s} * 750);
  refresh_at_ = clock_.now() + period;
  return true;
}

void TurnClientCore::on_success(const Pending& request, const noise::StunMessage& m,
                                TurnOutbox& out) {
  const auto* lifetime = m.find_before_integrity(noise::stun_attr::kLifetime);
  uint32_t lifetime_s = 600;
  if (lifetime != nullptr && lifetime->value.size() == 4) {
    lifetime_s = (uint32_t{lifetime->value[0]} << 24) | (uint32_t{lifetime->value[1]} << 16) |
                 (uint32_t{lifetime->value[2]} << 8) | lifetime->value[3];
  }
  const common::MonoTime now = clock_.now();
  switch (request.kind) {
    case Kind::Allocate: {
      if (phase_ != Phase::Allocating) return;
      const auto* relayed = m.find_before_integrity(noise::stun_attr::kXorRelayedAddress);
      auto address = relayed ? noise::decode_stun_xor_address(relayed->value, m.transaction_id)
                             : common::Result<common::SocketAddress, noise::StunError>(
                                   common::fail(noise::StunError::kBadAttribute));
      if (!address) {
        fail("no relayed address");
        return;
      }
      if (!schedule_refresh(lifetime_s, "allocation refused")) return;
      relayed_ = *address;
      phase_ = Phase::Allocated;
      return;
    }
    case Kind::Refresh:
      if (phase_ == Phase::Allocated) (void)schedule_refresh(lifetime_s, "refresh refused");
      return;
    case Kind::Permission: {
      if (!request.target.peer_ip) return;
      const auto it = permissions_.find(*request.target.peer_ip);
      if (it == permissions_.end()) return;
      Permission& p = it->second;
      p.granted = true;
      p.pending = false;
      p.expires_at = now + kPermissionLifetime;
      p.refresh_at = now + timings_.permission_period;
      for (auto& indication : p.waiting) {
        waiting_bytes_ -= std::min(waiting_bytes_, indication.size());
        if (phase_ == Phase::Allocated) out.push_back(std::move(indication));
      }
      p.waiting.clear();
      return;
    }
    case Kind::Channel: {
      if (!request.target.peer) return;
      const auto c = channels_.find(*request.target.peer);
      if (c == channels_.end() || c->second.number != request.target.channel) return;
      c->second.bound = true;
      c->second.pending = false;
      c->second.refresh_at = now + timings_.channel_period;
      c->second.bound_until = now + kChannelLifetime;
      c->second.server_until = std::max(c->second.server_until, c->second.bound_until);
      // A binding also grants its IP's permission anew (RFC 8656 section 11).
      const auto p = permissions_.find(request.target.peer->ip());
      if (p != permissions_.end() && p->second.granted) {
        p->second.expires_at = std::max(p->second.expires_at, now + kPermissionLifetime);
      }
      return;
    }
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

void TurnClientCore::drop_waiting(Permission& permission) {
  for (const auto& indication : permission.waiting) {
    waiting_bytes_ -= std::min(waiting_bytes_, indication.size());
  }
  permission.waiting.clear();
}

void TurnClientCore::permission_lost(const common::IpAddress& ip) {
  const auto it = permissions_.find(ip);
  if (it == permissions_.end()) return;
  Permission& p = it->second;
  drop_waiting(p);
  p.pending = false;
  if (!p.granted) {
    permissions_.erase(it);
    return;
  }
  // Asked for again on its own timer; sends wait for it once the last grant
  // ran out.
  p.refresh_at = clock_.now() + timings_.permission_retry;
}

void TurnClientCore::on_error(const Pending& request, const noise::StunMessage& m,
                              TurnOutbox& out) {
  const auto* attr = m.find_before_integrity(noise::stun_attr::kErrorCode);
  auto error = attr ? noise::decode_stun_error_code(attr->value)
                    : common::Result<noise::StunErrorCode, noise::StunError>(
                          common::fail(noise::StunError::kBadAttribute));
  const uint16_t code = error ? error->code : 0;
  const auto* realm = m.find_before_integrity(noise::stun_attr::kRealm);
  const auto* nonce = m.find_before_integrity(noise::stun_attr::kNonce);
  if (code == kAllocationMismatch) {
    // The server no longer holds this allocation (its own reason phrase
    // varies; the text here is fixed).
    fail("437: Allocation Mismatch");
    return;
  }
  // The challenge: only the first Allocate goes out without credentials.
  if (code == kUnauthorized && !request.authenticated && phase_ == Phase::Allocating &&
      realm != nullptr && nonce != nullptr) {
    nonce_ = nonce->value;
    realm_.assign(realm->value.begin(), realm->value.end());
    key_ = noise::stun_long_term_key(username_, realm_, std::string_view(
        reinterpret_cast<const char*>(password_.data()), password_.size()));
    send_request(request.kind, false, request.target, out);
    return;
  }
  if (code == kStaleNonce && request.authenticated && !request.nonce_retried && nonce != nullptr) {
    nonce_ = nonce->value;
    send_request(request.kind, true, request.target, out);
    return;
  }
  common::log::debug(kTurnRelayTarget, "turn: {} refused: {}", kind_name(uint8_t(request.kind)),
                     code);
  not_granted(request, fmt::format("refused: {}", code),
              fmt::format("{}: {}", code, error ? error->reason : std::string("error")), false);
}

void TurnClientCore::not_granted(const Pending& request, std::string_view how,
                                 std::string allocate_failure, bool maybe_granted) {
  switch (request.kind) {
    case Kind::Allocate:
      if (phase_ == Phase::Allocating) fail(std::move(allocate_failure));
      return;
    case Kind::Refresh:
      fail(fmt::format("refresh {}", how));
      return;
    case Kind::Permission:
      if (request.target.peer_ip) permission_lost(*request.target.peer_ip);
      return;
    case Kind::Channel:
      // The server may have bound it with the last transmission.
      if (maybe_granted && request.target.peer) {
        if (const auto c = channels_.find(*request.target.peer); c != channels_.end()) {
          c->second.server_until =
              std::max(c->second.server_until, clock_.now() + kChannelLifetime);
        }
      }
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
    const auto it = pending_.find(id);
    if (it == pending_.end()) continue;  // a failure above cleared them all
    const Pending request = std::move(it->second);
    pending_.erase(it);
    // RFC 8489 section 9.2.5: answers that were all thrown away for their
    // integrity are a failed check, not silence.
    const std::string why = request.unverified ? "answered without integrity" : "timed out";
    not_granted(request, why, why, true);
  }
  if (phase_ != Phase::Allocated) return;
  if (refresh_at_ && now >= *refresh_at_) {
    refresh_at_.reset();
    send_request(Kind::Refresh, false, {}, out);
  }
  renew(now, out);
}

void TurnClientCore::renew(common::MonoTime now, TurnOutbox& out) {
  uint32_t renewals = 0;
  for (auto it = permissions_.begin(); it != permissions_.end();) {
    Permission& p = it->second;
    if (!p.granted || p.pending || now < p.refresh_at) {
      ++it;
      continue;
    }
    if (now - p.used_at >= timings_.idle) {
      drop_waiting(p);
      it = permissions_.erase(it);  // the server lets it run out
      continue;
    }
    if (renewals == kMaxRenewalsPerPoll) return;
    ++renewals;
    p.pending = true;
    send_request(Kind::Permission, false, Target{it->first, std::nullopt, 0}, out);
    ++it;
  }
  for (auto it = channels_.begin(); it != channels_.end();) {
    Channel& c = it->second;
    if (c.pending || now < c.refresh_at) {
      ++it;
      continue;
    }
    if (now - c.used_at >= timings_.idle) {
      it = release_channel(it, now);
      continue;
    }
    if (!c.bound) {
      ++it;  // asked for again by the next send
      continue;
    }
    if (renewals == kMaxRenewalsPerPoll) return;
    ++renewals;
    c.pending = true;
    send_request(Kind::Channel, false, Target{std::nullopt, it->first, c.number}, out);
    ++it;
  }
}

TurnClientCore::ChannelIt TurnClientCore::release_channel(ChannelIt channel, common::MonoTime now) {
  const Channel& c = channel->second;
  const common::MonoTime free_at = std::max(c.server_until, now) + kChannelRest;
  resting_[channel->first] = Resting{c.number, c.server_until, free_at};
  resting_order_.emplace(free_at, c.number);
  return channels_.erase(channel);
}

std::optional<TurnClientCore::Resting> TurnClientCore::take_number(
    const common::SocketAddress& peer, common::MonoTime now) {
  if (const auto r = resting_.find(peer); r != resting_.end()) {
    const Resting own = r->second;
    resting_order_.erase({own.free_at, own.number});
    resting_.erase(r);
    return own;
  }
  if (next_channel_ <= kLastChannel) return Resting{next_channel_++, {}, {}};
  const auto oldest = resting_order_.begin();
  if (oldest == resting_order_.end() || now < oldest->first) return std::nullopt;
  const uint16_t number = oldest->second;
  resting_order_.erase(oldest);
  resting_.erase(channel_peers_[number]);
  return Resting{number, {}, {}};
}

common::MonoTime TurnClientCore::next_deadline() const {
  common::MonoTime next = clock_.now() + common::Millis(1000);
  if (phase_ == Phase::Allocating) next = std::min(next, allocate_deadline_);
  for (const auto& [id, p] : pending_) next = std::min(next, p.next_at);
  if (refresh_at_) next = std::min(next, *refresh_at_);
  if (phase_ != Phase::Allocated) return next;
  for (const auto& [ip, p] : permissions_) {
    if (p.granted && !p.pending) next = std::min(next, p.refresh_at);
  }
  for (const auto& [peer, c] : channels_) {
    if (c.pending) continue;
    // Unbound: nothing to do until it is idle.
    next = std::min(next, c.bound ? c.refresh_at
                                  : std::max(c.refresh_at, c.used_at + timings_.idle));
  }
  return next;
}

TurnClientCore::Footprint TurnClientCore::footprint() const {
  return Footprint{permissions_.size(), channels_.size() + resting_.size(), pending_.size(),
                   waiting_bytes_};
}

common::Result<void> TurnClientCore::send(const common::SocketAddress& peer,
                                          std::span<const uint8_t> payload, TurnOutbox& out) {
  if (phase_ == Phase::Failed) return common::fail(failure_);
  if (phase_ != Phase::Allocated) return common::fail("no allocation");
  const common::SocketAddress to = relay_form(peer);
  const common::MonoTime now = clock_.now();
  auto p = permissions_.find(to.ip());
  const bool permitted =
      p != permissions_.end() && p->second.granted && now < p->second.expires_at;
  if (permitted) {
    p->second.used_at = now;
    if (const auto c = channels_.find(to); c != channels_.end() && c->second.bound) {
      if (payload.size() > 0xFFFF) return common::fail("datagram too long");
      c->second.used_at = now;
      common::ByteWriter w(4 + payload.size());
      w.u16_be(c->second.number);
      w.u16_be(static_cast<uint16_t>(payload.size()));
      w.bytes(payload);
      out.push_back(w.take());
      return {};
    }
  }
  noise::StunTransactionId id{};
  random_.fill(id);
  noise::StunMessageWriter w(noise::stun_method::kSend, noise::StunClass::Indication, id);
  w.add_xor_address(noise::stun_attr::kXorPeerAddress, to);
  w.add(noise::stun_attr::kData, payload);
  auto bytes = w.finish();
  if (!bytes) return common::fail("datagram too long");
  if (permitted) {
    bind_channel(to, now, out);
    out.push_back(std::move(*bytes));
    return {};
  }
  if (p == permissions_.end()) {
    if (permissions_.size() >= kMaxPermissions) return common::fail("no permission");
    p = permissions_.emplace(to.ip(), Permission{}).first;
  }
  Permission& permission = p->second;
  permission.used_at = now;
  // A grant that ran out after a refusal is asked for again on its own
  // timer, not by every send.
  if (!permission.pending && (!permission.granted || now >= permission.refresh_at)) {
    permission.pending = true;
    send_request(Kind::Permission, false, Target{to.ip(), std::nullopt, 0}, out);
  }
  if (permission.pending && permission.waiting.size() < kMaxWaiting &&
      waiting_bytes_ + bytes->size() <= kMaxWaitingBytes) {
    waiting_bytes_ += bytes->size();
    permission.waiting.push_back(std::move(*bytes));
  }
  return common::fail("no permission");
}

void TurnClientCore::bind_channel(const common::SocketAddress& peer, common::MonoTime now,
                                  TurnOutbox& out) {
  auto c = channels_.find(peer);
  if (c == channels_.end()) {
    const auto number = take_number(peer, now);
    if (!number) return;  // out of numbers: indications
    c = channels_.emplace(peer, Channel{}).first;
    c->second.number = number->number;
    c->second.server_until = number->server_until;
    channel_peers_[number->number] = peer;
  }
  Channel& channel = c->second;
  channel.used_at = now;
  if (channel.bound || channel.pending || now < channel.refresh_at) return;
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
