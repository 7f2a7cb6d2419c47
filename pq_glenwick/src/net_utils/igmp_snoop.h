#pragma once
// IGMP snooping: a thread reads the IGMP reports and leaves that local
// listeners send on the device's own tunnel interface (the OVL interface,
// named like the device) and announces each join or leave to every peer in a
// signed multicast membership message (type 129), so peers forward the
// group's traffic here. Announcements go out only while the device's
// multicast_forwarding is on.
//
// Threads: igmp_snoop_thread is one device worker; process_igmp_request runs
// on it and takes the device lock shared, then update_lock_ (the peer walk),
// the peer map, per peer: the peer, its tunnel slot and tunnel (exclusively)
// and the tunnel's handshake lock (released before sending).

#include <memory>

#include "common/ip_address.h"
#include "common/sync.h"
#include "pq_glenwick/src/device/device.h"

namespace glenwick::net_utils {

using SharedDevice = std::shared_ptr<common::RwLock<device::Device>>;

// Opens a raw IGMP socket, waits (500 ms steps) for the OVL interface to be
// up with an IPv4 address, joins 224.0.0.2 and 224.0.0.22 there and reads
// IGMP messages (100 ms receive time-out) until the device stops. Only
// datagrams that arrived on the OVL interface count (IP_PKTINFO). Every wait
// looks at the device's running flag, so a stopped device ends the thread
// also before its interface came up. While the interface is missing (as in
// injection mode) its Error line is written once, then at most once a minute.
void igmp_snoop_thread(const SharedDevice& device);

// Announces one request to every peer (see above). Nothing is sent when
// forwarding is off, for a group outside 224.0.0.0/4 or inside the local
// control block 224.0.0.0/24.
void process_igmp_request(const common::RwLock<device::Device>& device,
                          const common::IpAddress& listener, const common::IpAddress& group,
                          bool join);

}  // namespace glenwick::net_utils
