// Device::peer_timers_tick: the peer_timers thread's pass over the device
// (local and relayed address changes, latency polls, address fallback
// freshness, echo probes, aliveness polls, tunnel timers).
//
// Locks: the caller holds the device lock shared; the pass holds update_lock_
// for its opening steps, for each latency poll and for each peer's turn, not
// for the whole pass: the receive path takes update_lock_ for every datagram,
// and a pass over thousands of peers (each possibly starting a post-quantum
// handshake) must not hold up traffic for its whole length. Otherwise it takes
// one lock at a time in the order of lock_order.md (a peer lock, then its endpoint
// lock or its tunnel slot, then the tunnel). The peers are those of a
// snapshot taken at the start; none can be removed during the pass (removal
// needs the device lock exclusively).
// No endpoint lock is held while fallback_connectivity::send_to_endpoint runs
// (it takes that lock itself); echo requests alone are sent under the
// endpoint lock, so that a request and its pending entry appear together.

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/noise/fallback_connectivity.h"
#include "pq_glenwick/src/noise/messages.h"
#include "pq_glenwick/src/noise/probe_message.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::device {
namespace {

namespace fc = noise::fallback_connectivity;
using noise::TunnResult;

// Peers older than this do not answer echo requests.
constexpr noise::ProtocolVersion kFirstVersionWithEchoProbes{3, 6, 0};
// An idle peer is polled at most this often, and counts as idle only after
// this long without a datagram (or its measured latency, when longer).
constexpr common::Millis kAlivenessInterval{300};
// Failover checks are sent on the first five cycles of an idle peer.
constexpr uint16_t kAlivenessChecksSent = 5;
// A latency poll that cannot be sent is tried on at most this many passes.
constexpr uint32_t kPollPasses = 5;
// An echo probe run starts at most this often for a peer: its requests stay
// valid this long, and whatever asks for a new run (a change of the return
// address, of the network, a stale detection) asks again only once its
// answer had time to come.
constexpr common::Millis kProbeRunInterval{noise::kEchoValidityMsec};

uint64_t micros(common::WallTime t) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t).count());
}

// A pending probe or poll is expired once its validity has passed.
void drop_expired(std::vector<noise::PendingProbePacket>& pending, uint64_t now_micros) {
  std::erase_if(pending, [now_micros](const noise::PendingProbePacket& p) {
    return now_micros >= p.sent_micros + 1000 * uint64_t{p.validity_msec};
  });
}

// A random packet id that no pending entry carries. The lists hold a handful
// of entries, so a repeat is rare and the loop short.
uint32_t fresh_packet_id(common::RandomSource& random,
                         const std::vector<noise::PendingProbePacket>& pending) {
  for (;;) {
    const uint32_t id = random.next_u32();
    if (std::none_of(pending.begin(), pending.end(),
                     [id](const noise::PendingProbePacket& p) { return p.packet_id == id; })) {
      return id;
    }
  }
}

// The tunnel's current session; null when it has none. Takes the tunnel lock
// shared and the slot shared.
std::shared_ptr<noise::Session> current_session(const common::RwLock<noise::Tunn>& tunnel) {
  return tunnel.read()->current_session();
}

// A probe request as protocol data through the peer's tunnel. Probes are not
// user data: they leave the data timers and byte counters alone.
TunnResult encapsulate_probe(common::RwLock<noise::Tunn>& tunnel,
                             const noise::ProtocolMessageEchoRequest& request,
                             std::span<uint8_t> scratch) {
  const auto wire = noise::encode_echo_request(request);
  return noise::Tunn::encapsulate_locked(tunnel, {wire, false, true}, scratch);
}

// Sends what an encapsulation yielded. False for a result that is not one of
// Done, WriteToNetwork and WritePackets.
bool send_result(const Device& device, const Peer& peer, const TunnResult& result) {
  if (result.is<TunnResult::Done>()) return true;
  if (const auto* w = result.get_if<TunnResult::WriteToNetwork>()) {
    fallback_connectivity::send_to_endpoint(device, peer, w->packet);
    return true;
  }
  if (const auto* ps = result.get_if<TunnResult::WritePackets>()) {
    fallback_connectivity::send_packets_to_endpoint(device, peer, ps->packets);
    return true;
  }
  return false;
}

