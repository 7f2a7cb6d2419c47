// The parts of the algorithm layer that every algorithm uses: randomness and
// memory release. PQClean's randombytes() is served from here too.
#include <atomic>
#include <cstdlib>

#include "common/random.h"
#include "common/secret.h"
#include "oqs/oqs.h"

namespace {
using RandomAlgorithm = void (*)(uint8_t*, size_t);
std::atomic<RandomAlgorithm> g_custom_random{nullptr};
}  // namespace

extern "C" {

void OQS_randombytes(uint8_t* random_array, size_t bytes_to_read) {
  if (const RandomAlgorithm custom = g_custom_random.load()) {
    custom(random_array, bytes_to_read);
    return;
  }
  common::system_random_fill(std::span<uint8_t>(random_array, bytes_to_read));
}

void OQS_randombytes_custom_algorithm(void (*algorithm_ptr)(uint8_t*, size_t)) {
  g_custom_random.store(algorithm_ptr);
}

void OQS_MEM_cleanse(void* ptr, size_t len) { common::secure_wipe(ptr, len); }

void OQS_MEM_secure_free(void* ptr, size_t len) {
  if (ptr == nullptr) return;
  common::secure_wipe(ptr, len);
  std::free(ptr);
}

// PQClean's random source (common/randombytes.h maps randombytes to this name).
int PQCLEAN_randombytes(uint8_t* output, size_t n) {
  OQS_randombytes(output, n);
  return 0;
}

}  // extern "C"
