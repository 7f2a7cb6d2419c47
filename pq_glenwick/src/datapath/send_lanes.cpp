// The parallel send path (see send_lanes.h): reading a burst, its counters
// in packet order, the seals, and the sends lane by lane.

#include "pq_glenwick/src/datapath/send_lanes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/datapath/iface_handler.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/datapath/tun_offload.h"

namespace glenwick::device {
namespace {

constexpr auto kLaneNoAddressWait = std::chrono::milliseconds(25);
constexpr auto kLaneReadErrorWait = std::chrono::milliseconds(100);
constexpr size_t kLaneReadSize = 65535;

// Errors a read of an idle or interrupted interface gives.
bool quiet_read_error(const DeviceError& error) {
  const int32_t* err = error.error_number();
  return err != nullptr && (*err == EAGAIN || *err == EWOULDBLOCK || *err == ETIMEDOUT || *err == EINTR);
}

// Sends the datagrams of one peer (lying end to end, in order) to its endpoint.
void send_run(const Device& d, const SharedPeer& peer,
              std::span<const std::span<const uint8_t>> datagrams) {
  auto p = peer->read();
  if (auto route = fallback_connectivity::route_data_to_endpoint(d, *p, datagrams)) {
    (void)route->socket->send_batch(datagrams, route->destination);
  }
}

}  // namespace

SendLane::SendLane(std::shared_ptr<LaneSource> shared)
    : shared_(std::move(shared)),
      tun_(shared_->lock(), std::defer_lock),
      bytes_(kMaxBytes + kLaneReadSize),
      out_(kLaneReadSize) {}

SendLane::~SendLane() { leave(); }

void SendLane::leave() {
  if (tun_.owns_lock()) tun_.unlock();
}

bool SendLane::read_burst(TunSocket& tun) {
  used_ = 0;
  packets_.clear();
  const auto add = [&](uint32_t n) {
    const std::span<const uint8_t> packet(bytes_.data() + used_, n);
    // A packet without a destination is dropped, as it always was.
    if (!packet_destination(packet)) {
      common::log::debug(kDeviceTarget, "IFACE: Address not found");
      return;
    }
    packets_.emplace_back(static_cast<uint32_t>(used_), n);
    used_ += n;
  };
  const auto tail = [&] { return std::span<uint8_t>(bytes_).subspan(used_, kLaneReadSize); };
  // Ready packets first; a read that had to wait is handled at once: most
  // likely a lone packet, which must not wait for another look.
  bool waited = false;
  reads_ = 1;
  auto n = tun.try_read(tail());
  if (!n && quiet_read_error(n.error())) {
    n = tun.read(tail());
    waited = true;
  }
  if (!n) {
    if (!quiet_read_error(n.error())) {
      const int32_t* err = n.error().error_number();
      common::log::error(kDeviceTarget, "Fatal read error on tun interface: errno {}",
                         err != nullptr ? *err : 0);
      std::this_thread::sleep_for(kLaneReadErrorWait);
    }
    return false;
  }
  add(*n);
  while (packets_.size() < kMaxPackets && used_ < kMaxBytes) {
    // The rest of a large read costs no system call; after a wait, that is
    // all this burst takes.
    if (waited && !tun.has_buffered()) break;
    if (!tun.has_buffered()) ++reads_;
    auto more = tun.try_read(tail());
    if (!more) break;
    add(*more);
  }
  return !packets_.empty();
}

uint32_t SendLane::claim(const Device& d, uint32_t first) {
  const uint32_t lanes = shared_->turns().lanes();
  jobs_.clear();
  sealed_bytes_ = 0;
  whole_ = false;
  const auto packet_at = [this](uint32_t i) {
    return std::span<const uint8_t>(bytes_.data() + packets_[i].first, packets_[i].second);
  };
  // Whether one more seal of `size` bytes passes the round's bounds (a round
  // takes at least one).
  const auto over = [&](size_t size) {
    return !jobs_.empty() &&
           (jobs_.size() >= kMaxJobs || sealed_bytes_ + size > kMaxSealedBytes);
  };
  const auto add = [&](const SharedPeer& peer, uint32_t i, uint32_t lane,
                       std::optional<noise::Tunn::CurrentSeal> seal) {
    if (seal) {
      common::log::debug(kDeviceTarget, "encaps");
      sealed_bytes_ += packets_[i].second + noise::kDataOverhead;
    } else {
      whole_ = true;
    }
    // A packet of any flow of its addresses (a fragment) keeps its place
    // among all lanes: the round goes out whole.
    if (lanes > 1 && offload::needs_all_lanes(packet_at(i))) whole_ = true;
    jobs_.push_back(Job{peer, i, lane, std::move(seal), {}});
  };
  uint32_t i = first;
  while (i < packets_.size()) {
    const std::span<const uint8_t> packet = packet_at(i);
    const common::IpAddress to = *packet_destination(packet);
    const size_t size = packet.size() + noise::kDataOverhead;
    if (over(size)) break;
    // A packet whose fan-out the last round cut keeps the peers it found.
    if (fan_out_next_ == 0) outbound_peers(d, to, peers_);
    if (peers_.size() != 1) {
      // A multicast group's listeners, each a seal: a large group's fan-out
      // is cut into rounds, each listener's counters still in packet order.
      for (; fan_out_next_ < peers_.size(); ++fan_out_next_) {
        if (over(size)) return i;
        const SharedPeer& shared = peers_[fan_out_next_];
        auto peer = shared->read();
        auto slot = peer->tunnel.read();
        const SharedTunnel& tunnel = *slot;
        if (!tunnel) continue;  // as send_to_peer: nothing to do
        add(shared, i, offload::flow_lane(packet, lanes),
            tunnel->read()->claim_current(noise::OutgoingPacket{packet, true, false}));
      }
      fan_out_next_ = 0;
      peers_.clear();
      ++i;
      continue;
    }
    // One peer: it and the packets after this one to the same address are
    // taken under one hold of its locks.
    const SharedPeer shared = peers_.front();
    peers_.clear();
    auto peer = shared->read();
    auto slot = peer->tunnel.read();
    const SharedTunnel& tunnel = *slot;
    if (!tunnel) {
      ++i;
      continue;
    }
    auto tunn = tunnel->read();
    do {
      const std::span<const uint8_t> p = packet_at(i);
      add(shared, i, offload::flow_lane(p, lanes),
          tunn->claim_current(noise::OutgoingPacket{p, true, false}));
      ++i;
    } while (i < packets_.size() && *packet_destination(packet_at(i)) == to &&
             !over(packets_[i].second + noise::kDataOverhead));
  }
  return i;
}

size_t SendLane::buffer_bytes() const {
  return bytes_.capacity() + packets_.capacity() * sizeof(decltype(packets_)::value_type) +
         jobs_.capacity() * sizeof(Job) + peers_.capacity() * sizeof(SharedPeer) +
         sealed_.capacity() + out_.capacity();
}

void SendLane::carry_out(const Device& d, uint64_t turn, bool whole) {
  LaneTurns& turns = shared_->turns();
  const uint32_t lanes = turns.lanes();
  // Room for each lane's datagrams end to end, in order (so that a run of
  // one peer goes out as one segment), and the seals.
  if (sealed_.size() < sealed_bytes_) sealed_.resize(sealed_bytes_);
  largest_round_ = std::max(largest_round_, sealed_bytes_);
  size_t offset = 0;
  for (uint32_t lane = 0; lane < lanes; ++lane) {
    for (Job& job : jobs_) {
      if (!job.seal || job.lane != lane) continue;
      const std::span<const uint8_t> packet(bytes_.data() + packets_[job.packet].first,
                                            packets_[job.packet].second);
      const std::span<uint8_t> room =
          std::span<uint8_t>(sealed_).subspan(offset, packet.size() + noise::kDataOverhead);
      job.sealed = job.seal->session->seal_with_counter(job.seal->counter, packet, room,
                                                        job.seal->message_type);
      offset += job.sealed.size();
    }
  }
  std::vector<std::span<const uint8_t>> run;
  const auto send_runs = [&](uint32_t lane) {
    SharedPeer peer;
    for (const Job& job : jobs_) {
      if (!job.seal || job.lane != lane) continue;
      if (peer != job.peer && !run.empty()) {
        send_run(d, peer, run);
        run.clear();
      }
      peer = job.peer;
      run.push_back(job.sealed);
    }
    if (!run.empty()) send_run(d, peer, run);
    run.clear();
  };
  if (!whole) {
    for (uint32_t lane = 0; lane < lanes; ++lane) {
      turns.wait(lane, turn);
      send_runs(lane);
      turns.pass(lane, turn);
    }
    ++fast_rounds_;
    return;
  }
  // Whole: in packet order, as one packet after another would go.
  turns.wait_all(turn);
  DataSendBatch batch;
  for (Job& job : jobs_) {
    if (!batch.empty() && !batch.holds(job.peer)) batch.send(d);
    if (job.seal) {
      batch.add(job.peer, job.sealed);
      if (batch.full()) batch.send(d);
      continue;
    }
    const std::span<const uint8_t> packet(bytes_.data() + packets_[job.packet].first,
                                          packets_[job.packet].second);
    auto peer = job.peer->read();
    send_to_peer_batched(d, job.peer, *peer, packet, out_, batch);
  }
  if (!batch.empty()) batch.send(d);
  turns.pass_all(turn);
  ++whole_rounds_;
}

bool SendLane::pass(const common::RwLock<Device>& device) {
  if (!tun_.owns_lock()) tun_.lock();
  std::shared_ptr<TunSocket> tun;
  {
    auto d = device.read();
    if (!d->running()) return false;
    if (d->lan_ip().read()->has_value()) tun = d->tun();
  }
  if (!tun) {
    std::this_thread::sleep_for(kLaneNoAddressWait);
    return true;
  }
  if (!read_burst(*tun)) return true;
  // The device lock first, then the turn: a thread never asks for the
  // device lock while a later turn waits for it.
  auto d = device.read();
  LaneTurns& turns = shared_->turns();
  for (uint32_t next = 0; next < packets_.size();) {
    next = claim(*d, next);
    const uint64_t turn = turns.take();
    // Under load the next thread reads while this one seals and sends; a
    // lone packet keeps the TUN, so no other thread wakes for it. The
    // counters of the whole read are taken first.
    if (next >= packets_.size() && packets_.size() >= kShareAt &&
        packets_.size() >= reads_ * kPacketsPerRead) {
      tun_.unlock();
    }
    carry_out(*d, turn, whole_);
  }
  jobs_.clear();
  // A multicast fan-out may have grown the seals' room past what a burst
  // for one peer each needs: that is given back.
  if (sealed_.capacity() > kBurstSealedBytes) std::vector<uint8_t>().swap(sealed_);
  if (peers_.capacity() > kMaxPackets) std::vector<SharedPeer>().swap(peers_);
  return true;
}

void run_send_lanes(std::shared_ptr<const common::RwLock<Device>> device, uint32_t threads) {
  auto shared = std::make_shared<LaneSource>(std::max<uint32_t>(threads, 1));
  run_lane_threads(threads, "iface_lane", [&device, shared] {
    SendLane lane(shared);
    while (lane.pass(*device)) {
    }
  });
}

}  // namespace glenwick::device
