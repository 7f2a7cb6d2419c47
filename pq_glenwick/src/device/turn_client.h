#pragma once
// The TURN client's protocol state (RFC 8656 over UDP), without I/O: one
// allocation on one server with long-term credentials. The host side feeds it
// the server's datagrams and the passing of time and sends what it puts in
// the outbox; time comes from the injected clock.
//
//   Allocate: the first request goes out unauthenticated; the server's 401
//   gives REALM and NONCE, and the request is repeated with USERNAME, REALM,
//   NONCE and MESSAGE-INTEGRITY. A 401 to an authenticated request ends the
//   attempt. Stale nonce (438), to any request: the answer's NONCE is taken
//   and the request sent again with it, at most kMaxNonceRetries times per
//   request (past that, an Allocate ends).
//   Refresh: at 3/4 of the granted lifetime, or after the configured period
//   when that is shorter; LIFETIME 0 on close. A granted lifetime under
//   kMinLifetimeSeconds is taken as a refusal.
//   CreatePermission: before the first Send to a new peer IP, and again
//   every permission period (below the server's 300 s). A refused or
//   unanswered renewal is asked for again a permission retry later, while
//   the peer is in use; sends wait for a new grant once the old one ran out.
//   A refusal is remembered, also for an IP never granted: its sends fail at
//   once and it is asked for again no sooner than the permission retry,
//   doubling with each refusal in a row up to the permission period.
//   Send indications out, Data indications in, until a channel is bound.
//   ChannelBind: asked for by the first send to a peer address once its IP
//   has a permission, renewed every channel period (below the server's
//   600 s). From its binding on, datagrams to and from that address travel
//   as ChannelData: 4 bytes of header instead of an indication's 36, so a
//   tunnel's full-size datagram (1452 bytes) still crosses a 1500-byte path
//   whole, and neither end nor the server fragments and reassembles it. A
//   refused or unanswered binding leaves the peer on indications until the
//   next try, a channel period later.
//   Peers with no datagram either way for the idle time lose their
//   permission and channel at the next renewal (the server lets them run
//   out). A released channel number rests until 5 minutes after the
//   server's binding can have run out (RFC 8656 section 12) before another
//   peer gets it; the same peer coming back gets it again at once.
//   Retransmission: from the initial RTO, doubling, a bounded number of times.
//
// What the client believes (RFC 8489 section 9.2.5): a response counts only
// when it answers a request on its way by transaction id and method, and,
// when that request carried MESSAGE-INTEGRITY, only with a valid one, errors
// included. The exceptions are the answers a server cannot sign: the 401
// challenge to the first Allocate, a 401 that ends the authenticated
// Allocate, and a 438 with a NONCE (of at most kMaxNonceBytes) while its
// request has nonce retries left, or when it ends the authenticated
// Allocate. Its NONCE is taken, never a REALM: the realm is the one of the
// challenge for the whole allocation. A 438 without NONCE is never believed
// unsigned. The transactions a 438 replaced stay answerable, but only with
// a valid MESSAGE-INTEGRITY and not by another 438: the server's own answer
// to any of them settles the request. So a forged 438 costs a request a
// round trip at most, and while the server answers, never the request. A
// success to the unauthenticated Allocate is not believed either. What is
// not believed is dropped as if never received: the retransmissions go on,
// and a request that ends without a believed answer says so. Peer datagrams
// count only as ChannelData on a number bound now, or as a Data indication
// from an IP with a permission now; an empty one carries nothing. A peer's
// address is the one the relay knows (no IPv6 scope or flow label),
// whichever framing carried it.
//
// Bounds: at most kMaxPermissions peer IPs, 4,096 channel numbers (bound or
// resting), one request on its way per peer IP and per channel (with at most
// kMaxNonceRetries transactions that a 438 replaced), and kMaxWaitingBytes of
// sends waiting for permissions in all.
//
// A 437 (Allocation Mismatch) answer to any request means the server no longer
// knows the allocation: from then on every send fails with
// "437: Allocation Mismatch".
//
// Not thread-safe: the host keeps it behind one lock. Passwords never enter a
// log line or an error text.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/socket_address.h"
#include "pq_glenwick/src/noise/stun_message.h"

