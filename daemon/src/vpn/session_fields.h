#pragma once
// What the orchestration keeps in the session record besides the client part:
// the relay servers and the STUN servers made from them, the peer key update
// cache, and what server events raise ("update_config", approval, the wake
// set). One member of the session record; the thread that holds the record is
// the only one that touches it, so only peer_key_update_cache has a lock of
// its own.
//
// SessionRef is how orchestration code takes a session: the client part for
// requests and name resolution, these fields and the key directory.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "common/clock.h"
#include "common/ip_address.h"
#include "common/socket_address.h"
#include <nlohmann/json.hpp>

#include "common/sync.h"
#include "daemon/src/control/client_session.h"
#include "daemon/src/keys/keypair_data.h"
#include "daemon/src/vpn/endpoint_id.h"
#include "daemon/src/vpn/relay_servers.h"
#include "netutils/src/ip_network.h"

namespace wendral::vpn {

// vpn_ip_address text -> the last persisted key update text seen when the
// peer's cached keys were last cleared.
using PeerKeyUpdateCache = std::map<std::string, std::string, std::less<>>;

// Which STUN servers the next public-address query asks, and when.
struct StunQueryState {
  common::WallTime due{};  // no query before this time
  bool ask_all = true;     // one-shot: the next query asks every server
  bool ask_three = false;  // one-shot: the next query asks three (after a local change)
  std::vector<common::SocketAddress> recent;  // asked singly on the last queries, newest last (<= 2)
};

struct SessionVpnFields {
  RelayServerMap relay_servers;    // rebuilt by every relay server list fetch
  StunServerMap stun_relay_servers;  // replaced by resolve_turn_servers
  bool enough_relay_servers = false;  // at least three relay servers at session start
  // Read lock for look-ups (held while a ".lastkeyupdate" file is read, and on
  // a miss written); write lock only to insert.
  common::RwLock<PeerKeyUpdateCache> peer_key_update_cache;
  bool update_config = false;  // raised by an "update_config" server event
  // Set by "approved", cleared by "unapproved"; session start's approval wait
  // reads it.
  bool approved = false;
  // Peers that announced a wake from suspend; the tick forces a handshake
  // with each and empties the set.
  std::set<EndpointId> wake_from_suspend;
  // Texts for the front end, oldest first; the tick sends each as "/msg "
  // followed by the text.
  std::vector<std::string> front_end_texts;
  StunQueryState stun;
  // The local IPv4 address last taken (never 127.0.0.1).
  std::optional<common::IpAddress> last_local_ipv4;
  // The configuration's exit-node exclusions (IPv4), kept out of the exit routes.
  std::vector<netutils::IpNetwork> exit_node_exclusions;
  // The host's interface and routes are managed outside the daemon: no route
  // command runs, though the installed lists still follow the computed sets.
  bool externally_managed_interface = false;
};

struct SessionRef {
  network::ClientSession& client;
  SessionVpnFields& fields;
  std::string key_dir;
  // The key policy (its "key_validity_minutes" feeds the rotating key); none
  // in tests that do not need it.
  nlohmann::json* key_policy = nullptr;
  // The rotating key record; none in tests that do not need it.
  std::optional<key::KeypairData>* rotating_key = nullptr;
};

}  // namespace wendral::vpn
