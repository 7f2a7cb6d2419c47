#pragma once
// Datagram verification and handshake flood protection. verify_packet
// recognises a received datagram by its type and exact length (ParsedPacket),
// reassembles handshake fragments, checks mac1 of handshake messages, counts
// them per reset period and, over the limit, answers those without a valid
// mac2 with a cookie reply instead of letting the expensive handshake run.
// STUN replies go to the STUN code.
//
// The device owns one limiter (limit 100) for every verification; each tunnel
// owns one (limit 10) whose count its timer step resets.
//
// Threads: shared by the device's receive threads, its rate-limiter thread and
// the tunnel timer step (and, for mismatch_lines(), the handshakes of the
// tunnels that use the limiter). count_ and nonce_counter_ are atomics; mac1_key_,
// cookie_key_ and public_key_ each sit under their own read-write lock (taken
// in that order when all three change); last_reset_ under its mutex;
// recombiners_ (the fragment reassembly slots) under its mutex for the whole
// reassembly step. Log lines that outside senders can trigger at will go
// through a throttle so that a flood cannot fill the log.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/ip_address.h"
#include "common/log_throttle.h"
#include "common/random.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/socket_address.h"
#include "common/sync.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/handshakecert/public_key.h"
#include "pq_glenwick/src/noise/parsed_packet.h"
#include "pq_glenwick/src/noise/recombiner.h"
#include "pq_glenwick/src/noise/stunlib.h"
#include "pq_glenwick/src/noise/tunn_result.h"
#include "pq_glenwick/src/noise/tunnel_error.h"

namespace glenwick::noise {

// What verification gives: a tunnel message to dispatch, or a result the
// caller acts on directly (an error, a cookie reply to send, a STUN answer).
using VerifiedPacket = std::variant<ParsedPacket, TunnResult>;

class RateLimiter {
 public:
  // Handshake messages per reset period of the device-wide limiter.
  static constexpr uint64_t kDeviceLimit = 100;
  // A cookie stays valid for one 128-second epoch.
  static constexpr uint64_t kCookieEpochSeconds = 128;
  // "Block lengths equal but content differs" is written at once, then at
  // most once per this interval (as the telemetry failure line is).
  static constexpr common::Nanos kMismatchLineEvery = common::Seconds(600);
  // The keys derive from the certificate's public key when a certificate is
  // given, else from public_key: mac1_key = BLAKE2s("mac1----" || key),
  // cookie_key = BLAKE2s("cookie--" || key). nonce_key (32 bytes) and the
  // cookie secret (16 bytes) are drawn from `random`; both counts start at 0
  // and start_time and last_reset at the clock's now. `clock` must outlive the
  // limiter.
  [[nodiscard]] static std::shared_ptr<RateLimiter> create(
      std::string name, const std::shared_ptr<const handshakecert::HandshakeCert>& certificate,
      const handshakecert::PublicKey& public_key, uint64_t limit, const common::Clock& clock,
      common::RandomSource& random);

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Recognises and checks one received datagram; see the header comment.
  // `dst` (65535 bytes from the device) receives a reassembled packet or a
  // cookie reply; a ParsedPacket refers to `datagram` or to `dst`.
  // `fragment_key`: the device's certificate key (kNoCertificateFragmentKey
  // without one). `accept_fragments` false refuses fragments. A STUN reply
  // (32 to 512 bytes, the RFC 5389 magic cookie in bytes 4 to 7, a source
  // address) is checked against `stun`, which the caller holds exclusively:
  // StunPacket for an accepted reply, Err(StaleNonce) when the server wants a
  // fresh nonce (stored in `stun`), Err(InvalidPacket) otherwise.
  [[nodiscard]] VerifiedPacket verify_packet(const std::optional<common::SocketAddress>& source,
                                             std::span<const uint8_t> datagram,
                                             std::span<uint8_t> dst,
                                             std::span<const uint8_t, 32> fragment_key,
                                             bool accept_fragments, StunRequestInfo& stun);

  // Writes the 64-byte cookie reply into dst (which holds at least 64 bytes)
  // and returns it: [4] type=3 [4] receiver index [24] nonce (MAC of the next
  // nonce counter under nonce_key, then 8 zero bytes) [32] the cookie sealed
  // with XChaCha20-Poly1305 under cookie_key, mac1 as associated data.
  [[nodiscard]] std::span<uint8_t> format_cookie_reply(uint32_t receiver_index,
                                                       std::span<const uint8_t, 16> cookie,
                                                       std::span<const uint8_t, 16> mac1,
                                                       std::span<uint8_t> dst);

