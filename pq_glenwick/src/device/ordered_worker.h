#pragma once
// A second core for one data-path thread: the thread hands finished bursts
// (datagrams to send, packets to write to the interface) to a worker of its
// own, which carries them out one by one in the order they came, while the
// thread goes on encrypting or decrypting the next burst. Bursts never
// overtake each other, so a peer's packets keep their order.
//
// Threads: one producer (the owning data-path thread) calls push and drain;
// the worker thread calls the handler. The queue is bounded and locks in every method;
// push waits while it is full. The destructor hands out what is queued, then
// joins the worker.

#include <condition_variable>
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

  // Queues `item` behind those before it; waits while the queue is full.
  void push(Item item) {
    {
      std::unique_lock l(mu_);
      space_.wait(l, [&] { return items_.size() < capacity_; });
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

 private:
  OrderedWorker(size_t capacity, Handler handler)
      : capacity_(capacity == 0 ? 1 : capacity), handler_(std::move(handler)) {}

  void run() {
    for (;;) {
      Item item;
      {
        std::unique_lock l(mu_);
        ready_.wait(l, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return;  // closed, and everything handed out
        item = std::move(items_.front());
        items_.pop_front();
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
  bool busy_ = false;  // the worker is handling an item
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace glenwick::device