namespace glenwick::device {

struct TurnTimings {
  // RFC 8489 section 6.2.1: initial RTO 500 ms, doubled on every retransmit.
  common::Millis initial_rto{500};
  // Transmissions per request (RFC 8489's Rc).
  uint32_t max_transmits = 7;
  // How long an allocation may take as a whole.
  common::Millis allocate_bound{30000};
  // Refresh period; 0 (or less): three quarters of the granted lifetime,
  // which is also the longest period taken, whatever is set here.
  common::Millis refresh_period{0};
  // Permissions last 300 s (RFC 8656 section 9); renewed well before that.
  common::Millis permission_period{240000};
  // Channel bindings last 600 s (RFC 8656 section 12); renewed well before
  // that. Also the wait before a refused binding is asked for again.
  common::Millis channel_period{480000};
  // A permission whose renewal was refused or went unanswered is asked for
  // again this much later (the server keeps the last grant for 300 s); a
  // refused one waits twice as long after each further refusal in a row, up
  // to the permission period.
  common::Millis permission_retry{15000};
  // A peer with no datagram either way for this long is let go at its next
  // renewal.
  common::Millis idle{600000};
};

// Datagrams for the server, in order.
using TurnOutbox = std::vector<std::vector<uint8_t>>;

class TurnClientCore {
 public:
  enum class Phase : uint8_t { Idle, Allocating, Allocated, Failed, Closed };

  struct DataIndication {
    common::SocketAddress peer;
    std::span<const uint8_t> payload;  // into the datagram given to handle()
  };

  TurnClientCore(common::SocketAddress server, std::string username,
                 common::SecretBytes password, const common::Clock& clock,
                 common::RandomSource& random, TurnTimings timings = {});

  // Starts the Allocate exchange.
  void start_allocate(TurnOutbox& out);

  // One datagram from the server. What a peer sent through the relay (a Data
  // indication from a permitted IP, or ChannelData on a bound number; never
  // empty) is returned, the peer's address without IPv6 scope; believed
  // responses advance the state (and may queue requests).
  [[nodiscard]] std::optional<DataIndication> handle(std::span<const uint8_t> datagram,
                                                     TurnOutbox& out);

  // Retransmissions, refreshes and give-ups that are due now.
  void poll(TurnOutbox& out);
  // When poll() next has something to do.
  [[nodiscard]] common::MonoTime next_deadline() const;

  // ChannelData of `payload` to `peer` when a channel is bound to it, else a
  // Send indication (and, the first time, a ChannelBind request before it),
  // queued in `out`; what carries the payload is always the last entry. Without a
  // current permission for the peer's IP one is requested and the send
  // fails with "no permission": nothing goes out now, but the indication
  // (up to kMaxWaiting per peer IP, kMaxWaitingBytes in all) waits and goes
  // out as soon as the permission is granted, so that the first datagram to
  // a new peer (often a handshake initiation) is not lost; a refused or
  // unanswered permission drops what waited. Past kMaxPermissions peer IPs a
  // send to a new one fails with "no permission" and nothing waits. The
  // peer's IPv6 scope and flow label are not the relay's business and are
  // left out. Fails also when the allocation is not (or no longer)
  // usable; the text then says why, and after a 437 it is
  // "437: Allocation Mismatch".
  [[nodiscard]] common::Result<void> send(const common::SocketAddress& peer,
                                          std::span<const uint8_t> payload, TurnOutbox& out);

  // Refresh with LIFETIME 0 (sent once, not retransmitted); the client then
  // refuses sends.
  void close(TurnOutbox& out);

