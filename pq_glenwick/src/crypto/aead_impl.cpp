/*
 * Selects the pair of ChaCha20 and Poly1305 functions that the AEAD runs. The CPU is examined once
 * and the usable forms are listed from plainest to preferred, so the last entry is the default.
 * One process-wide atomic holds the current choice: the first request fills it, a forced choice
 * replaces it, and each request for the functions reads it again.
 */
#include "pq_glenwick/src/crypto/aead_impl.h"

#include <array>
#include <atomic>

#include "pq_glenwick/src/crypto/check.h"

namespace glenwick::crypto::detail {
namespace {

struct Available {
  std::array<AeadImpl, 6> impls{};
  size_t count = 0;
};

// Append order is the ranking, because best() takes the last entry. Portable goes in
// unconditionally, so the list is never empty. A new form also needs room in impls and a case in
// fns_of().
Available detect() {
  Available a;
  a.impls[a.count++] = AeadImpl::Portable;
#if defined(__x86_64__)
  a.impls[a.count++] = AeadImpl::Sse2;  // part of the x86_64 baseline
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) a.impls[a.count++] = AeadImpl::Avx2;
  // AVX2 is required here as well because this form's Poly1305 is the AVX2 one.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512vl")) {
    a.impls[a.count++] = AeadImpl::Avx512;
    if (__builtin_cpu_supports("avx512ifma")) a.impls[a.count++] = AeadImpl::Avx512Ifma;
  }
#endif
#if defined(__ARM_NEON)
  a.impls[a.count++] = AeadImpl::Neon;
#endif
  return a;
}

const Available& available() {
  // Initialised on the first call, and thread-safe by the language's rule for local statics.
  static const Available a = detect();
  return a;
}

AeadFns fns_of(AeadImpl impl) {
  switch (impl) {
#if defined(__x86_64__)
    case AeadImpl::Sse2:
      return {chacha20_xor_sse2, poly1305_aead_tag_64};
    case AeadImpl::Avx2:
      return {chacha20_xor_avx2, poly1305_aead_tag_avx2};
    case AeadImpl::Avx512:
      return {chacha20_xor_avx512, poly1305_aead_tag_avx2};
    case AeadImpl::Avx512Ifma:
      return {chacha20_xor_avx512, poly1305_aead_tag_ifma};
#endif
#if defined(__ARM_NEON)
    case AeadImpl::Neon:
      return {chacha20_xor_neon, poly1305_aead_tag_26};
#endif
    // Serves Portable, and also any form whose case is not built for this architecture.
    default:
      return {chacha20_xor_portable, poly1305_aead_tag_26};
  }
}

// The chosen form; kUnset until first use. Relaxed order is enough: every
// value it can hold names a complete, immutable function pair.
constexpr uint8_t kUnset = 0xff;
std::atomic<uint8_t> g_active{kUnset};

AeadImpl best() {
  const auto& a = available();
  return a.impls[a.count - 1];
}

}  // namespace

const char* aead_impl_name(AeadImpl impl) {
  switch (impl) {
    case AeadImpl::Portable:
      return "portable";
    case AeadImpl::Sse2:
      return "sse2";
    case AeadImpl::Avx2:
      return "avx2";
    case AeadImpl::Avx512:
      return "avx512";
    case AeadImpl::Avx512Ifma:
      return "avx512ifma";
    case AeadImpl::Neon:
      return "neon";
  }
  return "?";
}

std::span<const AeadImpl> available_aead_impls() {
  const auto& a = available();
  return std::span<const AeadImpl>(a.impls.data(), a.count);
}

AeadImpl active_aead_impl() {
  uint8_t v = g_active.load(std::memory_order_relaxed);
  // Threads that meet here at first use compute the same best() from the same list, so it does not
  // matter whose store lands last.
  if (v == kUnset) {
    v = static_cast<uint8_t>(best());
    g_active.store(v, std::memory_order_relaxed);
  }
  return static_cast<AeadImpl>(v);
}

// Both functions come from a single load of the choice, so a pair is never mixed from two forms.
AeadFns aead_fns() { return fns_of(active_aead_impl()); }

void force_aead_impl(AeadImpl impl) {
  bool ok = false;
  // Membership is tested against the detected list, not the enum, since running a form the CPU
  // lacks would hit an illegal instruction.
  for (AeadImpl a : available_aead_impls()) ok = ok || a == impl;
  require(ok, "assertion failed: forced AEAD implementation is not available on this CPU");
  g_active.store(static_cast<uint8_t>(impl), std::memory_order_relaxed);
}

}  // namespace glenwick::crypto::detail
