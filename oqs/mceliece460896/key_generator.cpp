/*
 * Expands the seed into one buffer and tries to build a key pair from its parts, looping until
 * both steps that can reject have passed. goppa_polynomial turns f into g, make_public_key turns g
 * and the support values into the public key and pi, and control_bits encodes pi behind g. The
 * secret key is written only after both succeed.
 */
#include "oqs/mceliece460896/key_generator.h"

#include <cstring>
#include <memory>

#include "common/secret.h"
#include "oqs/mceliece460896/control_bits.h"
#include "oqs/mceliece460896/goppa_polynomial.h"
#include "oqs/mceliece460896/public_key.h"
#include "varlow_kem/keccak.h"

namespace oqs::mceliece460896 {
namespace {

// The expanded seed: s (576) || support values (8192 x 4) || f (96 x 2) ||
// the next seed (32).
constexpr size_t kPermBytes = 4 * kFieldSize;
constexpr size_t kExpandedBytes = kErrorBytes + kPermBytes + kGoppaBytes + kSeedBytes;

struct KeyGenState {
  uint8_t seed[1 + kSeedBytes];
  uint8_t expanded[kExpandedBytes];
  Gf f[kT];
  Gf g[kT];
  uint32_t perm[kFieldSize];
  int16_t pi[kFieldSize];
  PublicKeyScratch public_key;
  ControlBitsScratch control;
  ~KeyGenState() { common::secure_wipe(this, sizeof *this); }
};

}  // namespace

void generate_key_pair(uint8_t* public_key, uint8_t* secret_key, const uint8_t seed[kSeedBytes],
                       const Kernels& kernels) {
  auto s = std::make_unique<KeyGenState>();
  s->seed[0] = 64;
  std::memcpy(s->seed + 1, seed, kSeedBytes);
  for (;;) {
    varlow::varlow_shake256(s->expanded, s->seed);
    // Saved before either step can reject: a continue must hash new bytes, or the loop would
    // repeat the same failure forever. Byte 0 stays 64.
    std::memcpy(s->seed + 1, s->expanded + kExpandedBytes - kSeedBytes, kSeedBytes);

    // Located from the end: f starts at byte 33344 of 33568, the support values at 576.
    const uint8_t* f_bytes = s->expanded + kExpandedBytes - kSeedBytes - kGoppaBytes;
    for (size_t i = 0; i < kT; ++i) {
      // Little-endian pairs cut to 13 bits: FF FF gives 0x1FFF.
      s->f[i] = Gf((f_bytes[2 * i] | f_bytes[2 * i + 1] << 8) & kGfMask);
    }
    if (!goppa_polynomial(s->g, s->f)) continue;

    const uint8_t* perm_bytes = f_bytes - kPermBytes;
    for (size_t i = 0; i < kFieldSize; ++i) {
      s->perm[i] = uint32_t(perm_bytes[4 * i]) | uint32_t(perm_bytes[4 * i + 1]) << 8 |
                   uint32_t(perm_bytes[4 * i + 2]) << 16 | uint32_t(perm_bytes[4 * i + 3]) << 24;
    }
    if (!make_public_key(public_key, s->pi, s->g, s->perm, s->public_key, kernels)) continue;

    std::memcpy(secret_key, s->expanded, kErrorBytes);
    uint8_t* g_out = secret_key + kErrorBytes;
    for (size_t i = 0; i < kT; ++i) {
      g_out[2 * i] = uint8_t(s->g[i]);
      g_out[2 * i + 1] = uint8_t(s->g[i] >> 8);
    }
    control_bits(g_out + kGoppaBytes, s->pi, s->control, kernels);
    return;
  }
}

}  // namespace oqs::mceliece460896