  // Send indications that may wait for one peer IP's permission.
  static constexpr size_t kMaxWaiting = 8;
  // The bytes that may wait for permissions, all peers together.
  static constexpr size_t kMaxWaitingBytes = size_t{4} << 20;
  // Peer IPs with a permission (or one on its way); sends to further IPs
  // fail with "no permission" until idle ones are let go.
  static constexpr size_t kMaxPermissions = 8192;
  // Renewals one poll() queues at most; the rest go out at the next ones.
  static constexpr uint32_t kMaxRenewalsPerPoll = 256;
  // Stale-nonce answers taken per request: a forged one and the server's own
  // rotation each cost one.
  static constexpr uint32_t kMaxNonceRetries = 3;
  // RFC 8489 section 14.10: a NONCE is under 128 characters, at most 763
  // bytes; a longer one is not a server's.
  static constexpr size_t kMaxNonceBytes = 763;
  // A shorter granted lifetime is a refused allocation or refresh: the
  // refresh would be due before its answer could come back.
  static constexpr uint32_t kMinLifetimeSeconds = 10;
  // The channel numbers (RFC 8656 section 12).
  static constexpr uint16_t kFirstChannel = 0x4000;
  static constexpr uint16_t kLastChannel = 0x4FFF;

  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] const std::optional<common::SocketAddress>& relayed() const { return relayed_; }
  // Why the attempt or the allocation failed ("401: Unauthorized", "timed
  // out", ...).
  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] const common::SocketAddress& server() const { return server_; }

  // What the client holds, for the bounds above.
  struct Footprint {
    size_t permissions = 0;    // peer IPs
    size_t channels = 0;       // numbers held, bound or resting
    size_t requests = 0;       // on their way
    size_t waiting_bytes = 0;  // sends waiting for permissions
  };
  [[nodiscard]] Footprint footprint() const;

 private:
  enum class Kind : uint8_t { Allocate, Refresh, Permission, Channel };
  // What a CreatePermission or ChannelBind request is about.
  struct Target {
    std::optional<common::IpAddress> peer_ip;    // Permission
    std::optional<common::SocketAddress> peer;   // Channel
    uint16_t channel = 0;                        // Channel
  };
  struct Pending {
    Kind kind = Kind::Allocate;
    noise::StunTransactionId id{};
    std::vector<uint8_t> bytes;
    uint32_t transmits = 1;
    common::Millis rto{0};
    common::MonoTime next_at{0};
    bool authenticated = false;
    uint32_t nonce_retries = 0;  // 438s this request took
    bool unverified = false;     // an answer came that was not believed
    Target target;
    // The transactions of this request that a 438 replaced, oldest first:
    // not sent again, but their answers count (superseded_).
    std::vector<noise::StunTransactionId> earlier;
  };
  struct Permission {
    bool granted = false;  // by the server, at least once
    bool pending = false;
    uint32_t refusals = 0;  // in a row, since the last grant
    common::MonoTime expires_at{0};  // of the last grant, at the latest
    // Granted: when it is renewed (or asked for again after a refusal or no
    // answer). Refused: when it may be asked for again.
    common::MonoTime refresh_at{0};
    common::MonoTime used_at{0};
    std::vector<std::vector<uint8_t>> waiting;  // Send indications, oldest first
  };
  struct Channel {
    uint16_t number = 0;
    bool bound = false;  // sends go as ChannelData
    bool pending = false;
    // Bound: when the binding is renewed; not bound: when it may be asked
    // for again.
    common::MonoTime refresh_at{0};
    // ChannelData on the number counts until then (the last binding's end).
    common::MonoTime bound_until{0};
    // The server may hold a binding until then (unanswered requests too).
    common::MonoTime server_until{0};
    common::MonoTime used_at{0};
  };
  // A number let go with its peer, until another peer may have it.
  struct Resting {
    uint16_t number = 0;
    common::MonoTime server_until{0};
    common::MonoTime free_at{0};
  };

  // The request's transaction, on its way (kept unless closed); none when
  // the request cannot be written (the allocation then failed).
  std::optional<noise::StunTransactionId> send_request(Kind kind, const Target& target,
                                                       TurnOutbox& out);
  // `request` again, with the nonce just taken, as a new transaction; its
  // own and its earlier ones stay answerable.
  void retry_with_nonce(const Pending& request, TurnOutbox& out);
  // Takes `request` (and the transactions it replaced) off the books.
  void forget(const Pending& request);
  [[nodiscard]] std::vector<uint8_t> build(Kind kind, const noise::StunTransactionId& id,
                                           const Target& target, uint32_t lifetime) const;
  // `current`: the answer names the request's transaction on its way, not
  // one a 438 replaced.
  [[nodiscard]] bool believed(const Pending& request, const noise::StunMessage& message,
                              bool current) const;
  void on_success(const Pending& request, const noise::StunMessage& message, TurnOutbox& out);
  void on_error(const Pending& request, const noise::StunMessage& message, TurnOutbox& out);
  // A request that ended without a grant: `how` says why ("refused: 403",
  // "timed out"); an allocation attempt fails with `allocate_failure`.
  // `maybe_granted`: unanswered, so the server may have granted it;
  // otherwise the server refused it.
  void not_granted(const Pending& request, std::string_view how, std::string allocate_failure,
                   bool maybe_granted);
  void fail(std::string why);
  // False (and the allocation failed) for a lifetime under the minimum.
  [[nodiscard]] bool schedule_refresh(uint32_t lifetime_s, std::string_view what);
  [[nodiscard]] bool authenticated() const { return key_.has_value(); }

  // The peers' permissions and channels (turn_client_peers.cpp).
  [[nodiscard]] std::optional<DataIndication> channel_data(std::span<const uint8_t> datagram);
  [[nodiscard]] std::optional<DataIndication> data_indication(const noise::StunMessage& message,
                                                              std::span<const uint8_t> datagram);
  // Asks for a channel to `peer` unless one is bound, on its way, out of
  // numbers or refused lately.
  void bind_channel(const common::SocketAddress& peer, common::MonoTime now, TurnOutbox& out);
  // A number for `peer`: its resting one, a fresh one, or one that rested
  // long enough; with the time the server may still hold a binding of it.
  [[nodiscard]] std::optional<Resting> take_number(const common::SocketAddress& peer,
                                                   common::MonoTime now);
  using ChannelIt = std::map<common::SocketAddress, Channel>::iterator;
  ChannelIt release_channel(ChannelIt channel, common::MonoTime now);
  void permission_granted(const Target& target, common::MonoTime now, TurnOutbox& out);
  void channel_granted(const Target& target, common::MonoTime now);
  // `refused`: by the server; otherwise unanswered (or not believed).
  void permission_lost(const common::IpAddress& ip, bool refused);
  void channel_lost(const Target& target, bool maybe_granted);
  void drop_waiting(Permission& permission);
  // How long a permission refused `refusals` times in a row waits.
  [[nodiscard]] common::Millis refusal_wait(uint32_t refusals) const;
  void renew(common::MonoTime now, TurnOutbox& out);
  [[nodiscard]] common::MonoTime peers_deadline(common::MonoTime next) const;

  const common::SocketAddress server_;
  const std::string username_;
  const common::SecretBytes password_;
  const common::Clock& clock_;
  common::RandomSource& random_;
  const TurnTimings timings_;

  Phase phase_ = Phase::Idle;
  std::string failure_;
  common::MonoTime allocate_deadline_{0};
  std::string realm_;
  std::vector<uint8_t> nonce_;
  std::optional<common::SecretArray<16>> key_;
  std::optional<common::SocketAddress> relayed_;
  std::optional<common::MonoTime> refresh_at_;
  std::map<noise::StunTransactionId, Pending> pending_;
  // A transaction a 438 replaced -> the one on its way now.
  std::map<noise::StunTransactionId, noise::StunTransactionId> superseded_;
  std::map<common::IpAddress, Permission> permissions_;
  size_t waiting_bytes_ = 0;
  std::map<common::SocketAddress, Channel> channels_;
  // Every number given out, bound or resting, and its peer.
  std::map<uint16_t, common::SocketAddress> channel_peers_;
  std::map<common::SocketAddress, Resting> resting_;
  std::set<std::pair<common::MonoTime, uint16_t>> resting_order_;  // by free_at
  uint16_t next_channel_ = kFirstChannel;
};

}  // namespace glenwick::device
