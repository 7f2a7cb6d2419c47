#pragma once
// The parallel send path: a few interface-handler threads share the TUN and
// take turns at it. The thread that holds the TUN reads a burst (the
// packets a large read was cut into, and what else is ready), finds each
// packet's peers and takes the counters of each run of a peer's packets from
// its current session in one step, in the order the packets came (so a
// session's counters follow its packets), takes the next turn number
// (LaneTurns) and, when the burst is large and came from segmented reads
// (kShareAt), hands the TUN on. It then seals its own burst and sends it,
// lane by lane of flows (flow_lane), each lane in turn-number order: the
// packets of one flow leave in the order they were read; packets of other
// flows of the same peer may leave before them, with counters out of order
// within the peer's replay window, which accepts that.
//
// A lone packet pays for none of this: the thread that read it keeps the TUN
// (no other thread wakes), finds its turn free and sends at once; a read that
// waited for a packet that came alone is handled at once, without looking
// for more, and the next read waits first (poll, read) instead of looking
// (read, EAGAIN, poll, read). A receive lane whose writes drew packets from
// the host at once (an echo reply, a TCP acknowledgement) on a quiet
// interface reads and sends them itself (answer), on its own thread and in
// the same turns: then no interface-handler thread has to wake for them
// first (receive_lanes.h says when).
// A burst with a packet that has no current session to take a counter from
// (the tunnel then queues it and starts a handshake), or with a packet that
// may be of any flow of its addresses (offload::needs_all_lanes: an IP
// fragment), waits for every lane and goes out whole, in order, as the
// interface handler sends one packet after another (send_to_peer_batched).
//
// Threads: the device's interface-handler threads share the interface's
// LaneSource (its turns, the TUN's lock and read lock); each owns a SendLane,
// and so does each receive lane that answers. Locks: the TUN's lock, held
// across passes by the thread that waits for the interface (with no lock of
// the engine); the read lock around a burst's reads, counters and turn
// number, let go while the thread waits for the interface; the device lock
// shared for the burst's counters and sends, taken after the read lock
// (a receive lane that answers: before it, with try_lock) and before the
// turn number (no thread
// asks for it while a later turn waits); a peer, its tunnel slot and its
// tunnel shared around each look-up and run of counters, one peer at a
// time. A thread waits for a turn holding the device lock shared, perhaps
// the TUN's lock and the read lock (a round of a large fan-out), and nothing
// else of the engine.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.h"
#include "common/sync.h"
#include "pq_glenwick/src/datapath/lane_turns.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/peer.h"
#include "pq_glenwick/src/device/tun_socket.h"
#include "pq_glenwick/src/noise/session.h"

namespace glenwick::device {

// One thread's part.
class SendLane {
 public:
  // A burst hands the TUN on when it holds this many packets and came
  // mostly from large reads (at least kPacketsPerRead packets per read: a
  // segmented TSO read). Then its seals and sends outweigh waking the next
  // thread. Packets read one at a time (UDP from an application) gain
  // nothing from a hand-off: the reads are the work, and the sleeping
  // thread's wake-up leaves the interface unread meanwhile.
  static constexpr size_t kShareAt = 32;
  static constexpr size_t kPacketsPerRead = 4;
  // Packets and bytes read into one burst.
  static constexpr size_t kMaxPackets = 128;
  static constexpr size_t kMaxBytes = 256 * 1024;
  // Sealed bytes and seals one round holds at most: multicast fans a packet
  // out to every listener, and the rest of such a burst (of a packet's
  // listeners too) waits for the next round.
  static constexpr size_t kMaxSealedBytes = 1024 * 1024;
  static constexpr size_t kMaxJobs = 1024;
  // The most a burst of packets for one peer each seals: its packets (the
  // last may take it past kMaxBytes) with a header and tag each. Room beyond
  // that, which only a fan-out takes, is given back after the burst.
  static constexpr size_t kBurstSealedBytes =
      kMaxBytes + 65535 + kMaxPackets * noise::kDataOverhead;
  // A wait for the interface at least this long found a packet that came
  // alone (a wait that finds one ready returns in a few microseconds).
  static constexpr common::Nanos kQuietWait = std::chrono::microseconds(20);

  explicit SendLane(std::shared_ptr<LaneSource> shared);
  ~SendLane();
  SendLane(const SendLane&) = delete;
  SendLane& operator=(const SendLane&) = delete;

