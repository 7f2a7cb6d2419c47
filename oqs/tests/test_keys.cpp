/*
 * Serves McEliece key pairs by index from a process-wide map, filling a missing entry from a
 * cached fixture that holds the public key followed by the secret key.
 */
#include "test_keys.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/testing/testing.h"
#include "oqs/big_stack.h"
#include "oqs/mceliece460896.h"

namespace oqs::testing {

const McElieceTestKeys& mceliece_test_keys(int index) {
  static std::mutex mu;
  static std::map<int, McElieceTestKeys> keys;
  std::lock_guard lock(mu);
  auto it = keys.find(index);
  if (it != keys.end()) return it->second;
  auto bytes = common::testing::cached_fixture(
      "mceliece460896-" + std::to_string(index) + ".bin", [] {
        OQS_KEM* kem = OQS_KEM_new(OQS_KEM_alg_classic_mceliece_460896);
        auto pair = kem_keypair_on_big_stack(*kem);
        OQS_KEM_free(kem);
        if (!pair) throw std::runtime_error("McEliece key generation failed");
        std::vector<uint8_t> out = pair->public_key;
        out.insert(out.end(), pair->secret_key.span().begin(), pair->secret_key.span().end());
        return out;
      });
  constexpr size_t pk = mceliece460896::kPublicKeyBytes;
  // Checked before the split below, whose iterators would run past the end of a short file.
  if (bytes.size() != pk + mceliece460896::kSecretKeyBytes) {
    throw std::runtime_error("cached McEliece key pair has the wrong size");
  }
  McElieceTestKeys k{{bytes.begin(), bytes.begin() + pk}, {bytes.begin() + pk, bytes.end()}};
  // Map nodes do not move, so references handed out earlier stay valid as other indexes are added.
  return keys.emplace(index, std::move(k)).first->second;
}

}  // namespace oqs::testing
