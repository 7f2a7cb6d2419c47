#pragma once
// The per-peer tunnel: its handshake record, eight transport session slots,
// the protocol timers, the queue of packets waiting for a session, byte
// counters, its own rate limiter and, after a key rotation, the predecessor's
// sessions (ChainedTunnel).
//
// Threads: the device's receive threads, its send path (interface handler),
// the peer tick and the text API. The tunnel itself lives in a read-write lock
// (common::RwLock<Tunn>, made by Tunn::open): encapsulate, the datagram
// dispatch and the timer step run with it held exclusively, the read
// accessors with it held shared, and so do the data paths' common cases
// (encapsulate_current, open_data: sealing with the current session and
// opening with the session a packet names, which touch only atomics and the
// sessions). Inside, in this order and one at a time:
//   handshake_        the Handshake record (state, cookie, parameters);
//   initiation_lock_  held while encapsulate writes a membership message and
//                     an initiation;
//   status_           the status byte;
//   packet_queue_     the waiting packets;
//   a session slot    (shared to send/receive, exclusive to install/clear);
//   a session's replay-window mutex (inside Session).
// The handshake mutex is never held while a slot lock is taken. Timers,
// session timers, flags, current_ and the byte counters are atomics read and
// written without a lock.
//
// No network I/O: results say what to send; time comes from the injected
// clock. The one file read is the post-quantum handshake's: the peer's
// McEliece public key, read from its key file for every exchange.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/log_throttle.h"
#include "common/random.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/sync.h"
#include "pq_glenwick/src/handshakecert/cert_public_key.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/handshakecert/private_key.h"
#include "pq_glenwick/src/handshakecert/public_key.h"
#include "pq_glenwick/src/noise/chained_tunnel.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/handshake_method.h"
#include "pq_glenwick/src/noise/parsed_packet.h"
#include "pq_glenwick/src/noise/rate_limiter.h"
#include "pq_glenwick/src/noise/session.h"
#include "pq_glenwick/src/noise/tunn_result.h"

namespace glenwick::noise {

struct McElieceDecapsulation;  // pq_handshake.h

// What a caller hands to Tunn::encapsulate: a view of the bytes to send (an IP
// packet, a probe message, or nothing for a keepalive).
struct OutgoingPacket {
  std::span<const uint8_t> data;
  // Sending non-empty data sets time_last_data_packet_sent and adds to tx_bytes.
  bool counts_as_data = true;
  // Message type 5 (protocol data) instead of 4.
  bool is_protocol_data = false;
  // When a queue first took the packet, for a packet taken from a queue: put
  // back, or moved to a successor tunnel, it keeps its age there.
  std::optional<common::MonoTime> queued_at = std::nullopt;
};

// An owned copy of an OutgoingPacket, as the queue keeps it.
struct QueuedPacket {
  std::vector<uint8_t> data;
  bool counts_as_data = true;
  bool is_protocol_data = false;
  common::MonoTime queued_at{};

  [[nodiscard]] OutgoingPacket view() const {
    return {data, counts_as_data, is_protocol_data, queued_at};
  }
};

// The tunnel timers, milliseconds since the tunnel's creation, in this order.
enum class TimerName : uint8_t {
  TimeCurrent = 0,  // refreshed by every timer step; "setting" a timer copies it
  TimeSessionEstablished,
  TimeLastInitiationSent,
  TimeLastHandshakeStarted,
  TimeLastPacketReceived,
  TimeLastPacketSent,
  TimeLastDataPacketReceived,
  TimeLastDataPacketSent,
  TimeCookieReceived,
  TimePersistentKeepalive,
};
inline constexpr size_t kTimerCount = 10;

// Everything Tunn::open needs besides the clock and the random source.
struct TunnConfig {
  std::string device_name;  // first word of every log line of the tunnel
  std::shared_ptr<const handshakecert::PrivateKey> static_private;
  handshakecert::PublicKey peer_static_public;
  std::optional<common::SecretArray<32>> preshared_key;
  std::optional<uint16_t> persistent_keepalive;  // seconds
  uint32_t index = 0;                            // the peer's 24-bit tunnel index
  std::shared_ptr<const handshakecert::HandshakeCert> certificate;  // required
  std::shared_ptr<const handshakecert::CertPublicKey> peer_cert_public_key;
  uint64_t peer_protocol_version = 0;  // major << 32 | minor << 16 | patch
  std::shared_ptr<const common::SecretBytes> pq_private_key;
  std::optional<std::string> peer_pq_key_file;
  // A predecessor's record of that file's key, taken over when it names the
  // same file (so that a rotation or re-creation does not read it again).
  std::shared_ptr<PeerPqKey> peer_pq_key;
  // Where a new record keeps the decoded key: the device's cache, shared by
  // its peers; none: a cache of one key for this tunnel alone.
  std::shared_ptr<PqKeyCache> pq_key_cache;
  std::optional<SessionSlots> sessions;  // shared with a predecessor when given
  std::shared_ptr<const ChainedTunnel> chained;
  HandshakeMethod handshake_method = kDefaultHandshakeMethod;
  CpaKem cpa_kem = kDefaultCpaKem;
  std::string peer_endpoint_id;
};

// What the device's text API reports for a tunnel (Tunn::stats).
struct TunnStats {
  // Between sending the last completed initiation and receiving its response.
  std::optional<uint32_t> last_rtt_ms;
  // When the current session was established, as time since the Unix epoch.
  std::optional<common::WallTime> last_handshake;
  uint32_t tx_bytes = 0;
  uint32_t rx_bytes = 0;
  // 1 - received / (highest counter + 1) of the current session; 0 without one.
  float loss = 0;
  // As the accessors of the same names report them.
  std::optional<uint16_t> persistent_keepalive;
  common::Millis time_since_last_received{0};
  uint64_t last_handshake_attempt_ms = 0;
};

class Tunn {
  struct Key {
    explicit Key() = default;
  };

