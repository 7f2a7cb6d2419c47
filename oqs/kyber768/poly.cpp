#include "oqs/kyber768/poly.h"

#include "common/bytes.h"
#include "common/secret.h"
#include "varlow_kem/bit_pack.h"
#include "varlow_kem/keccak.h"

namespace oqs::kyber768 {
namespace {

// Compress_d(x) = round(2^d x / q) mod 2^d. The division by q is a multiply and
// a shift (no divide instruction, whose timing may depend on the secret value);
// exact for every x in [0, q) and d <= 11, as the check below proves.
constexpr uint64_t kDivQMul = 2580335;  // ceil(2^33 / q)
constexpr unsigned kDivQShift = 33;
constexpr uint16_t compress(int16_t x, unsigned d) {
  const uint32_t t = (uint32_t(uint16_t(x)) << d) + uint32_t(kQ / 2);
  return uint16_t(uint32_t((t * kDivQMul) >> kDivQShift) & ((1u << d) - 1));
}
constexpr bool compress_is_exact() {
  for (unsigned d = 1; d <= 11; ++d) {
    for (int32_t x = 0; x < kQ; ++x) {
      const uint32_t want = (((uint32_t(x) << d) + kQ / 2) / kQ) & ((1u << d) - 1);
      if (compress(int16_t(x), d) != want) return false;
    }
  }
  return true;
}
static_assert(compress_is_exact());

// Decompress_d(y) = round(q y / 2^d), halves rounded up.
constexpr int16_t decompress(uint16_t y, unsigned d) {
  return int16_t((uint32_t(y) * kQ + (1u << (d - 1))) >> d);
}

}  // namespace

void sample_ntt(std::span<const uint8_t, 32> rho, uint8_t x, uint8_t y, Poly& out) {
  varlow::KeccakSponge xof = varlow::KeccakSponge::shake128();
  const uint8_t index[2] = {x, y};
  xof.absorb(rho);
  xof.absorb(index);
  // Three blocks give 256 coefficients with overwhelming probability; then one
  // block (a multiple of 3 bytes) at a time.
  uint8_t buf[3 * 168];
  std::span<uint8_t> block(buf, sizeof(buf));
  xof.squeeze(block);
  unsigned n = 0;
  while (true) {
    for (size_t i = 0; i + 3 <= block.size() && n < kN; i += 3) {
      const uint16_t d1 = uint16_t(block[i] | ((block[i + 1] & 0x0F) << 8));
      const uint16_t d2 = uint16_t((block[i + 1] >> 4) | (block[i + 2] << 4));
      if (d1 < kQ) out[n++] = int16_t(d1);
      if (d2 < kQ && n < kN) out[n++] = int16_t(d2);
    }
    if (n == kN) return;
    block = std::span<uint8_t>(buf, 168);
    xof.squeeze(block);
  }
}

void sample_cbd2(std::span<const uint8_t, 32> seed, uint8_t nonce, Poly& out) {
  uint8_t buf[128];
  varlow::KeccakSponge prf = varlow::KeccakSponge::shake256();
  prf.absorb(seed);
  prf.absorb(std::span<const uint8_t>(&nonce, 1));
  prf.squeeze(buf);
  // Eight coefficients per 32-bit word, four bits each: (b0 + b1) - (b2 + b3).
  for (unsigned w = 0; w < kN / 8; ++w) {
    const uint32_t t = common::load_u32_le(buf + 4 * w);
    const uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (unsigned k = 0; k < 8; ++k) {
      const int16_t a = int16_t((d >> (4 * k)) & 3);
      const int16_t b = int16_t((d >> (4 * k + 2)) & 3);
      out[8 * w + k] = int16_t(a - b);
    }
  }
  common::secure_wipe(buf, sizeof(buf));
}

void encode12(const Poly& f, std::span<uint8_t, kPolyBytes> out) {
  for (unsigned i = 0; i < kN / 2; ++i) {
    const uint16_t a = uint16_t(f[2 * i]), b = uint16_t(f[2 * i + 1]);
    out[3 * i] = uint8_t(a);
    out[3 * i + 1] = uint8_t((a >> 8) | (b << 4));
    out[3 * i + 2] = uint8_t(b >> 4);
  }
}

bool decode12(std::span<const uint8_t, kPolyBytes> in, Poly& f) {
  uint16_t too_big = 0;  // accumulated without branching: keys are secret too
  for (unsigned i = 0; i < kN / 2; ++i) {
    const uint16_t a = uint16_t(in[3 * i] | ((in[3 * i + 1] & 0x0F) << 8));
    const uint16_t b = uint16_t((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
    too_big |= uint16_t((uint32_t(kQ - 1) - a) >> 16) | uint16_t((uint32_t(kQ - 1) - b) >> 16);
    f[2 * i] = int16_t(a);
    f[2 * i + 1] = int16_t(b);
  }
  return too_big == 0;
}

void compress_encode(const Poly& f, unsigned d, std::span<uint8_t> out) {
  std::array<uint16_t, kN> c;
  for (unsigned i = 0; i < kN; ++i) c[i] = compress(f[i], d);
  varlow::pack_bits(c, d, out);
  common::secure_wipe(c.data(), sizeof(c));
}

void decode_decompress(std::span<const uint8_t> in, unsigned d, Poly& f) {
  std::array<uint16_t, kN> c;
  varlow::unpack_bits(in, d, c);
  for (unsigned i = 0; i < kN; ++i) f[i] = decompress(c[i], d);
}

void from_message(std::span<const uint8_t, 32> m, Poly& f) {
  for (unsigned i = 0; i < kN; ++i) {
    const uint16_t bit = (m[i / 8] >> (i % 8)) & 1;
    f[i] = int16_t(uint16_t(-bit) & uint16_t((kQ + 1) / 2));
  }
}

void to_message(const Poly& f, std::span<uint8_t, 32> m) {
  for (unsigned i = 0; i < 32; ++i) {
    uint8_t byte = 0;
    for (unsigned j = 0; j < 8; ++j) byte = uint8_t(byte | (compress(f[8 * i + j], 1) << j));
    m[i] = byte;
  }
}

void make_canonical(Poly& f) {
  for (int16_t& c : f) c = canonical(c);
}

}  // namespace oqs::kyber768
