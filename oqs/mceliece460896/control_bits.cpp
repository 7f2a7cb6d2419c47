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
// cycle minima by doubling: c <- min(c, c o p), p <- p o p, with p starting
// at pibar^2 and c at min(x, pibar(x)); cycles of pibar are at most n/2 long.
//
// The recursion runs breadth first: at depth d the 2^d networks of 2^(13-d)
// positions are interleaved, position x of network s at x * 2^d + s. Every
// step then acts on all of them at once, their sorts are column sorts, and the
// halves of network s at depth d + 1 (s and s + 2^d) are already in place:
// M(2j + h) sits at (2j + h) * 2^d + s = j * 2^(d+1) + (s + h * 2^d).
// The control bit of switch j of network s in a layer is bit j * 2^d + s of
// that layer.
#include "oqs/mceliece460896/control_bits.h"


namespace oqs::mceliece460896 {
namespace {

constexpr size_t kSize = kFieldSize;

inline int32_t min32(int32_t a, int32_t b) {
  const int32_t b_smaller = (b - a) >> 31;
  return a ^ ((a ^ b) & b_smaller);
}

struct Depth {
  const Kernels& kernels;
  int d;
  size_t cols;  // networks
  size_t rows;  // positions per network
  int32_t local(size_t position) const { return int32_t(position >> d); }
};

void sort(ControlBitsScratch& s, const Depth& at) {
  at.kernels.sort_int32(s.sort, at.rows, at.cols, s.sort_scratch);
}

// inv = p^-1: sorting (p(x) << 16 | x) leaves x = p^-1(y) at position y.
void invert(ControlBitsScratch& s, const Depth& at, int32_t* inv, const int32_t* p) {
  for (size_t x = 0; x < kSize; ++x) s.sort[x] = (p[x] << 16) | at.local(x);
  sort(s, at);
  for (size_t x = 0; x < kSize; ++x) inv[x] = s.sort[x] & 0xffff;
}

// out = f o p given p^-1: sorting (p^-1(x) << 16 | f(x)) leaves f(p(y)) at
// position y.
void compose(ControlBitsScratch& s, const Depth& at, int32_t* out, const int32_t* pinv,
             const int32_t* f) {
  for (size_t x = 0; x < kSize; ++x) s.sort[x] = (pinv[x] << 16) | f[x];
  sort(s, at);
  for (size_t x = 0; x < kSize; ++x) out[x] = s.sort[x] & 0xffff;
}

// Bit j * cols + s of a layer for the even positions 2j of every network.
void write_layer(uint8_t* layer, const int32_t* v, const Depth& at) {
  for (size_t bit = 0; bit < kSize / 2; ++bit) {
    const size_t position = ((bit >> at.d) << (at.d + 1)) | (bit & (at.cols - 1));
    layer[bit / 8] ^= uint8_t((v[position] & 1) << (bit % 8));
  }
}

}  // namespace

void control_bits(uint8_t out[kControlBytes], const int16_t pi[kFieldSize],
                  ControlBitsScratch& s, const Kernels& kernels) {
  for (size_t i = 0; i < kControlBytes; ++i) out[i] = 0;
  for (size_t x = 0; x < kSize; ++x) s.pi[x] = pi[x];

  for (int d = 0; d < kM; ++d) {
    const Depth at{kernels, d, size_t(1) << d, kSize >> d};
    const int w = kM - d;
    uint8_t* first = out + kLayerBytes * size_t(d);
    if (w == 1) {  // single switches: the bit is pi(0)
      write_layer(first, s.pi, at);
      break;
    }
    uint8_t* last = out + kLayerBytes * size_t(2 * kM - 2 - d);

    // pibar(y) = pi(pi^-1(y xor 1) xor 1): sort (pi(x) xor 1, pi(x xor 1)).
    for (size_t x = 0; x < kSize; ++x) s.sort[x] = ((s.pi[x] ^ 1) << 16) | s.pi[x ^ at.cols];
    sort(s, at);
    for (size_t x = 0; x < kSize; ++x) {
      s.p[x] = s.sort[x] & 0xffff;
      s.c[x] = min32(at.local(x), s.p[x]);
    }
    invert(s, at, s.pinv, s.p);
    compose(s, at, s.p, s.pinv, s.p);
    for (int i = 1; i < w - 1; ++i) {
      invert(s, at, s.pinv, s.p);
      compose(s, at, s.c_next, s.pinv, s.c);
      for (size_t x = 0; x < kSize; ++x) s.c[x] = min32(s.c[x], s.c_next[x]);
      if (i < w - 2) compose(s, at, s.p, s.pinv, s.p);
    }

    // First layer, and F(x) = x xor f_(x/2) into p.
    write_layer(first, s.c, at);
    for (size_t x = 0; x < kSize; ++x) s.p[x] = at.local(x) ^ (s.c[x & ~at.cols] & 1);
    // F o pi into c.
    invert(s, at, s.pinv, s.pi);
    compose(s, at, s.c, s.pinv, s.p);
    // Last layer, then M = F o pi o L, sorted by L(y) = y xor l_(y/2).
    write_layer(last, s.c, at);
    for (size_t x = 0; x < kSize; ++x) {
      s.sort[x] = ((at.local(x) ^ (s.c[x & ~at.cols] & 1)) << 16) | s.c[x];
    }
    sort(s, at);
    for (size_t x = 0; x < kSize; ++x) s.pi[x] = (s.sort[x] & 0xffff) >> 1;
  }
}

}  // namespace oqs::mceliece460896
