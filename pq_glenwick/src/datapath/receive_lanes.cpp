// The parallel receive path (see receive_lanes.h): a burst's turn, its
// look-ups and opens, the windows and checks, and the lane writes.

#include "pq_glenwick/src/datapath/receive_lanes.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "common/log.h"
#include "common/thread.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/noise/parsed_packet.h"
#include "pq_glenwick/src/noise/session.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::device {

namespace {

constexpr uint8_t kLaneDataType = 4;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmp6 = 58;
constexpr uint8_t kIcmp6EchoRequest = 128;

// Whether the host may answer an IP packet at once, while the packet is
// written: TCP (an acknowledgement) or an echo request. An IPv6 packet behind
// extension headers counts as not.
bool draws_answer(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  const uint8_t version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    const size_t ihl = size_t{p[0] & 0x0Fu} * 4;
    return p[9] == kTcp || (p[9] == kIcmp && p.size() > ihl && p[ihl] == kIcmpEchoRequest);
  }
  if (version == 6 && p.size() >= 40) {
    return p[6] == kTcp || (p[6] == kIcmp6 && p.size() > 40 && p[40] == kIcmp6EchoRequest);
  }
  return false;
}

}  // namespace

ReceiveLane::ReceiveLane(std::shared_ptr<LaneSource> shared, std::shared_ptr<TunSocket> tun,
                         std::shared_ptr<LaneSource> interface)
    : shared_(std::move(shared)),
      tun_(std::move(tun)),
      offloaded_(tun_->takes_offloaded_writes()),
      socket_(shared_->lock(), std::defer_lock),
      interface_(std::move(interface)) {
  const uint32_t lanes = shared_->turns().lanes();
  if (offloaded_) {
    for (uint32_t i = 0; i < lanes; ++i) coalescers_.emplace_back(tun_->takes_udp_segments());
    coalescing_ = std::make_unique<offload::CoalescingTun>(tun_);
  }
  plain_.resize(lanes);
}

ReceiveLane::~ReceiveLane() { leave(); }

void ReceiveLane::leave() {
  if (socket_.owns_lock()) socket_.unlock();
}

void ReceiveLane::pass(const std::string& device_name, UDPSocket& transport,
                       const common::RwLock<Device>& device, const std::atomic<bool>& exit) {
  if (!socket_.owns_lock()) socket_.lock();
  if (exit.load()) return;
  burst_.clear();
  // The first datagram waits; the rest are those ready.
  for (;;) {
    auto received = transport.recv_from(burst_.tail());
    if (!received) break;
    burst_.datagrams.push_back(
        {static_cast<uint32_t>(burst_.used), received->length, received->source});
    burst_.used += received->length;
    if (burst_.full() || !transport.has_buffered()) break;
  }
  if (burst_.datagrams.empty()) return;
  // The device lock first, then the turn: a thread never asks for the
  // device lock while a later turn waits for it.
  auto d = device.read();
  LaneTurns& turns = shared_->turns();
  const uint64_t turn = turns.take();
  // Under load the next thread receives while this one works; a lone packet
  // keeps the socket, so no other thread wakes for it.
  if (burst_.datagrams.size() >= kShareAt || transport.has_buffered()) socket_.unlock();

  if (try_fast(*d, turn)) {
    ++fast_bursts_;
    answer(*d);
    return;
  }
  // The whole burst in order, once every lane's earlier bursts are out; no
  // later burst marks a window before this one has.
  ++whole_bursts_;
  LaneTurns& windows = shared_->windows();
  windows.wait(0, turn);
  turns.wait_all(turn);
  burst_.jobs.clear();
  TunSocket& out = coalescing_ ? static_cast<TunSocket&>(*coalescing_) : *tun_;
  d->handle_received_burst(device_name, transport, out, buffers_, burst_);
  out.flush();
  turns.pass_all(turn);
  windows.pass(0, turn);
}

