#pragma once
// The relay manager's step and its state handlers. ConnectionRelay::step
// (declared with the record) runs the handler of the record's state in a
// loop: each handler asks for the next one at once (Again, or ClearAndAgain
// after clearing the back-off) or ends the step. A step runs at most
// kMaxRelayHandlers handlers: a relay that allocates without a relayed
// address would otherwise cycle within one step.
//
// Everything runs on the connect thread inside the VPN tick (which holds the
// sessions and VPN table locks). The connection relays table lock is taken for
// each short read or update of the record through RelayTable, and never held
// across a control-service request, a device command, a name resolution or an
// allocation. Log target "quillfern_libwendral::connection_relay".

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/socket_address.h"
#include "daemon/src/exception.h"
#include "daemon/src/vpn/connection_relay.h"
#include "daemon/src/vpn/relay_backoff.h"
#include "daemon/src/vpn/session_fields.h"

namespace wendral::vpn {

class VPN;

inline constexpr int kMaxRelayHandlers = 16;

// What one step works on: the session, its VPN record, the relays table and
// the session's entry in it.
struct RelayContext {
  const SessionRef& session;
  VPN& vpn;
  RelayTable& relays;
  uint16_t handle;
  const common::Clock& clock;
};

enum class RelayStepEnd : uint8_t { Again, ClearAndAgain, End };

// "Initialising", "Stopped", ... (the variant names).
[[nodiscard]] std::string_view to_string(RelayStatus status);

// The relay is wanted while the device's relay protocol is "udp" or "auto".
[[nodiscard]] bool relay_wanted(std::string_view relay_protocol);

// Records the outcome of a relay server list fetch: the next refresh period
// (next_relay_fetch_interval) and its due time.
void note_relay_fetch(RelayContext& ctx, bool fetched);

// State handlers.
[[nodiscard]] RelayStepEnd handle_initialising(RelayContext& ctx);
[[nodiscard]] RelayStepEnd handle_stopped(RelayContext& ctx);
[[nodiscard]] RelayStepEnd handle_starting(RelayContext& ctx);
[[nodiscard]] RelayStepEnd handle_requestingcredentials(RelayContext& ctx);
[[nodiscard]] RelayStepEnd handle_distributingdetails(RelayContext& ctx);
[[nodiscard]] RelayStepEnd handle_running(RelayContext& ctx);
[[nodiscard]] RelayStepEnd handle_stopping(RelayContext& ctx);

// The state Allocating: the TURN allocation on the chosen server with its
// credentials, then "enable_turn=true" to the device. True when the device
// took the relay into use (the record is then in DistributingDetails). A first
// failure leaves the record in Allocating for an immediate retry; a second in a
// row marks the server failed and stops the relay; a device that refuses the
// relay raises the back-off.
[[nodiscard]] bool turn_allocate(RelayContext& ctx);

// The device's relayed address; none without a device.
[[nodiscard]] std::optional<common::SocketAddress> get_relayed_address(const VPN& vpn);

// Publishes the device's relayed address (POST of relay_address_report to
// "/api/client/relay-address/"), or withdraws it (signed DELETE) when the device
// holds none. The reply's JSON or the request's Exception; a POST answered
// with a status outside 200..299 is a failure too (404 and 502 as for the
// DELETE, others InvalidServerResponse).
[[nodiscard]] ExResult<nlohmann::json> send_relay_address(const SessionRef& session,
                                                          const VPN& vpn);

}  // namespace wendral::vpn
