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

#include "common/sync.h"
#include "daemon/src/control/client_session.h"
#include "daemon/src/vpn/endpoint_id.h"
#include "daemon/src/vpn/relay_servers.h"

namespace wendral::vpn {

// vpn_ip_address text -> the last persisted key update text seen when the
// peer's cached keys were last cleared.
using PeerKeyUpdateCache = std::map<std::string, std::string, std::less<>>;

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
};

struct SessionRef {
  network::ClientSession& client;
  SessionVpnFields& fields;
  std::string key_dir;
};

}  // namespace wendral::vpn
