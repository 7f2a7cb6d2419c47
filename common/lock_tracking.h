#pragma once
// Deadlock detection for common::Mutex and common::RwLock (and so for every
// lock of the engine and the daemon). While the process-wide switch is on, each
// acquisition records its owner and each acquisition that has to wait records
// the waiter with its backtrace, taken when the wait begins; check_deadlocks()
// looks for cycles in the resulting wait-for graph.
//
// Cost: with the switch off a lock costs one relaxed atomic load more, and an
// unlock one pointer test. With it on, one process-wide bookkeeping mutex is
// taken twice per acquisition.
//
// Locks held when the switch goes on are counted from their next acquisition;
// records made while it was on are kept up to date after it goes off. A
// condition-variable wait through Mutex::Guard::native() keeps its owner record:
// such a thread waits on no tracked lock, so it never closes a cycle.
//
// Thread-safe: any thread may lock, unlock, switch and check. The bookkeeping
// mutex is a plain std::mutex (it cannot track itself); fork() takes it first,
// so a child never inherits it locked.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace common::lock_tracking {

enum class Mode : uint8_t { Exclusive, Shared };

namespace detail {
inline std::atomic<bool> g_on{false};
// The slow paths: called only while the switch is on (or for a record made then).
void note_acquired(const void* lock, Mode mode);
void note_released(const void* lock, Mode mode);
void note_wait_begins(const void* lock, Mode mode);
void note_wait_ends(const void* lock, Mode mode);  // the lock is now held
}  // namespace detail

[[nodiscard]] inline bool enabled() { return detail::g_on.load(std::memory_order_relaxed); }
void set_enabled(bool on);

struct DeadlockedThread {
  uint64_t thread_id = 0;  // the kernel's thread id
  std::string thread_name;
  std::string backtrace;   // where the thread began to wait
};
// The threads of one wait-for cycle, each holding a lock the next one waits for.
using Deadlock = std::vector<DeadlockedThread>;

// The cycles among threads waiting on tracked locks. A cycle is reported once:
// a later call reports it again only when one of its threads began a new wait.
// Readers of one RwLock do not wait for each other, so a read wait counts only
// towards exclusive owners. Empty while the switch has always been off.
[[nodiscard]] std::vector<Deadlock> check_deadlocks();

// How many lock holdings and waits are on record (for tests and diagnostics).
struct RecordCounts {
  size_t holdings = 0;
  size_t waiters = 0;
};
[[nodiscard]] RecordCounts record_counts();

// One held lock's record, kept in its guard; released (before the unlock) when
// the guard goes. Empty for a lock taken with the switch off.
class Holding {
 public:
  Holding() = default;
  Holding(const void* lock, Mode mode) : lock_(lock), mode_(mode) {}
  ~Holding() {
    if (lock_ != nullptr) detail::note_released(lock_, mode_);
  }
  Holding(Holding&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), mode_(o.mode_) {}
  Holding& operator=(Holding&& o) noexcept {
    if (this != &o) {
      if (lock_ != nullptr) detail::note_released(lock_, mode_);
      lock_ = std::exchange(o.lock_, nullptr);
      mode_ = o.mode_;
    }
    return *this;
  }

 private:
  const void* lock_ = nullptr;
  Mode mode_ = Mode::Exclusive;
};

// Takes the not-yet-owning std::unique_lock / std::shared_lock `l` with its
// records: try first; only a thread that has to wait is recorded as a waiter.
template <class Lock>
[[nodiscard]] Holding acquire_tracked(Lock& l, Mode mode) {
  const void* id = l.mutex();
  if (l.try_lock()) {
    detail::note_acquired(id, mode);
  } else {
    detail::note_wait_begins(id, mode);
    l.lock();
    detail::note_wait_ends(id, mode);
  }
  return Holding(id, mode);
}

// For try_lock paths: the record of a lock just taken without waiting.
template <class Lock>
[[nodiscard]] Holding note_taken(const Lock& l, Mode mode) {
  if (!enabled()) return Holding();
  detail::note_acquired(l.mutex(), mode);
  return Holding(l.mutex(), mode);
}

}  // namespace common::lock_tracking
