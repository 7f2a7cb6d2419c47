#pragma once
// The number-theoretic transform of FIPS 203 (zeta = 17) and multiplication in
// the NTT domain. Internal to Kyber768.
//
// Montgomery factors: ntt maps the standard domain to the standard NTT domain;
// multiply_accumulate leaves a factor R^-1, which inv_ntt removes (it multiplies
// by R / 128).

#include "oqs/kyber768/arith.h"

namespace oqs::kyber768 {

// In place; input |f| < q, output reduced to [-(q-1)/2, (q-1)/2].
void ntt(Poly& f);
// In place; input |f| < q; output (inverse NTT of f) * R, |.| < q.
void inv_ntt(Poly& f);
// r = sum over j of a[j] * b[j] in the NTT domain, times R^-1; |r| < q.
// Inputs must satisfy |.| < q.
void multiply_accumulate(const PolyVec& a, const PolyVec& b, Poly& r);
// f = f * R mod q (|f| < q).
void to_montgomery(Poly& f);

}  // namespace oqs::kyber768