bool ReceiveLane::try_fast(const Device& d, uint64_t turn) {
  const uint32_t lanes = shared_->turns().lanes();
  {
    if (!d.private_key() || !d.public_key()) return false;
    senders_.clear();
    jobs_.clear();
    // Each datagram: data (not a fragment) for its peer's current session.
    // A run of one receiver index is looked up once.
    for (uint32_t i = 0; i < burst_.datagrams.size(); ++i) {
      const ReceiveBurst::Datagram& at = burst_.datagrams[i];
      const std::span<const uint8_t> datagram =
          std::span<const uint8_t>(burst_.bytes).subspan(at.offset, at.length);
      if (datagram.empty() || datagram[0] != kLaneDataType) return false;
      std::optional<noise::ParsedPacket> packet = noise::ParsedPacket::parse(datagram);
      const auto* data = packet ? packet->get_if<noise::ParsedPacket::Data>() : nullptr;
      if (data == nullptr) return false;
      const uint32_t index = data->packet.receiver_idx;
      if (senders_.empty() || senders_.back().receiver_idx != index) {
        // The upper 24 bits of the receiver index name the peer.
        Sender sender{d.find_peer_by_index(index >> 8), nullptr, nullptr, index, std::nullopt};
        if (!sender.peer) continue;  // as the sequential path: nobody's, dropped
        {
          auto p = sender.peer->read();
          auto slot = p->tunnel.read();
          if (!*slot) return false;
          sender.tunnel = *slot;
          sender.session = sender.tunnel->read()->current_session_for(data->packet);
        }
        if (!sender.session) return false;
        senders_.push_back(std::move(sender));
      }
      jobs_.push_back({static_cast<uint32_t>(senders_.size() - 1), i, data->packet, {}});
    }
    // The opens, each into the room of its own datagram.
    for (Job& job : jobs_) {
      const ReceiveBurst::Datagram& at = burst_.datagrams[job.datagram];
      auto opened = senders_[job.sender].session->open_packet(
          job.data, std::span<uint8_t>(burst_.opened).subspan(at.offset, at.length));
      if (opened) job.opened = *opened;
    }
    // The replay windows in turn order, holding nothing but the device lock
    // (shared) while waiting.
    LaneTurns& windows = shared_->windows();
    windows.wait(0, turn);
    for (Job& job : jobs_) {
      job.accepted = job.opened.data() != nullptr &&
                     senders_[job.sender].session->mark_received(job.data.counter);
    }
    windows.pass(0, turn);
    // The inner packets, in the order they came, each sender's run under its
    // peer and tunnel locks (shared); each packet into its flow's lane.
    for (size_t k = 0; k < jobs_.size();) {
      Sender& sender = senders_[jobs_[k].sender];
      auto peer = sender.peer->read();
      auto tunnel = sender.tunnel->read();
      std::optional<common::IpAddress> allowed;  // the last inner source found allowed
      for (; k < jobs_.size() && &senders_[jobs_[k].sender] == &sender; ++k) {
        const Job& job = jobs_[k];
        if (!job.accepted) continue;
        noise::TunnResult result = tunnel->deliver_opened(job.opened);
        std::span<const uint8_t> packet;
        std::optional<common::IpAddress> source;
        if (const auto* v4 = result.get_if<noise::TunnResult::WriteToTunnelV4>()) {
          packet = v4->packet;
          source = v4->source;
        } else if (const auto* v6 = result.get_if<noise::TunnResult::WriteToTunnelV6>()) {
          packet = v6->packet;
          source = v6->source;
        } else if (!result.is<noise::TunnResult::Done>()) {
          continue;  // not an IP packet: dropped, as the sequential path does
        }
        sender.heard = burst_.datagrams[job.datagram].source;
        if (!source) continue;  // a keep-alive
        // The inner source address must lie in one of the peer's own ranges.
        if (allowed != source) {
          if (!peer->allowed_ips.read()->contains(*source)) continue;
          allowed = source;
        }
        inner_.push_back(packet);
        if (draws_answer(packet)) ++answerable_;
      }
    }
    // Where each run's peer was heard from last.
    for (const Sender& sender : senders_) {
      if (sender.heard) heard_from(d, *sender.peer->read(), *sender.heard);
    }
    senders_.clear();
    jobs_.clear();
  }
  // Each packet into its flow's lane; with a packet that may be of any flow
  // of its addresses (a fragment), all of them into one, in the order they
  // came, written once every lane's earlier bursts are out.
  const bool ordered =
      lanes > 1 && std::any_of(inner_.begin(), inner_.end(), [](std::span<const uint8_t> p) {
        return offload::needs_all_lanes(p);
      });
  // A lone packet has nothing to merge with: it is written as it is.
  const bool coalesce = offloaded_ && inner_.size() > 1;
  for (const std::span<const uint8_t> packet : inner_) {
    const uint32_t lane = ordered ? 0 : offload::flow_lane(packet, lanes);
    // The packets lie in the burst until its writes are out.
    if (coalesce) {
      (void)coalescers_[lane].add_view(packet);
    } else {
      plain_[lane].push_back(packet);
    }
  }
  inner_.clear();
  // A lone burst the host may answer at once, on a quiet interface: the
  // answers are this lane's to read. Its read lock, taken before the writes,
  // keeps the interface-handler thread the answers wake from reading them
  // first (that thread would wake cold, this one is at work).
  if (answerable_ > 0 && interface_ && socket_.owns_lock()) {
    answering_ = std::unique_lock(interface_->read_lock(), std::try_to_lock);
    if (answering_.owns_lock() && !interface_->quiet()) answering_.unlock();
  }
  // The merging before the turn; only the writes in it.
  if (coalesce) {
    for (offload::TunCoalescer& c : coalescers_) c.prepare();
  }
  if (!ordered) {
    write_lanes(turn);
    return true;
  }
  LaneTurns& turns = shared_->turns();
  turns.wait_all(turn);
  write_lane(0);
  turns.pass_all(turn);
  return true;
}

