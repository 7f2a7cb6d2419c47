#pragma once
// The parallel receive path of a direct transport: a few threads share the
// socket and take turns at it. The thread that holds the socket receives a
// burst (GRO runs and what else is waiting), takes the next turn number
// (LaneTurns) and, when the burst is large or more is waiting, hands the
// socket on, so the next burst is received while this one is worked on.
// Each thread then does its own burst's work: finding the senders, opening
// the packets, the replay windows, the checks of the inner packets, TCP and
// UDP coalescing and checksums. Only the interface writes wait for the turn,
// per lane of flows (flow_lane): the packets of one flow reach the interface
// in the order they came off the socket, other flows' lanes move on. A burst
// with a packet that may be of any flow of its addresses (an IP fragment,
// offload::needs_all_lanes) writes all its packets in one lane, in order,
// once every lane's earlier bursts are out.
//
// The replay windows are marked after the burst's opens, in turn order
// (LaneSource::windows): a thread that falls behind between its turn and its
// marks holds the later bursts' marks back. Marked as they come, the later
// bursts' counters of a session (a few full bursts on, more than the
// window's 1024 on a busy machine) pushed the late thread's counters out of
// the window, and it dropped them as replays. A counter is accepted once.
//
// A lone packet pays for none of this: the thread that received it keeps the
// socket (no other thread wakes), finds its turn free and writes at once.
// What its writes draw from the host at once (an echo reply, a TCP
// acknowledgement) it then reads and sends itself (SendLane::answer), so
// that no interface-handler thread has to wake for it first: only a lane
// that kept the socket (a small burst, nothing more waiting) on a quiet
// interface (its last burst came alone after a wait), and one that found
// the interface's read lock free before its writes. Under load the
// interface-handler threads are awake anyway, and answers would hold up
// this lane's next burst.
// A burst with anything but data for its peer's current session (handshakes,
// cookie replies, protocol data, a packet of a session not yet current, a
// fragment) waits for every lane and is then handled as a whole, in order,
// by the sequential burst path (Device::handle_received_burst).
//
// Threads: the threads of one transport share a LaneSource (its turns and
// the socket's receive lock); each thread owns one ReceiveLane. Locks: the
// socket's receive lock (held across the receive, taken with no lock of the
// engine held); then the device lock shared for the burst, taken before its
// turn number, so that no thread asks for it while a later turn waits; the
// lock order of lock_order.md below it, each lock only around its step. A
// thread waits for a turn holding the device lock shared, perhaps the
// socket's lock and (a lane that answers) the interface's read lock, which
// it only ever tries; nothing else of the engine.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/socket_address.h"
#include "common/sync.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/datapath/lane_turns.h"
#include "pq_glenwick/src/datapath/send_lanes.h"
#include "pq_glenwick/src/device/peer.h"
#include "pq_glenwick/src/datapath/tun_offload.h"
#include "pq_glenwick/src/device/tun_socket.h"
#include "pq_glenwick/src/datapath/udp_handler.h"
#include "pq_glenwick/src/device/udp_socket.h"
#include "pq_glenwick/src/noise/messages.h"
#include "pq_glenwick/src/noise/session.h"

namespace glenwick::device {

// One thread's part.
class ReceiveLane {
 public:
  // A burst this large (or one with more waiting) hands the socket on: its
  // opens then outweigh waking the next thread, which leaves the socket
  // unread meanwhile.
  static constexpr size_t kShareAt = 32;

  // `interface`: the interface's lane source, when the lane answers what its
  // writes draw (none: it never reads the interface).
  ReceiveLane(std::shared_ptr<LaneSource> shared, std::shared_ptr<TunSocket> tun,
              std::shared_ptr<LaneSource> interface = nullptr);
  ~ReceiveLane();
  ReceiveLane(const ReceiveLane&) = delete;
  ReceiveLane& operator=(const ReceiveLane&) = delete;

  // One pass: takes the socket (unless this thread holds it still), returns
  // at once when `exit` is set by then, else receives a burst (the first
  // datagram waits as UDPSocket::recv_from does) and carries it out as the
  // header says. Nothing received: returns, holding the socket.
  void pass(const std::string& device_name, UDPSocket& transport,
            const common::RwLock<Device>& device, const std::atomic<bool>& exit);
  // Lets go of the socket (the thread is about to end).
  void leave();

  // Bursts this thread carried out on the data path and those it handed to
  // the sequential path (for tests).
  [[nodiscard]] uint64_t fast_bursts() const { return fast_bursts_; }
  [[nodiscard]] uint64_t whole_bursts() const { return whole_bursts_; }

 private:
  // The data path: true when the burst was all data for current sessions
  // and has been carried out; false (nothing done) otherwise.
  bool try_fast(const Device& d, uint64_t turn);
  // The lanes' writes, each in its turn; one lane's writes.
  void write_lanes(uint64_t turn);
  // After the writes: the answers they drew, when the lane took the
  // interface's read lock for them (answering_).
  void answer(const Device& d);
  void write_lane(uint32_t lane);

