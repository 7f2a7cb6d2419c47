/*
 * Stretches a label into a buffered run of SHAKE-256 output and copies it out in order. liboqs's
 * random callback takes no context argument, so the one live stream is reached through a file-wide
 * pointer.
 */
#include "oqs/tests/shake_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "oqs/oqs.h"

extern "C" {
#include "fips202.h"
}

namespace oqs::testing {
namespace {

constexpr size_t kStreamBytes = 65536;
ShakeStream* g_oqs_stream = nullptr;

void from_oqs_stream(uint8_t* out, size_t n) { g_oqs_stream->fill({out, n}); }

}  // namespace

void ShakeStream::reset(std::string_view label) {
  label_ = std::string(label);
  bytes_.clear();
  at_ = 0;
}

void ShakeStream::fill(std::span<uint8_t> out) {
  // at_ never passes the buffer's end, so the subtraction cannot wrap. A first request of 32 bytes
  // squeezes 65536; one of 40000 at offset 60000 squeezes 200000.
  if (out.size() > bytes_.size() - at_) {
    // Any output of SHAKE-256 is a prefix of a longer one: squeeze again, longer.
    bytes_.resize(std::max(2 * (at_ + out.size()), kStreamBytes));
    shake256(bytes_.data(), bytes_.size(), reinterpret_cast<const uint8_t*>(label_.data()),
             label_.size());
  }
  std::memcpy(out.data(), bytes_.data() + at_, out.size());
  at_ += out.size();
}

ScopedOqsRandom::ScopedOqsRandom(std::string_view label) : stream_(label) {
  if (g_oqs_stream != nullptr) {
    std::fprintf(stderr, "ScopedOqsRandom: one at a time\n");
    std::abort();
  }
  g_oqs_stream = &stream_;
  OQS_randombytes_custom_algorithm(from_oqs_stream);
}

ScopedOqsRandom::~ScopedOqsRandom() {
  OQS_randombytes_custom_algorithm(nullptr);
  g_oqs_stream = nullptr;
}

}  // namespace oqs::testing
