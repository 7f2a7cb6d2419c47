#pragma once
// Brings the tunnel device's peers in line with the configured peers: peers
// the configuration no longer has are removed (with their cached key files),
// new ones are added, and peers on both sides are told about a new key, new
// addresses, a changed relay path or a changed client version. Every message
// is a "set=1" body through wg_send.
//
// An add the device refuses (a reply without "errno=0") is logged at Error
// and recorded nowhere, so the next reconciliation tries it again.
//
// Runs on the thread that holds the VPN and session records (the connect
// thread in the tick, the VPN start thread during bring-up); no lock of its
// own. Log target "quillfern_libwendral::vpn" (the message lines
// "quillfern_libwendral::vpninterface").

#include <string_view>

#include "daemon/src/exception.h"
#include "daemon/src/vpn/config_peer.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/interface_peers.h"
#include "daemon/src/vpn/session_fields.h"

namespace wendral::vpn {

class VPN;

void update_peers_to_reflect_config(VPN& vpn, const SessionRef& session,
                                    const ConfigPeers& configured,
                                    const InterfacePeers& interface_peers);

// Sends an add body. Failures keep the kind of wg_send's error
// (VpnSocketWriteError: "Cannot set peer, wg_set socket write error."); a
// reply without "errno=0" is a kind-0 error quoting the reply.
[[nodiscard]] ExResult<void> set_peer(const DeviceClient& client, std::string_view body);

// Sends the remove body of a device peer; a failure is logged.
void remove_peer(const DeviceClient& client, const MinimalInterfacePeer& peer);

// The "set=1" bodies (lines joined by LF; the update body's lines each end in
// LF). A value holding a line break refuses the whole body.
[[nodiscard]] ExResult<std::string> add_peer_body(const ConfigPeer& peer);
[[nodiscard]] ExResult<std::string> remove_peer_body(const MinimalInterfacePeer& peer);

}  // namespace wendral::vpn
