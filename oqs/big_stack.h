#pragma once
// Key generation on a thread with a 16,000,000-byte stack, as the handshake
// (Varlow key pairs) and the key store (McEliece key pairs) run it: room for a
// key generation that keeps large matrices on the stack (PQClean's McEliece
// does; ours works on the heap).

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secret.h"
#include "oqs/oqs.h"

namespace oqs {

inline constexpr size_t kBigStackBytes = 16'000'000;

enum class OqsErrorKind : uint8_t { AlgorithmDisabled, Generic, ExternalLibrary };

struct OqsError {
  OqsErrorKind kind;
  // "OQS Error: Algorithm has been disabled", "OQS Error!",
  // "OQS error: OpenSSL call failed".
  [[nodiscard]] std::string_view text() const;
  bool operator==(const OqsError&) const = default;
};

struct KemKeyPair {
  std::vector<uint8_t> public_key;
  common::SecretBytes secret_key;
};

// Runs kem.keypair on a new thread with a kBigStackBytes stack and joins it at
// once. Status 0 gives both buffers at the record's lengths, -1 the generic
// error, anything else the external-library error; a thread the system
// refuses is the generic error too. A record without a keypair function and a
// thread that cannot be joined end the process.
[[nodiscard]] common::Result<KemKeyPair, OqsError> kem_keypair_on_big_stack(const OQS_KEM& kem);

}  // namespace oqs
