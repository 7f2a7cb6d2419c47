// The TURN client's exchanges, driven by handle() and poll(): requests,
// their retransmissions, nonce retries and outcomes, and the allocation's
// refresh. What a response may do depends on whether it is believed
// (believed(), and the header's rules). The peers' permissions and channels
// are kept in turn_client_peers.cpp.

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

// The NONCE a stale-nonce answer gives, when it is one a server could give.
const noise::StunAttribute* usable_nonce(const noise::StunMessage& m) {
  const auto* nonce = m.find_before_integrity(noise::stun_attr::kNonce);
  if (nonce == nullptr || nonce->value.empty() ||
      nonce->value.size() > TurnClientCore::kMaxNonceBytes) {
    return nullptr;
  }
  return nonce;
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
  (void)send_request(Kind::Allocate, {}, out);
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

std::optional<noise::StunTransactionId> TurnClientCore::send_request(Kind kind,
                                                                     const Target& target,
                                                                     TurnOutbox& out) {
  noise::StunTransactionId id{};
  random_.fill(id);
  const uint32_t lifetime = phase_ == Phase::Closed ? 0 : 600;
  Pending p;
  p.kind = kind;
  p.id = id;
  p.bytes = build(kind, id, target, lifetime);
  if (p.bytes.empty()) {
    fail("request too long");
    return std::nullopt;
  }
  p.rto = timings_.initial_rto;
  p.next_at = clock_.now() + p.rto;
  p.authenticated = authenticated();
  p.target = target;
  out.push_back(p.bytes);
  if (phase_ != Phase::Closed) pending_[id] = std::move(p);
  return id;
}

void TurnClientCore::retry_with_nonce(const Pending& request, TurnOutbox& out) {
  const auto id = send_request(request.kind, request.target, out);
  if (!id) return;
  const auto it = pending_.find(*id);
  if (it == pending_.end()) return;
  Pending& retry = it->second;
  retry.nonce_retries = request.nonce_retries + 1;
  retry.earlier = request.earlier;
  retry.earlier.push_back(request.id);
  for (const auto& earlier : retry.earlier) superseded_[earlier] = *id;
}

void TurnClientCore::forget(const Pending& request) {
  for (const auto& earlier : request.earlier) superseded_.erase(earlier);
  pending_.erase(request.id);
}

bool TurnClientCore::believed(const Pending& request, const noise::StunMessage& m,
                              bool current) const {
  if (!request.authenticated) {
    // Nothing to check against yet; the only answer taken is an error (the
    // challenge, or a refusal that ends the attempt).
    return m.cls == noise::StunClass::ErrorResponse;
  }
  const bool verified = key_ && noise::stun_verify_integrity(m, key_->span());
  // A replaced transaction's retry is on its way already: another 438 to it
  // (the server answering its retransmissions) asks for nothing more.
  if (!current) return verified && error_code(m) != kStaleNonce;
  if (verified) return true;
  if (m.cls != noise::StunClass::ErrorResponse) return false;
  // The answers a server cannot sign, as it did not take the request's
  // credentials or nonce.
  const uint16_t code = error_code(m);
  const bool allocating = request.kind == Kind::Allocate && phase_ == Phase::Allocating;
  if (code == kUnauthorized) return allocating;
  if (code != kStaleNonce || usable_nonce(m) == nullptr) return false;
  return request.nonce_retries < kMaxNonceRetries || allocating;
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
  const bool current = it != pending_.end();
  if (!current) {
    // An answer to a transaction a 438 replaced stands for the request.
    const auto replaced = superseded_.find(m.transaction_id);
    if (replaced == superseded_.end()) return std::nullopt;
    it = pending_.find(replaced->second);
    if (it == pending_.end()) return std::nullopt;
  }
  if (m.method != method_of(uint8_t(it->second.kind))) return std::nullopt;
  if (!believed(it->second, m, current)) {
    if (!it->second.unverified) {
      common::log::debug(kTurnRelayTarget, "turn: {} answer without valid integrity ignored",
                         kind_name(uint8_t(it->second.kind)));
    }
    it->second.unverified = true;  // the retransmissions go on
    return std::nullopt;
  }
  const Pending request = std::move(it->second);
  forget(request);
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
  // Three quarters of the lifetime leave a lost Refresh its retransmissions
  // before the server lets the allocation go. A shorter period is taken as
  // set; a longer one would let the allocation lapse (and one near the
  // type's end would overflow the sum below).
  const common::Millis longest(int64_t{lifetime_s} * 750);
  common::Millis period = timings_.refresh_period;
  if (period <= common::Millis(0) || period > longest) period = longest;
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
    case Kind::Permission:
      permission_granted(request.target, now, out);
      return;
    case Kind::Channel:
      channel_granted(request.target, now);
      return;
  }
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
    (void)send_request(request.kind, request.target, out);
    return;
  }
  if (code == kStaleNonce && request.authenticated &&
      request.nonce_retries < kMaxNonceRetries) {
    if (const auto* fresh = usable_nonce(m)) {
      nonce_ = fresh->value;  // the newest: later requests take it too
      retry_with_nonce(request, out);
      return;
    }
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
      if (request.target.peer_ip) permission_lost(*request.target.peer_ip, !maybe_granted);
      return;
    case Kind::Channel:
      channel_lost(request.target, maybe_granted);
      return;
  }
}

void TurnClientCore::fail(std::string why) {
  if (phase_ == Phase::Closed) return;
  phase_ = Phase::Failed;
  failure_ = std::move(why);
  pending_.clear();
  superseded_.clear();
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
    forget(request);
    // RFC 8489 section 9.2.5: answers that were all thrown away for their
    // integrity are a failed check, not silence.
    const std::string why = request.unverified ? "answered without integrity" : "timed out";
    not_granted(request, why, why, true);
  }
  if (phase_ != Phase::Allocated) return;
  if (refresh_at_ && now >= *refresh_at_) {
    refresh_at_.reset();
    (void)send_request(Kind::Refresh, {}, out);
  }
  renew(now, out);
}

common::MonoTime TurnClientCore::next_deadline() const {
  common::MonoTime next = clock_.now() + common::Millis(1000);
  if (phase_ == Phase::Allocating) next = std::min(next, allocate_deadline_);
  for (const auto& [id, p] : pending_) next = std::min(next, p.next_at);
  if (refresh_at_) next = std::min(next, *refresh_at_);
  if (phase_ != Phase::Allocated) return next;
  return peers_deadline(next);
}

TurnClientCore::Footprint TurnClientCore::footprint() const {
  return Footprint{permissions_.size(), channels_.size() + resting_.size(), pending_.size(),
                   waiting_bytes_};
}

void TurnClientCore::close(TurnOutbox& out) {
  const bool was_allocated = phase_ == Phase::Allocated;
  pending_.clear();
  superseded_.clear();
  refresh_at_.reset();
  phase_ = Phase::Closed;
  failure_ = "closed";
  if (was_allocated) (void)send_request(Kind::Refresh, {}, out);
}

}  // namespace glenwick::device
