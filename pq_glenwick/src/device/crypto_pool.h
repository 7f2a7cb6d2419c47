#pragma once
// More than one core for the sealing and opening of a burst: a data-path
// thread (the interface handler, a UDP handler) takes what must happen in
// order itself (counters, look-ups, replay windows, sends and interface
// writes) and hands the AEAD work of the burst to run(), which spreads it
// over the caller and a few helper threads of the pool's own and returns when
// every item is done. Each item writes only its own output, so the order of
// the burst is the caller's to keep.
//
// Threads: one caller (the owning data-path thread) calls run; the helpers
// call the work it passes. A helper that finished a burst waits a little for
// the next before it sleeps, and run wakes sleeping helpers only, so a busy
// data path costs no system call per burst. The pool takes no lock of the
// engine (a leaf in the device's lock order).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace glenwick::device {

class CryptoPool {
 public:
  // Bursts smaller than this are done on the caller's thread alone, and a
  // sleeping helper is woken for each this many items: waking a thread costs
  // more than a few items.
  static constexpr size_t kMinParallel = 16;

  // The helpers a data-path thread gets on this machine: none on one core or
  // where sealing a packet costs less than a few microseconds (measured once:
  // there a thread's wake-up costs more than it saves), else one fewer than
  // half the cores, at least one and at most three (the device runs an
  // interface handler and UDP handlers, each with a pool).
  [[nodiscard]] static uint32_t helpers_for_this_machine();

  // A pool with `helpers` threads named `name`, started on the first burst
  // that needs them; a helper the system refuses is logged once and the
  // pool works with those it has (the caller always works too).
  CryptoPool(uint32_t helpers, std::string name);
  ~CryptoPool();  // stops and joins the helpers
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  // Runs work(i) once for every i in [0, count), on this thread and the
  // helpers, and returns when all have returned. `work` must not throw.
  void run(size_t count, const std::function<void(size_t)>& work);

  [[nodiscard]] uint32_t helpers() const { return helpers_; }
  // Bursts that helpers took part in (for tests).
  [[nodiscard]] uint64_t parallel_bursts() const { return parallel_bursts_.load(); }

 private:
  void start_helpers();
  void helper(uint64_t seen);
  // Takes items of the current burst until none is left.
  void take_items();

  const uint32_t helpers_;
  const std::string name_;
  std::vector<std::thread> threads_;
  bool started_ = false;

  // The burst: written by run before it raises generation_ (release), read
  // by a helper after it saw the new generation (acquire).
  const std::function<void(size_t)>* work_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};     // the next item to take
  std::atomic<size_t> pending_{0};  // items not finished
  std::atomic<bool> active_{false};   // run is between its start and its end
  std::atomic<uint32_t> inside_{0};   // helpers taking items
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> parallel_bursts_{0};

  std::mutex mu_;  // guards sleepers_ (also read without it) and stop_
  std::condition_variable wake_;
  std::atomic<uint32_t> sleepers_{0};
  bool stop_ = false;
};

}  // namespace glenwick::device