struct Route {
  common::SocketAddress address;
  noise::AddressType type = noise::AddressType::None;
  noise::PathType path = noise::PathType::None;
};

std::string routes_text(const std::vector<Route>& routes) {
  std::string out = "[";
  for (size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {}, {})", routes[i].address, routes[i].type, routes[i].path);
  }
  return out + "]";
}

// The routes an echo run probes, in the order they are tried: our own
// sockets first (the LAN address only when the peer sits behind our own
// public address), then through our relay.
std::vector<Route> probe_routes(const noise::PeerAddressInfo& r, uint8_t relay_protocol,
                                const std::optional<common::IpAddress>& own_public_ip,
                                bool have_relay) {
  using noise::AddressType;
  using noise::PathType;
  std::vector<Route> routes;
  const fc::RelayMode mode = fc::relay_mode(relay_protocol);
  if (mode != fc::RelayMode::Udp) {
    if (r.lan_addr_v4 && r.public_addr_v4 && own_public_ip &&
        r.public_addr_v4->ip() == *own_public_ip) {
      routes.push_back({*r.lan_addr_v4, AddressType::Lan, PathType::Direct});
    }
    if (r.public_addr_v4)
      routes.push_back({*r.public_addr_v4, AddressType::Public, PathType::Direct});
    if (r.relay_addr_v4) routes.push_back({*r.relay_addr_v4, AddressType::Relay, PathType::Direct});
  }
  if (mode != fc::RelayMode::None && have_relay) {
    if (r.public_addr_v4) {
      routes.push_back({*r.public_addr_v4, AddressType::Public, PathType::UdpRelay});
    }
    if (r.relay_addr_v4)
      routes.push_back({*r.relay_addr_v4, AddressType::Relay, PathType::UdpRelay});
  }
  return routes;
}

enum class PollOutcome : uint8_t { Sent, PeerNotFound, NoAddress, NotSent };

// One latency poll to the peer with endpoint id `endpoint_id` (the peer's
// name goes to `peer_name` when the peer is found).
PollOutcome send_poll_packet(const Device& device, const std::string& endpoint_id,
                             std::span<uint8_t> scratch, std::string& peer_name) {
  const SharedPeer shared = device.find_peer_by_endpoint_id(endpoint_id);
  if (!shared) return PollOutcome::PeerNotFound;
  auto peer = shared->read();
  peer_name = peer->name;
  const uint64_t now = micros(device.clock().wall_now());
  drop_expired(peer->endpoint.write_keeping_route()->latencyinfo.pending_poll_packets, now);

  const SharedTunnel tunnel = peer->current_tunnel();
  if (!tunnel || !current_session(*tunnel)) return PollOutcome::NotSent;
  const fc::Recommendation to = peer->recommendation(device.relay_protocol(), false);
  if (!to.address) return PollOutcome::NoAddress;

  uint32_t seq = 0;
  uint32_t packet_id = 0;
  {
    auto e = peer->endpoint.write_keeping_route();
    seq = e->latencyinfo.current_sequence_id++;
    packet_id = fresh_packet_id(device.random(), e->latencyinfo.pending_poll_packets);
  }
  const noise::ProtocolMessageEchoRequest request = device.build_protocol_request(
      noise::probe_type::kLatencyPollRequest, packet_id, seq, noise::kLatencyPollValidityMsec);
  const TunnResult result = encapsulate_probe(*tunnel, request, scratch);
  if (!send_result(device, *peer, result)) {
    common::log::error(kPollPeerTarget,
                       "send_poll_packet (peer {}): encapsulate returned an unexpected response {}",
                       peer->name, result.debug_string());
    return PollOutcome::NotSent;
  }
  {
    auto e = peer->endpoint.write_keeping_route();
    auto& pending = e->latencyinfo.pending_poll_packets;
    pending.insert(pending.begin(),
                   noise::PendingProbePacket{
                       seq, packet_id, request.initiator_timestamp_on_sending_micros, to.path,
                       *to.address, to.address_type, noise::kLatencyPollValidityMsec});
  }
  common::log::debug(kPollPeerTarget, "{}: Sent latency poll packet to remote peer {} to {}",
                     device.name(), peer->name, *to.address);
  return PollOutcome::Sent;
}

