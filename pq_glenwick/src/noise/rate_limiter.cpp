#include "pq_glenwick/src/noise/rate_limiter.h"

#include "common/bytes.h"
#include "pq_glenwick/src/crypto/blake2s.h"

namespace glenwick::noise {

std::array<uint8_t, 32> derive_label_key(std::string_view label, std::span<const uint8_t, 32> key) {
  return crypto::blake2s::hash({common::as_bytes(label), key});
}

std::shared_ptr<RateLimiter> RateLimiter::create(
    std::string name, const std::shared_ptr<const handshakecert::HandshakeCert>& certificate,
    const handshakecert::PublicKey& public_key, uint64_t limit, const common::Clock& clock,
    common::RandomSource& random) {
  const std::span<const uint8_t, 32> source =
      certificate ? certificate->public_key().as_bytes() : public_key.as_bytes();
  return std::shared_ptr<RateLimiter>(
      new RateLimiter(std::move(name), source, limit, clock, random));
}

RateLimiter::RateLimiter(std::string name, std::span<const uint8_t, 32> key_source, uint64_t limit,
                         const common::Clock& clock, common::RandomSource& random)
    : clock_(&clock),
      name_(std::move(name)),
      limit_(limit),
      start_time_(clock.now()),
      last_reset_(start_time_),
      mac1_key_(derive_label_key("mac1----", key_source)),
      cookie_key_(derive_label_key("cookie--", key_source)),
      public_key_(std::array<uint8_t, 32>{}) {
  random.fill(nonce_key_.span());
  random.fill(secret_key_.span());
  std::copy(key_source.begin(), key_source.end(), public_key_.write()->begin());
}

}  // namespace glenwick::noise