 public:
  static constexpr size_t kMaxQueuedPackets = 1024;
  // How long a packet waits for a session before it is dropped: one
  // initiation to each of a peer's three addresses (LAN, public, relay),
  // REKEY_TIMEOUT (5 s) apart, is the longest the address fallback takes to
  // find a way that works. A packet that waited longer waited through a
  // round of it without an answer; delivered once the way comes back
  // (possibly minutes later), it would only be stale.
  static constexpr common::Seconds kQueuedPacketLifetime{15};
  // At most one "Queue full" line per tunnel in this long.
  static constexpr common::Seconds kQueueFullLogWindow{10};
  // REKEY_TIMEOUT: an initiation without a response is sent again after
  // this long (the timer step).
  static constexpr common::Seconds kRekeyTimeout{5};
  // Handshakes per reset period of a tunnel's own rate limiter.
  static constexpr uint64_t kTunnelRateLimit = 10;

  // Builds the tunnel inside its read-write lock. Errors (the text is the
  // message): "Cert not set" without a certificate, "Rate limiter not set"
  // when no limiter can be made. `clock` and `random` must outlive the tunnel.
  [[nodiscard]] static common::Result<std::shared_ptr<common::RwLock<Tunn>>> open(
      TunnConfig config, const common::Clock& clock, common::RandomSource& random);

  // Builds a ChainedTunnel from the tunnel being replaced; the caller holds
  // the peer's tunnel slot and at least a read lock of `old`. Its slots refer
  // to the same Session objects as old's slots.
  [[nodiscard]] static std::shared_ptr<const ChainedTunnel> new_chained(
      const Tunn& old, std::optional<handshakecert::PublicKey> peer_public_key);

  static SessionSlots new_session_slots() { return noise::new_session_slots(); }

  // The outgoing path; the caller holds the tunnel lock exclusively. With a
  // usable current session: WriteToNetwork with the data datagram in dst.
  // Otherwise the packet is sent through the chained tunnel's session while a
  // handshake is in progress, or queued while a handshake starts (see the .cpp).
  // Never fails by itself.
  [[nodiscard]] TunnResult encapsulate(const OutgoingPacket& packet, std::span<uint8_t> dst);
  // encapsulate's common case for a caller that holds the tunnel lock only
  // shared (the data path, so that its two directions do not wait for each
  // other): with a current session that can still send, seals the packet into
  // dst and does what encapsulate does with it (timers, counters); otherwise
  // nothing, and the caller runs encapsulate with the lock held exclusively.
  [[nodiscard]] std::optional<TunnResult> encapsulate_current(const OutgoingPacket& packet,
                                                              std::span<uint8_t> dst) const;
  // encapsulate_current for a run of `count` data packets of one peer (of
  // `bytes` bytes in all) that several threads seal: with a current session
  // that can still send them all, takes their counters in one step (the
  // run's are first .. first + count - 1, in the order the packets leave)
  // and does now what encapsulate_current does once they are sealed (timers,
  // counters, its trace line); the caller then seals each packet with
  // Session::seal_with_counter, on any thread, and sends them in the order
  // of their counters. Otherwise nothing, as encapsulate_current. The caller
  // holds the tunnel lock at least shared.
  struct CurrentRun {
    std::shared_ptr<Session> session;
    uint64_t first = 0;
    uint32_t message_type = 0;
  };
  [[nodiscard]] std::optional<CurrentRun> claim_current_run(uint32_t count, uint64_t bytes) const;
  // Takes the tunnel lock exclusively around encapsulate.
  [[nodiscard]] static TunnResult encapsulate_locked(common::RwLock<Tunn>& tunnel,
                                                     const OutgoingPacket& packet,
                                                     std::span<uint8_t> dst);