// One aliveness cycle for an idle peer whose endpoint exposes a matching
// subnet: a failover check on its first five cycles, silent counting up to its
// limit, then Unresponsive.
void check_if_idle_peer_still_alive(const Device& device, const Peer& peer,
                                    common::RwLock<noise::Tunn>& tunnel,
                                    std::span<uint8_t> scratch) {
  const common::Millis idle = tunnel.read()->time_since_last_received();
  std::optional<uint64_t> measurement;
  PeerFailoverInfo failover;
  {
    auto e = peer.endpoint.read();
    measurement = e->latencyinfo.latest_measurement_msec;
    failover = e->failoverinfo;
  }
  const uint64_t threshold = measurement && *measurement > 300 ? *measurement : 300;
  if (static_cast<uint64_t>(std::max<int64_t>(idle.count(), 0)) < threshold) return;

  const common::WallTime now = device.clock().wall_now();
  // A wall clock set back makes the last check look in the future; that
  // counts as due (not as "too soon"), or the peer would go unpolled until
  // the clock caught up.
  if (failover.last_aliveness_check) {
    const common::Nanos since = now - *failover.last_aliveness_check;
    if (since >= common::Nanos::zero() && since < kAlivenessInterval) return;
  }
  const uint64_t limit = measurement ? *measurement / 300 + 5 : 5;
  const uint64_t cycles = failover.aliveness_request_cycles;

  const auto unresponsive = [&peer] {
    auto e = peer.endpoint.write_keeping_route();
    e->failoverinfo.failover_status = FailoverStatus::Unresponsive;
    e->latencyinfo.latest_measurement_msec.reset();
  };
  if (!current_session(tunnel)) {
    if (cycles >= limit) {
      common::log::debug(kPollPeerTarget, "Peer {} no session found during aliveness polling",
                         peer.name);
      unresponsive();
      return;
    }
    common::log::warn(kPollPeerTarget,
                      "Attempting to send aliveness poll packet to peer {}: no session found",
                      peer.name);
  }
  if (cycles >= kAlivenessChecksSent) {
    if (cycles >= limit) {
      unresponsive();
      return;
    }
  } else {
    const noise::ProtocolMessageEchoRequest request = device.build_protocol_request(
        noise::probe_type::kFailoverCheckRequest, 1, 1, noise::kFailoverCheckValidityMsec);
    const TunnResult result = encapsulate_probe(tunnel, request, scratch);
    if (!send_result(device, peer, result)) {
      common::log::error(kPollPeerTarget,
                         "check_if_idle_peer_still_alive (peer {}): encapsulate returned an "
                         "unexpected response {}",
                         peer.name, result.debug_string());
    }
    common::log::debug(kPollPeerTarget, "{}: Sent aliveness poll packet to remote peer {}",
                       device.name(), peer.name);
  }
  auto e = peer.endpoint.write_keeping_route();
  e->failoverinfo.failover_status = FailoverStatus::Unknown;
  e->failoverinfo.aliveness_request_cycles += 1;
  e->failoverinfo.last_aliveness_check = now;
}

enum class EchoSent : uint8_t { Sent, NotSealed, NoSocket };

// Sends one echo request of run `seq` to `route`, valid `validity_msec`,
// sealed with `session`, and keeps it pending, under the endpoint's write
// hold (`r` is its record), so that the request and its pending entry appear
// together.
EchoSent send_echo_request(const Device& device, const Peer& peer, noise::Session& session,
                           const Route& route, uint32_t seq, uint16_t validity_msec,
                           noise::PeerAddressInfo& r, std::span<uint8_t> scratch) {
  const uint32_t packet_id = fresh_packet_id(device.random(), r.pending_probe_packets);
  const noise::ProtocolMessageEchoRequest request = device.build_protocol_request(
      noise::probe_type::kEchoRequest, packet_id, seq, validity_msec);
  const auto wire = noise::encode_echo_request(request);
  auto sealed = session.encrypt_packet(wire, scratch, noise::kProtocolDataType);
  if (!sealed) {
    common::log::debug(kDeviceTarget, "{}: echo request for {} not sealed: {}", device.name(),
                       peer.name, sealed.error());
    return EchoSent::NotSealed;
  }
  // A direct socket sends only to its own address family.
  const std::shared_ptr<UDPSocket>& socket = route.path == noise::PathType::Direct
                                                 ? device.direct_socket_for(route.address)
                                                 : device.turn_socket();
  if (!socket) return EchoSent::NoSocket;
  r.probing = true;
  (void)socket->send_to(*sealed, route.address);
  common::log::debug(kDeviceTarget, "{}: Sent echo request for remote peer {} to {}{}",
                     device.name(), peer.name, route.address,
                     route.path == noise::PathType::Direct ? " directly" : " over relay");
  r.pending_probe_packets.insert(
      r.pending_probe_packets.begin(),
      noise::PendingProbePacket{seq, packet_id, request.initiator_timestamp_on_sending_micros,
                                route.path, route.address, route.type, validity_msec});
  return EchoSent::Sent;
}

