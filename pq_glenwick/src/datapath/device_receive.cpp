// Device: the UDP receive pass. One datagram is received, verified, matched to
// its peer and handed to that peer's tunnel; the tunnel's result is then
// carried out here (interface writes, answers, in-tunnel probes, the tunnel's
// queue, the peer's return address). Relayed transports also watch the relay's
// liveness.

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "common/debug_text.h"
#include "common/log.h"
#include "common/bytes.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/datapath/handshake_queue.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/device/poll_peer.h"
#include "pq_glenwick/src/datapath/udp_handler.h"
#include "pq_glenwick/src/noise/log_targets.h"
#include "pq_glenwick/src/noise/session.h"

namespace glenwick::device {

namespace {

// The relay's heartbeat: sent to our own relayed address every second, it
// comes back through the relay.
constexpr std::array<uint8_t, 8> kTurnPing = {'t', 'u', 'r', 'n', 'p', 'i', 'n', 'g'};
// Back-off of a relayed pass while the relay is declared dead.
constexpr auto kSpunDownSleep = std::chrono::milliseconds(100);

using noise::TunnResult;

// What follows a result: nothing, the return-address update and then the
// queue flush, or the return-address update alone.
enum class Then : uint8_t { End, Flush, ReturnAddress };

// The inner source address must lie in one of the peer's own ranges.
void write_to_tun(const Peer& peer, TunSocket& tun, std::span<const uint8_t> packet,
                  const common::IpAddress& source) {
  if (!peer.allowed_ips.read()->contains(source)) return;
  tun.write(packet);
}

// Carries out one tunnel result for `peer`; `came`: the way the datagram
// that yielded it came, which answers to in-tunnel requests take back.
Then act(const Device& device, const Peer& peer, TunSocket& tun, TunnResult& result,
         const std::optional<ArrivalWay>& came) {
  return std::visit(
      [&](auto& r) -> Then {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, TunnResult::Done>) {
          return Then::ReturnAddress;
        } else if constexpr (std::is_same_v<R, TunnResult::WriteToNetwork>) {
          fallback_connectivity::send_to_endpoint(device, peer, r.packet);
          return Then::Flush;
        } else if constexpr (std::is_same_v<R, TunnResult::WritePackets>) {
          fallback_connectivity::send_packets_to_endpoint(device, peer, r.packets);
          return Then::Flush;
        } else if constexpr (std::is_same_v<R, TunnResult::WriteToTunnelV4> ||
                             std::is_same_v<R, TunnResult::WriteToTunnelV6>) {
          write_to_tun(peer, tun, r.packet, r.source);
          return Then::ReturnAddress;
        } else if constexpr (std::is_same_v<R, TunnResult::RotateKey>) {
          return Then::ReturnAddress;  // rotations arrive as type-128 messages instead
        } else if constexpr (std::is_same_v<R, TunnResult::SendEchoReply>) {
          send_protocol_reply(device, peer, r.request, noise::probe_type::kEchoReply, came);
          return Then::End;
        } else if constexpr (std::is_same_v<R, TunnResult::ReceiveEchoReply>) {
          fallback_connectivity::handle_echo_reply(device, peer, r.reply, came);
          return Then::End;
        } else if constexpr (std::is_same_v<R, TunnResult::SendLatencyPollReply>) {
          send_protocol_reply(device, peer, r.request, noise::probe_type::kLatencyPollReply, came);
          return Then::End;
        } else if constexpr (std::is_same_v<R, TunnResult::ReceiveLatencyPollReply>) {
          poll_peer::handle_latency_poll_reply(device, peer, r.reply);
          return Then::End;
        } else if constexpr (std::is_same_v<R, TunnResult::SendFailoverCheckReply>) {
          send_protocol_reply(device, peer, r.request, noise::probe_type::kFailoverCheckReply,
                              came);
          return Then::End;
        } else {
          return Then::End;  // Err, StunPacket, ReceiveFailoverCheckReply
        }
      },
      result.value());
}

// Whether the peer's aliveness state already shows it alive: nothing for
// mark_alive to change. Under a hold of its endpoint.
bool shown_alive(const Endpoint& e) { return e.failoverinfo.aliveness_request_cycles == 0; }

// Whether the return address is `source` via `via` and no initiation is
// unanswered: then set_return_address changes nothing, and only the debug
// lines of log_existing_return_address are written. Under a hold of the
// endpoint.
bool return_address_stands(const Endpoint& e, const common::SocketAddress& source,
                           noise::PathType via) {
  const noise::PeerAddressInfo& record = e.addressinfo;
  return record.unanswered_initiations == 0 && record.return_address == source &&
         record.return_path == via;
}

// Anything heard from a peer shows it alive. Under a write hold of its
// endpoint.
void set_alive(Endpoint& e) {
  PeerFailoverInfo& failover = e.failoverinfo;
  if (failover.aliveness_request_cycles != 0) {
    failover.aliveness_request_cycles = 0;
    failover.failover_status = FailoverStatus::Alive;
    failover.last_aliveness_check.reset();
  }
}

// The debug lines of a return address heard again or anew.
void log_existing_return_address(const Peer& peer, const noise::PeerAddressInfo& record,
                                 const common::SocketAddress& source, noise::PathType via) {
  if (!record.return_address) {
    common::log::debug(kPeerTarget, "paddr: Set return address of {} to {} via {}", peer.name,
                       source, via);
  } else {
    common::log::debug(kPeerTarget, "paddr: existing return addr = {} via {}",
                       *record.return_address, record.return_path);
    if (*record.return_address != source || record.return_path != via) {
      common::log::debug(kPeerTarget, "paddr: Update return address of {} to {} via {}", peer.name,
                         source, via);
    }
  }
}

// Records where the peer was heard from, under a write hold of its
// endpoint: a new address or path retires the cached route first.
void set_return_address(const Device& device, const Peer& peer, EndpointLock::WriteGuard& e,
                        const common::SocketAddress& source, noise::PathType via) {
  noise::PeerAddressInfo& record = e->addressinfo;
  if (record.return_address != source || record.return_path != via) EndpointLock::retire_route(e);
  log_existing_return_address(peer, record, source, via);
  noise::fallback_connectivity::set_return_address(record, source, via, device.overlay_network(),
                                                   device.overlay_prefix(),
                                                   device.clock().wall_now());
}

// What a packet heard from `peer` records: the peer is alive (`alive`), and
// it was heard from `from` (an address and the path it came by; none: the
// caller records that later). Heard again from where it was heard from
// before, alive (nearly every packet), nothing changes: that is seen under
// the endpoint's shared hold, and the write hold (with the route kept) is
// taken only when something must change.
void record_heard(const Device& device, const Peer& peer, bool alive,
                  const std::optional<std::pair<common::SocketAddress, noise::PathType>>& from) {
  {
    auto e = peer.endpoint.read();
    const bool stands = !from || return_address_stands(*e, from->first, from->second);
    if ((!alive || shown_alive(*e)) && stands) {
      if (from && common::log::enabled(common::log::Level::Debug, kPeerTarget)) {
        log_existing_return_address(peer, e->addressinfo, from->first, from->second);
      }
      return;
    }
  }
  auto e = peer.endpoint.write_keeping_route();
  if (alive) set_alive(*e);
  if (from) set_return_address(device, peer, e, from->first, from->second);
}

// Records where the peer was heard from.
void update_return_address(const Device& device, const Peer& peer,
                           const common::SocketAddress& source, noise::PathType via) {
  record_heard(device, peer, false, std::pair(source, via));
}

// Protocol data (type 5): opened with the session its receiver index names,
// then read as a probe message.
TunnResult receive_protocol_data(noise::Tunn& tunnel, const noise::DataPacket& packet,
                                 std::span<uint8_t> out) {
  const std::string& name = tunnel.name();
  common::log::debug(noise::kNoiseTarget, "{} Handling protocol packet", name);
  common::log::debug(noise::kNoiseTarget, "{} handling side channel protocol data", name);
  common::log::debug(noise::kNoiseTarget, "{} get inner write lock", name);
  common::log::debug(noise::kNoiseTarget, "{} got inner write lock", name);
  common::log::debug(noise::kNoiseTarget, "{} get session write lock", name);
  common::Result<std::span<uint8_t>, noise::TunnelError> plain =
      common::fail(noise::TunnelError::WrongIndex);
  {
    auto slot = tunnel.session(packet.receiver_idx & 7)->write();
    common::log::debug(noise::kNoiseTarget, "{} decaps packet", name);
    common::log::debug(noise::kNoiseTarget, "{} got session write lock", name);
    if (const std::shared_ptr<noise::Session>& session = *slot) {
      plain = session->decrypt_packet(packet, out);
    }
  }
  if (!plain) {
    common::log::debug(noise::kNoiseTarget, "{} decaps packet was ERR {}", name, plain.error());
    return TunnResult::err(noise::TunnelError::InvalidPacket);
  }
  common::log::debug(noise::kNoiseTarget, "{} decaps packet was OK", name);
  tunnel.set_current_session(packet.receiver_idx);
  if (common::log::enabled(common::log::Level::Debug, noise::kNoiseTarget)) {
    common::log::debug(noise::kNoiseTarget, "Decapsulated packet={}", common::debug_bytes(*plain));
  }
  tunnel.tick_packet_received();

  auto probe = noise::parse_probe_message(name, *plain);
  if (!probe) return TunnResult::err(noise::TunnelError::InvalidPacket);
  if (const auto* request = std::get_if<noise::ProtocolMessageEchoRequest>(&probe->message)) {
    switch (probe->kind) {
      case noise::ProbeKind::Echo:
        return TunnResult::SendEchoReply{*request};
      case noise::ProbeKind::LatencyPoll:
        return TunnResult::SendLatencyPollReply{*request};
      case noise::ProbeKind::FailoverCheck:
        return TunnResult::SendFailoverCheckReply{*request};
    }
  }
  const auto& reply = std::get<noise::ProtocolMessageEchoReply>(probe->message);
  switch (probe->kind) {
    case noise::ProbeKind::Echo:
      return TunnResult::ReceiveEchoReply{reply};
    case noise::ProbeKind::LatencyPoll:
      return TunnResult::ReceiveLatencyPollReply{reply};
    case noise::ProbeKind::FailoverCheck:
      break;
  }
  return TunnResult::ReceiveFailoverCheckReply{reply};
}

// The message's size and type by its kind (kinds 0 to 5).
size_t handshake_size(noise::ParsedPacket::Kind kind) {
  static constexpr std::array<size_t, 6> kSizes = {
      noise::kHandshakeInitSize,         noise::kHandshakeInitPq35Size,
      noise::kHandshakeInitPost35Size,   noise::kHandshakeResponseSize,
      noise::kHandshakeResponsePq35Size, noise::kHandshakeResponsePost35Size};
  return kSizes[static_cast<size_t>(kind)];
}
uint32_t handshake_type(noise::ParsedPacket::Kind kind) {
  static constexpr std::array<uint32_t, 6> kTypes = {1, 1, 141, 2, 2, 142};
  return kTypes[static_cast<size_t>(kind)];
}

// Hands a verified packet to its peer's tunnel and carries out the result.
// The caller holds the shared device lock (and, on the data path,
// update_lock_ and the maps).
// Anything heard from a peer shows it alive.
void mark_alive(const Device& device, const Peer& p) {
  record_heard(device, p, true, std::nullopt);
}

// What follows a result for `p`: the return address, then the queue flush,
// so that the queue leaves by the way this packet came (after a handshake
// the address choice may have moved to a way that does not carry it yet).
void follow_up(const Device& device, const Peer& p, Then then, const common::SocketAddress& source,
               bool relayed, TunSocket& tun, std::span<uint8_t> out) {
  if (then == Then::End) return;
  update_return_address(device, p, source,
                        relayed ? noise::PathType::UdpRelay : noise::PathType::Direct);
  if (then == Then::Flush) flush_queue(device, p, tun, out);
}

// `tried`: a session that has refused this data packet already (the burst's
// open), which is not asked again.
void deliver(const Device& device, const Peer& p, const noise::ParsedPacket& packet,
             const noise::McElieceDecapsulation* decapsulation,
             const common::SocketAddress& source, bool relayed, TunSocket& tun,
             std::span<uint8_t> out, const noise::Session* tried = nullptr) {
  mark_alive(device, p);

  TunnResult result;
  if (const auto* data = packet.get_if<noise::ParsedPacket::Data>()) {
    // With the tunnel shared: the interface handler sending to the same peer
    // need not wait for it, and a packet that does not open never takes the
    // exclusive lock. That is taken only when the packet makes its session
    // the current one.
    auto slot = p.tunnel.read();
    noise::Tunn::SharedOpen opened;
    {
      auto tunnel = (*slot)->read();
      common::log::trace(noise::kNoiseTarget, "{} handle_verified_packet invoked", tunnel->name());
      opened = tunnel->open_data(data->packet, out, tried);
    }
    if (opened.promote) (*slot)->write()->promote(data->packet.receiver_idx, opened.promote);
    result = std::move(opened.result);
  } else {
    auto slot = p.tunnel.write();
    auto tunnel = (*slot)->write();
    common::log::trace(noise::kNoiseTarget, "{} handle_verified_packet invoked", tunnel->name());
    if (const auto* protocol = packet.get_if<noise::ParsedPacket::ProtocolData>()) {
      result = receive_protocol_data(*tunnel, protocol->packet, out);
    } else {
      result = tunnel->handle_verified_packet(packet, out, decapsulation);
    }
  }
  // The peer's cookie: our handshake messages of this round must come from
  // where it was made for, so they go back the way it came.
  if (packet.kind() == noise::ParsedPacket::Kind::CookieReply && result.is<TunnResult::Done>()) {
    fallback_connectivity::note_cookie_way(
        device, p, source, relayed ? noise::PathType::UdpRelay : noise::PathType::Direct);
  }

  follow_up(device, p, act(device, p, tun, result, ArrivalWay{source, relayed}), source, relayed,
            tun, out);
}

// Whether `part` lies inside `whole`.
bool lies_in(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

void heard_from(const Device& device, const Peer& peer, const common::SocketAddress& source) {
  record_heard(device, peer, true, std::pair(source, noise::PathType::Direct));
}

// encapsulate queues a packet itself when it finds no session (and then
// starts or awaits a handshake): such a packet is never put back a second
// time, and the flush stops there, since every later packet would only take
// the same way. The count is exact: every user of the queue holds the tunnel
// lock, which is held exclusively here.
void flush_queue(const Device& device, const Peer& peer, TunSocket& tun, std::span<uint8_t> out) {
  for (;;) {
    TunnResult result;
    bool requeued = false;
    {
      auto slot = peer.tunnel.write();
      auto tunnel = (*slot)->write();
      const size_t before = tunnel->queued_packet_count();
      std::optional<noise::QueuedPacket> packet = tunnel->dequeue_packet();
      if (packet) {
        result = tunnel->encapsulate(packet->view(), out);
        requeued = tunnel->queued_packet_count() == before;
        if (result.is<TunnResult::Err>()) {
          if (!requeued) tunnel->queue_packet(packet->view());
          requeued = true;
          result = TunnResult::Done{};
        }
      }
    }
    if (result.is<TunnResult::Done>() || result.is<TunnResult::WriteToTunnelV4>() ||
        result.is<TunnResult::WriteToTunnelV6>()) {
      return;
    }
    (void)act(device, peer, tun, result, std::nullopt);
    if (requeued) return;
  }
}

void Device::receive_udp(const std::string& device_name, UDPSocket& transport,
                         const common::RwLock<Device>& device, TunSocket& tun,
                         ReceiveBuffers& buffers) {
  const bool relayed = transport.kind() == UDPSocket::Kind::Relayed;
  bool spun_down = false;
  if (relayed) {
    auto d = device.read();
    spun_down = *d->relay_heartbeat_failing_.read();
  }
  // A relay declared dead is still listened to after the back-off: the first
  // datagram through it (its own heartbeat, at the latest) revives it.
  if (spun_down) std::this_thread::sleep_for(kSpunDownSleep);

  // Direct: any error, the receive time-out included, is "nothing". Relayed:
  // the transport logs its own "TURN recvfrom, ..." errors and back-off.
  auto received = transport.recv_from(buffers.receive);
  if (!received) {
    if (relayed && !spun_down) device.read()->check_turn_liveness();
    return;
  }
  const common::SocketAddress source = received->source;
  const std::span<const uint8_t> datagram = std::span(buffers.receive).first(received->length);

  auto d = device.read();
  if (relayed) {
    *d->turn_last_seen_.write() = d->clock().wall_now();
    if (spun_down) {
      *d->relay_heartbeat_failing_.write() = false;
      common::log::info(kTurnRelayTarget,
                        "TURN server is answering again, relayed traffic resumes");
    }
    if (std::ranges::equal(datagram, kTurnPing)) return;
  }
  common::log::debug(kDeviceTarget, "Device {} received data from addr {}", device_name, source);

  // The handler waited for the key pair before its first pass; a device that
  // lost it since drops the datagram.
  if (!d->private_key_ || !d->public_key_) return;
  const std::array<uint8_t, 32> lookup_key =
      d->host_cert_ ? d->host_cert_->public_key().as_bytes() : d->public_key_->bytes();
  const std::optional<uint32_t> fragment_size = *d->fragment_size_.read();
  const bool accept_fragments = !fragment_size || *fragment_size != 0;
  if (common::log::enabled(common::log::Level::Debug, kDeviceTarget)) {
    common::log::debug(kDeviceTarget, "Verifying packet using key {}",
                       common::debug_bytes(d->public_key_->bytes()));
  }

  const std::optional<noise::ParsedPacket> packet =
      d->handle_datagram(source, datagram, buffers.scratch, accept_fragments, transport);
  if (!packet) return;

  // Handshakes never hold up the data path: with a queue installed they go
  // to the handshake worker (a full queue answers with a cookie reply).
  if (packet->is_handshake()) {
    if (d->handshake_queue_) {
      d->queue_handshake(source, relayed, *packet, datagram, buffers, transport);
    } else {
      d->handle_handshake(source, relayed, *packet, tun, buffers.out);
    }
    return;
  }

  // Data, protocol data and cookie replies name their peer by index: found
  // under the shared device lock alone, so that no registry change, peer
  // tick or status report (update_lock_) holds up a data packet.
  if (packet->kind() != noise::ParsedPacket::Kind::MembershipSigned) {
    const PacketPeer found = d->sender_of(*packet, *d->private_key_, *d->public_key_, lookup_key);
    if (!found.peer) return;
    deliver(*d, *found.peer->read(), *packet, nullptr, source, relayed, tun, buffers.out);
    return;
  }
  // A signed membership message is verified against the certificate map and
  // applied under the locks peer_for_packet names; it goes to no tunnel.
  auto held = d->update_lock_.lock();
  auto peers = d->peers_.read();
  auto by_hash = d->peers_by_cert_hash_.read();
  (void)d->peer_for_packet(*packet, *d->private_key_, *d->public_key_, lookup_key, *peers,
                           *by_hash);
}

void Device::handle_received_burst(const std::string& device_name, UDPSocket& transport,
                                   TunSocket& tun, ReceiveBuffers& buffers,
                                   ReceiveBurst& burst) const {
  const Device* d = this;
  if (!d->private_key_ || !d->public_key_) return;
  const std::array<uint8_t, 32> lookup_key =
      d->host_cert_ ? d->host_cert_->public_key().as_bytes() : d->public_key_->bytes();
  const std::optional<uint32_t> fragment_size = *d->fragment_size_.read();
  const bool accept_fragments = !fragment_size || *fragment_size != 0;
  for (uint32_t i = 0; i < burst.datagrams.size(); ++i) {
    const ReceiveBurst::Datagram& at = burst.datagrams[i];
    const common::SocketAddress& source = at.source;
    const std::span<const uint8_t> datagram =
        std::span<const uint8_t>(burst.bytes).subspan(at.offset, at.length);
    common::log::debug(kDeviceTarget, "Device {} received data from addr {}", device_name, source);
    if (common::log::enabled(common::log::Level::Debug, kDeviceTarget)) {
      common::log::debug(kDeviceTarget, "Verifying packet using key {}",
                         common::debug_bytes(d->public_key_->bytes()));
    }
    const std::optional<noise::ParsedPacket> packet =
        d->handle_datagram(source, datagram, buffers.scratch, accept_fragments, transport);
    if (!packet) continue;

    const auto* data = packet->get_if<noise::ParsedPacket::Data>();
    if (data != nullptr && lies_in(data->packet.encrypted_encapsulated_packet, datagram)) {
      PacketPeer found = d->sender_of(*packet, *d->private_key_, *d->public_key_, lookup_key);
      if (!found.peer) continue;
      ReceiveBurst::Job job{std::move(found.peer), nullptr, nullptr, data->packet, i, {}};
      {
        auto peer = job.peer->read();
        auto slot = peer->tunnel.read();
        if (*slot) {
          job.tunnel = *slot;
          job.session = job.tunnel->read()->current_session_for(data->packet);
        }
      }
      burst.jobs.push_back(std::move(job));
      continue;
    }
    // Anything else keeps its place behind the data before it.
    d->finish_burst(burst, tun, buffers.out);
    if (packet->is_handshake()) {
      if (d->handshake_queue_) {
        d->queue_handshake(source, false, *packet, datagram, buffers, transport);
      } else {
        d->handle_handshake(source, false, *packet, tun, buffers.out);
      }
    } else if (packet->kind() != noise::ParsedPacket::Kind::MembershipSigned) {
      const PacketPeer found = d->sender_of(*packet, *d->private_key_, *d->public_key_, lookup_key);
      if (found.peer) {
        deliver(*d, *found.peer->read(), *packet, nullptr, source, false, tun, buffers.out);
      }
    } else {
      auto held = d->update_lock_.lock();
      auto peers = d->peers_.read();
      auto by_hash = d->peers_by_cert_hash_.read();
      (void)d->peer_for_packet(*packet, *d->private_key_, *d->public_key_, lookup_key, *peers,
                               *by_hash);
    }
  }
  d->finish_burst(burst, tun, buffers.out);
}

void Device::finish_burst(ReceiveBurst& burst, TunSocket& tun, std::span<uint8_t> out) const {
  if (burst.jobs.empty()) return;
  // The opens, each into the room of its own datagram, which is larger than
  // the payload.
  for (ReceiveBurst::Job& job : burst.jobs) {
    if (!job.session) continue;
    const ReceiveBurst::Datagram& at = burst.datagrams[job.datagram];
    auto opened = job.session->open_packet(
        job.data, std::span<uint8_t>(burst.opened).subspan(at.offset, at.length));
    if (opened) job.opened = *opened;
  }
  // In the order they came: the replay window, then what receive_udp does.
  for (ReceiveBurst::Job& job : burst.jobs) {
    const common::SocketAddress& source = burst.datagrams[job.datagram].source;
    auto peer = job.peer->read();
    if (job.opened.data() != nullptr && job.session->mark_received(job.data.counter)) {
      mark_alive(*this, *peer);
      TunnResult result;
      {
        auto tunnel = job.tunnel->read();
        common::log::trace(noise::kNoiseTarget, "{} handle_verified_packet invoked",
                           tunnel->name());
        result = tunnel->deliver_opened(job.opened);
      }
      follow_up(*this, *peer, act(*this, *peer, tun, result, ArrivalWay{source, false}), source,
                false, tun, out);
      continue;
    }
    // Refused by its session or its window: only another session (a new one
    // in the slot, a predecessor's after a key rotation) is asked, with the
    // tunnel still shared.
    deliver(*this, *peer, noise::ParsedPacket(noise::ParsedPacket::Data{job.data}), nullptr,
            source, false, tun, out, job.session.get());
  }
  burst.jobs.clear();
}

void Device::handle_handshake(const common::SocketAddress& source, bool relayed,
                              const noise::ParsedPacket& packet, TunSocket& tun,
                              std::span<uint8_t> out) const {
  if (!private_key_ || !public_key_) return;
  const std::array<uint8_t, 32> lookup_key =
      host_cert_ ? host_cert_->public_key().as_bytes() : public_key_->bytes();
  // Neither update_lock_ nor a registry map is held while the sender is
  // found (the maps only around their look-ups) or while its tunnel answers:
  // the data path, which takes update_lock_ per datagram, never waits for the
  // KEM work. The shared device lock keeps the registry as it is.
  const PacketPeer found = sender_of(packet, *private_key_, *public_key_, lookup_key);
  if (!found.peer) return;
  deliver(*this, *found.peer->read(), packet,
          found.decapsulation ? &*found.decapsulation : nullptr, source, relayed, tun, out);
}

void Device::queue_handshake(const common::SocketAddress& source, bool relayed,
                             const noise::ParsedPacket& packet,
                             std::span<const uint8_t> datagram, ReceiveBuffers& buffers,
                             UDPSocket& transport) const {
  // The message is the datagram itself, or the verification rebuilt it from
  // fragments at the start of the scratch buffer.
  const size_t size = handshake_size(packet.kind());
  const std::span<const uint8_t> message =
      datagram.size() == size && common::load_u32_le(datagram.data()) == handshake_type(packet.kind())
          ? datagram
          : std::span<const uint8_t>(buffers.scratch).first(size);
  // With no room left, a message whose mac2 shows that its sender received
  // our cookie at this address may still take the room kept for such.
  std::optional<std::array<uint8_t, 16>> cookie;
  const auto cookie_of_source = [&]() -> const std::array<uint8_t, 16>& {
    if (!cookie) cookie = rate_limiter_->cookie_for(source.ip());
    return *cookie;
  };
  if (handshake_queue_->push(HandshakeJob{source, relayed, {message.begin(), message.end()}},
                             [&] {
                               return rate_limiter_ && noise::RateLimiter::mac2_matches(
                                                           cookie_of_source(), message);
                             })) {
    return;
  }
  // Full: the load rule's answer, a cookie reply keyed to the sender's
  // address, which it must present as mac2 when it tries again.
  if (!rate_limiter_) return;
  std::array<uint8_t, 16> mac1{};
  std::copy_n(message.end() - noise::kMacTrailerSize, mac1.size(), mac1.begin());
  const auto reply = rate_limiter_->format_cookie_reply(common::load_u32_le(message.data() + 4),
                                                        cookie_of_source(), mac1, buffers.out);
  (void)transport.send_to(reply, source);
  common::log::throttled(receive_log_throttle_, common::log::Level::Warn, kDeviceTarget,
                         "Handshake queue full: asked {} for a cookie", source);
}

std::optional<noise::ParsedPacket> Device::handle_datagram(const common::SocketAddress& source,
                                                           std::span<const uint8_t> datagram,
                                                           std::span<uint8_t> scratch,
                                                           bool accept_fragments,
                                                           UDPSocket& transport) const {
  // An empty datagram is the NAT-opening packet a peer sends to our address
  // when it adds us (it opens its own firewall and NAT mapping towards us):
  // it has done its work and carries nothing to verify.
  if (datagram.empty()) {
    common::log::trace(kDeviceTarget, "Empty datagram from {}: a peer opening its NAT", source);
    return std::nullopt;
  }
  const std::array<uint8_t, 32> key = handshake_key();
  if (!rate_limiter_) return std::nullopt;
  noise::VerifiedPacket verified = [&] {
    auto stun = stun_request_info_.write();
    return rate_limiter_->verify_packet(source, datagram, scratch, key, accept_fragments, *stun);
  }();

  if (auto* packet = std::get_if<noise::ParsedPacket>(&verified)) {
    if (const auto* anon = packet->get_if<noise::ParsedPacket::MembershipAnonymous>()) {
      const noise::MembershipMessage& frame = anon->message;
      handle_key_rotation_message({frame.sender_idx, frame.random, frame.ciphertext});
      return std::nullopt;
    }
    return std::move(*packet);
  }

  const TunnResult& result = std::get<TunnResult>(verified);
  if (const auto error = result.error()) {
    switch (*error) {
      case noise::TunnelError::DroppedFragment:
        return std::nullopt;
      case noise::TunnelError::InvalidPacket:
        common::log::throttled(receive_log_throttle_, common::log::Level::Error, kDeviceTarget,
                               "Invalid packet: ()");
        return std::nullopt;
      case noise::TunnelError::StaleNonce:
        handle_stun_stale_nonce(source, transport);
        return std::nullopt;
      default:
        break;
    }
  } else if (const auto* cookie = result.get_if<TunnResult::WriteToNetwork>()) {
    (void)transport.send_to(cookie->packet, source);
    return std::nullopt;
  } else if (const auto* stun = result.get_if<TunnResult::StunPacket>()) {
    handle_stun_reply(source, stun->server.value_or(source.ip()), stun->mapped_address);
    return std::nullopt;
  }
  common::log::throttled(receive_log_throttle_, common::log::Level::Error, kDeviceTarget,
                         "Other error on {} (2): {}", name_, result.debug_string());
  return std::nullopt;
}

void Device::check_turn_liveness() const {
  const common::WallTime now = clock_->wall_now();
  const common::Nanos elapsed = now - *turn_last_seen_.read();
  common::log::debug(kDeviceTarget, "Interval since TURN server last seen: {}ms",
                     std::chrono::duration_cast<common::Millis>(elapsed).count());
  if (elapsed <= common::Seconds(1)) return;
  const std::optional<common::IpAddress> ip = *relayed_ip_.read();
  if (!ip) return;
  const common::SocketAddress relay(*ip, *relayed_port_.read());

  common::Nanos limit = common::Seconds(4);
  {
    auto responses = stun_.stun_server_responses.read();
    const auto it = responses->find(relay);
    if (it != responses->end() && it->second.last_response) {
      limit = it->second.latency + common::Seconds(3);
    }
  }
  if (elapsed > limit) {
    common::log::error(kDeviceTarget, "Spinning down unresponsive TURN server {}", relay);
    *relay_heartbeat_failing_.write() = true;
  }
}

void Device::set_relayed_address(const common::IpAddress& ip, uint16_t port) const {
  common::log::info(kTurnRelayTarget, "Relay address is now set to {}",
                    common::SocketAddress(ip, port));
  *relayed_ip_.write() = ip;
  *relayed_port_.write() = port;
  *turn_last_seen_.write() = clock_->wall_now();
  *relay_heartbeat_failing_.write() = false;
}

void send_protocol_reply(const Device& device, const Peer& peer,
                         const noise::ProtocolMessageEchoRequest& request, uint32_t reply_type,
                         const std::optional<ArrivalWay>& came) {
  if (common::log::enabled(common::log::Level::Debug, kDeviceTarget)) {
    common::log::debug(kDeviceTarget, "{} Replying to request {} from peer {} (message_type={})",
                       device.name(), request.debug_text(), peer.name, reply_type);
  }
  // The session is copied out so that no slot lock is held while the reply
  // goes out (the send takes the endpoint lock, which comes before the slot).
  std::shared_ptr<noise::Session> session;
  {
    const SharedTunnel tunnel = peer.current_tunnel();
    session = tunnel->read()->current_session();
  }
  if (!session) {
    if (common::log::enabled(common::log::Level::Debug, kDeviceTarget)) {
      common::log::debug(kDeviceTarget,
                         "Cannot reply to {} request {} from peer {}: no session found", reply_type,
                         request.debug_text(), peer.name);
    }
    return;
  }
  const auto reply = noise::encode_echo_reply(
      noise::build_protocol_reply(request, reply_type, device.clock().wall_now()));
  std::array<uint8_t, noise::kProbeReplySize + 32> datagram{};
  auto sealed = session->encrypt_packet(reply, datagram, 5);
  if (!sealed) return;  // counter space used up: a handshake replaces the session
  if (!came) {
    fallback_connectivity::send_to_endpoint(device, peer, *sealed);
    return;
  }
  // Back the way the request came, whatever way the peer's traffic takes now.
  // A direct socket sends only to its own address family.
  const std::shared_ptr<UDPSocket>& socket =
      came->relayed ? device.turn_socket() : device.direct_socket_for(came->source);
  if (!socket) return;
  common::log::debug(kDeviceTarget, "{} replies to {}{}", device.name(), came->source,
                     came->relayed ? " over relay" : " directly");
  (void)socket->send_to(*sealed, came->source);
}

}  // namespace glenwick::device
