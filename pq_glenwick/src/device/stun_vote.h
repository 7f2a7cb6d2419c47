#pragma once
// What the device keeps of its STUN exchanges, and the vote that turns the
// replies of several STUN servers into the device's public address.
//
// The vote looks at the last three accepted replies (a ring of three slots,
// overwritten oldest first). Each server holds at most one vote, its latest:
// a new reply from a server clears the mapped address of its earlier slots. At
// least two servers must report the same IP before anything is decided; when
// they also agree on the port the address is known in full, otherwise only the
// IP is (the NAT maps each destination to another port, so peers cannot reach
// the device at any one public port and it needs the relay).
//
// Not thread-safe by themselves: the device holds one StunBook whose members
// each sit under their own read-write lock (see StunBook).

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/ip_address.h"
#include "common/socket_address.h"
#include "common/sync.h"

namespace glenwick::device {

// One slot of the ring.
struct StunResult {
  std::optional<common::IpAddress> server_ip;  // the server that answered
  // The address that server saw; cleared when the same server answers again.
  std::optional<common::SocketAddress> mapped_address;

  // "StunResult { server_ip: Some(192.0.2.7), mapped_address: Some(1.2.3.4:1000) }"
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const StunResult&, const StunResult&) = default;
};

// What a server last answered, and how long after the request it last sent.
struct StunServerResponse {
  std::optional<common::WallTime> last_response;  // UTC; none until it answers
  common::Nanos latency{0};                       // signed: reply time - request time
  friend bool operator==(const StunServerResponse&, const StunServerResponse&) = default;
};

// The ring of the last three replies and the vote's last decision.
class StunVote {
 public:
  static constexpr size_t kSlots = 3;
  // Agreeing servers needed for a decision.
  static constexpr uint32_t kMajority = 2;

  // The count over the filled slots that still hold a mapped address, in slot
  // order. A leader is the first value to reach the highest count.
  struct Tally {
    uint32_t ip_votes = 0;       // N: votes for the IP leader
    uint32_t address_votes = 0;  // F: votes for the address leader (IP and port)
    std::optional<common::IpAddress> ip_leader;
    std::optional<common::SocketAddress> address_leader;
  };

  // Records one accepted reply: clears the mapped address of every earlier
  // slot from the same server, writes the next slot (0, 1, 2, 0, ...) and
  // counts.
  Tally record(const common::IpAddress& server_ip, const common::SocketAddress& mapped_address);

  [[nodiscard]] const std::array<std::optional<StunResult>, kSlots>& stun_results() const {
    return stun_results_;
  }
  // The slot the next reply goes to.
  [[nodiscard]] uint8_t stun_results_next() const { return stun_results_next_; }

  // "[Some(StunResult { .. }), None, None]"
  [[nodiscard]] std::string debug_text() const;

  // The vote's last decision (kept with the ring, under its lock).
  std::optional<common::IpAddress> stun_public_ip;
  uint16_t stun_public_port = 0;

 private:
  std::array<std::optional<StunResult>, kSlots> stun_results_;  // empty until first written
  uint8_t stun_results_next_ = 0;
};

// The device's STUN tables. Written by the UDP handler threads (replies and
// re-sends, under the shared device lock) and by the text API (requests, under
// the exclusive device lock); read by the API's status report and the receive
// path's TURN liveness check.
//
// Lock order (left first), below the device lock:
//   the device's StunRequestInfo -> stun_servers_requested ->
//   stun_server_responses -> recommended_relay_servers -> lowest_relay_latency
//   stun_results (the vote) -> stun_requests_by_ip, then the device's
//   relay_required, public_ip, public_port, global_keepalive_addr one at a time
// stun_request_times and stun_response_times are leaves. Whoever sends a
// request (the text API's stun_request, the stale-nonce re-send) writes its
// time in stun_servers_requested and stun_requests_by_ip, one at a time,
// before the send and under StunRequestInfo (Device::send_stamped_stun_request).
struct StunBook {
  // Request and reply times (UTC) of the last 20 s, oldest first.
  mutable common::RwLock<std::deque<common::WallTime>> stun_request_times;
  mutable common::RwLock<std::deque<common::WallTime>> stun_response_times;
  // When the last request went to each server (written by whoever sends).
  mutable common::RwLock<std::map<common::SocketAddress, common::WallTime>> stun_servers_requested;
  // Requests waiting for a reply, per server IP (an accepted reply removes it).
  mutable common::RwLock<std::map<common::IpAddress, common::WallTime>> stun_requests_by_ip;
  // Last reply and latency per server (the text API adds an entry without a
  // reply for each server it asks).
  mutable common::RwLock<std::map<common::SocketAddress, StunServerResponse>>
      stun_server_responses;
  // The answering servers by latency, smallest first: "a.b.c.d:port,...".
  mutable common::RwLock<std::string> recommended_relay_servers;
  mutable common::RwLock<std::optional<common::Nanos>> lowest_relay_latency;
  mutable common::RwLock<StunVote> stun_results;
};

// Appends `now` to a time list and drops the entries earlier than now - 20 s
// from its front (an entry exactly at the cutoff stays).
void record_stun_time(std::deque<common::WallTime>& times, common::WallTime now);

// How long the STUN time lists reach back.
inline constexpr common::Nanos kStunTimeWindow = common::Seconds(20);
// The STUN port (RFC 5389): the global keep-alive goes to the answering server
// at this port after a change of the public address.
inline constexpr uint16_t kStunPort = 3478;

}  // namespace glenwick::device
