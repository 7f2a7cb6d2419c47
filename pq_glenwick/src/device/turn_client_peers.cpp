// The TURN client's peers: sends and what carries them, the permissions for
// peer IPs and the channels to peer addresses (asked for, granted, refused,
// renewed, let go), and which of the server's peer datagrams count. The
// requests themselves go through turn_client.cpp.

#include "pq_glenwick/src/device/turn_client.h"

#include <algorithm>

#include "common/bytes.h"

namespace glenwick::device {
namespace {

// RFC 8656 section 9: a permission lasts 300 s from its grant.
constexpr common::Seconds kPermissionLifetime{300};
// RFC 8656 section 12: a binding lasts 600 s; its number and address stay
// out of other bindings for 5 minutes after it ran out.
constexpr common::Seconds kChannelLifetime{600};
constexpr common::Seconds kChannelRest{300};
// Refusals in a row counted at most: the wait stopped growing long before.
constexpr uint32_t kMaxRefusalsCounted = 32;

// What the relay knows of a peer's address: no IPv6 scope or flow label.
common::SocketAddress relay_form(const common::SocketAddress& peer) {
  return {peer.ip(), peer.port()};
}

}  // namespace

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
  // A permission refused, or a grant that ran out after a refusal or no
  // answer, is asked for again on its own timer, not by every send.
  if (!permission.pending && now >= permission.refresh_at) {
    permission.pending = true;
    (void)send_request(Kind::Permission, Target{to.ip(), std::nullopt, 0}, out);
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
  (void)send_request(Kind::Channel, Target{std::nullopt, peer, channel.number}, out);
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

TurnClientCore::ChannelIt TurnClientCore::release_channel(ChannelIt channel, common::MonoTime now) {
  const Channel& c = channel->second;
  const common::MonoTime free_at = std::max(c.server_until, now) + kChannelRest;
  resting_[channel->first] = Resting{c.number, c.server_until, free_at};
  resting_order_.emplace(free_at, c.number);
  return channels_.erase(channel);
}

void TurnClientCore::permission_granted(const Target& target, common::MonoTime now,
                                        TurnOutbox& out) {
  if (!target.peer_ip) return;
  const auto it = permissions_.find(*target.peer_ip);
  if (it == permissions_.end()) return;
  Permission& p = it->second;
  p.granted = true;
  p.pending = false;
  p.refusals = 0;
  p.expires_at = now + kPermissionLifetime;
  p.refresh_at = now + timings_.permission_period;
  for (auto& indication : p.waiting) {
    waiting_bytes_ -= std::min(waiting_bytes_, indication.size());
    if (phase_ == Phase::Allocated) out.push_back(std::move(indication));
  }
  p.waiting.clear();
}

void TurnClientCore::channel_granted(const Target& target, common::MonoTime now) {
  if (!target.peer) return;
  const auto c = channels_.find(*target.peer);
  if (c == channels_.end() || c->second.number != target.channel) return;
  c->second.bound = true;
  c->second.pending = false;
  c->second.refresh_at = now + timings_.channel_period;
  c->second.bound_until = now + kChannelLifetime;
  c->second.server_until = std::max(c->second.server_until, c->second.bound_until);
  // A binding also grants its IP's permission anew (RFC 8656 section 11).
  const auto p = permissions_.find(target.peer->ip());
  if (p != permissions_.end() && p->second.granted) {
    p->second.expires_at = std::max(p->second.expires_at, now + kPermissionLifetime);
  }
}

void TurnClientCore::channel_lost(const Target& target, bool maybe_granted) {
  if (!target.peer) return;
  const auto c = channels_.find(*target.peer);
  if (c == channels_.end()) return;
  const common::MonoTime now = clock_.now();
  // The server may have bound it with the last transmission.
  if (maybe_granted) {
    c->second.server_until = std::max(c->second.server_until, now + kChannelLifetime);
  }
  c->second.bound = false;
  c->second.pending = false;
  c->second.refresh_at = now + timings_.channel_period;
}

void TurnClientCore::drop_waiting(Permission& permission) {
  for (const auto& indication : permission.waiting) {
    waiting_bytes_ -= std::min(waiting_bytes_, indication.size());
  }
  permission.waiting.clear();
}

common::Millis TurnClientCore::refusal_wait(uint32_t refusals) const {
  const common::Millis longest = std::max(timings_.permission_retry, timings_.permission_period);
  common::Millis wait = timings_.permission_retry;
  for (uint32_t i = 1; i < refusals && wait < longest; ++i) wait *= 2;
  return std::min(wait, longest);
}

void TurnClientCore::permission_lost(const common::IpAddress& ip, bool refused) {
  const auto it = permissions_.find(ip);
  if (it == permissions_.end()) return;
  Permission& p = it->second;
  drop_waiting(p);
  p.pending = false;
  const common::MonoTime now = clock_.now();
  if (refused) {
    // Remembered even when never granted: the IP's sends fail at once, and
    // do not ask the server again before the wait is over.
    p.refusals = std::min(p.refusals + 1, kMaxRefusalsCounted);
    p.refresh_at = now + refusal_wait(p.refusals);
    return;
  }
  if (!p.granted) {
    permissions_.erase(it);  // the next send asks again
    return;
  }
  // Asked for again on its own timer; sends wait for it once the last grant
  // ran out.
  p.refresh_at = now + timings_.permission_retry;
}

void TurnClientCore::renew(common::MonoTime now, TurnOutbox& out) {
  uint32_t renewals = 0;
  for (auto it = permissions_.begin(); it != permissions_.end();) {
    Permission& p = it->second;
    if (p.pending || now < p.refresh_at) {
      ++it;
      continue;
    }
    if (now - p.used_at >= timings_.idle) {
      drop_waiting(p);
      it = permissions_.erase(it);  // the server lets it run out
      continue;
    }
    if (!p.granted) {
      ++it;  // refused so far: asked for again by the next send
      continue;
    }
    if (renewals == kMaxRenewalsPerPoll) return;
    ++renewals;
    p.pending = true;
    (void)send_request(Kind::Permission, Target{it->first, std::nullopt, 0}, out);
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
    (void)send_request(Kind::Channel, Target{std::nullopt, it->first, c.number}, out);
    ++it;
  }
}

common::MonoTime TurnClientCore::peers_deadline(common::MonoTime next) const {
  for (const auto& [ip, p] : permissions_) {
    if (p.pending) continue;
    // Refused and never granted: nothing to do until it is idle.
    next = std::min(next, p.granted ? p.refresh_at
                                    : std::max(p.refresh_at, p.used_at + timings_.idle));
  }
  for (const auto& [peer, c] : channels_) {
    if (c.pending) continue;
    // Unbound: nothing to do until it is idle.
    next = std::min(next, c.bound ? c.refresh_at
                                  : std::max(c.refresh_at, c.used_at + timings_.idle));
  }
  return next;
}

}  // namespace glenwick::device