  std::shared_ptr<LaneSource> shared_;
  std::shared_ptr<TunSocket> tun_;
  const bool offloaded_;  // the interface takes coalesced writes
  std::unique_lock<std::mutex> socket_;
  ReceiveBurst burst_;
  ReceiveBuffers buffers_;
  // Per lane, what goes to the interface: coalesced (a burst of several
  // packets to an interface with offloads), or one write each.
  std::vector<offload::TunCoalescer> coalescers_;
  std::vector<std::vector<std::span<const uint8_t>>> plain_;
  // The whole-burst path's interface: coalescing over an offloaded one.
  std::unique_ptr<offload::CoalescingTun> coalescing_;
  // A run of datagrams of one receiver index: its peer, tunnel and current
  // session, and where an accepted one came from last.
  struct Sender {
    SharedPeer peer;
    SharedTunnel tunnel;
    std::shared_ptr<noise::Session> session;
    uint32_t receiver_idx = 0;
    std::optional<common::SocketAddress> heard;
  };
  // A data datagram of the burst: its run, its payload once opened, and
  // whether its counter then passed the replay window.
  struct Job {
    uint32_t sender = 0;    // in senders_
    uint32_t datagram = 0;  // in burst_
    noise::DataPacket data;
    std::span<uint8_t> opened;
    bool accepted = false;
  };
  std::vector<Sender> senders_;
  std::vector<Job> jobs_;
  std::vector<std::span<const uint8_t>> inner_;  // the packets to write, in order
  uint32_t answerable_ = 0;  // packets in inner_ the host may answer at once
  std::unique_lock<std::mutex> answering_;  // the interface's read lock, for answers
  std::shared_ptr<LaneSource> interface_;
  std::unique_ptr<SendLane> answers_;  // made at the first answer
  uint64_t fast_bursts_ = 0;
  uint64_t whole_bursts_ = 0;
};

// The interface as the one-datagram-at-a-time receive pass
// (Device::receive_udp) of a relayed transport sees it, on a device with
// offloads: what that pass writes draws from the host at once, an echo reply
// or a TCP acknowledgement, is then read and sent by the same thread, as a
// receive lane does (the conditions are a lane's: a packet the host may
// answer at once, a quiet interface, its read lock free). Without this the
// answer woke an interface-handler thread first, so a relayed round trip
// cost one more thread wake-up than a direct one. The passes over datagrams
// the transport received together (UDPSocket::has_buffered) count as one:
// their writes reach the interface at the flush after the last of them (a
// CoalescingTun below merges them), and the answers are read after it.
//
// Threads: one per relayed UDP handler thread, used only by it. Locks: in
// write(), called with the device lock shared and a peer's lock held, the
// interface's read lock is only tried (it never waits); the thread then
// keeps it across the rest of its passes. answer() comes after them, with
// no lock of the engine held but that read lock, and takes the device lock
// shared after it (the send lanes' order: read lock, then device lock); the
// answers go out through the peer's endpoint (the relayed transport's send,
// whose TURN client lock is its own leaf) and the read lock is let go once
// their counters are taken.
class AnsweringTun final : public TunSocket {
 public:
  // `interface`: the interface's lane source (none: writes are only passed
  // on).
  AnsweringTun(std::shared_ptr<TunSocket> tun, std::shared_ptr<LaneSource> interface);
  ~AnsweringTun() override;
  AnsweringTun(const AnsweringTun&) = delete;
  AnsweringTun& operator=(const AnsweringTun&) = delete;

  void write(std::span<const uint8_t> packet) override;
  // After the passes and the flush: the answers their writes drew, when a
  // pass took the read lock for them.
  void answer(const common::RwLock<Device>& device);

  [[nodiscard]] common::Result<uint32_t, DeviceError> read(std::span<uint8_t> buffer) override {
    return tun_->read(buffer);
  }
  [[nodiscard]] bool takes_offloaded_writes() const override {
    return tun_->takes_offloaded_writes();
  }
  [[nodiscard]] bool takes_udp_segments() const override { return tun_->takes_udp_segments(); }
  void write_offloaded(std::span<const uint8_t> header,
                       std::span<const std::span<const uint8_t>> parts) override {
    tun_->write_offloaded(header, parts);
  }
  void flush() override { tun_->flush(); }

 private:
  std::shared_ptr<TunSocket> tun_;
  std::shared_ptr<LaneSource> interface_;
  uint32_t answerable_ = 0;  // packets written since the read lock was taken
  std::unique_lock<std::mutex> answering_;  // the interface's read lock, for answers
  std::unique_ptr<SendLane> answers_;       // made at the first answer
};

}  // namespace glenwick::device
