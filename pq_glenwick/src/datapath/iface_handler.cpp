// The interface handler (see iface_handler.h): the thread's batches, the
// routing of each packet, and the result table of its encapsulation as one
// std::visit.

#include "pq_glenwick/src/datapath/iface_handler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <type_traits>

#include <fmt/ranges.h>

#include "common/log.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/device/poll_peer.h"
#include "pq_glenwick/src/datapath/receive_lanes.h"
#include "pq_glenwick/src/datapath/send_lanes.h"
#include "pq_glenwick/src/datapath/udp_handler.h"
#include "pq_glenwick/src/noise/probe_message.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::device {
namespace {

// The loop goes back to the running flag after this pause, so it also bounds how much longer a
// stop goes unnoticed while there is no LAN address.
constexpr auto kNoLanAddressWait = std::chrono::milliseconds(25);
constexpr auto kReadErrorWait = std::chrono::milliseconds(100);
// 65535 is the largest total length an IPv4 header can state, so one read has room for such a
// packet whole.
constexpr size_t kBufferSize = 65535;
// First byte of a data datagram. send_to_peer_batched compares it with what the tunnel produced,
// and only a match may wait in a batch.
constexpr uint8_t kDataType = 4;

using noise::TunnResult;

bool is_multicast(const common::IpAddress& address) {
  const uint8_t first = address.bytes()[0];
  return address.is_v4() ? (first & 0xF0) == 0xE0 : first == 0xFF;
}

// Errors a read of an idle or interrupted interface gives.
bool is_quiet_read_error(int32_t err) {
  // An error without an errno reaches this as 0, which is not in the list, so it is logged and
  // waited on like a real failure.
  return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINTR;
}

}  // namespace

std::optional<common::IpAddress> packet_destination(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  // The version is the high nibble of the first byte: 0x45 gives 4, 0x60 gives 6. The empty check
  // above must come first, since this reads byte 0.
  const uint8_t version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    std::array<uint8_t, 4> octets{};
    // IPv4 options come after the destination address, so offset 16 holds for every header length.
    // The 20-byte check covers the copy, which ends at byte 20.
    std::copy_n(packet.begin() + 16, 4, octets.begin());
    return common::IpAddress::v4(octets);
  }
  if (version == 6 && packet.size() >= 40) {
    std::array<uint8_t, 16> octets{};
    // Eight fixed bytes and the 16-byte source come first, so the destination fills bytes 24 to
    // 39, the end of the 40-byte header checked above.
    std::copy_n(packet.begin() + 24, 16, octets.begin());
    return common::IpAddress::v6(octets);
  }
  return std::nullopt;
}

void outbound_peers(const Device& device, const common::IpAddress& destination,
                    std::vector<SharedPeer>& out) {
  out.clear();
  if (!is_multicast(destination)) {
    // At most one peer results. Without a match `out` stays empty, and the handler's loop over it
    // then drops the packet without a log line.
    if (SharedPeer peer = device.find_peer_by_ip(destination)) out.push_back(std::move(peer));
    return;
  }
  // Held until the function returns, because `listeners` is found through this guard and is still
  // being walked in the loop below.
  auto db = device.multicast_db()->write();
  if (!device.multicast_forwarding()) return;
  const noise::MembershipDatabase::Listeners* listeners = db->find(destination);
  if (listeners == nullptr) {
    common::log::trace(kDeviceTarget, "No listeners for this mcast");
    return;
  }
  common::log::trace(kDeviceTarget, "listeners {}", *listeners);
  for (const noise::MembershipDatabase::Listener& key : *listeners) {
    if (SharedPeer peer = device.find_peer_by_cert(key)) {
      common::log::trace(kDeviceTarget, "Found matching peer for mcast forwarding");
      out.push_back(std::move(peer));
    } else {
      common::log::error(kDeviceTarget, "Could not find destination for peer cert key {}", key);
    }
  }
}

