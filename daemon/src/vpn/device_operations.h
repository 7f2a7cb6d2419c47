#pragma once
// The small device operations besides the core client (device_client.h):
// opening a NAT mapping towards a peer with an empty datagram, telling the
// device its public address and the handshake-init MTU, the networks a peer
// may carry, and pushing a peer's changed allowed IPs to the device.
//
// The VPN record's per-peer state is config_peers: allowed_ips_for_routing is
// the list last pushed to the device, allowed_ips_from_config the configured
// one.
//
// Run on the thread that holds the VPN record (the VPN start thread during
// bring-up, the connect thread afterwards); no lock of their own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket_address.h"
#include "daemon/src/vpn/config_peer.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/interface_peers.h"
#include "netutils/src/ip_network.h"

namespace wendral::vpn {

class VPN;

// One empty datagram to `peer` from local port `port`, so the peer's first
// packets find a NAT mapping open. The socket binds 0.0.0.0 with address
// reuse (the device's listen socket sets it too); from 127.0.0.1 the system
// would send nothing to another host. Never fails towards its caller:
// socket and bind errors are logged at Error, a failed send at Debug.
void send_nat_packet(const common::SocketAddress& peer, uint16_t port);

// "public_ip={address}" with "set=1"; the reply. A failed exchange: Error
// "Could not set global keep-alive address: {debug}" and the error (the tick
// sends it again on its next pass).
ExResult<std::string> set_public_ip(const DeviceClient& client,
                                    const common::SocketAddress& address);

// "init_mtu={value}" with "set=1" ("auto" or a decimal number); the reply.
// The device refuses the key (errno 22), so the value has no effect there; the
// bring-up drops the reply. A failed exchange: Error "Could not set handshake
// init packet max mtu: {debug}" and the error.
ExResult<std::string> set_init_mtu(const DeviceClient& client, std::string_view value);

// The networks `peer` may carry: all of its configured networks while no
// network has several exposers; otherwise its first configured network (its
// own address) and the later ones routed via this peer.
[[nodiscard]] std::vector<netutils::IpNetwork> peer_allowed_ips(const VPN& vpn,
                                                                const ConfigPeer& peer);

// Pushes peer_allowed_ips to the device when it differs (as a set) from what
// the device reports, records both lists in config_peers and asks for a route
// update on a change. The device's reply is not examined.
void update_allowed_ips_for_peers(VPN& vpn, const ConfigPeer& configured,
                                  const MinimalInterfacePeer& device_peer);

}  // namespace wendral::vpn
