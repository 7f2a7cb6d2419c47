#include "pq_glenwick/src/datapath/endpoint_send.h"

#include <optional>
#include <string>

#include "common/log.h"
#include "common/log_throttle.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/noise/fallback_connectivity.h"
#include "pq_glenwick/src/noise/fragment.h"
#include "pq_glenwick/src/noise/log_targets.h"
#include "pq_glenwick/src/noise/messages.h"

namespace glenwick::device {
namespace {

namespace fc = noise::fallback_connectivity;

bool is_initiation(std::span<const uint8_t> datagram) {
  return !datagram.empty() && (datagram[0] == noise::kHandshakeInitType ||
                               datagram[0] == noise::kHandshakeInitPost35Type);
}

bool is_response(std::span<const uint8_t> datagram) {
  return !datagram.empty() && (datagram[0] == noise::kHandshakeResponseType ||
                               datagram[0] == noise::kHandshakeResponsePost35Type);
}

// The peer's cookie way while a handshake message to it is part of the
// cookie round; none otherwise.
std::optional<CookieWay> cookie_round_way(const Device& device, const Peer& peer) {
  auto e = peer.endpoint.read();
  const std::optional<CookieWay>& way = e->cookie_way;
  if (!way || device.clock().now() - way->at >= fallback_connectivity::kCookieRound) {
    return std::nullopt;
  }
  return way;
}

// Every keep-alive and data packet of a peer without an address comes here:
// one line per peer and minute, a few a second across all peers.
void refuse_without_destination(const Device& device, const Peer& peer) {
  const std::string endpoint_id = peer.endpoint_id();
  common::log::throttled_for(
      device.peer_log_throttle(), endpoint_id, common::log::Level::Error, kDeviceTarget,
      "Cannot determine packet destination for endpoint {}, refusing to send it", endpoint_id);
}

}  // namespace

void send_fragmented(const Device& device, std::span<const uint8_t> packet, const Peer& peer,
                     const std::shared_ptr<UDPSocket>& connection,
                     const common::SocketAddress& destination) {
  if (!connection || packet.empty()) return;
  // Each read takes its own lock and lets it go before the next.
  const noise::ProtocolVersion version = peer.endpoint.read()->addressinfo.client_version;
  const std::optional<uint32_t> fragment_size = *device.fragment_size().read();
  const uint32_t var_packet_size = *peer.var_packet_size.read();
  const uint32_t max = noise::fragment_max_for_peer(version, fragment_size, var_packet_size);
  const noise::FragmentKey key =
      peer.cert_public_key ? peer.cert_public_key->as_bytes() : noise::kNoCertificateFragmentKey;
  // noise::split_for_sending, without its copy of every unfragmented packet
  // (all data packets pass here).
  common::log::trace(noise::kFragmentTarget, "Manfrag = {} len={} max={} packet0={}", true,
                     packet.size(), max, packet[0]);
  const std::optional<noise::FragmentLayout> layout = noise::plan_fragments(packet, max);
  if (!layout) {
    (void)connection->send_to(packet, destination);
    return;
  }
  for (const auto& datagram : noise::build_fragments(packet, *layout,
                                                     device.fragment_sequence().take(), key)) {
    (void)connection->send_to(datagram, destination);
  }
}

namespace fallback_connectivity {

void update_addressinfo(const Peer& peer, const noise::PeerAddressInfo& update,
                        common::WallTime now) {
  if (common::log::enabled(common::log::Level::Debug, kPeerTarget)) {
    common::log::debug(kPeerTarget, "paddr: Set addressinfo of {} to {}", peer.endpoint_id(),
                       update.debug_text());
  }
  auto e = peer.endpoint.write();
  fc::update_addressinfo(e->addressinfo, update, now);
}

void note_cookie_way(const Device& device, const Peer& peer, const common::SocketAddress& source,
                     noise::PathType path) {
  peer.endpoint.write_keeping_route()->cookie_way = CookieWay{source, path, device.clock().now()};
}

void send_to_endpoint(const Device& device, const Peer& peer, std::span<const uint8_t> datagram) {
  const bool initiation = is_initiation(datagram);
  // A handshake message of a cookie round goes where the peer's cookie came
  // from, by the path it came by: the peer takes its mac2 only from the
  // address it made the cookie for, and one that left by another way would
  // draw a new cookie and start the round over.
  std::optional<CookieWay> cookie;
  std::shared_ptr<UDPSocket> cookie_socket;
  if (initiation || is_response(datagram)) cookie = cookie_round_way(device, peer);
  if (cookie) {
    cookie_socket = cookie->path == noise::PathType::UdpRelay
                        ? device.turn_socket()
                        : device.direct_socket_for(cookie->address);
  }
  if (initiation) {
    // An initiation that follows an unanswered one: the way to the peer that
    // was learnt may have died without notice. Forgotten first, so that this
    // very initiation already leaves by a fresh choice.
    bool forgot = false;
    {
      auto e = peer.endpoint.write();
      forgot = fc::note_initiation(e->addressinfo, peer.name, device.clock().wall_now());
    }
    if (forgot) *peer.var_packet_size.write() = Peer::kInitialPacketSize;
  }
  const uint8_t relay_protocol = device.relay_protocol();
  const fc::Recommendation to = peer.recommendation(relay_protocol, true);
  if (!to.address && !cookie_socket) {
    refuse_without_destination(device, peer);
    return;
  }
  if (initiation) {
    // An initiation that goes unanswered means the address may be wrong and
    // the path may not carry large datagrams: the next one tries the next
    // address, and its handshake goes in smaller fragments.
    {
      auto e = peer.endpoint.write();
      fc::advance_recommendation(e->addressinfo, device.clock().wall_now());
    }
    auto size = peer.var_packet_size.write();
    *size = fc::next_packet_size(*size);
  }
  if (cookie_socket) {
    // The choice above still counts the initiation and moves on, for the
    // messages after the round.
    common::log::debug(fc::kLogTarget, "{}: handshake message of a cookie round to {} via {}",
                       device.name(), cookie->address, cookie->path);
    send_fragmented(device, datagram, peer, cookie_socket, cookie->address);
    return;
  }
  common::log::debug(fc::kLogTarget, "{}: send: My relay protocol = {}", device.name(),
                     protocol_to_string(relay_protocol));
  const fc::RelayMode mode = fc::relay_mode(relay_protocol);
  const bool via_relay =
      mode == fc::RelayMode::Udp || (mode == fc::RelayMode::Auto &&
                                     to.address_type != noise::AddressType::Lan &&
                                     to.path == noise::PathType::UdpRelay);
  if (via_relay && device.turn_socket()) {
    send_fragmented(device, datagram, peer, device.turn_socket(), *to.address);
    return;
  }
  common::log::debug(fc::kLogTarget, "{} is writing a packet directly to the udp socket to {}",
                     device.name(), *to.address);
  // A direct socket sends only to its own address family.
  if (const auto& socket = device.direct_socket_for(*to.address)) {
    send_fragmented(device, datagram, peer, socket, *to.address);
  }
}

void send_data_to_endpoint(const Device& device, const Peer& peer,
                           std::span<const std::span<const uint8_t>> datagrams) {
  if (const std::optional<DirectDataRoute> route =
          route_data_to_endpoint(device, peer, datagrams)) {
    (void)route->socket->send_batch(datagrams, route->destination);
  }
}

std::optional<DirectDataRoute> route_data_to_endpoint(
    const Device& device, const Peer& peer, std::span<const std::span<const uint8_t>> datagrams) {
  if (datagrams.empty()) return std::nullopt;
  const bool debug = common::log::enabled(common::log::Level::Debug, fc::kLogTarget);
  const uint64_t route_epoch = device.route_epoch();
  const uint8_t relay_protocol = device.relay_protocol();
  uint64_t writes = 0;
  fc::Recommendation to;
  {
    auto e = peer.endpoint.read();
    if (!debug) {
      if (std::optional<DirectDataRoute> cached = EndpointLock::cached(e, route_epoch)) {
        return cached;
      }
    }
    writes = EndpointLock::writes(e);
    to = fc::recommend_address(e->addressinfo, peer.name, relay_protocol);
  }
  if (!to.address) {
    for (size_t i = 0; i < datagrams.size(); ++i) refuse_without_destination(device, peer);
    return std::nullopt;
  }
  const fc::RelayMode mode = fc::relay_mode(relay_protocol);
  const bool via_relay =
      mode == fc::RelayMode::Udp || (mode == fc::RelayMode::Auto &&
                                     to.address_type != noise::AddressType::Lan &&
                                     to.path == noise::PathType::UdpRelay);
  for (size_t i = 0; debug && i < datagrams.size(); ++i) {
    common::log::debug(fc::kLogTarget, "{}: send: My relay protocol = {}", device.name(),
                       protocol_to_string(relay_protocol));
    if (!(via_relay && device.turn_socket())) {
      common::log::debug(fc::kLogTarget, "{} is writing a packet directly to the udp socket to {}",
                         device.name(), *to.address);
    }
  }
  if (via_relay && device.turn_socket()) {
    for (const std::span<const uint8_t> d : datagrams) {
      send_fragmented(device, d, peer, device.turn_socket(), *to.address);
    }
    return std::nullopt;
  }
  if (const auto& socket = device.direct_socket_for(*to.address)) {
    const DirectDataRoute route{socket.get(), *to.address};
    peer.endpoint.cache(writes, route_epoch, route);
    return route;
  }
  return std::nullopt;
}

void send_packets_to_endpoint(const Device& device, const Peer& peer,
                              const std::vector<std::vector<uint8_t>>& datagrams) {
  for (const auto& d : datagrams) send_to_endpoint(device, peer, d);
}

void handle_echo_reply(const Device& device, const Peer& peer,
                       const noise::ProtocolMessageEchoReply& reply,
                       const std::optional<ArrivalWay>& came) {
  if (common::log::enabled(common::log::Level::Debug, kDeviceTarget)) {
    common::log::debug(kDeviceTarget, "{} processing echo reply {} from peer {}", device.name(),
                       reply.debug_text(), peer.debug_text());
  }
  std::optional<noise::PendingProbePacket> matched;
  {
    auto e = peer.endpoint.read();
    if (!e->addressinfo.probing) {
      common::log::debug(fc::kLogTarget, "No longer probing");
      return;
    }
    for (const auto& p : e->addressinfo.pending_probe_packets) {
      if (p.packet_id == reply.packet_id) {
        matched = p;
        break;
      }
    }
  }
  // The lock was let go in between, so the write step looks at `probing`
  // again.
  auto e = peer.endpoint.write();
  if (!matched) {
    fc::record_unmatched_echo(e->addressinfo);
    return;
  }
  if (came && (came->source != matched->address ||
               came->relayed != (matched->path == noise::PathType::UdpRelay))) {
    common::log::debug(fc::kLogTarget,
                       "echo: reply from {}{} to a request to {} via {} came by another way, "
                       "ignoring it",
                       came->source, came->relayed ? " over relay" : "", matched->address,
                       matched->path);
    return;
  }
  common::log::debug(fc::kLogTarget,
                     "echo: Found pending probe packet. Address that worked was {} over {}",
                     matched->address_type, matched->path);
  (void)fc::record_echo_success(e->addressinfo, *matched, device.overlay_network(),
                                device.overlay_prefix(), device.clock().wall_now());
}

}  // namespace fallback_connectivity
}  // namespace glenwick::device
