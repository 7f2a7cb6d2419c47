#pragma once
// The set command's TURN and STUN keys: "enable_turn" switches the device's
// relayed transport on (from the allocation held in turn_admin) or off;
// "stun_creds_username" and "stun_creds_password" give the credentials that
// the next "stun_request" of the same command uses to send one STUN Binding
// request through the IPv4 listen socket (a request that cannot be sent ends
// the command with 5, EIO).
//
// These handlers are the seam for the TURN transport: until the device has
// one, each refuses its line with 22. Each gets the device locked
// exclusively, the already parsed value, the command's STUN credentials and
// the host side; it accepts the line (none) or returns the reply code that
// ends the command. Threads the TURN keys start go through ApiHost.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/socket_address.h"
#include "pq_glenwick/src/api/api_host.h"
#include "pq_glenwick/src/device/device.h"

namespace glenwick::device::api {

// Pending STUN credentials of one set command.
struct StunCredentials {
  std::optional<std::string> username;
  std::optional<std::string> password;
};

[[nodiscard]] std::optional<int32_t> enable_turn(Device& device, ApiHost& host, bool on);
[[nodiscard]] std::optional<int32_t> stun_creds_username(StunCredentials& credentials,
                                                         std::string_view value);
[[nodiscard]] std::optional<int32_t> stun_creds_password(StunCredentials& credentials,
                                                         std::string_view value);
[[nodiscard]] std::optional<int32_t> stun_request(Device& device, ApiHost& host,
                                                  StunCredentials& credentials,
                                                  const common::SocketAddress& server);

}  // namespace glenwick::device::api
