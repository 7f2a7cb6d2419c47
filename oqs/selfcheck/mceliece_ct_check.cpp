// Constant-time check of our Classic McEliece 460896, run under valgrind's
// memcheck by scripts/ct-check. The secret inputs are marked undefined, so
// memcheck reports every branch and every memory address computed from them:
// decapsulation with the secret key and the ciphertext secret, encapsulation
// with secret random bytes, key generation with a secret seed (with each build
// of its kernels). The library is built with OQS_MCELIECE_CT_CHECK, which
// turns its declassify() marks (the values the algorithm reveals on purpose)
// into memcheck's "defined" marks. Any report is a finding.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <vector>

#include "common/random.h"
#include "oqs/mceliece460896.h"
#include "oqs/mceliece460896/key_generator.h"

namespace {

namespace mc = oqs::mceliece460896;
using Bytes = std::vector<uint8_t>;

template <class T>
void secret(T& bytes) {
  VALGRIND_MAKE_MEM_UNDEFINED(bytes.data(), bytes.size());
}
template <class T>
void reveal(T& bytes) {
  VALGRIND_MAKE_MEM_DEFINED(bytes.data(), bytes.size());
}

// Random bytes that memcheck treats as secret.
class SecretRandom final : public common::RandomSource {
 public:
  void fill(std::span<uint8_t> out) override {
    inner_.fill(out);
    VALGRIND_MAKE_MEM_UNDEFINED(out.data(), out.size());
  }

 private:
  common::DeterministicRandom inner_{42};
};

}  // namespace

int main() {
  Bytes pk(mc::kPublicKeyBytes), sk(mc::kSecretKeyBytes), ct(mc::kCiphertextBytes);
  Bytes ss(mc::kSharedSecretBytes), ss2(mc::kSharedSecretBytes);
  auto pk_span = [&] { return std::span<const uint8_t, mc::kPublicKeyBytes>(pk); };

  for (const mc::Kernels* k : {&mc::portable_kernels(), mc::avx2_kernels()}) {
    if (k == nullptr) continue;
    std::printf("key generation, %s kernels\n", k->name);
    Bytes seed(mc::kSeedBytes, 7);
    secret(seed);
    mc::generate_key_pair(pk.data(), sk.data(), seed.data(), *k);
    reveal(pk);
    reveal(sk);
  }

  std::printf("encapsulation\n");
  SecretRandom random;
  mc::encaps(std::span<uint8_t, mc::kCiphertextBytes>(ct),
             std::span<uint8_t, mc::kSharedSecretBytes>(ss), pk_span(), random);
  reveal(ct);
  reveal(ss);

  for (const char* which : {"valid", "damaged"}) {
    std::printf("decapsulation, %s ciphertext\n", which);
    if (which[0] == 'd') ct[5] ^= 0x10;
    secret(sk);
    secret(ct);
    mc::decaps(std::span<uint8_t, mc::kSharedSecretBytes>(ss2),
               std::span<const uint8_t, mc::kCiphertextBytes>(ct),
               std::span<const uint8_t, mc::kSecretKeyBytes>(sk));
    reveal(sk);
    reveal(ct);
    reveal(ss2);
    if ((ss2 == ss) != (which[0] == 'v')) {
      std::printf("wrong shared secret\n");
      return 1;
    }
  }
  return 0;
}
