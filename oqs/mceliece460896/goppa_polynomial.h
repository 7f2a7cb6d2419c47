#pragma once
// The Goppa polynomial of key generation: the minimal polynomial of a random
// element of GF((2^13)^96). Internal to the McEliece implementation.

#include "oqs/mceliece460896/gf.h"

namespace oqs::mceliece460896 {

// f holds the 96 coefficients of an element of GF(2^13)[y] / F(y), with
// F = y^96 + y^10 + y^9 + y^6 + 1. On success out holds the 96 low
// coefficients of f's minimal polynomial (monic, degree 96). False when that
// polynomial has a lower degree (f lies in a subfield): the submission then
// draws a new seed. Constant time in f apart from that outcome.
[[nodiscard]] bool goppa_polynomial(Gf out[kT], const Gf f[kT]);

}  // namespace oqs::mceliece460896
