#include "common/lock_tracking.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/backtrace.h"

namespace common::lock_tracking {
namespace {

// Frames kept per waiter: enough to see who waits where, small enough to copy.
constexpr int kWaitFrames = 32;

uint64_t kernel_thread_id() { return uint64_t(::syscall(SYS_gettid)); }

thread_local uint64_t t_thread_id = kernel_thread_id();

std::string current_thread_name() {
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return {};
  return name;
}

struct Owner {
  uint64_t thread;
  Mode mode;
};

struct Waiter {
  const void* lock;
  Mode mode;
  StackFrames frames;
  std::string thread_name;
  bool reported = false;
};

struct State {
  std::mutex mu;
  std::unordered_map<const void*, std::vector<Owner>> owners;  // lock -> holders
  std::unordered_map<uint64_t, Waiter> waiters;                // thread -> its wait
};

// Never destroyed: locks may be released by threads that outlive static destructors.
State& state() {
  static State* s = new State;
  return *s;
}

void add_owner(State& s, const void* lock, Mode mode) {
  s.owners[lock].push_back({t_thread_id, mode});
}

// fork() while another thread holds the bookkeeping mutex would leave the
// child's copy locked for ever: take it around the fork. In the child only the
// forking thread lives on, with a new id; the other threads' waits are gone,
// their locks stay held.
void before_fork() { state().mu.lock(); }
void after_fork_parent() { state().mu.unlock(); }
void after_fork_child() {
  State& s = state();
  const uint64_t old_id = t_thread_id;
  t_thread_id = kernel_thread_id();
  for (auto& [lock, list] : s.owners) {
    for (Owner& o : list) {
      if (o.thread == old_id) o.thread = t_thread_id;
    }
  }
  s.waiters.clear();
  s.mu.unlock();
}

// A waiter in `mode` is blocked by a holder in `held`: unless both read.
bool conflicts(Mode waiting, Mode held) {
  return waiting == Mode::Exclusive || held == Mode::Exclusive;
}

// Tarjan's strongly connected components over the wait-for graph.
class CycleSearch {
 public:
  explicit CycleSearch(const std::unordered_map<uint64_t, std::vector<uint64_t>>& edges)
      : edges_(edges) {}

  std::vector<std::vector<uint64_t>> run() {
    for (const auto& [node, _] : edges_) {
      if (!index_.contains(node)) visit(node);
    }
    return std::move(cycles_);
  }

 private:
  void visit(uint64_t v) {
    index_[v] = low_[v] = next_++;
    stack_.push_back(v);
    on_stack_[v] = true;
    bool self_loop = false;
    if (auto it = edges_.find(v); it != edges_.end()) {
      for (uint64_t w : it->second) {
        if (w == v) self_loop = true;
        if (!index_.contains(w)) {
          visit(w);
          low_[v] = std::min(low_[v], low_[w]);
        } else if (on_stack_[w]) {
          low_[v] = std::min(low_[v], index_[w]);
        }
      }
    }
    if (low_[v] != index_[v]) return;
    std::vector<uint64_t> component;
    uint64_t w = 0;
    do {
      w = stack_.back();
      stack_.pop_back();
      on_stack_[w] = false;
      component.push_back(w);
    } while (w != v);
    if (component.size() > 1 || self_loop) {
      std::reverse(component.begin(), component.end());
      cycles_.push_back(std::move(component));
    }
  }

  const std::unordered_map<uint64_t, std::vector<uint64_t>>& edges_;
  std::unordered_map<uint64_t, uint32_t> index_, low_;
  std::unordered_map<uint64_t, bool> on_stack_;
  std::vector<uint64_t> stack_;
  uint32_t next_ = 0;
  std::vector<std::vector<uint64_t>> cycles_;
};

}  // namespace

namespace detail {

void note_acquired(const void* lock, Mode mode) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  add_owner(s, lock, mode);
}

void note_released(const void* lock, Mode mode) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  const auto it = s.owners.find(lock);
  if (it == s.owners.end()) return;
  auto& list = it->second;
  const auto mine = std::find_if(list.begin(), list.end(), [&](const Owner& o) {
    return o.thread == t_thread_id && o.mode == mode;
  });
  if (mine != list.end()) list.erase(mine);
  if (list.empty()) s.owners.erase(it);
}

void note_wait_begins(const void* lock, Mode mode) {
  // The expensive parts before the bookkeeping mutex.
  Waiter w{lock, mode, capture_stack(kWaitFrames), current_thread_name()};
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.waiters.insert_or_assign(t_thread_id, std::move(w));
}

void note_wait_ends(const void* lock, Mode mode) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.waiters.erase(t_thread_id);
  add_owner(s, lock, mode);
}

}  // namespace detail

void set_enabled(bool on) {
  static std::once_flag fork_handlers;
  if (on) {
    std::call_once(fork_handlers,
                   [] { ::pthread_atfork(before_fork, after_fork_parent, after_fork_child); });
  }
  detail::g_on.store(on, std::memory_order_relaxed);
}

std::vector<Deadlock> check_deadlocks() {
  struct Found {
    uint64_t thread;
    std::string name;
    StackFrames frames;
  };
  std::vector<std::vector<Found>> found;
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    // An edge waiter -> holder for every holder whose mode blocks the wait.
    // Every record was made after its acquisition and dropped before its
    // release, and a waiter is dropped once it holds the lock, so each edge is
    // a real wait at this instant: a cycle is a deadlock.
    std::unordered_map<uint64_t, std::vector<uint64_t>> edges;
    for (const auto& [thread, w] : s.waiters) {
      auto& out = edges[thread];
      const auto it = s.owners.find(w.lock);
      if (it == s.owners.end()) continue;
      for (const Owner& o : it->second) {
        if (conflicts(w.mode, o.mode)) out.push_back(o.thread);
      }
    }
    for (auto& cycle : CycleSearch(edges).run()) {
      const bool all_reported = std::all_of(cycle.begin(), cycle.end(), [&](uint64_t t) {
        const auto it = s.waiters.find(t);
        return it != s.waiters.end() && it->second.reported;
      });
      if (all_reported) continue;
      std::vector<Found> threads;
      for (uint64_t t : cycle) {
        const auto it = s.waiters.find(t);
        if (it == s.waiters.end()) continue;  // cannot happen: only waiters have edges
        it->second.reported = true;
        threads.push_back({t, it->second.thread_name, it->second.frames});
      }
      found.push_back(std::move(threads));
    }
  }
  // Symbols are looked up without the bookkeeping mutex.
  std::vector<Deadlock> out;
  for (auto& cycle : found) {
    Deadlock d;
    for (auto& t : cycle) d.push_back({t.thread, std::move(t.name), format_stack(t.frames)});
    out.push_back(std::move(d));
  }
  return out;
}

RecordCounts record_counts() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mu);
  RecordCounts c;
  for (const auto& [lock, list] : s.owners) c.holdings += list.size();
  c.waiters = s.waiters.size();
  return c;
}

}  // namespace common::lock_tracking