// Each alternative compiles only its own `if constexpr` branch, which is what lets a branch name
// fields such as r.packet that other alternatives lack. The last `else` takes whatever is not
// listed, so an alternative added to TunnResult still compiles and ends up in the error log until
// it gets a branch.
void act_on_encapsulation(const Device& device, const Peer& peer, const TunnResult& result) {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, TunnResult::WriteToNetwork>) {
          fallback_connectivity::send_to_endpoint(device, peer, r.packet);
        } else if constexpr (std::is_same_v<R, TunnResult::WritePackets>) {
          fallback_connectivity::send_packets_to_endpoint(device, peer, r.packets);
        } else if constexpr (std::is_same_v<R, TunnResult::SendEchoReply>) {
          send_protocol_reply(device, peer, r.request, noise::probe_type::kEchoReply, std::nullopt);
        } else if constexpr (std::is_same_v<R, TunnResult::SendLatencyPollReply>) {
          send_protocol_reply(device, peer, r.request, noise::probe_type::kLatencyPollReply,
                              std::nullopt);
        } else if constexpr (std::is_same_v<R, TunnResult::ReceiveEchoReply>) {
          fallback_connectivity::handle_echo_reply(device, peer, r.reply, std::nullopt);
        } else if constexpr (std::is_same_v<R, TunnResult::ReceiveLatencyPollReply>) {
          poll_peer::handle_latency_poll_reply(device, peer, r.reply);
        } else if constexpr (std::is_same_v<R, TunnResult::Done> ||
                             std::is_same_v<R, TunnResult::Err> ||
                             std::is_same_v<R, TunnResult::StunPacket>) {
          // Nothing to do; a failed encapsulation is not logged per packet.
        } else {
          // WriteToTunnelV4/V6, RotateKey and the failover-check results come
          // only from received datagrams.
          common::log::error(kDeviceTarget, "Unexpected result from encapsulate");
        }
      },
      result.value());
}

void send_to_peer(const Device& device, const Peer& peer, std::span<const uint8_t> packet,
                  std::span<uint8_t> out) {
  common::log::debug(kDeviceTarget, "encaps");
  // Declared outside the block so that the slot's lock ends with the block while the result lives
  // on for the send.
  TunnResult result;
  {
    auto slot = peer.tunnel.read();
    const SharedTunnel& tunnel = *slot;
    // A peer whose slot holds no tunnel drops the packet; nothing is queued here.
    if (!tunnel) return;
    result = noise::Tunn::encapsulate_locked(*tunnel, noise::OutgoingPacket{packet, true, false},
                                             out);
  }
  act_on_encapsulation(device, peer, result);
}

// Does not check whose datagrams are already held: `peer_` is simply overwritten, so the caller
// must send another peer's batch first. Positions are stored as offsets because `bytes_` may
// reallocate as it grows, which would leave spans dangling. Datagrams of 100 and 60 bytes give (0,
// 100) and (100, 60).
void DataSendBatch::add(const SharedPeer& peer, std::span<const uint8_t> datagram) {
  peer_ = peer;
  const size_t offset = bytes_.size();
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
  spans_.emplace_back(offset, datagram.size());
}

namespace {

// The spans point into `bytes`, so they are valid only until it grows, is cleared or is destroyed.
std::vector<std::span<const uint8_t>> spans_of(const std::vector<uint8_t>& bytes,
                                               const std::vector<std::pair<size_t, size_t>>& at) {
  std::vector<std::span<const uint8_t>> out;
  out.reserve(at.size());
  for (const auto& [offset, length] : at) {
    out.push_back(std::span<const uint8_t>(bytes).subspan(offset, length));
  }
  return out;
}

}  // namespace

void DataSendBatch::send(const Device& device, const Peer& peer) {
  if (spans_.empty()) return;
  const std::vector<std::span<const uint8_t>> datagrams = spans_of(bytes_, spans_);
  // The result of send_batch is dropped, so nothing is retried here. With or without a route the
  // batch is emptied below.
  if (std::optional<fallback_connectivity::DirectDataRoute> route =
          fallback_connectivity::route_data_to_endpoint(device, peer, datagrams)) {
    (void)route->socket->send_batch(datagrams, route->destination);
  }
  // Only after the send, since `datagrams` points into these bytes. Clearing a vector keeps its
  // capacity, so later bursts reuse the memory.
  bytes_.clear();
  spans_.clear();
  peer_.reset();
}

void DataSendBatch::send(const Device& device) {
  if (spans_.empty()) return;
  // The copy keeps the peer alive: the call below resets `peer_` while `p` still holds that peer's
  // lock. The empty check above comes first because `peer_` is null in an empty batch.
  const SharedPeer peer = peer_;
  auto p = peer->read();
  send(device, *p);
}