  // The cookie a sender at `address` must key mac2 with in the current
  // 128-second epoch: MAC(secret_key, epoch as u64 LE || 16-byte address
  // field); the port is not part of it.
  [[nodiscard]] std::array<uint8_t, 16> cookie_for(const common::IpAddress& address) const;

  // Whether a handshake message ends in a mac2 made with `cookie` (the MAC,
  // keyed with the cookie, of everything before it): its sender received
  // that cookie at the address it was made for.
  [[nodiscard]] static bool mac2_matches(std::span<const uint8_t, 16> cookie,
                                         std::span<const uint8_t> message);

  // Zeroes count when at least one whole second has passed since the last
  // reset (and makes now the last reset); otherwise does nothing.
  void reset_count();

  // Replaces the key that mac1_key and cookie_key derive from.
  void set_public_key(std::span<const uint8_t, 32> key);

  // The throttle of "Block lengths equal but content differs" (log_mismatch)
  // for this limiter's checks and the handshakes of the tunnels that use it.
  [[nodiscard]] common::log::Throttle& mismatch_lines() { return mismatch_lines_; }

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] uint64_t limit() const { return limit_; }
  [[nodiscard]] uint32_t count() const { return count_.load(); }
  [[nodiscard]] std::array<uint8_t, 32> mac1_key() const { return *mac1_key_.read(); }
  [[nodiscard]] std::array<uint8_t, 32> cookie_key() const { return *cookie_key_.read(); }
  [[nodiscard]] std::array<uint8_t, 32> public_key() const { return *public_key_.read(); }

 private:
  RateLimiter(std::string name, std::span<const uint8_t, 32> key_source, uint64_t limit,
              const common::Clock& clock, common::RandomSource& random);

  // Steps 3 onwards of verify_packet, on a whole (or reassembled) datagram.
  [[nodiscard]] VerifiedPacket verify_whole(const std::optional<common::SocketAddress>& source,
                                            std::span<const uint8_t> datagram,
                                            std::span<uint8_t> dst, StunRequestInfo& stun);
  // The fragment branch: the rebuilt packet (copied into dst), or the result.
  [[nodiscard]] common::Result<std::span<const uint8_t>, TunnelError> reassemble(
      const std::optional<common::SocketAddress>& source, std::span<const uint8_t> fragment,
      std::span<uint8_t> dst, std::span<const uint8_t, 32> fragment_key, bool accept_fragments);

  const common::Clock* clock_;
  const std::string name_;
  const uint64_t limit_;
  const common::MonoTime start_time_;
  common::SecretArray<32> nonce_key_;
  common::SecretArray<16> secret_key_;
  std::atomic<uint64_t> nonce_counter_{0};
  std::atomic<uint32_t> count_{0};
  common::Mutex<common::MonoTime> last_reset_;
  common::Mutex<RecombinerList> recombiners_;
  common::RwLock<std::array<uint8_t, 32>> mac1_key_;
  common::RwLock<std::array<uint8_t, 32>> cookie_key_;
  common::RwLock<std::array<uint8_t, 32>> public_key_;
  common::log::Throttle log_throttle_;
  common::log::Throttle mismatch_lines_;
};

// The Error line "Block lengths equal but content differs" (target `target`):
// a handshake message whose mac1, mac2 or sender identity does not match.
// Anyone who knows our public key can send those at will, and under load
// every initiation without our current cookie draws it (the cookie round that
// answers it is the load rule at work, not a fault). Through `lines` the first
// is written at once and later ones at most once per kMismatchLineEvery, after
// the count of those held back; without a throttle, every time.
void log_mismatch(common::log::Throttle* lines, std::string_view target);

// BLAKE2s-256 of an 8-byte label followed by a 32-byte key: the mac1 key
// ("mac1----") and the cookie key ("cookie--") of the WireGuard protocol.
[[nodiscard]] std::array<uint8_t, 32> derive_label_key(std::string_view label,
                                                       std::span<const uint8_t, 32> key);

}  // namespace glenwick::noise