  // One pass: takes the TUN (unless this thread holds it still); false at
  // once when the device stopped running. While the device has no LAN
  // address it reads nothing and waits 25 ms. Else reads a burst and
  // carries it out as the header says. A read error other than a time-out
  // or an interruption is logged, and the pass then waits 100 ms (a broken
  // interface must not spin the thread).
  [[nodiscard]] bool pass(const common::RwLock<Device>& device);
  // A receive lane's look at the interface after its writes, which may have
  // drawn `answers` packets: at most that many packets ready without a wait
  // (and the rest of a large read), carried out as a pass does. The caller
  // holds the device lock shared (`d`), the interface's read lock
  // (`reading`, which this lets go once the counters are taken) and no
  // turn.
  void answer(const Device& d, uint32_t answers, std::unique_lock<std::mutex>& reading);
  // Lets go of the TUN.
  void leave();

  // Rounds sent lane by lane and rounds sent whole (for tests).
  [[nodiscard]] uint64_t fast_rounds() const { return fast_rounds_; }
  [[nodiscard]] uint64_t whole_rounds() const { return whole_rounds_; }
  // The most sealed bytes a round held, and what the lane's buffers hold
  // between passes (for tests).
  [[nodiscard]] size_t largest_round() const { return largest_round_; }
  [[nodiscard]] size_t buffer_bytes() const;

 private:
  // The counters of a run of one peer's packets, taken in one step (or, with
  // no session, the peer whose packets go out whole).
  struct Run {
    SharedPeer peer;
    std::shared_ptr<noise::Session> session;
    uint32_t message_type = 0;
  };
  struct Job {
    uint32_t packet = 0;  // in packets_
    uint32_t lane = 0;
    uint32_t run = 0;  // in runs_
    uint64_t counter = 0;
    std::span<uint8_t> sealed;  // in sealed_, once sealed
  };

  // Reads at most `most` packets (and the rest of a large read) into
  // packets_ under `reading` (the source's read lock); false when nothing
  // came. With `clock`, waits for a packet when none is ready
  // (letting go of `reading` meanwhile, where the interface waits apart);
  // without, never waits.
  bool read_burst(TunSocket& tun, std::unique_lock<std::mutex>& reading,
                  const common::Clock* clock, size_t most = kMaxPackets);
  // Claims, turns and rounds of the burst read; lets go of `reading` once
  // the last packet's counter is taken, and of the TUN too when
  // `may_hand_on` and the burst is worth it.
  void carry_out_burst(const Device& d, std::unique_lock<std::mutex>& reading, bool may_hand_on);
  // Finds peers and takes counters for packets_ from `first` on (from
  // fan_out_next_ among its peers), until the round would pass its bounds;
  // returns the first packet not wholly taken.
  uint32_t claim(const Device& d, uint32_t first);
  // Adds the job of packet `i` of the run last added.
  void add_job(uint32_t i, uint32_t lanes, uint64_t counter);
  // Seals the round's jobs and sends them, in the turn.
  void carry_out(const Device& d, uint64_t turn, bool whole);
  [[nodiscard]] std::span<const uint8_t> packet_at(uint32_t i) const {
    return std::span<const uint8_t>(bytes_).subspan(packets_[i].first, packets_[i].second);
  }

  std::shared_ptr<LaneSource> shared_;
  std::unique_lock<std::mutex> tun_;
  std::vector<uint8_t> bytes_;  // the packets read, end to end
  size_t used_ = 0;
  size_t reads_ = 0;  // system calls the burst took (not buffered segments)
  std::vector<std::pair<uint32_t, uint32_t>> packets_;  // offset, length
  std::vector<Run> runs_;
  std::vector<Job> jobs_;
  std::vector<SharedPeer> peers_;  // a packet's, while its fan-out is cut
  size_t fan_out_next_ = 0;        // the first of peers_ not taken yet
  std::vector<uint8_t> sealed_;
  std::vector<uint8_t> out_;  // send_to_peer_batched's buffer
  std::vector<std::span<const uint8_t>> datagrams_;  // one send's
  size_t sealed_bytes_ = 0;
  bool whole_ = false;  // the round has a job that must go out whole
  uint64_t fast_rounds_ = 0;
  uint64_t whole_rounds_ = 0;
  size_t largest_round_ = 0;
};

// The interface handler of a device with offloads (register_iface_handler's
// body there): the passes of `threads` SendLanes sharing the device's
// interface source until the device stops, on this thread and threads of
// its own ("iface_lane", run_lane_threads).
void run_send_lanes(std::shared_ptr<const common::RwLock<Device>> device, uint32_t threads);

}  // namespace glenwick::device
