// The formulas of Bernstein's "Verified fast formulas for control bits for
// permutation networks" (2020), which define the control bits the secret key
// carries. For pi on n = 2^w positions:
//   pibar = pi o s o pi^-1 o s, with s(x) = x xor 1;
//   c(x)  = the smallest element of x's cycle under pibar;
//   first layer f_j = c(2j) mod 2, F(x) = x xor f_(x/2);
//   last layer  l_k = F(pi(2k)) mod 2, L(y) = y xor l_(y/2);
//   the middle M = F o pi o L splits into two permutations of n/2 positions,
//   M(2j)/2 for the even half network and M(2j+1)/2 for the odd one.
// Every composition and inversion of secret permutations is done by sorting
// packed (key << 16 | value) words with the fixed network of sort.h, and the
// cycle minima by doubling: c <- min(c, c o p), p <- p o p, starting from
// p = pibar; cycles of pibar are at most n/2 long, so w - 1 rounds suffice.
#include "oqs/mceliece460896/control_bits.h"

#include "oqs/mceliece460896/sort.h"

namespace oqs::mceliece460896 {
namespace {

inline int32_t min32(int32_t a, int32_t b) {
  const int32_t b_smaller = (b - a) >> 31;
  return a ^ ((a ^ b) & b_smaller);
}

// inv = p^-1: sorting (p(x) << 16 | x) leaves x = p^-1(y) at position y.
void invert(int32_t* inv, const int32_t* p, int32_t* t, size_t n) {
  for (size_t x = 0; x < n; ++x) t[x] = (p[x] << 16) | int32_t(x);
  sort_int32(t, n);
  for (size_t x = 0; x < n; ++x) inv[x] = t[x] & 0xffff;
}

// out = f o p given p^-1: sorting (p^-1(x) << 16 | f(x)) leaves f(p(y)) at
// position y. out may be f, or t.
void compose(int32_t* out, const int32_t* pinv, const int32_t* f, int32_t* t, size_t n) {
  for (size_t x = 0; x < n; ++x) t[x] = (pinv[x] << 16) | f[x];
  sort_int32(t, n);
  for (size_t x = 0; x < n; ++x) out[x] = t[x] & 0xffff;
}

inline void flip_bit(uint8_t* out, size_t pos, int32_t bit) {
  out[pos >> 3] ^= uint8_t((bit & 1) << (pos & 7));
}

// Control bits for the network on n = 2^w positions whose bits sit at
// out positions pos, pos + step, ... of each of its layers (layer i of this
// network at pos + i * (n / 2) * step).
void recurse(uint8_t* out, size_t pos, size_t step, const int16_t* pi, int w, size_t n,
             ControlBitsScratch& s, int16_t* q) {
  if (w == 1) {
    flip_bit(out, pos, pi[0]);
    return;
  }
  int32_t* t = s.sort;
  int32_t* p = s.p;
  int32_t* c = s.c;
  int32_t* pinv = s.pinv;
  const size_t half = n / 2;

  // c = min(x, pibar(x)), p = pibar^2; then round i makes c the minimum over
  // 2^(i+1) steps of the cycle and p = pibar^(2^(i+1)).
  for (size_t x = 0; x < n; ++x) t[x] = int32_t((pi[x] ^ 1) << 16) | pi[x ^ 1];
  sort_int32(t, n);
  for (size_t x = 0; x < n; ++x) {
    p[x] = t[x] & 0xffff;
    c[x] = min32(int32_t(x), p[x]);
  }
  invert(pinv, p, t, n);
  compose(p, pinv, p, t, n);
  for (int i = 1; i < w - 1; ++i) {
    invert(pinv, p, t, n);
    compose(t, pinv, c, t, n);
    for (size_t x = 0; x < n; ++x) c[x] = min32(c[x], t[x]);
    if (i < w - 2) compose(p, pinv, p, t, n);
  }

  // First layer; F goes to p.
  for (size_t j = 0; j < half; ++j) {
    const int32_t f = c[2 * j] & 1;
    flip_bit(out, pos + j * step, f);
    p[2 * j] = int32_t(2 * j) ^ f;
    p[2 * j + 1] = int32_t(2 * j + 1) ^ f;
  }
  // F o pi, into c.
  for (size_t x = 0; x < n; ++x) c[x] = pi[x];
  invert(pinv, c, t, n);
  compose(c, pinv, p, t, n);

  // Last layer, and M = F o pi o L.
  const size_t last = pos + size_t(2 * w - 2) * half * step;
  for (size_t k = 0; k < half; ++k) {
    const int32_t l = c[2 * k] & 1;
    flip_bit(out, last + k * step, l);
    t[2 * k] = ((int32_t(2 * k) ^ l) << 16) | c[2 * k];
    t[2 * k + 1] = ((int32_t(2 * k + 1) ^ l) << 16) | c[2 * k + 1];
  }
  sort_int32(t, n);
  for (size_t j = 0; j < half; ++j) {
    q[j] = int16_t((t[2 * j] & 0xffff) >> 1);
    q[j + half] = int16_t((t[2 * j + 1] & 0xffff) >> 1);
  }

  recurse(out, pos + half * step, 2 * step, q, w - 1, half, s, q + n);
  recurse(out, pos + half * step + step, 2 * step, q + half, w - 1, half, s, q + n);
}

}  // namespace

void control_bits(uint8_t out[kControlBytes], const int16_t pi[kFieldSize],
                  ControlBitsScratch& scratch) {
  for (size_t i = 0; i < kControlBytes; ++i) out[i] = 0;
  recurse(out, 0, 1, pi, kM, kFieldSize, scratch, scratch.q);
}

}  // namespace oqs::mceliece460896
