#pragma once
// Publishing the relayed address to the control service
// ("/api/client/relay-address/"). Called on the connect thread.

#include <string>
#include <string_view>

#include "common/socket_address.h"

namespace wendral::vpn {

inline constexpr std::string_view kRelayAddressPath = "/api/client/relay-address/";

// The POST body: compact JSON {"relay_ip", "relay_port", "relay_required"} in
// that order; the address in its standard text form without the port.
[[nodiscard]] std::string relay_address_report(const common::SocketAddress& relayed,
                                               bool relay_required);

}  // namespace wendral::vpn
