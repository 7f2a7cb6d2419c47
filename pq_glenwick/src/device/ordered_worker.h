#pragma once
// A second core for one data-path thread: the thread hands finished bursts
// (datagrams to send, packets to write to the interface) to a worker of its
// own, which carries them out one by one in the order they came, while the
// thread goes on encrypting or decrypting the next burst. Bursts never
// overtake each other, so a peer's packets keep their order.
//
// Threads: one producer (the owning data-path thread) calls push and drain;
// the worker thread calls the handler. The queue is bounded and locks in every method;
// push waits while it is full. An idle worker looks for the next item for a
// little while (kSpins) before it sleeps. The destructor hands out what is
// queued, then joins the worker.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/thread.h"
#include "pq_glenwick/src/device/log_targets.h"

namespace glenwick::device {

// How long an idle data-path thread looks for more work before it sleeps:
// some tens of microseconds of pause instructions (no clock is read, which on
// a virtual machine can be a system call). Waking a sleeping thread costs its
// waker a system call and the machine an interrupt to another core.
inline constexpr uint32_t kSpins = 2000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

template <class Item>
class OrderedWorker {
 public:
  using Handler = std::function<void(Item&)>;

  // The worker, started; null (logged once at Warn) when no thread can be
  // started, and the caller does the work itself.
  static std::unique_ptr<OrderedWorker> start(std::string name, size_t capacity,
                                              Handler handler) {
    std::unique_ptr<OrderedWorker> w(new OrderedWorker(capacity, std::move(handler)));
    try {
      w->thread_ = std::thread([raw = w.get(), name = std::move(name)] {
        common::set_current_thread_name(name);
        raw->run();
      });
    } catch (const std::system_error& e) {
      common::log::warn(kDeviceTarget, "Cannot start the {} thread ({}): working inline", name,
                        e.what());
      return nullptr;
    }
    return w;
  }

  ~OrderedWorker() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  OrderedWorker(const OrderedWorker&) = delete;
  OrderedWorker& operator=(const OrderedWorker&) = delete;

  // Waits until everything pushed so far has been handed out and handled:
  // what the producer sends next by itself comes after it.
  void drain() {
    std::unique_lock l(mu_);
    space_.wait(l, [&] { return items_.empty() && !busy_; });
  }

  // Whether everything pushed so far has been handled. Only the producer
  // pushes, so an idle worker stays idle until its next push: work the
  // producer then does itself comes after everything handed out. A lone
  // packet is better sent that way than handed over, which costs a wake-up.
  [[nodiscard]] bool idle() const { return queued_.load() == 0 && !handling_.load(); }

  // Queues `item` behind those before it; waits while the queue is full.
  void push(Item item) {
    {
      std::unique_lock l(mu_);
      space_.wait(l, [&] { return items_.size() < capacity_; });
      items_.push_back(std::move(item));
      queued_.store(items_.size());
    }
    ready_.notify_one();
  }

 private:
  OrderedWorker(size_t capacity, Handler handler)
      : capacity_(capacity == 0 ? 1 : capacity), handler_(std::move(handler)) {}

  void run() {
    for (;;) {
      Item item;
      // A busy producer pushes again soon: look for it a little before
      // sleeping, which would cost the producer a wake-up.
      for (uint32_t spins = 0; spins < kSpins && queued_.load() == 0; ++spins) cpu_relax();
      {
        std::unique_lock l(mu_);
        ready_.wait(l, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return;  // closed, and everything handed out
        // handling_ before queued_: idle() never sees neither.
        handling_.store(true);
        item = std::move(items_.front());
        items_.pop_front();
        queued_.store(items_.size());
        busy_ = true;
      }
      space_.notify_all();
      try {
        handler_(item);
      } catch (...) {
        common::log::error(kDeviceTarget, "A data-path worker dropped a burst on an exception");
      }
      {
        std::lock_guard l(mu_);
        busy_ = false;
        handling_.store(false);
      }
      space_.notify_all();
    }
  }

  const size_t capacity_;
  const Handler handler_;
  std::mutex mu_;  // guards items_, busy_ and closed_
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<Item> items_;
  std::atomic<size_t> queued_{0};  // items_.size(), for looks without the lock
  std::atomic<bool> handling_{false};  // busy_, for looks without the lock
  bool busy_ = false;  // the worker is handling an item
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace glenwick::device
