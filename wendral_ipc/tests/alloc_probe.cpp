/*
 * Replaces the unaligned global operator new and delete with versions over malloc and free that,
 * while armed, track the largest request and the live and peak bytes. The counters are global and
 * shared by all threads, and making a probe resets them, so two probes alive at once would disturb
 * each other.
 */
#include "wendral_ipc/tests/alloc_probe.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_armed{false};
std::atomic<size_t> g_largest{0};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

// A failed exchange reloads seen, so the loop ends once this value or a larger one is stored.
void raise_to(std::atomic<int64_t>& max, int64_t value) {
  int64_t seen = max.load(std::memory_order_relaxed);
  while (value > seen && !max.compare_exchange_weak(seen, value)) {
  }
}

void note(size_t n, void* p) {
  if (!g_armed.load(std::memory_order_relaxed) || p == nullptr) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
  }
  // fetch_add returns the count before the addition, so the size is added again. The usable size
  // is counted, not n, because release can recover only that from the pointer.
  raise_to(g_peak, g_live.fetch_add(int64_t(::malloc_usable_size(p))) +
                       int64_t(::malloc_usable_size(p)));
}

void release(void* p) noexcept {
  if (p != nullptr && g_armed.load(std::memory_order_relaxed)) {
    g_live.fetch_sub(int64_t(::malloc_usable_size(p)));
  }
  std::free(p);
}

void* allocate(size_t n) {
  // malloc(0) may return null, which would look like exhausted memory; operator new must return a
  // real pointer for size zero.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note(n, p);
  return p;
}

void* allocate_nothrow(size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  note(n, p);
  return p;
}

}  // namespace

// Every non-aligned form is replaced, so each allocation and its release meet
// in malloc/free (the aligned forms keep their own matching pair).
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace wendral::ipc::testing {

AllocationProbe::AllocationProbe() {
  g_largest = 0;
  g_live = 0;
  g_peak = 0;
  // Armed last, so nothing is counted before the reset is complete.
  g_armed = true;
}

AllocationProbe::~AllocationProbe() { g_armed = false; }

size_t AllocationProbe::largest() const { return g_largest.load(); }

size_t AllocationProbe::peak() const { return size_t(std::max<int64_t>(g_peak.load(), 0)); }

}  // namespace wendral::ipc::testing
