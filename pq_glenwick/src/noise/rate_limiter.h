#pragma once
// Handshake flood protection: counts handshake messages per reset period and,
// over the limit, answers with cookie replies instead of doing the work. The
// device owns one (limit 100) for every verification; each tunnel owns one
// (limit 10) whose count its timer step resets.
//
// Threads: shared by the device's receive threads, its rate-limiter thread and
// the tunnel timer step. Counters are atomics; each key sits under its own
// read-write lock; last_reset_ under its mutex.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/clock.h"
#include "common/random.h"
#include "common/secret.h"
#include "common/sync.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/handshakecert/public_key.h"

namespace glenwick::noise {

class RateLimiter {
 public:
  // The keys derive from the certificate's public key when a certificate is
  // given, else from public_key: mac1_key = BLAKE2s("mac1----" || key),
  // cookie_key = BLAKE2s("cookie--" || key). nonce_key (32 bytes) and the
  // cookie secret (16 bytes) are drawn from `random`; both counts start at 0
  // and start_time and last_reset at the clock's now. `clock` must outlive the
  // limiter.
  [[nodiscard]] static std::shared_ptr<RateLimiter> create(
      std::string name, const std::shared_ptr<const handshakecert::HandshakeCert>& certificate,
      const handshakecert::PublicKey& public_key, uint64_t limit, const common::Clock& clock,
      common::RandomSource& random);

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] uint64_t limit() const { return limit_; }
  [[nodiscard]] uint32_t count() const { return count_.load(); }
  [[nodiscard]] std::array<uint8_t, 32> mac1_key() const { return *mac1_key_.read(); }
  [[nodiscard]] std::array<uint8_t, 32> cookie_key() const { return *cookie_key_.read(); }
  [[nodiscard]] std::array<uint8_t, 32> public_key() const { return *public_key_.read(); }

 private:
  RateLimiter(std::string name, std::span<const uint8_t, 32> key_source, uint64_t limit,
              const common::Clock& clock, common::RandomSource& random);

  const common::Clock* clock_;
  const std::string name_;
  const uint64_t limit_;
  const common::MonoTime start_time_;
  common::SecretArray<32> nonce_key_;
  common::SecretArray<16> secret_key_;
  std::atomic<uint64_t> nonce_counter_{0};
  std::atomic<uint32_t> count_{0};
  common::Mutex<common::MonoTime> last_reset_;
  common::RwLock<std::array<uint8_t, 32>> mac1_key_;
  common::RwLock<std::array<uint8_t, 32>> cookie_key_;
  common::RwLock<std::array<uint8_t, 32>> public_key_;
};

// BLAKE2s-256 of an 8-byte label followed by a 32-byte key: the mac1 key
// ("mac1----") and the cookie key ("cookie--") of the WireGuard protocol.
[[nodiscard]] std::array<uint8_t, 32> derive_label_key(std::string_view label,
                                                       std::span<const uint8_t, 32> key);

}  // namespace glenwick::noise
