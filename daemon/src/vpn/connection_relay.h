#pragma once
// The per-session relay manager record: where the session's TURN relay stands
// and when it may try again. It lives in the session registry's connection
// relays table (one per registered session) and is used only under that
// table's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/socket_address.h"
#include "daemon/src/vpn/relay_servers.h"

namespace wendral::vpn {

class VPN;
struct SessionRef;

enum class RelayStatus : uint8_t {
  Initialising = 0,
  Stopped = 1,
  Starting = 2,
  RequestingCredentials = 3,
  Allocating = 4,
  DistributingDetails = 5,
  Running = 6,
  Stopping = 7,
};

struct ConnectionRelay {
  // A fresh record: Initialising, protocol "none", every time stamp `now`.
  explicit ConnectionRelay(common::WallTime now)
      : backoff_until(now), created_at(now), next_server_fetch(now) {}

  static constexpr common::Millis kServerFetchInterval{3'600'000};

  // One pass of the session's relay manager (relay_manager.h), on the entry
  // of the VPN's relays table at the session's handle; an empty entry gets a
  // fresh record first. Writes vpn.last_relay_step.
  static void step(const SessionRef& session, VPN& vpn);

  RelayStatus status = RelayStatus::Initialising;
  RelayStatus last_logged_status = RelayStatus::Initialising;  // last "Relay status moved to"
  std::string relay_protocol = "none";
  common::Millis server_fetch_interval = kServerFetchInterval;
  uint64_t backoff_ms = 0;
  common::WallTime backoff_until;
  common::WallTime created_at;  // never changed
  common::WallTime next_server_fetch;
  // The server whose credentials request was last answered 404; the server
  // choice passes over it. Cleared by every answered relay list fetch.
  std::optional<common::SocketAddress> last_failed_server;
  std::optional<std::string> server_host;  // the chosen server's address text
  std::optional<common::SocketAddress> server_address;  // resolved, with its port
  std::optional<Credentials> credentials;  // for server_host
  // The relayed address and relay_required flag last published to the control
  // service.
  std::optional<std::pair<std::optional<common::SocketAddress>, bool>> distributed;
  bool allocation_failed = false;  // the previous allocation attempt failed
};

}  // namespace wendral::vpn
