#pragma once
// Locks that own what they guard: the data is reachable only through a guard,
// so "which lock guards what" is written in the type. No bare lock()/unlock().
//
//   common::Mutex<std::vector<int>> items;
//   { auto g = items.lock(); g->push_back(1); }
//   common::RwLock<Table> table;
//   { auto r = table.read(); use(*r); }
//
// Every lock takes part in deadlock detection (common/lock_tracking.h) while its
// switch is on.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "common/lock_tracking.h"

namespace common {

namespace detail {

// What every guard holds: the lock, the guarded value and the lock's tracking
// record, declared last so that the record goes before the unlock.
template <class Lock, class V>
class HeldLock {
 public:
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&& o) noexcept {
    held_ = std::move(o.held_);  // our record goes before our unlock
    lock_ = std::move(o.lock_);
    value_ = o.value_;
    return *this;
  }

 protected:
  HeldLock(Lock l, V& v, lock_tracking::Holding h)
      : lock_(std::move(l)), value_(&v), held_(std::move(h)) {}
  Lock lock_;
  V* value_;
  lock_tracking::Holding held_;
};

// Takes `l` (not yet owning) in `mode`, with its records when tracking is on.
template <class Lock>
lock_tracking::Holding take(Lock& l, lock_tracking::Mode mode) {
  if (!lock_tracking::enabled()) [[likely]] {
    l.lock();
    return {};
  }
  return lock_tracking::acquire_tracked(l, mode);
}

}  // namespace detail

template <class T = std::monostate>
class Mutex {
 public:
  class Guard : public detail::HeldLock<std::unique_lock<std::mutex>, T> {
    using Base = detail::HeldLock<std::unique_lock<std::mutex>, T>;

   public:
    T& operator*() const { return *this->value_; }
    T* operator->() const { return this->value_; }
    // For condition variables.
    std::unique_lock<std::mutex>& native() { return this->lock_; }

   private:
    friend class Mutex;
    using Base::Base;
  };

  Mutex() = default;
  template <class... A>
  explicit Mutex(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  explicit Mutex(T v) : value_(std::move(v)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  [[nodiscard]] Guard lock() {
    std::unique_lock<std::mutex> l(mu_, std::defer_lock);
    auto held = detail::take(l, lock_tracking::Mode::Exclusive);
    return Guard(std::move(l), value_, std::move(held));
  }
  [[nodiscard]] std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    auto held = lock_tracking::note_taken(l, lock_tracking::Mode::Exclusive);
    return Guard(std::move(l), value_, std::move(held));
  }

 private:
  std::mutex mu_;
  T value_{};
};

template <class T>
class RwLock {
 public:
  class ReadGuard : public detail::HeldLock<std::shared_lock<std::shared_mutex>, const T> {
    using Base = detail::HeldLock<std::shared_lock<std::shared_mutex>, const T>;

   public:
    const T& operator*() const { return *this->value_; }
    const T* operator->() const { return this->value_; }

   private:
    friend class RwLock;
    using Base::Base;
  };
  class WriteGuard : public detail::HeldLock<std::unique_lock<std::shared_mutex>, T> {
    using Base = detail::HeldLock<std::unique_lock<std::shared_mutex>, T>;

   public:
    T& operator*() const { return *this->value_; }
    T* operator->() const { return this->value_; }

   private:
    friend class RwLock;
    using Base::Base;
  };

  RwLock() = default;
  template <class... A>
  explicit RwLock(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  explicit RwLock(T v) : value_(std::move(v)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  [[nodiscard]] ReadGuard read() const {
    std::shared_lock<std::shared_mutex> l(mu_, std::defer_lock);
    auto held = detail::take(l, lock_tracking::Mode::Shared);
    return ReadGuard(std::move(l), value_, std::move(held));
  }
  [[nodiscard]] WriteGuard write() {
    std::unique_lock<std::shared_mutex> l(mu_, std::defer_lock);
    auto held = detail::take(l, lock_tracking::Mode::Exclusive);
    return WriteGuard(std::move(l), value_, std::move(held));
  }
  [[nodiscard]] std::optional<ReadGuard> try_read() const {
    std::shared_lock<std::shared_mutex> l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    auto held = lock_tracking::note_taken(l, lock_tracking::Mode::Shared);
    return ReadGuard(std::move(l), value_, std::move(held));
  }
  [[nodiscard]] std::optional<WriteGuard> try_write() {
    std::unique_lock<std::shared_mutex> l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    auto held = lock_tracking::note_taken(l, lock_tracking::Mode::Exclusive);
    return WriteGuard(std::move(l), value_, std::move(held));
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace common
