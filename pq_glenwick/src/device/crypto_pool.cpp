#include "pq_glenwick/src/device/crypto_pool.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/thread.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/device/ordered_worker.h"

namespace glenwick::device {

namespace {

// Where one packet's seal costs less than this, handing work to another
// thread costs more than it saves: measured on an 8-core virtual machine
// (AVX2, 1.6 µs a 1420-byte packet), the pool cost the interface and UDP
// handlers more in wake-ups than it took off them, and both directions ran
// faster without it.
constexpr std::chrono::nanoseconds kWorthAHelper{4000};

// What sealing a 1420-byte packet costs on this machine: the best of a few
// rounds of 16, measured once.
std::chrono::nanoseconds seal_cost() {
  static const std::chrono::nanoseconds cost = [] {
    std::array<uint8_t, 32> key{};
    std::vector<uint8_t> plain(1420, 0x5a);
    std::vector<uint8_t> sealed(plain.size() + 16);
    auto best = std::chrono::nanoseconds::max();
    for (int round = 0; round < 4; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (uint64_t i = 0; i < 16; ++i) (void)crypto::aead_chacha20_seal(sealed, key, i, plain, {});
      best = std::min(best, (std::chrono::steady_clock::now() - start) / 16);
    }
    return best;
  }();
  return cost;
}

}  // namespace

uint32_t CryptoPool::helpers_for_this_machine() {
  const uint32_t cores = std::thread::hardware_concurrency();
  if (cores <= 1 || seal_cost() < kWorthAHelper) return 0;
  return std::clamp<uint32_t>(cores / 2 - 1, 1, 3);
}

CryptoPool::CryptoPool(uint32_t helpers, std::string name)
    : helpers_(helpers), name_(std::move(name)) {}

CryptoPool::~CryptoPool() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void CryptoPool::start_helpers() {
  started_ = true;
  for (uint32_t i = 0; i < helpers_; ++i) {
    try {
      threads_.emplace_back([this, seen = generation_.load()] {
        common::set_current_thread_name(name_);
        helper(seen);
      });
    } catch (const std::system_error& e) {
      common::log::warn(kDeviceTarget, "Cannot start a {} thread ({}): {} of {} run", name_,
                        e.what(), threads_.size(), helpers_);
      break;
    }
  }
}

void CryptoPool::run(size_t count, const std::function<void(size_t)>& work) {
  if (count < kMinParallel || helpers_ == 0) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  if (!started_) start_helpers();
  if (threads_.empty()) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  work_ = &work;
  count_ = count;
  next_.store(0);
  pending_.store(count);
  active_.store(true);
  generation_.fetch_add(1);
  if (sleepers_.load() > 0) {
    // Under the lock: a helper between its last look and its wait sees the
    // new generation when it takes the lock. Only as many as the burst
    // needs: a wake-up costs more than a few items.
    { std::lock_guard l(mu_); }
    const size_t wanted = std::min<size_t>(threads_.size(), count / kMinParallel);
    for (size_t i = 0; i < wanted; ++i) wake_.notify_one();
  }
  take_items();
  for (uint32_t spins = 0; pending_.load() != 0; ++spins) {
    if (spins < kSpins) {
      cpu_relax();
    } else {
      std::this_thread::yield();  // a helper was preempted in its item
    }
  }
  // No helper may still look at this burst when the next one is set up.
  active_.store(false);
  while (inside_.load() != 0) cpu_relax();
  work_ = nullptr;
}

void CryptoPool::take_items() {
  for (;;) {
    const size_t i = next_.fetch_add(1);
    if (i >= count_) return;
    (*work_)(i);
    pending_.fetch_sub(1);
  }
}

void CryptoPool::helper(uint64_t seen) {
  for (;;) {
    uint64_t now = generation_.load();
    for (uint32_t spins = 0; now == seen && spins < kSpins; ++spins) {
      cpu_relax();
      now = generation_.load();
    }
    if (now == seen) {
      std::unique_lock l(mu_);
      sleepers_.fetch_add(1);
      wake_.wait(l, [&] { return stop_ || generation_.load() != seen; });
      sleepers_.fetch_sub(1);
      if (stop_) return;
      now = generation_.load();
    }
    seen = now;
    // Counted in before the burst is looked at: run waits for it to leave.
    inside_.fetch_add(1);
    if (active_.load() && generation_.load() == seen) {
      const bool first = next_.load() < count_;
      take_items();
      if (first) parallel_bursts_.fetch_add(1);
    }
    inside_.fetch_sub(1);
  }
}

}  // namespace glenwick::device
