/*
 * Expands seeds into Dilithium polynomials and converts polynomials to and from packed bit fields.
 * The matrix and secret samplers squeeze SHAKE block by block and reject unsuitable candidates,
 * while the mask sampler decodes one fixed-length squeeze through unpack_offset. Output depends on
 * the arguments alone, which lets verification rebuild the signer's matrix and challenge.
 */
#include "oqs/dilithium/poly.h"

#include <array>

#include "common/bytes.h"
#include "common/secret.h"
#include "varlow_kem/bit_pack.h"
#include "varlow_kem/keccak.h"

namespace oqs::dilithium {
namespace {

constexpr size_t kShake128Rate = 168;
constexpr size_t kShake256Rate = 136;

varlow::KeccakSponge seeded(varlow::KeccakSponge sponge, std::span<const uint8_t> seed,
                            uint16_t nonce) {
  // Low byte first, so ExpandA's nonce 0x0201 (row 2, column 1) is absorbed as 01 02, column
  // before row.
  const uint8_t n[2] = {uint8_t(nonce), uint8_t(nonce >> 8)};
  sponge.absorb(seed);
  sponge.absorb(n);
  return sponge;
}

}  // namespace

void sample_uniform(std::span<const uint8_t, 32> rho, uint16_t nonce, Poly& a) {
  varlow::KeccakSponge xof = seeded(varlow::KeccakSponge::shake128(), rho, nonce);
  std::array<uint8_t, kShake128Rate> block;  // a whole number of triples
  unsigned filled = 0;
  while (filled < kN) {
    xof.squeeze(block);
    for (size_t pos = 0; pos + 3 <= block.size() && filled < kN; pos += 3) {
      const uint32_t t =
          (uint32_t(block[pos]) | uint32_t(block[pos + 1]) << 8 | uint32_t(block[pos + 2]) << 16) &
          0x7FFFFF;
      // Rejecting rather than reducing keeps the result uniform; 2^23 - q = 8191 candidates fail.
      // A block yields 56 candidates, so at least five are squeezed.
      if (t < uint32_t(kQ)) a[filled++] = int32_t(t);
    }
  }
}

void sample_eta(unsigned eta, std::span<const uint8_t, 64> seed, uint16_t nonce, Poly& a) {
  varlow::KeccakSponge prf = seeded(varlow::KeccakSponge::shake256(), seed, nonce);
  common::Wiped<std::array<uint8_t, kShake256Rate>> block;
  unsigned filled = 0;
  while (filled < kN) {
    prf.squeeze(block);
    for (size_t pos = 0; pos < block.size() && filled < kN; ++pos) {
      for (const uint32_t t : {uint32_t(block[pos] & 0x0F), uint32_t(block[pos] >> 4)}) {
        // The low half may have filled the last slot; the high half would then write past the end.
        if (filled == kN) break;
        if (eta == 2 && t < 15) {
          // Below 15 each residue mod 5 occurs three times, so the result is unbiased: t = 13
          // gives 2 - 3 = -1.
          a[filled++] = 2 - int32_t(t % 5);
        } else if (eta == 4 && t < 9) {
          a[filled++] = 4 - int32_t(t);
        }
      }
    }
  }
}

void sample_gamma1(unsigned bits, std::span<const uint8_t, 64> seed, uint16_t nonce, Poly& a) {
  varlow::KeccakSponge prf = seeded(varlow::KeccakSponge::shake256(), seed, nonce);
  common::Wiped<std::array<uint8_t, 32 * 20>> stream;
  // 576 bytes for 18 bits, 640 for 20.
  const std::span<uint8_t> used = std::span<uint8_t>(stream).first(32 * bits);
  prf.squeeze(used);
  unpack_offset(used, int32_t(1) << (bits - 1), bits, a);
}

void sample_in_ball(unsigned tau, std::span<const uint8_t, 32> seed, Poly& c) {
  varlow::KeccakSponge xof = varlow::KeccakSponge::shake256();
  xof.absorb(seed);
  std::array<uint8_t, kShake256Rate> block;
  xof.squeeze(block);
  // The first 8 bytes supply 64 sign bits, enough for tau up to 60; positions start at byte 8.
  uint64_t signs = common::load_u64_le(block.data());
  size_t pos = 8;
  c.fill(0);
  for (unsigned i = kN - tau; i < kN; ++i) {
    unsigned b;
    do {
      if (pos == block.size()) {
        xof.squeeze(block);
        pos = 0;
      }
      b = block[pos++];
    } while (b > i);
    // Moving the old value out before overwriting it adds exactly one nonzero coefficient per
    // step, also when b == i, as c[i] is still 0.
    c[i] = c[b];
    c[b] = 1 - 2 * int32_t(signs & 1);
    signs >>= 1;
  }
}

void pack_plain(const Poly& a, unsigned bits, std::span<uint8_t> out) {
  std::array<uint32_t, kN> v;
  for (unsigned i = 0; i < kN; ++i) v[i] = uint32_t(a[i]);
  varlow::pack_bits(v, bits, out);
}

void unpack_plain(std::span<const uint8_t> in, unsigned bits, Poly& a) {
  std::array<uint32_t, kN> v;
  varlow::unpack_bits(in, bits, v);
  for (unsigned i = 0; i < kN; ++i) a[i] = int32_t(v[i]);
}

void pack_offset(const Poly& a, int32_t base, unsigned bits, std::span<uint8_t> out) {
  common::Wiped<std::array<uint32_t, kN>> v;
  // The subtraction makes signed values non-negative: with base 2, coefficients -2..2 become 4..0.
  for (unsigned i = 0; i < kN; ++i) v[i] = uint32_t(base - a[i]);
  varlow::pack_bits(v, bits, out);
}

void unpack_offset(std::span<const uint8_t> in, int32_t base, unsigned bits, Poly& a) {
  common::Wiped<std::array<uint32_t, kN>> v;
  varlow::unpack_bits(in, bits, v);
  for (unsigned i = 0; i < kN; ++i) a[i] = base - int32_t(v[i]);
}

}  // namespace oqs::dilithium
