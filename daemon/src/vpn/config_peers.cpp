/*
 * Turns the control service's JSON configuration into the map of peers the VPN works with. Entries
 * are read leniently: a member that is absent or of the wrong type counts as missing, and an entry
 * lacking something essential is skipped while the rest go on. Building the map also consults the
 * peer keys, settles which peer owns a contested address, carries state over from the previous map
 * and updates the exit node state. Fetching is a separate step that refuses a whole configuration
 * asking for too many routed networks.
 */
#include "daemon/src/vpn/config_peers.h"

#include <map>

#include "common/debug_text.h"
#include "common/log.h"
#include "common/utc_time.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/dns/host_resolution.h"
#include "daemon/src/vpn/config_values.h"
#include "daemon/src/vpn/peer_keys.h"
#include "pq_glenwick/src/noise/fallback_connectivity.h"
#include "pq_glenwick/src/noise/version.h"

namespace wendral::vpn {
namespace {

using glenwick::noise::AddressType;

// Gives null for a non-object instead of letting the lookup throw. The pointer reaches into the
// document, so it is valid only while that document lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
  const auto* m = member(object, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool bool_member(const nlohmann::json& object, const char* name) {
  const auto* m = member(object, name);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

// endpoints[0].config.peers, or an empty array.
const nlohmann::json& peer_entries(const nlohmann::json& config) {
  // Static, so that the returned reference stays valid when the configuration has no peer list.
  static const nlohmann::json kNone = nlohmann::json::array();
  const auto* endpoints = member(config, "endpoints");
  if (endpoints == nullptr || !endpoints->is_array() || endpoints->empty()) return kNone;
  const auto* own = member((*endpoints)[0], "config");
  const auto* peers = own == nullptr ? nullptr : member(*own, "peers");
  return peers != nullptr && peers->is_array() ? *peers : kNone;
}

std::optional<common::SocketAddress> address_member(const nlohmann::json& peer, const char* name) {
  auto text = text_member(peer, name);
  if (!text) return std::nullopt;
  return network::socket_addr_from_str(*text);
}

// A date-time of the document: "+0000" becomes "Z" first.
std::string rewritten_time(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  // Replaces each occurrence, so "10:00:00+0000" becomes "10:00:00Z"; the 5 skipped below is the
  // length of the matched text. An offset written "+00:00" does not match and stays.
  for (size_t at = text.find("+0000"); at != std::string::npos; at = text.find("+0000", from)) {
    out.append(text, from, at - from);
    out += 'Z';
    from = at + 5;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Unknown or empty text falls to 0 along with the remaining protocols.
uint8_t relay_protocol_number(const std::string& protocol) {
  if (protocol == "udp") return 1;
  if (protocol == "auto") return 2;
  return 0;
}

// One allowed_ips element: the network, or none for the "Invalid IP " line.
std::optional<netutils::IpNetwork> allowed_network(const nlohmann::json& element) {
  if (!element.is_string()) return std::nullopt;
  const std::string text = element.get<std::string>();
  // Without a slash this is npos, and the substr below then takes the whole text as the address.
  const size_t slash = text.find('/');
  const auto address = common::IpAddress::parse(std::string_view(text).substr(0, slash));
  if (!address) return std::nullopt;
  if (slash == std::string::npos) return netutils::IpNetwork::host(*address);
  // The prefix: an unsigned byte (one optional "+"); 32 when it is none.
  std::string_view digits = std::string_view(text).substr(slash + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  unsigned prefix = 0;
  // At most three digits are accepted, so the sum cannot overflow. "/24" and "/+24" give 24, while
  // "/0024" has four digits and "/300" exceeds 255, so both end as 32.
  bool number = !digits.empty() && digits.size() <= 3;
  for (char c : digits) {
    if (c < '0' || c > '9') number = false;
    if (number) prefix = prefix * 10 + unsigned(c - '0');
  }
  if (!number || prefix > 255) prefix = 32;
  return netutils::IpNetwork::make(*address, static_cast<uint8_t>(prefix));
}

std::string entry_text(const nlohmann::json& entry) {
  // The replace handler substitutes invalid UTF-8; the default handler would throw, and a mere log
  // line could then abort the parsing.
  return entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Substitutes one character for one, so the length is kept and a name cannot break a log line in
// two: "a\nb" becomes "a_b".
std::string display_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\0') c = '_';
  }
  return out;
}

// Builds the address record of one entry. A missing client_version refuses the entry at once,
// whereas absent or unparsable addresses are passed on as none.
std::optional<glenwick::noise::PeerAddressInfo> peer_json_addr(const nlohmann::json& peer,
                                                               common::WallTime now) {
  const auto version = text_member(peer, "client_version");
  if (!version) {
    common::log::debug(kConfigTarget,
                       "Missing or invalid socket address for json peer, refusing to add peer");
    return std::nullopt;
  }
  // The level is checked first because dumping the entry to text is costly and the argument would
  // be built even when nothing is logged.
  if (common::log::enabled(common::log::Level::Debug, kConfigTarget)) {
    common::log::debug(kConfigTarget, "peer json addr called with {}", entry_text(peer));
  }
  const auto lan = address_member(peer, "lan");
  const auto pub = address_member(peer, "public");
  const auto relay = address_member(peer, "relay");
  // A non-empty use_addr decides alone, even if that address is absent, and an unknown word means
  // public. Otherwise relay is preferred, then public, then lan: an entry with public and relay
  // addresses but no use_addr gets relay.
  AddressType choice = AddressType::Public;
  if (auto use = text_member(peer, "use_addr"); use && !use->empty()) {
    choice = *use == "lan" ? AddressType::Lan : *use == "relay" ? AddressType::Relay
                                                                : AddressType::Public;
  } else if (relay) {
    choice = AddressType::Relay;
  } else if (!pub) {
    choice = AddressType::Lan;
  }
  // An unparsable version does not refuse the peer; it gets the default ProtocolVersion.
  return glenwick::noise::PeerAddressInfo::create(
      lan, pub, relay, choice, AddressType::None, glenwick::noise::PathType::None,
      glenwick::noise::version::parse_version(*version).value_or(glenwick::noise::ProtocolVersion()),
      bool_member(peer, "open_public_port"), now);
}

// Runs the entries through a chain of checks, where a failed one skips to the next entry. The
// previous map is only read; the result is a new map, and exit_nodes is updated once after the
// loop.
ConfigPeers get_peers_from_config(const nlohmann::json& config, const SessionRef& session,
                                  const ConfigPeers& previous, ExitNodeState& exit_nodes) {
  const common::Clock& clock = *session.client.clock;
  const bool debug = common::log::enabled(common::log::Level::Debug, kConfigTarget);
  common::log::debug(kConfigTarget, "Getting endpoints from JSON");
  ConfigPeers result;
  std::vector<EndpointId> exit_list;
  // Recommended address to the peer holding it and that peer's update time, used to settle entries
  // that claim the same address.
  std::map<common::SocketAddress, std::pair<EndpointId, common::WallTime>> by_address;
  const uint8_t relay_mode = relay_protocol_number(connection_relay_protocol(config));

  for (const nlohmann::json& entry : peer_entries(config)) {
    if (debug) common::log::debug(kConfigTarget, "peer_json={}", entry_text(entry));
    const common::WallTime now = clock.wall_now();
    auto record = peer_json_addr(entry, now);
    if (!record) continue;
    const std::string name = display_name(text_member(entry, "name").value_or(""));
    // This recommendation serves the log only; the one that counts is made further down, once the
    // keys are known.
    if (debug) {
      const auto r = glenwick::noise::fallback_connectivity::recommend_address(*record, name,
                                                                               relay_mode);
      common::log::debug(kConfigTarget, "IP plus port is {}", common::debug_optional(r.address));
    }
    const auto id_text = text_member(entry, "endpoint_id");
    if (!id_text) continue;
    const auto id = EndpointId::parse(*id_text);
    if (!id) continue;
    const std::string address_text = text_member(entry, "vpn_ip_address").value_or("");
    // The text is handed to the key functions below as the peer's identity, so anything that is
    // not an IP address must stop here.
    if (!is_peer_address_text(address_text)) {
      common::log::error(kConfigTarget,
                         "Refusing peer {}: vpn_ip_address {} is not an IP address",
                         common::debug_quoted(name), common::debug_quoted(address_text));
      continue;
    }
    // The fallback for a missing or unparsable timestamp. It makes the entry look freshly updated
    // when it competes for an address with one whose timestamp lies in the past.
    common::WallTime last_address_update = now;
    if (auto text = text_member(entry, "last_address_update"); !text) {
      common::log::warn(kConfigTarget,
                        "No last_address_update timestamp in config - defaulting to 'now'");
    } else if (auto t = common::parse_rfc3339(rewritten_time(*text))) {
      last_address_update = *t;
    } else {
      common::log::warn(
          kConfigTarget,
          "Could not parse last_address_update timestamp from config - defaulting to 'now'");
    }
    // Must come before the key lookups below, so that they do not pick up keys older than the
    // peer's last key update. Without a parsable time nothing is cleared.
    if (auto text = text_member(entry, "last_persisted_key_update")) {
      const std::string update = rewritten_time(*text);
      if (common::parse_rfc3339(update)) key::clear_stale_peer_keys(session, address_text, update);
    }
    std::optional<glenwick::handshakecert::CertPublicKey> cert;
    // A certificate key in the configuration takes precedence; the lookup by address below runs
    // only if it is absent or does not decode.
    if (auto text = text_member(entry, "certificate_public_key")) cert = key::decode_base64_key(*text);
    std::optional<std::string> pq_path;
    if (auto pq = key::get_peer_pq_key(session, address_text)) {
      common::log::debug(kConfigTarget, "PQ key for peer {} is OK", address_text);
      pq_path = std::move(*pq);
    } else {
      // Only logged here; the entry is dropped at the pq_path check below. A missing certificate
      // key, by contrast, does not drop the peer.
      common::log::error(kConfigTarget, "Key is ERR: {}", pq.error().debug());
    }
    if (!cert) {
      if (auto key = key::get_peer_cert_key(session, address_text)) {
        common::log::debug(kConfigTarget, "Cert key for peer {} is OK",
                           address_text);
        cert = std::move(*key);
      } else {
        common::log::error(kConfigTarget, "Key is ERR: {}", key.error().message);
      }
    }
    uint16_t keepalive = 25;
    if (const auto* k = member(entry, "persistent_keepalive");
        k != nullptr && k->is_number_integer()) {
      // The unsigned case is compared as uint64_t, since a value above the int64_t range could
      // turn negative if read as signed. 0 is accepted; 70000, -1 or a non-integer leaves 25.
      if (k->is_number_unsigned() ? k->get<uint64_t>() < 65536
                                  : (k->get<int64_t>() >= 0 && k->get<int64_t>() < 65536)) {
        keepalive = static_cast<uint16_t>(k->get<int64_t>());
      }
    }
    if (!pq_path) continue;
    const auto recommended =
        glenwick::noise::fallback_connectivity::recommend_address(*record, name, relay_mode);
    if (!recommended.address) continue;
    if (auto held = by_address.find(*recommended.address); held != by_address.end()) {
      // The newer update wins and a tie keeps the earlier entry: against a holder updated at
      // 10:05, an entry from 10:00 or 10:05 is skipped, while one from 10:06 evicts the holder.
      if (held->second.second >= last_address_update) continue;
      result.erase(held->second.first);
      held->second = {*id, last_address_update};
    } else {
      by_address.emplace(*recommended.address, std::make_pair(*id, last_address_update));
    }
    ConfigPeer peer;
    // State that the configuration does not carry survives a refresh by endpoint id. A new peer
    // starts with an empty routing list, no latency and its poll time set to now.
    if (auto before = previous.find(*id); before != previous.end()) {
      peer.allowed_ips_for_routing = before->second.allowed_ips_for_routing;
      peer.poll_last_requested = before->second.poll_last_requested;
      peer.latest_latency = before->second.latest_latency;
    } else {
      peer.poll_last_requested = now;
    }
    if (const auto* list = member(entry, "allowed_ips"); list != nullptr && list->is_array()) {
      for (const auto& element : *list) {
        if (auto network = allowed_network(element)) {
          peer.allowed_ips_from_config.push_back(*network);
        } else {
          // A bad element costs only itself; the peer keeps its other networks.
          common::log::error(kConfigTarget, "Invalid IP {}", entry_text(element));
        }
      }
    }
    peer.is_exit_node = bool_member(entry, "exit_node");
    // When this endpoint is itself an exit node, the peer keeps its is_exit_node flag but is
    // neither listed nor given the extra network.
    if (peer.is_exit_node && !exit_nodes.this_endpoint_is_exit_node) {
      exit_list.push_back(*id);
      peer.allowed_ips_from_config.push_back(netutils::IpNetwork());
    }
    const auto public_key_text = text_member(entry, "public_key");
    if (!public_key_text) continue;
    auto public_key = key::keypair_from_base64(*public_key_text);
    if (!public_key) continue;
    peer.endpoint_id = *id;
    peer.cert_public_key = std::move(cert);
    peer.last_address_update = last_address_update;
    peer.public_key = std::move(*public_key);
    peer.pq_public_key = std::move(*pq_path);
    peer.addressinfo = std::move(*record);
    peer.client_version = text_member(entry, "client_version").value_or("");
    peer.keepalive = keepalive;
    peer.name = name;
    // If an endpoint id occurs twice, the later accepted entry replaces the earlier one.
    result.insert_or_assign(*id, std::move(peer));
  }
  // Compared before the new list is stored, as the two remembered nodes refer to the old one. The
  // comparison is by position, so the same nodes in another order also count as a change and reset
  // both.
  if (exit_list != exit_nodes.exit_node_peers) {
    exit_nodes.unresponsive_exit_node.reset();
    exit_nodes.aliveness_polled_exit_node.reset();
  }
  exit_nodes.exit_node_peers = std::move(exit_list);
  return result;
}

// Counts from the raw document, so entries that the peer parsing would skip count as well. The
// first network of a peer is not counted: 3 exclusions and peers with 1 and 4 networks give 3 + 0
// + 3 = 6.
size_t routed_network_count(const nlohmann::json& config) {
  size_t count = 0;
  if (const auto* root = member(config, "config")) {
    if (const auto* list = member(*root, "exit_node_exclusions"); list != nullptr && list->is_array()) {
      count += list->size();
    }
  }
  for (const nlohmann::json& entry : peer_entries(config)) {
    const auto* list = member(entry, "allowed_ips");
    // The empty check also guards the subtraction, as size() - 1 on an empty list would wrap to a
    // huge count.
    if (list != nullptr && list->is_array() && !list->empty()) count += list->size() - 1;
  }
  return count;
}

// A fetch error is passed on unchanged. A count equal to kMaxRoutedNetworks is still accepted;
// above it the whole configuration is refused, not trimmed.
ExResult<nlohmann::json> fetch_config_checked(network::ClientSession& client) {
  auto config = network::get_config(client);
  if (!config) return config;
  if (const size_t count = routed_network_count(*config); count > kMaxRoutedNetworks) {
    std::string text = fmt::format("Configuration refused: it asks for {} routed networks, more than {}",
                                   count, kMaxRoutedNetworks);
    // Logged before the text is moved into the exception.
    common::log::error(kConfigTarget, "{}", text);
    return ex(ExceptionType::InvalidServerResponse, std::move(text));
  }
  return config;
}

}  // namespace wendral::vpn
