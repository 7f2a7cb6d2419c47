#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/lock_tracking.h"
#include "common/sync.h"

namespace common::lock_tracking {
namespace {

using namespace std::chrono_literals;

// Switches the bookkeeping on for one test and off again.
struct TrackingOn {
  TrackingOn() { set_enabled(true); }
  ~TrackingOn() { set_enabled(false); }
};

// Polls `done` every millisecond for at most `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(LockTracking, GuardsLeaveNoRecordsBehind) {
  TrackingOn on;
  Mutex<int> m;
  RwLock<int> rw;
  {
    auto a = m.lock();
    auto r1 = rw.read();
    auto r2 = rw.try_read();  // a second reader of the same lock
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(record_counts().holdings, 3u);
    std::optional<Mutex<int>::Guard> moved(std::move(a));  // moving keeps one record
    EXPECT_EQ(record_counts().holdings, 3u);
  }
  EXPECT_EQ(record_counts().holdings, 0u);
  {
    auto w = rw.write();
    auto again = rw.try_write();
    EXPECT_FALSE(again.has_value());
    Mutex<int> other;
    auto g = m.lock();
    g = other.lock();  // move-assignment gives up the first lock and its record
    EXPECT_EQ(record_counts().holdings, 2u);
    EXPECT_TRUE(m.try_lock().has_value());
  }
  EXPECT_EQ(record_counts().holdings, 0u);

  // A contended acquisition is a wait until it holds the lock; a condition
  // variable wait after it is none.
  std::condition_variable cv;
  bool go = false;
  std::thread t;
  {
    auto held = m.lock();
    t = std::thread([&] {
      auto g = m.lock();
      cv.wait(g.native(), [&] { return go; });
    });
    EXPECT_TRUE(wait_until([] { return record_counts().waiters == 1; }));
    EXPECT_TRUE(check_deadlocks().empty());  // a wait without a cycle
  }
  EXPECT_TRUE(wait_until([] { return record_counts().waiters == 0; }));
  {
    auto g = m.lock();
    go = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(record_counts().holdings, 0u);
  EXPECT_EQ(record_counts().waiters, 0u);
}

TEST(LockTracking, SwitchingWhileHeldKeepsRecordsConsistent) {
  Mutex<int> m;
  {
    auto before = m.lock();  // not recorded
    set_enabled(true);
  }
  EXPECT_EQ(record_counts().holdings, 0u);
  {
    auto during = m.lock();  // recorded, and dropped even with the switch off
    EXPECT_EQ(record_counts().holdings, 1u);
    set_enabled(false);
  }
  EXPECT_EQ(record_counts().holdings, 0u);
}

// Deadlocks are real: each scenario runs in a child process, whose stuck
// threads end with it. Threads take their first lock, meet, then take their
// second; the child waits until all of them wait, checks twice and reports.
struct Scenario {
  const char* name;
  int threads;
  // Thread i's two steps; the child's main thread may hold locks too.
  std::function<void(int i, std::latch& met)> body;
  size_t deadlocks;    // expected cycles
  size_t cycle_size;   // threads per cycle
};

Mutex<int> g_m[3];
RwLock<int> g_rw[2];
Mutex<int> g_chain_end;  // held by the child's main thread

void mutex_pair(int i, std::latch& met) {
  auto first = g_m[i].lock();
  met.arrive_and_wait();
  auto second = g_m[1 - i].lock();
}
void mutex_ring(int i, std::latch& met) {
  auto first = g_m[i].lock();
  met.arrive_and_wait();
  auto second = g_m[(i + 1) % 3].lock();
}
void readers_want_write(int i, std::latch& met) {
  auto first = g_rw[i].read();
  met.arrive_and_wait();
  auto second = g_rw[1 - i].write();
}
void chain_to_main(int i, std::latch& met) {  // 0 -> 1 -> main, which never waits
  auto first = g_m[i].lock();
  met.arrive_and_wait();
  auto second = i == 0 ? g_m[1].lock() : g_chain_end.lock();
}

// The child's report: "deadlocks {n} sizes {s,...} ids {0|1} traces {0|1} again {n}".
std::string run_in_child(const Scenario& sc) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    set_enabled(true);
    auto main_lock = g_chain_end.lock();
    std::latch met(sc.threads);
    std::vector<std::atomic<uint64_t>> ids(size_t(sc.threads));
    for (int i = 0; i < sc.threads; ++i) {
      std::thread([&, i] {
        ids[size_t(i)] = uint64_t(::syscall(SYS_gettid));
        sc.body(i, met);
      }).detach();
    }
    std::ostringstream out;
    if (!wait_until([&] { return record_counts().waiters == size_t(sc.threads); })) {
      out << "threads never waited";
    } else {
      const auto found = check_deadlocks();
      std::set<uint64_t> want, got;
      for (auto& id : ids) want.insert(id.load());
      bool traces = true;
      out << "deadlocks " << found.size() << " sizes ";
      for (const auto& d : found) {
        out << d.size() << ",";
        for (const auto& t : d) {
          got.insert(t.thread_id);
          traces = traces && t.backtrace.starts_with("stack backtrace:\n") &&
                   t.backtrace.find("\n   1: ") != std::string::npos;
        }
      }
      const bool ids_ok = std::includes(want.begin(), want.end(), got.begin(), got.end());
      out << " ids " << ids_ok << " traces " << traces << " again " << check_deadlocks().size();
    }
    const std::string text = out.str();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  pollfd p{fds[0], POLLIN, 0};
  // Bounded: the child reports within seconds or is killed.
  for (int pass = 0; pass < 200; ++pass) {
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST(LockTracking, FindsEachWaitForCycleOnce) {
  const Scenario scenarios[] = {
      {"two mutexes in opposite order", 2, mutex_pair, 1, 2},
      {"three mutexes in a ring", 3, mutex_ring, 1, 3},
      {"two readers each wanting the other's write lock", 2, readers_want_write, 1, 2},
      {"a chain that ends at a thread that does not wait", 2, chain_to_main, 0, 0},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    std::string want = "deadlocks " + std::to_string(sc.deadlocks) + " sizes ";
    if (sc.deadlocks > 0) want += std::to_string(sc.cycle_size) + ",";
    want += " ids 1 traces 1 again 0";
    EXPECT_EQ(run_in_child(sc), want);
  }
}

}  // namespace
}  // namespace common::lock_tracking
