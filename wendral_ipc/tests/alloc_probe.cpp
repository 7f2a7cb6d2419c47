#include "wendral_ipc/tests/alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_armed{false};
std::atomic<size_t> g_largest{0};

void note(size_t n) {
  if (!g_armed.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
  }
}

void* allocate(size_t n) {
  note(n);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_nothrow(size_t n) noexcept {
  note(n);
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

// Every non-aligned form is replaced, so each allocation and its release meet
// in malloc/free (the aligned forms keep their own matching pair).
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace wendral::ipc::testing {

AllocationProbe::AllocationProbe() {
  g_largest = 0;
  g_armed = true;
}

AllocationProbe::~AllocationProbe() { g_armed = false; }

size_t AllocationProbe::largest() const { return g_largest.load(); }

}  // namespace wendral::ipc::testing