  // Acts on a datagram that RateLimiter::verify_packet accepted and the device
  // found to be this peer's; the caller holds the tunnel lock exclusively.
  // Handshake kinds run the handshake (WriteToNetwork with the answer, or Err);
  // a cookie reply stores the cookie (Done); a data packet is opened with the
  // session its index names or, failing that, the chained tunnel's:
  // WriteToTunnelV4/V6 with the inner packet, Done for a keepalive, or Err.
  // Protocol data and membership messages are the device's: Done.
  // `decapsulated`: the device's McEliece decapsulation of a post-quantum
  // initiation, when it made one (see accept_pq35_initiation).
  [[nodiscard]] TunnResult handle_verified_packet(
      const ParsedPacket& packet, std::span<uint8_t> dst,
      const McElieceDecapsulation* decapsulated = nullptr);

  // The timer step, every 250 ms per peer (takes the tunnel lock exclusively):
  // expires sessions past 180 s, gives the connection up after 540 s without a
  // session or 90 s of unanswered initiations (Err(ConnectionExpired) from then
  // on until a handshake starts), resends initiations after 5 s, re-keys on the
  // initiator's schedule (120 s sending, 165 s receiving) and after 15 s of
  // silence, and sends passive (10 s) and persistent keepalives; drops queued
  // packets older than kQueuedPacketLifetime. Returns what to send, Done, or
  // Err. `endpoint` only appears in log lines.
  [[nodiscard]] static TunnResult update_timers(common::RwLock<Tunn>& tunnel,
                                                std::span<uint8_t> dst, std::string_view endpoint);
  // The type-128 membership message and a forced initiation: WritePackets with
  // both, WriteToNetwork with the initiation alone, or the initiation's
  // result. The caller holds the tunnel lock exclusively.
  [[nodiscard]] TunnResult send_keyrot_and_handshake(std::span<uint8_t> dst,
                                                     std::string_view endpoint);
  // Empties every session slot and the queue, then resets the timers. The
  // caller holds the tunnel lock.
  void clear_all();
  // Empties every session slot and nothing else. The caller holds the tunnel
  // lock (shared suffices).
  void clear_all_sessions();
  // Handshake age, byte counters, loss estimate, keepalive interval, idle time
  // and last initiation, in one hold of the tunnel lock (shared).
  [[nodiscard]] static TunnStats stats(const common::RwLock<Tunn>& tunnel);
  // Installs the device's new post-quantum private key in a tunnel built with
  // one; true when the key differs from the tunnel's copy (the caller then
  // clears the sessions, which were keyed under the old one). A tunnel built
  // without a post-quantum key keeps none and reports false. Takes the
  // handshake mutex; the caller holds the tunnel lock exclusively.
  [[nodiscard]] bool replace_pq_private_key(std::shared_ptr<const common::SecretBytes> key);

  // Appends a copy when fewer than 1024 packets wait; otherwise logs
  // "{} | Queue full, drop packet" and drops it. A local sender that outruns
  // a peer without a session drops a packet per send: one line per 10 s gets
  // through, preceded by the count of those held back. The copy is stamped with the
  // packet's queued_at, or now for a packet that comes from no queue.
  // Packets older than kQueuedPacketLifetime are dropped by the timer step
  // (not here nor by dequeue_packet, so that a caller holding the tunnel lock
  // sees exactly its own changes to the count).
  void queue_packet(const OutgoingPacket& packet);
  // The oldest waiting packet, for the receive path to send once a session
  // exists.
  [[nodiscard]] std::optional<QueuedPacket> dequeue_packet();
  [[nodiscard]] size_t queued_packet_count();

  // Makes `index` current when its slot's session is at least as new as the
  // current one's (by session timer) or the current slot is empty.
  void set_current_session(uint32_t index);
  // Whether set_current_session(index) would change the current session.
  [[nodiscard]] bool would_become_current(uint32_t index) const;

  // Puts a session from a completed handshake into slot (receiving index & 7)
  // and updates timers, flags and status for the role. The initiator makes
  // it current at once; the responder waits for the first data on it.
  // Called without the handshake lock.
  void install_session(std::shared_ptr<Session> session, bool initiator);

