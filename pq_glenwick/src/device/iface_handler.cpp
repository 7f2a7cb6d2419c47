// The interface handler (see iface_handler.h): the thread's batches, the
// routing of each packet, and the result table of its encapsulation as one
// std::visit.

#include "pq_glenwick/src/device/iface_handler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <type_traits>

#include <fmt/ranges.h>

#include "common/log.h"
#include "pq_glenwick/src/device/endpoint_send.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/device/poll_peer.h"
#include "pq_glenwick/src/device/udp_handler.h"
#include "pq_glenwick/src/noise/probe_message.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::device {
namespace {

constexpr auto kNoLanAddressWait = std::chrono::milliseconds(25);
constexpr auto kReadErrorWait = std::chrono::milliseconds(100);
constexpr size_t kBufferSize = 65535;
constexpr uint8_t kDataType = 4;

using noise::TunnResult;

bool is_multicast(const common::IpAddress& address) {
  const uint8_t first = address.bytes()[0];
  return address.is_v4() ? (first & 0xF0) == 0xE0 : first == 0xFF;
}

// Errors a read of an idle or interrupted interface gives.
bool is_quiet_read_error(int32_t err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINTR;
}

}  // namespace

std::optional<common::IpAddress> packet_destination(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  const uint8_t version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) {
    std::array<uint8_t, 4> octets{};
    std::copy_n(packet.begin() + 16, 4, octets.begin());
    return common::IpAddress::v4(octets);
  }
  if (version == 6 && packet.size() >= 40) {
    std::array<uint8_t, 16> octets{};
    std::copy_n(packet.begin() + 24, 16, octets.begin());
    return common::IpAddress::v6(octets);
  }
  return std::nullopt;
}

