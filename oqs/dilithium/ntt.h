#pragma once
// The number-theoretic transform of Dilithium over Z_q[X]/(X^256 + 1)
// (r = 1753, a primitive 512th root of unity modulo q) and multiplication in
// the NTT domain. Internal to Dilithium.
//
// Montgomery factors: ntt maps the standard domain to the standard NTT domain;
// pointwise products leave a factor 2^-32, which inv_ntt_to_mont removes (it
// multiplies by 2^32).

#include "oqs/dilithium/arith.h"

namespace oqs::dilithium {

// In place, without reduction: input |a| < q, output |a| < 9q.
void ntt(Poly& a);
// In place: input |a| < q, output (inverse NTT of a) * 2^32 with |a| < q.
void inv_ntt_to_mont(Poly& a);
// r = a * b * 2^-32 coefficient-wise; |r| < q for |a b| < q 2^31.
void pointwise_montgomery(Poly& r, const Poly& a, const Poly& b);
// r += a * b * 2^-32 coefficient-wise (no reduction of the sum).
void pointwise_accumulate(Poly& r, const Poly& a, const Poly& b);

}  // namespace oqs::dilithium