// One echo request to the peer's direct candidate (its LAN or public address
// from our own socket, the first such route a probe run would try), in a run
// of its own: the check of a lost direct way while the peer is relayed
// (fallback_connectivity::take_direct_check). The peer answers by the way it
// came, so an answer proves the way both ways and makes it direct again;
// without one the peer stays relayed. Valid until the next check could be
// due, so that checks never overlap.
void check_direct_way(const Device& device, const Peer& peer, noise::Session& session,
                      std::span<uint8_t> scratch) {
  const noise::PeerAddressInfo snapshot = peer.addressinfo();
  const std::vector<Route> routes =
      probe_routes(snapshot, device.relay_protocol(), *device.public_ip().read(), false);
  const auto direct = std::find_if(routes.begin(), routes.end(), [](const Route& route) {
    return route.path == noise::PathType::Direct && route.type != noise::AddressType::Relay;
  });
  if (direct == routes.end()) return;
  auto e = peer.endpoint.write();
  noise::PeerAddressInfo& r = e->addressinfo;
  const uint32_t seq = r.current_sequence_id++;
  constexpr auto kValidity = static_cast<uint16_t>(fc::kDirectCheckFirstWait.count());
  (void)send_echo_request(device, peer, session, *direct, seq, kValidity, r, scratch);
}

// Echo probes over the peer's candidate routes, when its address choice is
// stale or undetected, no run is in progress and none started within
// kProbeRunInterval; or, while it is fresh but relayed after the direct way
// was lost, the paced check of that direct way (whatever requests of the run
// that found the relay are still outstanding).
void run_echo_probes(const Device& device, const Peer& peer,
                     const common::RwLock<noise::Tunn>& tunnel, std::span<uint8_t> scratch) {
  const uint8_t relay_protocol = device.relay_protocol();
  const common::WallTime now = device.clock().wall_now();
  bool check_direct = false;
  {
    auto e = peer.endpoint.write();
    noise::PeerAddressInfo& r = e->addressinfo;
    drop_expired(r.pending_probe_packets, micros(now));
    if (r.pending_probe_packets.empty()) r.probing = false;
    const bool fresh =
        r.detected_use_addr != noise::AddressType::None &&
        !(r.last_update && (!r.last_detection || *r.last_detection < *r.last_update));
    // A wall clock set back makes the last run look in the future: that
    // counts as long ago.
    const bool too_soon = r.last_probe_run && now >= *r.last_probe_run &&
                          now - *r.last_probe_run < kProbeRunInterval;
    if (r.client_version < kFirstVersionWithEchoProbes ||
        (fc::relay_mode(relay_protocol) == fc::RelayMode::Auto && r.open_public_port)) {
      return;
    }
    if (fresh) {
      check_direct = fc::take_direct_check(r, now);
      if (!check_direct) return;
    } else if (r.probing || too_soon) {
      return;
    }
  }
  const std::shared_ptr<noise::Session> session = current_session(tunnel);
  if (!session) return;
  if (check_direct) {
    check_direct_way(device, peer, *session, scratch);
    return;
  }
  common::log::debug(kDeviceTarget, "{} Was requested to process echo request", device.name());
  *peer.var_packet_size.write() = Peer::kInitialPacketSize;
  const std::string endpoint_id = peer.endpoint_id();
  const noise::PeerAddressInfo snapshot = peer.addressinfo();
  if (common::log::enabled(common::log::Level::Debug, kDeviceTarget)) {
    common::log::debug(kDeviceTarget, "Route addressinfo for peer {}={}", endpoint_id,
                       snapshot.debug_text());
  }
  const std::vector<Route> routes = probe_routes(
      snapshot, relay_protocol, *device.public_ip().read(), device.turn_socket() != nullptr);
  common::log::debug(kDeviceTarget, "Routes to probe for peer {}={}", endpoint_id,
                     routes_text(routes));
  if (routes.empty()) return;

  if (routes.size() == 1) {
    // Nothing to choose between: take the one route without probing.
    auto e = peer.endpoint.write();
    noise::PeerAddressInfo& r = e->addressinfo;
    r.probing = false;
    common::log::debug(fc::kLogTarget, "fv2: set detected use addr to {}", routes[0].type);
    if (r.detected_use_addr != routes[0].type) {
      r.detected_use_addr = routes[0].type;
      r.last_detection = now;
      r.last_update = now;
    }
    r.chosen_path = routes[0].path;
    r.last_detection = now;
    return;
  }

  uint32_t seq = 0;
  {
    auto e = peer.endpoint.write();
    seq = e->addressinfo.current_sequence_id++;
    e->addressinfo.stop_sending_echo_requests = false;
  }
  bool sent_any = false;
  for (const Route& route : routes) {
    // The echo-reply handling may end the run between two requests.
    auto e = peer.endpoint.write();
    noise::PeerAddressInfo& r = e->addressinfo;
    if (r.stop_sending_echo_requests) break;
    const EchoSent sent =
        send_echo_request(device, peer, *session, route, seq, noise::kEchoValidityMsec, r, scratch);
    if (sent == EchoSent::Sent) {
      if (!sent_any) r.last_probe_run = now;
      sent_any = true;
      continue;
    }
    // The run is still in progress when an earlier request of it went out
    // (its reply must still count). A route without a socket is skipped; a
    // request that cannot be sealed ends the run's sending.
    r.probing = sent_any;
    if (sent == EchoSent::NotSealed) break;
  }
}

