#pragma once
// Single values of the control-service configuration document, each read with
// its default (a missing or mistyped member is no error), the key validity
// stored into the session's key policy, and the removal of a peer's cached key
// files. Log target "quillfern_libwendral::config".

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "daemon/src/vpn/session_fields.h"
#include "netutils/src/ip_network.h"

namespace wendral::vpn {

inline constexpr std::string_view kConfigTarget = "quillfern_libwendral::config";
inline constexpr common::Seconds kDefaultConfigInterval{20};

// config.connection_relay lower-cased (ASCII), or "none" when it is not a string.
[[nodiscard]] std::string connection_relay_protocol(const nlohmann::json& config);

// Now plus config.config_interval_seconds when that is an integer (negative
// ones too), else plus 20 s; also 20 s when the sum would leave the clock's
// range. Two Debug lines with both times.
[[nodiscard]] common::WallTime config_expiry_timestamp(const nlohmann::json& config,
                                                       const common::Clock& clock);

// config.{name} when a boolean, else false.
[[nodiscard]] bool config_flag(const nlohmann::json& config, const char* name);

// config.key_validity_minutes when a non-negative integer, else 1.
[[nodiscard]] int64_t key_validity_minutes(const nlohmann::json& config);

// config.exit_node when a boolean, else false.
[[nodiscard]] bool this_endpoint_is_exit_node(const nlohmann::json& config);

// The IPv4 networks of config.exit_node_exclusions in order: strings that are
// not a whole IPv4 network give Error "Error parsing custom exclude list
// entry: invalid IP address syntax" and are left out; other elements are
// passed over silently.
[[nodiscard]] std::vector<netutils::IpNetwork> custom_exclude_list(const nlohmann::json& config);

// policy["key_validity_minutes"] = minutes; a null policy becomes an object
// first. Any other policy that is no object is a broken invariant (panic).
void store_key_validity(nlohmann::json& policy, int64_t minutes);

// The peer's vpn_ip_address as it may name cache files and go into a query:
// only a text that parses completely as an IP address (kept as written).
[[nodiscard]] bool is_peer_address_text(std::string_view text);

// Delete "{address}.certkey.pub", ".hs_certkey.pub", ".pqkey.pub" in the
// session's peer key directory. Errors (a missing file included) are ignored;
// a name that is no IP address text is refused with an Error line and
// nothing is deleted (it could step out of the directory).
void remove_peer_certkey_file(const SessionRef& session, std::string_view address);
void remove_peer_hs_certkey_file(const SessionRef& session, std::string_view address);
void remove_peer_pqkey_file(const SessionRef& session, std::string_view address);

// The path of the peer's cache file with that suffix, or none when the
// address is refused or the directory cannot be made (logged).
[[nodiscard]] std::optional<std::string> peer_key_file(const SessionRef& session,
                                                       std::string_view address,
                                                       std::string_view suffix);

}  // namespace wendral::vpn
