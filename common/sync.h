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

template <class T = std::monostate>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      held_ = std::move(o.held_);  // our record goes before our unlock
      lock_ = std::move(o.lock_);
      value_ = o.value_;
      return *this;
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // For condition variables.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class Mutex;
    Guard(std::unique_lock<std::mutex> l, T& v, lock_tracking::Holding h)
        : lock_(std::move(l)), value_(&v), held_(std::move(h)) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
    lock_tracking::Holding held_;  // declared last: released before the unlock
  };

  Mutex() = default;
  template <class... A>
  explicit Mutex(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  explicit Mutex(T v) : value_(std::move(v)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  [[nodiscard]] Guard lock() {
    if (!lock_tracking::enabled()) [[likely]] {
      return Guard(std::unique_lock<std::mutex>(mu_), value_, {});
    }
    std::unique_lock<std::mutex> l(mu_, std::defer_lock);
    auto held = lock_tracking::acquire_tracked(l, lock_tracking::Mode::Exclusive);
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
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept = default;
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      held_ = std::move(o.held_);
      lock_ = std::move(o.lock_);
      value_ = o.value_;
      return *this;
    }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(std::shared_lock<std::shared_mutex> l, const T& v, lock_tracking::Holding h)
        : lock_(std::move(l)), value_(&v), held_(std::move(h)) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
    lock_tracking::Holding held_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept = default;
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      held_ = std::move(o.held_);
      lock_ = std::move(o.lock_);
      value_ = o.value_;
      return *this;
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteGuard(std::unique_lock<std::shared_mutex> l, T& v, lock_tracking::Holding h)
        : lock_(std::move(l)), value_(&v), held_(std::move(h)) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
    lock_tracking::Holding held_;
  };

  RwLock() = default;
  template <class... A>
  explicit RwLock(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  explicit RwLock(T v) : value_(std::move(v)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  [[nodiscard]] ReadGuard read() const {
    if (!lock_tracking::enabled()) [[likely]] {
      return ReadGuard(std::shared_lock<std::shared_mutex>(mu_), value_, {});
    }
    std::shared_lock<std::shared_mutex> l(mu_, std::defer_lock);
    auto held = lock_tracking::acquire_tracked(l, lock_tracking::Mode::Shared);
    return ReadGuard(std::move(l), value_, std::move(held));
  }
  [[nodiscard]] WriteGuard write() {
    if (!lock_tracking::enabled()) [[likely]] {
      return WriteGuard(std::unique_lock<std::shared_mutex>(mu_), value_, {});
    }
    std::unique_lock<std::shared_mutex> l(mu_, std::defer_lock);
    auto held = lock_tracking::acquire_tracked(l, lock_tracking::Mode::Exclusive);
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
