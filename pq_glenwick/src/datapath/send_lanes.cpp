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
#include "pq_glenwick/src/datapath/tun_offload.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::device {
namespace {

constexpr auto kLaneNoAddressWait = std::chrono::milliseconds(25);
constexpr auto kLaneReadErrorWait = std::chrono::milliseconds(100);
constexpr size_t kLaneReadSize = 65535;

// Errors a read of an idle or interrupted interface gives.
bool quiet_read_error(const DeviceError& error) {
  const int32_t* err = error.error_number();
  return err != nullptr &&
         (*err == EAGAIN || *err == EWOULDBLOCK || *err == ETIMEDOUT || *err == EINTR);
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
      out_(kLaneReadSize) {
  runs_.reserve(kMaxPackets);
  jobs_.reserve(kMaxPackets);
  datagrams_.reserve(kMaxPackets);
}

SendLane::~SendLane() { leave(); }

void SendLane::leave() {
  if (tun_.owns_lock()) tun_.unlock();
}

bool SendLane::read_burst(TunSocket& tun, std::unique_lock<std::mutex>& reading,
                          const common::Clock* clock, size_t most) {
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
  reads_ = 1;
  // Ready packets first, unless the interface was quiet: then the look
  // would find nothing, and the wait comes first.
  const bool quiet = clock != nullptr && shared_->quiet();
  auto n = quiet ? common::Result<uint32_t, DeviceError>(common::fail(DeviceError::iface_read(EAGAIN)))
                 : tun.try_read(tail());
  // Whether the burst's first read came after a wait, and alone: then it is
  // handled at once, without a look for more (which would find nothing);
  // the rest of a large read after a wait too. A packet ready at once after
  // a wait (a busy interface of small packets) is looked on from.
  bool waited = false;
  bool alone = false;
  if (!n && clock != nullptr && quiet_read_error(n.error())) {
    const common::MonoTime before = clock->now();
    if (tun.waits_apart()) {
      // No read lock while waiting: a receive lane may answer meanwhile.
      reading.unlock();
      const bool ready = tun.wait_readable();
      reading.lock();
      n = ready ? tun.try_read(tail())
                : common::Result<uint32_t, DeviceError>(
                      common::fail(DeviceError::iface_read(EAGAIN)));
    } else {
      n = tun.read(tail());
    }
    alone = clock->now() - before >= kQuietWait;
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
  const bool large = tun.has_buffered();
  while (packets_.size() < kMaxPackets && used_ < kMaxBytes) {
    // The rest of a large read costs no system call.
    if ((alone || (waited && large) || packets_.size() >= most) && !tun.has_buffered()) break;
    if (!tun.has_buffered()) ++reads_;
    auto more = tun.try_read(tail());
    if (!more) break;
    add(*more);
  }
  if (clock != nullptr) shared_->set_quiet(alone && packets_.size() == 1);
  return !packets_.empty();
}

void SendLane::add_job(uint32_t i, uint32_t lanes, uint64_t counter) {
  const Run& run = runs_.back();
  if (run.session) {
    common::log::debug(kDeviceTarget, "encaps");
    sealed_bytes_ += packets_[i].second + noise::kDataOverhead;
  } else {
    whole_ = true;
  }
  const std::span<const uint8_t> packet = packet_at(i);
  // A packet of any flow of its addresses (a fragment) keeps its place
  // among all lanes: the round goes out whole.
  if (lanes > 1 && offload::needs_all_lanes(packet)) whole_ = true;
  jobs_.push_back(Job{i, offload::flow_lane(packet, lanes),
                      static_cast<uint32_t>(runs_.size() - 1), counter, {}});
}

uint32_t SendLane::claim(const Device& d, uint32_t first) {
  const uint32_t lanes = shared_->turns().lanes();
  runs_.clear();
  jobs_.clear();
  sealed_bytes_ = 0;
  whole_ = false;
  // Whether one more seal of `size` bytes passes the round's bounds (a round
  // takes at least one).
  const auto over = [&](size_t size) {
    return !jobs_.empty() &&
           (jobs_.size() >= kMaxJobs || sealed_bytes_ + size > kMaxSealedBytes);
  };
  // A run of `count` packets of `bytes` for one peer's tunnel: its counters
  // in one step, or none (the packets then go out whole).
  const auto open_run = [&](const SharedPeer& peer, const noise::Tunn& tunn, uint32_t count,
                            uint64_t bytes) {
    std::optional<noise::Tunn::CurrentRun> claimed = tunn.claim_current_run(count, bytes);
    if (!claimed) {
      runs_.push_back(Run{peer, nullptr, 0});
      return uint64_t{0};
    }
    runs_.push_back(Run{peer, std::move(claimed->session), claimed->message_type});
    return claimed->first;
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
        add_job(i, lanes, open_run(shared, *tunnel->read(), 1, packet.size()));
      }
      fan_out_next_ = 0;
      peers_.clear();
      ++i;
      continue;
    }
    // One peer: it and the packets after this one to the same address are
    // one run, taken under one hold of its locks.
    const SharedPeer shared = std::move(peers_.front());
    peers_.clear();
    uint32_t end = i + 1;
    size_t sealed = size;
    uint64_t bytes = packet.size();
    while (end < packets_.size() && *packet_destination(packet_at(end)) == to) {
      const size_t more = packets_[end].second + noise::kDataOverhead;
      if (jobs_.size() + (end - i) >= kMaxJobs || sealed_bytes_ + sealed + more > kMaxSealedBytes) {
        break;
      }
      sealed += more;
      bytes += packets_[end].second;
      ++end;
    }
    auto peer = shared->read();
    auto slot = peer->tunnel.read();
    const SharedTunnel& tunnel = *slot;
    if (!tunnel) {
      i = end;
      continue;
    }
    const uint64_t counter = open_run(shared, *tunnel->read(), end - i, bytes);
    for (uint32_t k = i; k < end; ++k) add_job(k, lanes, counter + (k - i));
    i = end;
  }
  return i;
}

size_t SendLane::buffer_bytes() const {
  return bytes_.capacity() + packets_.capacity() * sizeof(decltype(packets_)::value_type) +
         runs_.capacity() * sizeof(Run) + jobs_.capacity() * sizeof(Job) +
         peers_.capacity() * sizeof(SharedPeer) + sealed_.capacity() + out_.capacity() +
         datagrams_.capacity() * sizeof(std::span<const uint8_t>);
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
      const Run& run = runs_[job.run];
      if (!run.session || job.lane != lane) continue;
      const std::span<const uint8_t> packet = packet_at(job.packet);
      const std::span<uint8_t> room =
          std::span<uint8_t>(sealed_).subspan(offset, packet.size() + noise::kDataOverhead);
      job.sealed = run.session->seal_with_counter(job.counter, packet, room, run.message_type);
      offset += job.sealed.size();
    }
  }
  const auto send_runs = [&](uint32_t lane) {
    const SharedPeer* peer = nullptr;
    for (const Job& job : jobs_) {
      const Run& run = runs_[job.run];
      if (!run.session || job.lane != lane) continue;
      if (peer != nullptr && *peer != run.peer) {
        send_run(d, *peer, datagrams_);
        datagrams_.clear();
      }
      peer = &run.peer;
      datagrams_.push_back(job.sealed);
    }
    if (peer != nullptr) send_run(d, *peer, datagrams_);
    datagrams_.clear();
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
    const Run& run = runs_[job.run];
    if (!batch.empty() && !batch.holds(run.peer)) batch.send(d);
    if (run.session) {
      batch.add(run.peer, job.sealed);
      if (batch.full()) batch.send(d);
      continue;
    }
    auto peer = run.peer->read();
    send_to_peer_batched(d, run.peer, *peer, packet_at(job.packet), out_, batch);
  }
  if (!batch.empty()) batch.send(d);
  turns.pass_all(turn);
  ++whole_rounds_;
}

