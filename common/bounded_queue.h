#pragma once
// A bounded hand-over queue between threads. Every method locks.
// Thread-safe: any number of producers and consumers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace common {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Adds v unless the queue is full or closed; returns whether it was added.
  bool try_push(T v) {
    {
      std::lock_guard l(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  // Adds v, dropping the oldest entry when full. Returns true when one was dropped.
  // A closed queue drops v.
  bool push_drop_oldest(T v) {
    bool dropped = false;
    {
      std::lock_guard l(mu_);
      if (closed_) return true;
      if (items_.size() >= capacity_) {
        items_.pop_front();
        dropped = true;
      }
      items_.push_back(std::move(v));
    }
    cv_.notify_one();
    return dropped;
  }

  std::optional<T> try_pop() {
    std::lock_guard l(mu_);
    return pop_locked();
  }

  // Waits up to `timeout` for an entry; nullopt on time-out or when closed and empty.
  template <class Rep, class Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, timeout, [&] { return closed_ || !items_.empty(); });
    return pop_locked();
  }

  // Wakes all waiters; later pushes are refused.
  void close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard l(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace common