void send_to_peer_batched(const Device& device, const SharedPeer& shared, const Peer& peer,
                          std::span<const uint8_t> packet, std::span<uint8_t> out,
                          DataSendBatch& batch) {
  common::log::debug(kDeviceTarget, "encaps");
  TunnResult result;
  {
    auto slot = peer.tunnel.read();
    const SharedTunnel& tunnel = *slot;
    // Leaves `batch` as it is; the handler sends the rest after its loop over the peers.
    if (!tunnel) return;
    const noise::OutgoingPacket outgoing{packet, true, false};
    // The common case with the tunnel shared: the receive path of the same
    // peer need not wait for it.
    std::optional<TunnResult> sealed = tunnel->read()->encapsulate_current(outgoing, out);
    // The shared lock taken for encapsulate_current ended with that statement, so
    // encapsulate_locked can take the tunnel exclusively without waiting for this same thread.
    result = sealed ? std::move(*sealed) : noise::Tunn::encapsulate_locked(*tunnel, outgoing, out);
  }
  // WriteToNetwork can carry other message types too, so its first byte decides. The size check
  // guards that read.
  if (const auto* w = result.get_if<TunnResult::WriteToNetwork>();
      w != nullptr && !w->packet.empty() && w->packet[0] == kDataType) {
    batch.add(shared, w->packet);
    // Uses the form that takes the locked peer; the other form would lock the same peer a second
    // time.
    if (batch.full()) batch.send(device, peer);
    return;
  }
  // Anything else keeps its place behind the data sent before it.
  batch.send(device, peer);
  act_on_encapsulation(device, peer, result);
}

void register_iface_handler(std::shared_ptr<const common::RwLock<Device>> device) {
  common::log::debug(kDeviceTarget, "THREAD MGMT: Started register_iface_handler");
  bool offloads = false;
  std::optional<uint32_t> lanes;
  {
    // The settings are copied out so that the device lock is free before the long-running work
    // starts; holding it would block every writer for the life of the thread.
    auto d = device->read();
    offloads = d->config().offloads;
    lanes = d->config().lanes;
  }
  if (offloads) {
    run_send_lanes(device, lanes.value_or(lanes_for_this_machine()));
    common::log::debug(kDeviceTarget, "Shutting down iface handler thread");
    return;
  }
  // The plain path: each packet sealed and sent as it comes.
  std::vector<uint8_t> source(kBufferSize);
  std::vector<uint8_t> destination(kBufferSize);
  std::vector<SharedPeer> peers;
  DataSendBatch batch;
  for (;;) {
    // A shared pointer of its own lets the reads below run without the device lock and keeps the
    // interface object alive meanwhile.
    std::shared_ptr<TunSocket> tun;
    {
      auto d = device->read();
      if (!d->running()) break;
      if (d->lan_ip().read()->has_value()) {
        tun = d->tun();
      }
    }
    if (!tun) {
      std::this_thread::sleep_for(kNoLanAddressWait);
      continue;
    }
    // Counts from 1 and is compared after the packet is handled, so a full batch is exactly
    // kIfaceBatch packets.
    for (uint32_t count = 1;; ++count) {
      auto n = tun->read(source);
      if (!n) {
        const int32_t err = n.error().error_number() ? *n.error().error_number() : 0;
        if (!is_quiet_read_error(err)) {
          common::log::error(kDeviceTarget, "Fatal read error on tun interface: errno {}", err);
          std::this_thread::sleep_for(kReadErrorWait);
        }
        // Leaves only the inner loop, so even a read that times out leads back to the running
        // flag.
        break;
      }
      const std::span<const uint8_t> packet(source.data(), *n);
      const std::optional<common::IpAddress> to = packet_destination(packet);
      if (!to) {
        common::log::debug(kDeviceTarget, "IFACE: Address not found");
        break;
      }
      {
        auto d = device->read();
        outbound_peers(*d, *to, peers);
        for (const SharedPeer& shared : peers) {
          // One peer lock at a time: another peer's datagrams go out first.
          if (!batch.empty() && !batch.holds(shared)) batch.send(*d);
          // Released at the end of each pass, so the send above, which locks the batch's peer
          // itself, runs with no peer lock held.
          auto peer = shared->read();
          send_to_peer_batched(*d, shared, *peer, packet, destination, batch);
        }
        // Nothing waits for a later packet: what the packet made goes now.
        if (!batch.empty()) batch.send(*d);
      }
      // Drops the references before the next read, which may wait long, so that an idle handler
      // does not keep a removed peer alive.
      peers.clear();
      if (count >= kIfaceBatch) break;
    }
  }
  common::log::debug(kDeviceTarget, "Shutting down iface handler thread");
}

}  // namespace glenwick::device