// The timer step of one peer's tunnel and what it yields.
void run_tunnel_timers(const Device& device, const Peer& peer, common::RwLock<noise::Tunn>& tunnel,
                       std::span<uint8_t> scratch) {
  const std::string endpoint_id = peer.endpoint_id();
  const TunnResult result = noise::Tunn::update_timers(tunnel, scratch, endpoint_id);
  switch (result.tag()) {
    case TunnResult::Tag::Done:
    case TunnResult::Tag::WriteToNetwork:
    case TunnResult::Tag::WritePackets:
      (void)send_result(device, peer, result);
      return;
    case TunnResult::Tag::Err:
      if (result.error() == noise::TunnelError::ConnectionExpired) {
        peer.expire_session();
      } else {
        common::log::error(kDeviceTarget, "{} Timer error {} for peer {}", device.name(),
                           *result.error(), endpoint_id);
      }
      return;
    case TunnResult::Tag::RotateKey:
      common::log::error(kDeviceTarget,
                         "(Possibly) Unexpected result from update_timers: RotateKey");
      return;
    case TunnResult::Tag::WriteToTunnelV4:
      common::log::error(kDeviceTarget, "Unexpected result from update_timers: writetotunnelv4");
      return;
    case TunnResult::Tag::WriteToTunnelV6:
      common::log::error(kDeviceTarget, "Unexpected result from update_timers: writetotunnelv6");
      return;
    default:
      common::log::error(kDeviceTarget, "Unexpected echo reply from update_timers");
      return;
  }
}

}  // namespace

Device::RelayStamp Device::relay_stamp() const {
  const std::optional<common::IpAddress> ip = *relayed_ip_.read();
  const uint16_t port = *relayed_port_.read();
  if (!ip || port == 0) return std::nullopt;
  return common::SocketAddress(*ip, port);
}