  // --- read accessors (caller holds the tunnel lock at least shared) ---
  [[nodiscard]] uint32_t current_session_index() const { return current_.load(); }
  // Slot i; callers pass an index masked with & 7 (i is taken modulo 8).
  [[nodiscard]] const std::shared_ptr<SessionSlot>& session(size_t i) const;
  // The session of the current slot (taken shared); null when it is empty.
  [[nodiscard]] std::shared_ptr<Session> current_session() const;
  [[nodiscard]] const std::shared_ptr<const ChainedTunnel>& chained_tunnel() const {
    return chained_;
  }
  [[nodiscard]] uint8_t status() const { return *status_.read(); }
  // The peer's post-quantum key record (null without a key file); takes the
  // handshake lock.
  [[nodiscard]] std::shared_ptr<PeerPqKey> peer_pq_key() const {
    return handshake_.lock()->params.peer_pq_key;
  }
  [[nodiscard]] std::optional<uint16_t> persistent_keepalive() const;
  // Time since the last packet received (since creation when none was).
  [[nodiscard]] common::Millis time_since_last_received() const;
  [[nodiscard]] uint32_t tx_bytes() const { return tx_bytes_.load(); }
  [[nodiscard]] uint32_t rx_bytes() const { return rx_bytes_.load(); }
  // When this tunnel last wrote a handshake initiation: UTC milliseconds since
  // the Unix epoch, 0 before the first.
  [[nodiscard]] uint64_t last_handshake_attempt_ms() const {
    return last_handshake_attempt_ms_.load();
  }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] HandshakeMethod handshake_method() const { return handshake_method_; }
  [[nodiscard]] CpaKem cpa_kem() const { return cpa_kem_; }
  [[nodiscard]] const std::shared_ptr<RateLimiter>& rate_limiter() const { return rate_limiter_; }
  [[nodiscard]] bool should_reset_rate_limiter() const { return should_reset_rate_limiter_.load(); }

  // --- set by the device ---
  // Replaces the tunnel's own limiter by the device-wide one (after a private
  // key change); `reset` makes the timer step reset that limiter's count. The
  // caller holds the tunnel lock exclusively.
  void use_rate_limiter(std::shared_ptr<RateLimiter> limiter, bool reset);
  // The next timer step sends a persistent keepalive at once (when the tunnel
  // has a persistent keepalive interval).
  void request_first_persistent_keepalive() { first_persistent_keepalive_.store(true); }

  // handle_verified_packet for a data packet, for a caller that holds the
  // tunnel lock only shared (the data paths, so that a peer's two directions
  // do not wait for each other): opens the packet with the session its
  // receiver index names, the tunnel's own or, after a key rotation, the
  // predecessor's, each at most once and `tried` (a session that has
  // refused this very packet already) not at all, and gives what
  // handle_verified_packet gives (NoCurrentSession when no session was left
  // to try). When the packet opened with one of the tunnel's own sessions
  // that is to become the current one (the first packets of a new session),
  // `promote` holds that session, and the caller takes the lock exclusively
  // for promote(). So a packet that does not open, forged or replayed,
  // costs one open per session that could open it and never the exclusive
  // lock.
  struct SharedOpen {
    TunnResult result;
    std::shared_ptr<Session> promote;
  };
  [[nodiscard]] SharedOpen open_data(const DataPacket& packet, std::span<uint8_t> dst,
                                     const Session* tried = nullptr) const;
  // open_data's second step, with the lock held exclusively: makes the
  // session current for `index` (set_current_session) if its slot still
  // holds it.
  void promote(uint32_t index, const std::shared_ptr<Session>& session);
  // open_data in halves, for a burst that several threads open: the session
  // a data packet for the current session opens with (null for any other
  // packet: the caller uses open_data), and what open_data gives once the
  // packet has been opened with it (Session::open_packet) and its counter
  // recorded (mark_received). The caller holds the tunnel lock at least
  // shared.
  [[nodiscard]] std::shared_ptr<Session> current_session_for(const DataPacket& packet) const;
  [[nodiscard]] TunnResult deliver_opened(std::span<uint8_t> plain) const {
    return deliver_data(plain);
  }
  // --- for the handshake, dispatch and timer code of the engine ---
  [[nodiscard]] common::Mutex<Handshake>& handshake() { return handshake_; }
  [[nodiscard]] const common::Clock& clock() const { return *clock_; }
  [[nodiscard]] common::RandomSource& random() const { return *random_; }

