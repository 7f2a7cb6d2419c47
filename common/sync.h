#pragma once
// Locks that own what they guard: the data is reachable only through a guard,
// so "which lock guards what" is written in the type. No bare lock()/unlock().
//
//   common::Mutex<std::vector<int>> items;
//   { auto g = items.lock(); g->push_back(1); }
//   common::RwLock<Table> table;
//   { auto r = table.read(); use(*r); }

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>

namespace common {

template <class T = std::monostate>
class Mutex {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // For condition variables.
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    friend class Mutex;
    Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    Guard(std::unique_lock<std::mutex> l, T& v) : lock_(std::move(l)), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Mutex() = default;
  template <class... A>
  explicit Mutex(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  explicit Mutex(T v) : value_(std::move(v)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  [[nodiscard]] Guard lock() { return Guard(mu_, value_); }
  [[nodiscard]] std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(std::move(l), value_);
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
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(std::shared_lock<std::shared_mutex> l, const T& v) : lock_(std::move(l)), value_(&v) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };
  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteGuard(std::unique_lock<std::shared_mutex> l, T& v) : lock_(std::move(l)), value_(&v) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
  };

  RwLock() = default;
  template <class... A>
  explicit RwLock(std::in_place_t, A&&... args) : value_(std::forward<A>(args)...) {}
  explicit RwLock(T v) : value_(std::move(v)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  [[nodiscard]] ReadGuard read() const {
    return ReadGuard(std::shared_lock<std::shared_mutex>(mu_), value_);
  }
  [[nodiscard]] WriteGuard write() {
    return WriteGuard(std::unique_lock<std::shared_mutex>(mu_), value_);
  }
  [[nodiscard]] std::optional<ReadGuard> try_read() const {
    std::shared_lock<std::shared_mutex> l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return ReadGuard(std::move(l), value_);
  }
  [[nodiscard]] std::optional<WriteGuard> try_write() {
    std::unique_lock<std::shared_mutex> l(mu_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return WriteGuard(std::move(l), value_);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace common