void Device::peer_timers_tick(std::span<uint8_t> scratch) const {
  // The pass sends through the IPv4 socket; a host without IPv6 still needs
  // its timers, retries, keep-alives and expiries.
  if (!udp4_) return;
  std::optional<common::Mutex<>::Guard> held(std::in_place, update_lock_.lock());
  const std::optional<common::IpAddress> local = *detected_local_ip_.read();
  if (!local) return;

  bool network_changed = false;
  {
    auto lan = lan_ip_.write();
    if (*lan != local) {
      *lan = local;
      common::log::debug(kDeviceTarget, "Detected local ip change to {}", *local);
      network_changed = true;
    }
  }
  bool relay_changed = false;
  {
    const RelayStamp stamp = relay_stamp();
    auto seen = relay_stamp_seen_.write();
    if (*seen != stamp) {
      *seen = stamp;
      relay_changed = true;
    }
  }

  std::vector<SharedPeer> snapshot;
  {
    auto peers = peers_.read();
    snapshot.reserve(peers->size());
    for (const auto& [key, peer] : *peers) snapshot.push_back(peer);
  }
  held.reset();

  if (relay_changed) {
    common::log::debug(kDeviceTarget, "Detected relay ip change");
    network_changed = true;
    // A keep-alive on each live session tells the peers where we are now. A
    // peer without a session is left alone: encapsulating would only queue
    // an empty packet and start a handshake, which its own traffic will do.
    for (const SharedPeer& shared : snapshot) {
      auto turn = update_lock_.lock();
      auto peer = shared->read();
      const SharedTunnel tunnel = peer->current_tunnel();
      if (!tunnel) continue;
      TunnResult result;
      {
        auto t = tunnel->write();
        if (!t->current_session()) continue;
        result = t->encapsulate({{}, true, false}, scratch);
      }
      if (const auto* w = result.get_if<TunnResult::WriteToNetwork>()) {
        fallback_connectivity::send_to_endpoint(*this, *peer, w->packet);
      }
    }
  }

  // Latency polls asked for by the control plane.
  std::vector<std::string> to_poll;
  {
    auto ids = peers_to_poll_.lock();
    to_poll.assign(ids->begin(), ids->end());
  }
  for (const std::string& id : to_poll) {
    auto turn = update_lock_.lock();
    std::string name;
    const PollOutcome outcome = send_poll_packet(*this, id, scratch, name);
    bool done = outcome == PollOutcome::Sent;
    if (!done) {
      auto attempts = poll_attempts_.lock();
      uint32_t& n = (*attempts)[id];
      if (n + 1 < kPollPasses) {
        ++n;
      } else {
        done = true;
        if (outcome == PollOutcome::PeerNotFound) {
          common::log::warn(kPollPeerTarget,
                            "Failed to send latency poll packets: peer not found by endpoint_id {}",
                            id);
        } else if (outcome == PollOutcome::NoAddress) {
          common::log::warn(kPollPeerTarget,
                            "Failed to send latency poll packets: no address found for peer {}",
                            name);
        }
        common::log::warn(kPollPeerTarget,
                          "Poll failed - will not re-poll peer {} for latency until next requested",
                          id);
      }
    }
    if (done) {
      // An id without entry counts as 0 attempts.
      poll_attempts_.lock()->erase(id);
      peers_to_poll_.lock()->erase(id);
    }
  }

  const std::optional<common::WallTime> address_changed_at = *public_address_changed_at_.read();
  for (const SharedPeer& shared : snapshot) {
    auto turn = update_lock_.lock();
    auto peer = shared->read();
    const SharedTunnel tunnel = peer->current_tunnel();

    // Address fallback freshness: what was learnt under an older network
    // configuration is forgotten and the peer probed afresh.
    const fc::Recommendation recommendation = peer->recommendation(relay_protocol_, false);
    const std::optional<common::WallTime> last_update =
        peer->endpoint.read()->addressinfo.last_update;
    const bool stale = address_changed_at && (!last_update || *last_update < *address_changed_at);
    if (stale || recommendation.return_address_ignored || network_changed) {
      const common::WallTime now = clock_->wall_now();
      fc::forget_return_address(peer->endpoint.write()->addressinfo);
      *peer->var_packet_size.write() = Peer::kInitialPacketSize;
      common::log::debug(kDeviceTarget,
                         "fv2: network config change detected, triggering new echo probe");
      fc::trigger_probe(peer->endpoint.write()->addressinfo, now);
    }

    if (!tunnel) continue;
    run_echo_probes(*this, *peer, *tunnel, scratch);
    if (peer->endpoint.read()->exposes_matching_subnet) {
      check_if_idle_peer_still_alive(*this, *peer, *tunnel, scratch);
    }
    run_tunnel_timers(*this, *peer, *tunnel, scratch);
  }
}

}  // namespace glenwick::device