void outbound_peers(const Device& device, const common::IpAddress& destination,
                    std::vector<SharedPeer>& out) {
  out.clear();
  if (!is_multicast(destination)) {
    if (SharedPeer peer = device.find_peer_by_ip(destination)) out.push_back(std::move(peer));
    return;
  }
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

void act_on_encapsulation(const Device& device, const Peer& peer, const TunnResult& result) {
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, TunnResult::WriteToNetwork>) {
          fallback_connectivity::send_to_endpoint(device, peer, r.packet);
        } else if constexpr (std::is_same_v<R, TunnResult::WritePackets>) {
          fallback_connectivity::send_packets_to_endpoint(device, peer, r.packets);
        } else if constexpr (std::is_same_v<R, TunnResult::SendEchoReply>) {
          send_protocol_reply(device, peer, r.request, noise::probe_type::kEchoReply);
        } else if constexpr (std::is_same_v<R, TunnResult::SendLatencyPollReply>) {
          send_protocol_reply(device, peer, r.request, noise::probe_type::kLatencyPollReply);
        } else if constexpr (std::is_same_v<R, TunnResult::ReceiveEchoReply>) {
          fallback_connectivity::handle_echo_reply(device, peer, r.reply);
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
  TunnResult result;
  {
    auto slot = peer.tunnel.read();
    const SharedTunnel& tunnel = *slot;
    if (!tunnel) return;
    result = noise::Tunn::encapsulate_locked(*tunnel, noise::OutgoingPacket{packet, true, false},
                                             out);
  }
  act_on_encapsulation(device, peer, result);
}

void DataSendBatch::add(const SharedPeer& peer, std::span<const uint8_t> datagram) {
  peer_ = peer;
  const size_t offset = bytes_.size();
  bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
  spans_.emplace_back(offset, datagram.size());
}

namespace {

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

void DataSendBatch::send_burst(Burst& burst) {
  (void)burst.socket->send_batch(spans_of(burst.bytes, burst.spans), burst.destination);
}

void DataSendBatch::send(const Device& device, const Peer& peer) {
  if (spans_.empty()) return;
  const std::vector<std::span<const uint8_t>> datagrams = spans_of(bytes_, spans_);
  std::optional<fallback_connectivity::DirectDataRoute> route =
      fallback_connectivity::route_data_to_endpoint(device, peer, datagrams);
  if (route && worker_ != nullptr && (spans_.size() >= kMinHandOff || !worker_->idle())) {
    Burst burst{std::move(route->socket), route->destination, std::move(bytes_), std::move(spans_)};
    worker_->push(std::move(burst));
    bytes_ = {};
    spans_ = {};
    bytes_.reserve(kMaxDatagrams * 1500);
  } else if (route) {
    (void)route->socket->send_batch(datagrams, route->destination);
  }
  bytes_.clear();
  spans_.clear();
  peer_.reset();
}

void DataSendBatch::send(const Device& device) {
  if (spans_.empty()) return;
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
    if (!tunnel) return;
    const noise::OutgoingPacket outgoing{packet, true, false};
    // The common case with the tunnel shared: the receive path of the same
    // peer need not wait for it.
    std::optional<TunnResult> sealed = tunnel->read()->encapsulate_current(outgoing, out);
    result = sealed ? std::move(*sealed) : noise::Tunn::encapsulate_locked(*tunnel, outgoing, out);
  }
  if (const auto* w = result.get_if<TunnResult::WriteToNetwork>();
      w != nullptr && !w->packet.empty() && w->packet[0] == kDataType) {
    batch.add(shared, w->packet);
    if (batch.full()) batch.send(device, peer);
    return;
  }
  // Anything else keeps its place behind the data sent before it.
  batch.send(device, peer);
  if (!result.is<TunnResult::Done>() && !result.is<TunnResult::Err>()) batch.drain();
  act_on_encapsulation(device, peer, result);
}

void OutboundBurst::add(std::span<const uint8_t> packet) {
  const auto offset = static_cast<uint32_t>(packets_.bytes.size());
  packets_.bytes.insert(packets_.bytes.end(), packet.begin(), packet.end());
  packets_.packets.emplace_back(offset, static_cast<uint32_t>(packet.size()));
}

void OutboundBurst::handle(const common::RwLock<Device>& device, DataSendBatch& batch,
                           CryptoPool& pool, std::span<uint8_t> out) {
  auto d = device.read();
  jobs_.clear();
  // In packet order: the peers, and each peer's counter. A packet for many
  // peers (a multicast group's listeners) makes a job for each: the jobs are
  // sealed and sent in parts no larger than a burst of packets for one peer
  // each makes, so that a large fan-out needs no more memory than that
  // (the part before a packet's counter is taken, so counters keep the
  // order in which their datagrams leave).
  size_t sealed_bytes = 0;
  for (uint32_t i = 0; i < packets_.packets.size(); ++i) {
    const std::span<const uint8_t> packet = packets_.packet(i);
    const std::optional<common::IpAddress> to = packet_destination(packet);
    if (!to) continue;  // add() takes none such
    outbound_peers(*d, *to, peers_);
    const size_t size = packet.size() + noise::kDataOverhead;
    for (SharedPeer& shared : peers_) {
      if (jobs_.size() >= kMaxPackets || sealed_bytes + size > kMaxSealedBytes) {
        seal_and_send(*d, batch, pool, out, sealed_bytes);
        sealed_bytes = 0;
      }
      Job job{std::move(shared), i, std::nullopt, {}};
      {
        auto peer = job.peer->read();
        auto slot = peer->tunnel.read();
        const SharedTunnel& tunnel = *slot;
        if (!tunnel) continue;  // as send_to_peer: nothing to do
        job.seal = tunnel->read()->claim_current(noise::OutgoingPacket{packet, true, false});
      }
      if (job.seal) {
        common::log::debug(kDeviceTarget, "encaps");
        sealed_bytes += size;
      }
      jobs_.push_back(std::move(job));
    }
    peers_.clear();
  }
  seal_and_send(*d, batch, pool, out, sealed_bytes);
  packets_.clear();
}

void OutboundBurst::seal_and_send(const Device& d, DataSendBatch& batch, CryptoPool& pool,
                                  std::span<uint8_t> out, size_t sealed_bytes) {
  // The seals, on every core the pool has.
  if (sealed_.size() < sealed_bytes) sealed_.resize(sealed_bytes);
  size_t offset = 0;
  for (Job& job : jobs_) {
    if (!job.seal) continue;
    const size_t size = packets_.packets[job.packet].second + noise::kDataOverhead;
    job.sealed = std::span<uint8_t>(sealed_).subspan(offset, size);
    offset += size;
  }
  pool.run(jobs_.size(), [this](size_t k) {
    Job& job = jobs_[k];
    if (!job.seal) return;
    job.sealed = job.seal->session->seal_with_counter(
        job.seal->counter, packets_.packet(job.packet), job.sealed, job.seal->message_type);
  });
  // In packet order again: into the send batch.
  for (Job& job : jobs_) {
    // One peer lock at a time: another peer's datagrams go out first.
    if (!batch.empty() && !batch.holds(job.peer)) batch.send(d);
    if (job.seal) {
      batch.add(job.peer, job.sealed);
      if (batch.full()) batch.send(d);
      continue;
    }
    auto peer = job.peer->read();
    send_to_peer_batched(d, job.peer, *peer, packets_.packet(job.packet), out, batch);
  }
  jobs_.clear();
}

size_t OutboundBurst::buffer_bytes() const {
  return packets_.bytes.capacity() +
         packets_.packets.capacity() * sizeof(decltype(packets_.packets)::value_type) +
         jobs_.capacity() * sizeof(Job) + peers_.capacity() * sizeof(SharedPeer) +
         sealed_.capacity();
}

void register_iface_handler(std::shared_ptr<const common::RwLock<Device>> device) {
  common::log::debug(kDeviceTarget, "THREAD MGMT: Started register_iface_handler");
  std::vector<uint8_t> source(kBufferSize);
  std::vector<uint8_t> destination(kBufferSize);
  std::vector<SharedPeer> peers;
  std::unique_ptr<DataSendBatch::Worker> sender;
  if (device->read()->config().offloads && std::thread::hardware_concurrency() > 1) {
    sender = DataSendBatch::Worker::start("iface_send", 4, DataSendBatch::send_burst);
  }
  DataSendBatch batch(sender.get());
  // With the send worker and helpers, packets read in a row are sealed
  // together.
  std::unique_ptr<CryptoPool> pool;
  OutboundBurst burst;
  if (sender) {
    const uint32_t helpers =
        device->read()->config().crypto_helpers.value_or(CryptoPool::helpers_for_this_machine());
    // Without helpers the packets are handled one by one as they come, as
    // the burst would only copy them once more.
    if (helpers > 0) pool = std::make_unique<CryptoPool>(helpers, "iface_seal");
  }
  const auto handle_burst = [&] {
    if (!burst.empty()) burst.handle(*device, batch, *pool, destination);
  };
  for (;;) {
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
    // Whole packets, up to the buffer: the interface's MTU may have been
    // raised since the device was built.
    for (uint32_t count = 1;; ++count) {
      auto n = tun->try_read(source);
      if (!n && n.error().error_number() != nullptr &&
          is_quiet_read_error(*n.error().error_number())) {
        // Nothing more ready: send what is held before waiting.
        handle_burst();
        if (!batch.empty()) batch.send(*device->read());
        n = tun->read(source);
      }
      if (!n) {
        const int32_t err = n.error().error_number() ? *n.error().error_number() : 0;
        if (!is_quiet_read_error(err)) {
          common::log::error(kDeviceTarget, "Fatal read error on tun interface: errno {}", err);
          std::this_thread::sleep_for(kReadErrorWait);
        }
        break;
      }
      const std::span<const uint8_t> packet(source.data(), *n);
      const std::optional<common::IpAddress> to = packet_destination(packet);
      if (!to) {
        common::log::debug(kDeviceTarget, "IFACE: Address not found");
        break;
      }
      if (pool) {
        burst.add(packet);
        if (burst.full()) handle_burst();
      } else {
        auto d = device->read();
        outbound_peers(*d, *to, peers);
        for (const SharedPeer& shared : peers) {
          // One peer lock at a time: another peer's datagrams go out first.
          if (!batch.empty() && !batch.holds(shared)) batch.send(*d);
          auto peer = shared->read();
          send_to_peer_batched(*d, shared, *peer, packet, destination, batch);
        }
        peers.clear();
      }
      if (count >= kIfaceBatch) break;
    }
    handle_burst();
    if (!batch.empty()) batch.send(*device->read());
  }
  common::log::debug(kDeviceTarget, "Shutting down iface handler thread");
}

}  // namespace glenwick::device
