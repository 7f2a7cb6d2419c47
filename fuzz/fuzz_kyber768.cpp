// Our Kyber768 against PQClean's ML-KEM-768, on the keys and ciphertexts a
// peer sends us. What must hold:
//   - the same seeds give byte-identical key pairs;
//   - a public key, damaged or not, is refused exactly when one of its
//     coefficients is q or more; one that is taken encapsulates exactly as
//     PQClean's does;
//   - a ciphertext, damaged or not, decapsulates to PQClean's key (the
//     encapsulated one when intact, the implicit-rejection key otherwise);
//   - in the (9, 3) compression, which PQClean does not have, an intact
//     ciphertext gives the encapsulated key and a damaged one
//     SHAKE-256(z || ciphertext).
//
// Input: [64] d || z [32] m, then [1] patch counts (bits 0-1 for the public
// key, bits 2-3 for the (10, 4) ciphertext, bits 4-5 for the (9, 3) one)
// followed by those patches (fuzz_input.h). Short inputs are padded with 0.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "oqs/kyber768.h"
#include "oqs/tests/pqclean_mlkem768.h"

extern "C" {
#include "fips202.h"
}

namespace {

using namespace oqs::kyber768;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kQ = 3329;
constexpr size_t kPolyBytes = 384;  // 256 coefficients of 12 bits

Bytes fixed(fuzz::Input& in, size_t n) {
  const auto b = in.bytes(n);
  Bytes out(b.begin(), b.end());
  out.resize(n, 0);
  return out;
}

// Every coefficient of t-hat (the first 3 x 384 bytes) below q.
bool coefficients_below_q(const Bytes& pk) {
  for (size_t i = 0; i + 3 <= 3 * kPolyBytes; i += 3) {
    const uint16_t c0 = static_cast<uint16_t>(pk[i] | (pk[i + 1] & 0x0f) << 8);
    const uint16_t c1 = static_cast<uint16_t>(pk[i + 1] >> 4 | pk[i + 2] << 4);
    if (c0 >= kQ || c1 >= kQ) return false;
  }
  return true;
}

std::span<const uint8_t, kPublicKeyBytes> pk_span(const Bytes& pk) {
  return std::span<const uint8_t, kPublicKeyBytes>(pk.data(), kPublicKeyBytes);
}
std::span<const uint8_t, kSecretKeyBytes> sk_span(const Bytes& sk) {
  return std::span<const uint8_t, kSecretKeyBytes>(sk.data(), kSecretKeyBytes);
}

Bytes decapsulate(Compression c, const Bytes& ct, const Bytes& sk) {
  Bytes ss(kSharedSecretBytes);
  if (!decaps(c, std::span<uint8_t, kSharedSecretBytes>(ss.data(), kSharedSecretBytes), ct,
              sk_span(sk))) {
    fuzz::fail("decapsulation of a well-sized ciphertext failed");
  }
  return ss;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const Bytes seeds = fixed(in, 2 * kSeedBytes);
  const Bytes m = fixed(in, kSeedBytes);
  const uint8_t counts = in.byte();

  Bytes pk(kPublicKeyBytes), sk(kSecretKeyBytes);
  Bytes their_pk(kPublicKeyBytes), their_sk(kSecretKeyBytes);
  keypair_derand(std::span<uint8_t, kPublicKeyBytes>(pk.data(), kPublicKeyBytes),
                 std::span<uint8_t, kSecretKeyBytes>(sk.data(), kSecretKeyBytes),
                 std::span<const uint8_t, 2 * kSeedBytes>(seeds.data(), seeds.size()));
  if (PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(their_pk.data(), their_sk.data(),
                                                       seeds.data()) != 0 ||
      pk != their_pk || sk != their_sk) {
    fuzz::fail("key pairs differ");
  }

  // A peer's public key.
  Bytes peer_pk = pk;
  fuzz::apply_patches(in, peer_pk, counts & 3);
  Bytes ct(kCiphertextBytes10_4), ss(kSharedSecretBytes);
  const bool taken =
      encaps_derand(kCompression10_4, ct,
                    std::span<uint8_t, kSharedSecretBytes>(ss.data(), kSharedSecretBytes),
                    pk_span(peer_pk), std::span<const uint8_t, kSeedBytes>(m.data(), kSeedBytes))
          .has_value();
  if (taken != coefficients_below_q(peer_pk)) fuzz::fail("public key check wrong");
  if (taken) {
    Bytes their_ct(kCiphertextBytes10_4), their_ss(kSharedSecretBytes);
    if (PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(their_ct.data(), their_ss.data(),
                                                     peer_pk.data(), m.data()) != 0 ||
        ct != their_ct || ss != their_ss) {
      fuzz::fail("encapsulations differ");
    }
  }
  if (peer_pk != pk) {
    // The ciphertexts below answer our own key.
    if (!encaps_derand(kCompression10_4, ct,
                       std::span<uint8_t, kSharedSecretBytes>(ss.data(), kSharedSecretBytes),
                       pk_span(pk), std::span<const uint8_t, kSeedBytes>(m.data(), kSeedBytes))) {
      fuzz::fail("own public key refused");
    }
  }

  // A peer's (10, 4) ciphertext.
  Bytes peer_ct = ct;
  fuzz::apply_patches(in, peer_ct, (counts >> 2) & 3);
  Bytes their_key(kSharedSecretBytes);
  if (PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(their_key.data(), peer_ct.data(), sk.data()) != 0) {
    fuzz::fail("PQClean decapsulation failed");
  }
  const Bytes key = decapsulate(kCompression10_4, peer_ct, sk);
  if (key != their_key) fuzz::fail("decapsulations differ");
  if (peer_ct == ct && key != ss) fuzz::fail("intact ciphertext gave another key");

  // A peer's (9, 3) ciphertext.
  Bytes ct93(kCiphertextBytes9_3), ss93(kSharedSecretBytes);
  if (!encaps_derand(kCompression9_3, ct93,
                     std::span<uint8_t, kSharedSecretBytes>(ss93.data(), kSharedSecretBytes),
                     pk_span(pk), std::span<const uint8_t, kSeedBytes>(m.data(), kSeedBytes))) {
    fuzz::fail("own public key refused (9, 3)");
  }
  Bytes peer_ct93 = ct93;
  fuzz::apply_patches(in, peer_ct93, (counts >> 4) & 3);
  const Bytes key93 = decapsulate(kCompression9_3, peer_ct93, sk);
  if (peer_ct93 == ct93) {
    if (key93 != ss93) fuzz::fail("intact (9, 3) ciphertext gave another key");
  } else {
    Bytes z_c(sk.end() - kSeedBytes, sk.end());
    z_c.insert(z_c.end(), peer_ct93.begin(), peer_ct93.end());
    Bytes reject(kSharedSecretBytes);
    shake256(reject.data(), reject.size(), z_c.data(), z_c.size());
    if (key93 != reject) fuzz::fail("damaged (9, 3) ciphertext not rejected implicitly");
  }
  return 0;
}
