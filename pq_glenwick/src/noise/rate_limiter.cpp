/*
 * Decides what becomes of a received datagram before any handshake work is done. verify_packet
 * sends fragments through reassemble and hands the whole packet to verify_whole, which parses it,
 * tries unrecognised ones as STUN replies and returns non-handshake messages at once. Handshake
 * messages must pass mac1 before they are counted; beyond the limit they also need a mac2 keyed
 * with the cookie for their source address, or they draw a cookie reply. The count falls only in
 * reset_count, so that has to be called regularly for handshakes to keep passing without a cookie.
 */
#include "pq_glenwick/src/noise/rate_limiter.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/encoding.h"
#include "common/log.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"
#include "pq_glenwick/src/noise/log_targets.h"

namespace glenwick::noise {

namespace {

// Datagrams outside this range that are no tunnel message are logged.
constexpr size_t kQuietMin = 32;
constexpr size_t kQuietMax = 512;

std::string source_text(const std::optional<common::SocketAddress>& source) {
  return source ? source->to_string() : std::string("None");
}

}  // namespace

void log_mismatch(common::log::Throttle* lines, std::string_view target) {
  static constexpr char kLine[] = "Block lengths equal but content differs";
  if (lines) {
    common::log::throttled(*lines, common::log::Level::Error, target, kLine);
  } else {
    common::log::error(target, kLine);
  }
}

std::array<uint8_t, 32> derive_label_key(std::string_view label, std::span<const uint8_t, 32> key) {
  return crypto::blake2s::hash({common::as_bytes(label), key});
}

std::shared_ptr<RateLimiter> RateLimiter::create(
    std::string name, const std::shared_ptr<const handshakecert::HandshakeCert>& certificate,
    const handshakecert::PublicKey& public_key, uint64_t limit, const common::Clock& clock,
    common::RandomSource& random) {
  // The constructor derives both keys and copies these bytes before it returns, so the view need
  // only last for this call.
  const std::span<const uint8_t, 32> source =
      certificate ? certificate->public_key().as_bytes() : public_key.as_bytes();
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<RateLimiter>(
      new RateLimiter(std::move(name), source, limit, clock, random));
}

// Members are initialised in the order the class declares them, which puts start_time_ before
// last_reset_; swapping those two declarations would make last_reset_ read an unset value.
RateLimiter::RateLimiter(std::string name, std::span<const uint8_t, 32> key_source, uint64_t limit,
                         const common::Clock& clock, common::RandomSource& random)
    : clock_(&clock),
      name_(std::move(name)),
      limit_(limit),
      start_time_(clock.now()),
      last_reset_(start_time_),
      mac1_key_(derive_label_key("mac1----", key_source)),
      cookie_key_(derive_label_key("cookie--", key_source)),
      public_key_(std::array<uint8_t, 32>{}),
      log_throttle_(clock),
      mismatch_lines_(clock, 1, kMismatchLineEvery) {
  // Both secrets are drawn anew for each limiter, so a cookie handed out by one limiter is not
  // expected to match at another.
  random.fill(nonce_key_.span());
  random.fill(secret_key_.span());
  std::copy(key_source.begin(), key_source.end(), public_key_.write()->begin());
}

void RateLimiter::set_public_key(std::span<const uint8_t, 32> key) {
  // All three write guards are held until the method returns, so a thread that has read the new
  // mac1 key cannot then read an old cookie key. The cookie secret and the count stay as they are,
  // so cookies already handed out keep matching for the rest of their epoch.
  auto mac1 = mac1_key_.write();
  auto cookie = cookie_key_.write();
  auto pub = public_key_.write();
  *mac1 = derive_label_key("mac1----", key);
  *cookie = derive_label_key("cookie--", key);
  std::copy(key.begin(), key.end(), pub->begin());
}

void RateLimiter::reset_count() {
  auto last = last_reset_.lock();
  const common::MonoTime now = clock_->now();
  // The mutex covers both the test and the update, so of two threads calling together only one
  // resets. With the last reset at 10.0 s, a call at 10.9 s does nothing and one at 12.7 s resets;
  // the next reset then comes no earlier than 13.7 s, because the period restarts from the call.
  if (now - *last >= common::Seconds(1)) {
    count_.store(0);
    *last = now;
  }
}

std::array<uint8_t, 16> RateLimiter::cookie_for(const common::IpAddress& address) const {
  // Clamping at zero keeps a negative difference from turning into a huge epoch in the unsigned
  // cast below.
  const common::Nanos elapsed = std::max(common::Nanos::zero(), clock_->now() - start_time_);
  const auto seconds = static_cast<uint64_t>(
      std::chrono::duration_cast<common::Seconds>(elapsed).count());
  std::array<uint8_t, 8> epoch{};
  // Epochs run from start_time_, not from the moment a cookie is issued. A cookie made at 250 s
  // belongs to epoch 1 (250 / 128) and stops matching at 256 s, only six seconds later.
  common::store_u64_le(epoch.data(), seconds / kCookieEpochSeconds);
  // The field has a fixed size, so an address of fewer than 16 bytes leaves zeros behind it and
  // the MAC input keeps its length.
  std::array<uint8_t, 16> field{};
  const auto bytes = address.bytes();
  std::copy(bytes.begin(), bytes.end(), field.begin());
  return crypto::blake2s::mac(secret_key_.span(), {epoch, field});
}

bool RateLimiter::mac2_matches(std::span<const uint8_t, 16> cookie,
                               std::span<const uint8_t> message) {
  // Without this test, size() - 16 would wrap around for a shorter message.
  if (message.size() < 16) return false;
  const auto mac2 = crypto::blake2s::mac(cookie, message.first(message.size() - 16));
  return common::ct_equal(mac2, message.last(16));
}

std::span<uint8_t> RateLimiter::format_cookie_reply(uint32_t receiver_index,
                                                    std::span<const uint8_t, 16> cookie,
                                                    std::span<const uint8_t, 16> mac1,
                                                    std::span<uint8_t> dst) {
  auto msg = dst.first(kCookieReplySize);
  common::store_u32_le(msg.data(), kCookieReplyType);
  common::store_u32_le(msg.data() + 4, receiver_index);
  std::array<uint8_t, 8> counter{};
  // The atomic increment gives threads that build replies at the same time different counter
  // values, so they do not share a nonce under the same cookie key.
  common::store_u64_le(counter.data(), nonce_counter_.fetch_add(1));
  const auto tag = crypto::blake2s::mac(nonce_key_.span(), counter);
  const auto nonce = msg.subspan<8, 24>();
  // dst may still hold a reassembled packet, and tag fills only the first 16 of these 24 bytes, so
  // the last 8 have to be cleared.
  std::fill(nonce.begin(), nonce.end(), 0);
  std::copy(tag.begin(), tag.end(), nonce.begin());
  // The read guard lasts until the seal is done, so set_public_key cannot change the key halfway
  // through.
  const auto key = cookie_key_.read();
  crypto::chacha20poly1305::xseal(*key, nonce, mac1, cookie, msg.subspan<32, 32>());
  return msg;
}

VerifiedPacket RateLimiter::verify_packet(const std::optional<common::SocketAddress>& source,
                                          std::span<const uint8_t> datagram,
                                          std::span<uint8_t> dst,
                                          std::span<const uint8_t, 32> fragment_key,
                                          bool accept_fragments, StunRequestInfo& stun) {
  if (datagram.size() < 4) return TunnResult::err(TunnelError::InvalidPacket);
  // The first byte alone picks the fragment path. A rebuilt packet goes straight to verify_whole,
  // so a fragment nested inside it is not unpacked again.
  if (datagram[0] == kFragmentMarker) {
    auto packet = reassemble(source, datagram, dst, fragment_key, accept_fragments);
    if (!packet) return TunnResult::err(packet.error());
    return verify_whole(source, *packet, dst, stun);
  }
  return verify_whole(source, datagram, dst, stun);
}

// Each failure comes back as DroppedFragment, and so does a piece that was stored while others are
// still awaited. A caller therefore cannot read that error as proof that the piece was lost.
common::Result<std::span<const uint8_t>, TunnelError> RateLimiter::reassemble(
    const std::optional<common::SocketAddress>& source, std::span<const uint8_t> fragment,
    std::span<uint8_t> dst, std::span<const uint8_t, 32> fragment_key, bool accept_fragments) {
  if (!accept_fragments) {
    common::log::throttled(log_throttle_, common::log::Level::Warn, kRateLimiterTarget,
                           "Dropped incoming packet fragment as requested by configuration");
    return common::fail(TunnelError::DroppedFragment);
  }
  common::log::debug(kRateLimiterTarget, "Received packet fragment");
  if (fragment.size() > kMaxFragmentDatagram) {
    common::log::debug(kRateLimiterTarget, "Fragment is too long");
    return common::fail(TunnelError::DroppedFragment);
  }
  if (!source) {
    common::log::debug(kRateLimiterTarget, "Anonymous origin disallowed");
    return common::fail(TunnelError::DroppedFragment);
  }
  common::log::debug(kRateLimiterTarget, "fragment key is {}", common::hex_encode(fragment_key));
  // The temporary guard lives to the end of this statement, so the lock spans the whole of accept,
  // and the result owns its bytes once the lock is gone. Only the IP is passed, so pieces arriving
  // from different ports of one address can still join.
  const auto added = recombiners_.lock()->accept(source->ip(), fragment, fragment_key);
  if (!added) {
    if (added.error() == FragmentError::kBadChecksum) {
      common::log::throttled(log_throttle_, common::log::Level::Error, kFragmentTarget,
                             "Packet validation error (incorrect checksum?)");
    }
    common::log::debug(kRateLimiterTarget, "packet processing returned error");
    return common::fail(TunnelError::DroppedFragment);
  }
  common::log::debug(kRateLimiterTarget, "packet parsing ok");
  // The outer result says whether the piece was taken; the inner optional is empty until the
  // packet is whole.
  if (!*added) {
    common::log::debug(kRateLimiterTarget, "Packet incomplete.");
    return common::fail(TunnelError::DroppedFragment);
  }
  common::log::debug(kRateLimiterTarget, "Packet complete!");
  const std::vector<uint8_t>& packet = **added;
  // By now the list has given up the finished packet, so one that does not fit is gone and its
  // pieces would all have to arrive again.
  if (packet.size() > dst.size()) return common::fail(TunnelError::DroppedFragment);
  std::copy(packet.begin(), packet.end(), dst.begin());
  return std::span<const uint8_t>(dst.first(packet.size()));
}

VerifiedPacket RateLimiter::verify_whole(const std::optional<common::SocketAddress>& source,
                                         std::span<const uint8_t> datagram,
                                         std::span<uint8_t> dst, StunRequestInfo& stun) {
  const size_t n = datagram.size();
  std::optional<ParsedPacket> parsed;
  // The direct path has already checked for four bytes, but a reassembled packet has not. A
  // shorter one stays unparsed and is refused by the size test below.
  if (n >= 4) {
    common::log::trace(kRateLimiterTarget, "{} Parsing packet type {} len {}", name_,
                       common::load_u32_le(datagram.data()), n);
    parsed = ParsedPacket::parse(datagram);
  }

  if (!parsed) {
    // Sizes 32 and 512 themselves are in the quiet range, while 31 and 513 are logged. The lower
    // bound also keeps the read of bytes 4 to 7 below inside the datagram.
    if (n < kQuietMin || n > kQuietMax) {
      common::log::throttled(log_throttle_, common::log::Level::Error, kRateLimiterTarget,
                             "Warning: Invalid combo of packet type {} with size {}",
                             n > 0 ? datagram[0] : 0, n);
      return TunnResult::err(TunnelError::InvalidPacket);
    }
    if (!source) return TunnResult::err(TunnelError::InvalidPacket);
    // STUN fields are big-endian, unlike the little-endian fields of the tunnel messages.
    if (common::load_u32_be(datagram.data() + 4) != kStunMagicCookie) {
      return TunnResult::err(TunnelError::InvalidPacket);
    }
    auto reply = stunlib::handle_stun_reply(*source, datagram, stun);
    if (reply) return TunnResult::StunPacket{reply->server_ip, reply->mapped_address};
    // A stale nonce keeps its own error so that the caller can tell it from a refused reply.
    return TunnResult::err(reply.error() == StunReplyError::kStaleNonce ? TunnelError::StaleNonce
                                                                        : TunnelError::InvalidPacket);
  }

  // Messages outside the handshake leave here without touching count_, so data traffic does not
  // use up the handshake limit.
  if (!parsed->is_handshake()) {
    if (parsed->kind() == ParsedPacket::Kind::ProtocolData) {
      common::log::debug(kRateLimiterTarget, "{} recognised packet as protocol data", name_);
    }
    return std::move(*parsed);
  }

  // mac1: only senders that know our public key get this far.
  const auto mac1_field = datagram.subspan(n - kMacTrailerSize).first<16>();
  // mac1 covers everything ahead of the MAC trailer, so a sender can fill in mac2 later without
  // changing mac1.
  const auto mac1 = crypto::blake2s::mac(*mac1_key_.read(), datagram.first(n - kMacTrailerSize));
  // A mismatch returns before count_ is raised, so messages with a wrong mac1 cannot push the
  // limiter over its limit.
  if (!common::ct_equal(mac1, mac1_field)) {
    log_mismatch(&mismatch_lines_, kRateLimiterTarget);
    common::log::throttled(log_throttle_, common::log::Level::Error, kRateLimiterTarget,
                           "Mac error from {}", source_text(source));
    return TunnResult::err(TunnelError::InvalidMac);
  }

  // Load check: over the limit, only a sender that proves its address with
  // the current cookie (mac2) gets the handshake done.
  if (count_.fetch_add(1) < limit_) return std::move(*parsed);
  // fetch_add yields the value before the increment: with a limit of 10, messages that see 0 to 9
  // pass and the eleventh is the first to get here. A cookie is bound to an address, so without a
  // source there is nothing to answer with.
  if (!source) return TunnResult::err(TunnelError::UnderLoad);
  const auto cookie = cookie_for(source->ip());
  // A valid mac2 is accepted however high the count is. One made with a cookie from an earlier
  // epoch fails and draws a fresh cookie.
  if (mac2_matches(cookie, datagram)) return std::move(*parsed);
  log_mismatch(&mismatch_lines_, kRateLimiterTarget);

  // The datagram may live in dst (a reassembled one): take what the reply
  // needs before writing it.
  const uint32_t sender = common::load_u32_le(datagram.data() + 4);
  // mac1_field is only a view, and format_cookie_reply writes the header and nonce before it reads
  // mac1 for the seal.
  std::array<uint8_t, 16> mac1_copy{};
  std::copy(mac1_field.begin(), mac1_field.end(), mac1_copy.begin());
  // The sender's own index goes back as the receiver index, which lets the peer match the reply to
  // its handshake.
  return TunnResult::write_to_network(format_cookie_reply(sender, cookie, mac1_copy, dst));
}

}  // namespace glenwick::noise