void ReceiveLane::answer(const Device& d) {
  const uint32_t answers = std::exchange(answerable_, 0);
  if (!answering_.owns_lock()) return;
  if (!answers_) answers_ = std::make_unique<SendLane>(interface_);
  answers_->answer(d, answers, answering_);
  if (answering_.owns_lock()) answering_.unlock();
}

void ReceiveLane::write_lanes(uint64_t turn) {
  LaneTurns& turns = shared_->turns();
  for (uint32_t lane = 0; lane < turns.lanes(); ++lane) {
    turns.wait(lane, turn);
    write_lane(lane);
    turns.pass(lane, turn);
  }
}

void ReceiveLane::write_lane(uint32_t lane) {
  if (offloaded_) {
    coalescers_[lane].write_prepared([this](const offload::OffloadedWrite& w) {
      std::array<uint8_t, offload::kVirtioNetHeaderSize> header{};
      offload::write_virtio_net_header(w.header, header);
      tun_->write_offloaded(header, w.parts);
    });
  }
  for (const std::span<const uint8_t> packet : plain_[lane]) tun_->write(packet);
  plain_[lane].clear();
}

AnsweringTun::AnsweringTun(std::shared_ptr<TunSocket> tun, std::shared_ptr<LaneSource> interface)
    : tun_(std::move(tun)), interface_(std::move(interface)) {}

AnsweringTun::~AnsweringTun() = default;

void AnsweringTun::write(std::span<const uint8_t> packet) {
  if (interface_ && draws_answer(packet)) {
    // Taken before the write: the answer must find this thread holding it,
    // not the interface-handler thread it wakes.
    if (!answering_.owns_lock()) {
      answering_ = std::unique_lock(interface_->read_lock(), std::try_to_lock);
      if (answering_.owns_lock() && !interface_->quiet()) answering_.unlock();
    }
    if (answering_.owns_lock()) ++answerable_;
  }
  tun_->write(packet);
}

void AnsweringTun::answer(const common::RwLock<Device>& device) {
  const uint32_t answers = std::exchange(answerable_, 0);
  if (!answering_.owns_lock()) return;
  {
    auto d = device.read();
    if (!answers_) answers_ = std::make_unique<SendLane>(interface_);
    answers_->answer(*d, answers, answering_);
  }
  if (answering_.owns_lock()) answering_.unlock();
}

}  // namespace glenwick::device