  // Milliseconds elapsed since the tunnel was created (0 if the clock went back).
  [[nodiscard]] uint64_t elapsed_ms() const;
  [[nodiscard]] uint64_t timer(TimerName t) const;
  // Copies time_current into the timer.
  void set_timer(TimerName t) const;
  void store_timer(TimerName t, uint64_t ms) const;
  [[nodiscard]] uint64_t session_timer(size_t slot) const;
  void set_session_timer(size_t slot);
  void store_session_timer(size_t slot, uint64_t ms);
  // Every timer := elapsed_ms(); want_handshake and want_keepalive cleared.
  void reset_timers();
  // want_handshake := true, want_keepalive := false, set time_last_packet_sent.
  void tick_packet_sent() const;
  // want_keepalive := true, want_handshake := false, set time_last_packet_received.
  void tick_packet_received() const;
  [[nodiscard]] bool is_initiator() const { return is_initiator_.load(); }
  // Read-and-clear, for the timer step.
  [[nodiscard]] bool take_want_keepalive() { return want_keepalive_.exchange(false); }
  [[nodiscard]] bool take_want_handshake() { return want_handshake_.exchange(false); }
  void add_rx_bytes(uint32_t n) { rx_bytes_.fetch_add(n); }
  // Stamps last_handshake_attempt_ms with the wall clock (an initiation was
  // written).
  void mark_handshake_attempt();

  Tunn(Key, TunnConfig&& config, NoiseParams&& params, std::shared_ptr<RateLimiter> rate_limiter,
       const common::Clock& clock, common::RandomSource& random);
  Tunn(const Tunn&) = delete;
  Tunn& operator=(const Tunn&) = delete;

 private:
  // Queue the packet, then write a membership message and an initiation.
  [[nodiscard]] TunnResult queue_and_handshake(const OutgoingPacket& packet,
                                               std::span<uint8_t> dst);
  [[nodiscard]] TunnResult encapsulate_with_chained(const OutgoingPacket& packet,
                                                    std::span<uint8_t> dst);
  // The type-128 message and a (not forced) initiation, under initiation_lock_.
  struct InitiationWrites {
    std::vector<uint8_t> membership;  // empty when none was written
    TunnResult initiation;
  };
  [[nodiscard]] InitiationWrites write_membership_and_initiation(std::span<uint8_t> dst);

  [[nodiscard]] TunnResult timer_step(std::span<uint8_t> dst, std::string_view endpoint);
  // Drops the waiting packets older than kQueuedPacketLifetime.
  void drop_stale_queued_packets();
  [[nodiscard]] TunnResult handle_cookie_reply(const CookieReply& reply);
  [[nodiscard]] TunnResult handle_data(const DataPacket& packet, std::span<uint8_t> dst);
  // The opened data packet (or keepalive) to its result, timers and counters.
  [[nodiscard]] TunnResult deliver_data(std::span<uint8_t> plain) const;

  const common::Clock* clock_;
  common::RandomSource* random_;
  const std::string name_;
  const common::MonoTime time_started_;

  // Atomics the data paths also write while they hold the tunnel lock shared
  // are mutable.
  mutable std::array<std::atomic<uint64_t>, kTimerCount> timers_{};
  std::array<std::atomic<uint64_t>, kSessionSlots> session_timers_{};
  std::atomic<uint32_t> persistent_keepalive_;

  std::atomic<bool> should_reset_rate_limiter_{true};
  std::atomic<bool> is_initiator_{false};
  mutable std::atomic<bool> want_keepalive_{false};
  mutable std::atomic<bool> want_handshake_{false};
  std::atomic<bool> first_persistent_keepalive_{true};

  const SessionSlots sessions_;
  std::atomic<uint32_t> current_{0};
  mutable common::Mutex<Handshake> handshake_;  // mutable: stats() reads last_rtt_ms
  common::RwLock<uint8_t> status_{0};
  common::Mutex<> initiation_lock_;
  std::shared_ptr<RateLimiter> rate_limiter_;
  common::Mutex<std::deque<QueuedPacket>> packet_queue_;
  // "Queue full" lines: one per kQueueFullLogWindow, the rest counted.
  common::log::Throttle queue_full_lines_;
  mutable std::atomic<uint32_t> tx_bytes_{0};
  mutable std::atomic<uint32_t> rx_bytes_{0};
  std::atomic<uint64_t> last_handshake_attempt_ms_{0};
  const std::shared_ptr<const ChainedTunnel> chained_;
  const HandshakeMethod handshake_method_;
  const CpaKem cpa_kem_;
};

}  // namespace glenwick::noise
