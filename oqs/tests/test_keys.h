#pragma once
// A Classic McEliece key pair made once per build and cached on disk: key
// generation is slow, and far slower under emulation.

#include <cstdint>
#include <vector>

namespace oqs::testing {

struct McElieceTestKeys {
  std::vector<uint8_t> public_key;
  std::vector<uint8_t> secret_key;
};

// index selects one of several independent cached key pairs.
const McElieceTestKeys& mceliece_test_keys(int index = 0);

}  // namespace oqs::testing
