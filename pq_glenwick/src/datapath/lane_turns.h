#pragma once
// Turns for the data-path threads that share one source of packets (a UDP
// socket, the TUN): whoever takes the source takes the next turn number with
// what it read, works on it alone (opens, seals, coalescing, checksums), and
// then hands its results out lane by lane, each lane in turn-number order.
// A lane is a set of flows (flow_lane), so the packets of one flow leave in
// the order they were read while other flows' lanes move on; a burst that
// needs the whole order (handshakes, queue flushes, anything but plain data)
// waits for every lane at once.
//
// Threads: any number call take (under the caller's own lock on the source,
// which is what orders the numbers: for the interface, its read lock), wait
// and pass. Every number taken must
// pass every lane exactly once, in lane order, or later numbers wait for
// ever: a pass whose burst came to nothing still passes. No lock of the
// engine is taken here; a thread waits for its turn holding none (a leaf).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace glenwick::device {

// One pause of a spinning thread: the processor's hint that this is a wait.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

class LaneTurns {
 public:
  // The most lanes a source has: one per thread that takes from it.
  static constexpr uint32_t kMaxLanes = 8;

  explicit LaneTurns(uint32_t lanes)
      : lanes_(lanes == 0 ? 1 : (lanes > kMaxLanes ? kMaxLanes : lanes)) {}
  LaneTurns(const LaneTurns&) = delete;
  LaneTurns& operator=(const LaneTurns&) = delete;

  [[nodiscard]] uint32_t lanes() const { return lanes_; }

  // The next turn number; the caller holds its source's lock (the
  // interface's: its read lock).
  [[nodiscard]] uint64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

  // Whether `lane` is at `turn` now (no wait).
  [[nodiscard]] bool ready(uint32_t lane, uint64_t turn) const {
    return lane_[lane].turn.load() == turn;
  }

  // How long a thread looks for its turn before it sleeps: some
  // microseconds of pause instructions, about what a sleep and a wake-up
  // cost (a turn before this one that is still writing takes longer).
  static constexpr uint32_t kTurnSpins = 200;

  // Until `lane` is at `turn`: a short spin (the turn before is usually
  // almost done), then sleep.
  void wait(uint32_t lane, uint64_t turn) {
    for (uint32_t spins = 0; spins < kTurnSpins; ++spins) {
      if (ready(lane, turn)) return;
      cpu_relax();
    }
    std::unique_lock l(mu_);
    sleepers_.fetch_add(1);
    woken_.wait(l, [&] { return ready(lane, turn); });
    sleepers_.fetch_sub(1);
  }

  // `lane` moves on to the next turn; the caller's turn must be the lane's.
  void pass(uint32_t lane, uint64_t turn) {
    lane_[lane].turn.store(turn + 1, std::memory_order_seq_cst);
    if (sleepers_.load() == 0) return;
    // Under the lock: a sleeper between its look and its wait sees the new
    // turn when it takes the lock.
    { std::lock_guard l(mu_); }
    woken_.notify_all();
  }

  // Every lane, in lane order.
  void wait_all(uint64_t turn) {
    for (uint32_t lane = 0; lane < lanes_; ++lane) wait(lane, turn);
  }
  void pass_all(uint64_t turn) {
    for (uint32_t lane = 0; lane < lanes_; ++lane) pass(lane, turn);
  }

 private:
  struct alignas(64) Lane {
    std::atomic<uint64_t> turn{0};
  };

  const uint32_t lanes_;
  std::atomic<uint64_t> next_{0};
  Lane lane_[kMaxLanes];
  std::mutex mu_;  // only for sleeping: guards nothing but the wait
  std::condition_variable woken_;
  std::atomic<uint32_t> sleepers_{0};
};

// What the threads of one source share: its turns, and the source's own
// lock, which the thread that waits for and reads from it holds (SendLane,
// ReceiveLane).
//
// The interface's source also has a read lock: the thread that holds the
// source takes it around each burst's reads, counters and turn number, and
// lets it go while it waits for the interface. So a receive lane may take it
// (try_lock) between those, to read and send what its own writes drew from
// the host at once (SendLane::answer), in the same turns. Under it, the
// interface's reader state: whatever the interface object keeps between
// reads, and the quiet mark below. The receive side leaves it unused.
class LaneSource {
 public:
  explicit LaneSource(uint32_t threads) : turns_(threads), windows_(1) {}
  [[nodiscard]] LaneTurns& turns() { return turns_; }
  // One lane on the numbers turns() hands out, the same rules: the receive
  // side marks its replay windows in it, in the order the bursts were read
  // (ReceiveLane). Before the lanes of turns() wherever a thread waits for
  // both.
  [[nodiscard]] LaneTurns& windows() { return windows_; }
  [[nodiscard]] std::mutex& lock() { return lock_; }
  [[nodiscard]] std::mutex& read_lock() { return read_lock_; }

  // Under read_lock: the last burst was a packet that came alone after a
  // wait, so the next read waits first rather than looking (which would
  // find nothing).
  [[nodiscard]] bool quiet() const { return quiet_; }
  void set_quiet(bool quiet) { quiet_ = quiet; }

 private:
  LaneTurns turns_;
  LaneTurns windows_;
  std::mutex lock_;
  std::mutex read_lock_;
  bool quiet_ = false;
};

// The threads each data-path source gets on this machine: one on a single
// core, else half the cores this process may run on, at most four (the
// device runs an interface side and a receive side per socket).
[[nodiscard]] uint32_t lanes_for_this_machine();

// Runs `body` on `threads` threads (at least one): this one and the others
// started here, all named `name` (this one keeps the name after it
// returns), and joined before it returns. A thread the
// system refuses is logged and the rest run without it; an exception that
// ends another thread's body is logged there, one on this thread's passes
// on once the others have been joined.
void run_lane_threads(uint32_t threads, const std::string& name, const std::function<void()>& body);

}  // namespace glenwick::device
