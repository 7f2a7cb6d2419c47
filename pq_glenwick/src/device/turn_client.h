#pragma once
// The TURN client's protocol state (RFC 8656 over UDP), without I/O: one
// allocation on one server with long-term credentials. The host side feeds it
// the server's datagrams and the passing of time and sends what it puts in
// the outbox; time comes from the injected clock.
//
//   Allocate: the first request goes out unauthenticated; the server's 401
//   gives REALM and NONCE, and the request is repeated with USERNAME, REALM,
//   NONCE and MESSAGE-INTEGRITY. A 438 (stale nonce) takes the new nonce and
//   retries once; a 401 to an authenticated request ends the attempt.
//   Refresh: before the lifetime ends (at 3/4 of it, or the configured
//   period); LIFETIME 0 on close.
//   CreatePermission: before the first Send to a new peer IP, and again
//   every permission period (below the server's 300 s).
//   Send indications out, Data indications in, until a channel is bound.
//   ChannelBind: asked for by the first send to a peer address once its IP
//   has a permission, renewed every channel period (below the server's
//   600 s). From its binding on, datagrams to and from that address travel
//   as ChannelData: 4 bytes of header instead of an indication's 36, so a
//   tunnel's full-size datagram (1452 bytes) still crosses a 1500-byte path
//   whole, and neither end nor the server fragments and reassembles it. A
//   refused or unanswered binding leaves the peer on indications until the
//   next try, a channel period later. Channel numbers are never reused
//   within an allocation.
//   Retransmission: from the initial RTO, doubling, a bounded number of times.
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
#include <span>
#include <string>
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
  // Refresh period; 0: three quarters of the granted lifetime.
  common::Millis refresh_period{0};
  // Permissions last 300 s (RFC 8656 section 9); renewed well before that.
  common::Millis permission_period{240000};
  // Channel bindings last 600 s (RFC 8656 section 12); renewed well before
  // that. Also the wait before a refused binding is asked for again.
  common::Millis channel_period{480000};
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
  // indication, or ChannelData on a number given out) is returned; responses
  // advance the state (and may queue requests).
  [[nodiscard]] std::optional<DataIndication> handle(std::span<const uint8_t> datagram,
                                                     TurnOutbox& out);

  // Retransmissions, refreshes and give-ups that are due now.
  void poll(TurnOutbox& out);
  // When poll() next has something to do.
  [[nodiscard]] common::MonoTime next_deadline() const;

  // ChannelData of `payload` to `peer` when a channel is bound to it, else a
  // Send indication (and, the first time, a ChannelBind request before it),
  // queued in `out`; what carries the payload is always the last entry. Without an
  // installed permission for the peer's IP one is requested and the send
  // fails with "no permission": nothing goes out now, but the indication
  // (up to kMaxWaiting per peer IP) waits and goes out as soon as the
  // permission is installed, so that the first datagram to a new peer (often
  // a handshake initiation) is not lost; a refused or unanswered permission
  // drops what waited. Fails also when the allocation is not (or no longer)
  // usable; the text then says why, and after a 437 it is
  // "437: Allocation Mismatch".
  [[nodiscard]] common::Result<void> send(const common::SocketAddress& peer,
                                          std::span<const uint8_t> payload, TurnOutbox& out);

  // Refresh with LIFETIME 0 (sent once, not retransmitted); the client then
  // refuses sends.
  void close(TurnOutbox& out);

  // Send indications that may wait for one peer IP's permission.
  static constexpr size_t kMaxWaiting = 8;
  // The channel numbers (RFC 8656 section 12).
  static constexpr uint16_t kFirstChannel = 0x4000;
  static constexpr uint16_t kLastChannel = 0x4FFF;

  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] const std::optional<common::SocketAddress>& relayed() const { return relayed_; }
  // Why the attempt or the allocation failed ("401: Unauthorized", "timed
  // out", ...).
  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] const common::SocketAddress& server() const { return server_; }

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
    std::vector<uint8_t> bytes;
    uint32_t transmits = 1;
    common::Millis rto{0};
    common::MonoTime next_at{0};
    bool authenticated = false;
    bool nonce_retried = false;
    Target target;
  };
  struct Permission {
    bool installed = false;
    bool pending = false;
    common::MonoTime refresh_at{0};
    std::vector<std::vector<uint8_t>> waiting;  // Send indications, oldest first
  };
  struct Channel {
    uint16_t number = 0;
    bool bound = false;
    bool pending = false;
    // Bound: when the binding is renewed; not bound: when it may be asked
    // for again.
    common::MonoTime refresh_at{0};
  };

  void send_request(Kind kind, bool nonce_retried, const Target& target, TurnOutbox& out);
  [[nodiscard]] std::vector<uint8_t> build(Kind kind, const noise::StunTransactionId& id,
                                           const Target& target, uint32_t lifetime) const;
  // Asks for a channel to `peer` unless one is bound, on its way, out of
  // numbers or refused lately.
  void bind_channel(const common::SocketAddress& peer, TurnOutbox& out);
  void channel_lost(const Target& target);
  [[nodiscard]] std::optional<DataIndication> channel_data(std::span<const uint8_t> datagram) const;
  void on_success(const Pending& request, const noise::StunMessage& message, TurnOutbox& out);
  void on_error(const Pending& request, const noise::StunMessage& message, TurnOutbox& out);
  void fail(std::string why);
  void schedule_refresh(uint32_t lifetime_s);
  [[nodiscard]] bool authenticated() const { return key_.has_value(); }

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
  std::map<common::IpAddress, Permission> permissions_;
  std::map<common::SocketAddress, Channel> channels_;
  std::map<uint16_t, common::SocketAddress> channel_peers_;  // every number given out
  uint16_t next_channel_ = kFirstChannel;
};

}  // namespace glenwick::device