void SendLane::carry_out_burst(const Device& d, std::unique_lock<std::mutex>& reading,
                               bool may_hand_on) {
  LaneTurns& turns = shared_->turns();
  for (uint32_t next = 0; next < packets_.size();) {
    next = claim(d, next);
    const uint64_t turn = turns.take();
    if (next >= packets_.size()) {
      // The counters of the whole read are taken: the next reader may come.
      reading.unlock();
      // Under load the next thread reads while this one seals and sends; a
      // lone packet keeps the TUN, so no other thread wakes for it.
      if (may_hand_on && packets_.size() >= kShareAt &&
          packets_.size() >= reads_ * kPacketsPerRead) {
        tun_.unlock();
      }
    }
    carry_out(d, turn, whole_);
  }
  runs_.clear();
  jobs_.clear();
  // A multicast fan-out may have grown the seals' room past what a burst
  // for one peer each needs: that is given back.
  if (sealed_.capacity() > kBurstSealedBytes) std::vector<uint8_t>().swap(sealed_);
  if (peers_.capacity() > kMaxPackets) std::vector<SharedPeer>().swap(peers_);
  if (runs_.capacity() > kMaxPackets) std::vector<Run>().swap(runs_);
  if (jobs_.capacity() > kMaxPackets) std::vector<Job>().swap(jobs_);
}

bool SendLane::pass(const common::RwLock<Device>& device) {
  if (!tun_.owns_lock()) tun_.lock();
  std::shared_ptr<TunSocket> tun;
  const common::Clock* clock = nullptr;
  {
    auto d = device.read();
    if (!d->running()) return false;
    if (d->lan_ip().read()->has_value()) tun = d->tun();
    clock = &d->clock();
  }
  if (!tun) {
    std::this_thread::sleep_for(kLaneNoAddressWait);
    return true;
  }
  std::unique_lock reading(shared_->read_lock());
  if (!read_burst(*tun, reading, clock)) return true;
  // The device lock first, then the turn: a thread never asks for the
  // device lock while a later turn waits for it.
  auto d = device.read();
  carry_out_burst(*d, reading, true);
  return true;
}

void SendLane::answer(const Device& d, uint32_t answers, std::unique_lock<std::mutex>& reading) {
  if (!d.lan_ip().read()->has_value()) return;
  const std::shared_ptr<TunSocket>& tun = d.tun();
  if (!tun || !read_burst(*tun, reading, nullptr, answers)) return;
  carry_out_burst(d, reading, false);
}

void run_send_lanes(std::shared_ptr<const common::RwLock<Device>> device, uint32_t threads) {
  std::shared_ptr<LaneSource> shared = device->read()->interface_source();
  if (!shared) shared = std::make_shared<LaneSource>(threads);
  run_lane_threads(threads, "iface_lane", [&device, shared] {
    SendLane lane(shared);
    while (lane.pass(*device)) {
    }
  });
}

}  // namespace glenwick::device
