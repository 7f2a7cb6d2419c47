#pragma once
// The rotating tunnel key: an X25519 pair that the control service activates
// for a window of time, with its upload state, and the key policy it is made
// from. The policy is a JSON object as the control service words it:
//   {"key_type": "curve25519", "key_size_bits": 256, "key_validity_minutes": N}
// Members of the wrong type fall back as generate_rotating_keypair says.
//
// Pure: time and randomness come from the caller. The private key is wiped
// when the record is dropped and never appears in its debug form.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/random.h"
#include "daemon/src/exception.h"
#include "daemon/src/keys/key.h"

namespace wendral::key {

using KeyPolicy = nlohmann::json;

// Validity of a key when the policy names none (30 days).
inline constexpr int64_t kDefaultKeyValidityMinutes = 43'200;
inline constexpr std::string_view kRotatingKeyType = "curve25519";

// {"key_type": lower-case type, "key_size_bits": 256, "key_validity_minutes": 1}.
[[nodiscard]] KeyPolicy make_key_policy(std::string_view key_type);

struct KeypairData {
  // Added to the clock for the next upload attempt after a failed one.
  std::chrono::milliseconds upload_retry_delay{1000};
  std::string key_type;
  WgKey private_key;
  WgKey public_key;
  common::WallTime created_at{};
  common::WallTime next_upload_attempt{};
  common::WallTime midpoint{};  // middle of the validity window
  std::optional<common::WallTime> expiry;  // the key is renewed when it is reached
  bool activated = false;  // the control service confirmed the key

  // KeypairData { upload_retry_delay_ms: 1000, key_type: "curve25519",
  // private_key: <redacted>, public_key: "...", created_at: ..., ... }
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] KeypairData clone() const;
};

// A new pair for the policy. The window starts at the previous pair's expiry
// when there is one (consecutive windows join), else now; it lasts
// "key_validity_minutes" (an integer in the signed 64-bit range, negative
// ones included; else 43200), with the midpoint halfway. A window beyond the
// representable times ends at the last representable time. Failures, all
// UnsupportedKeyPolicy: "Unsupported key policy, cannot understand key type
// {JSON text}." (not a text), "Unsupported key policy, key type {text} is not
// known." (not "curve25519"), "Unsupported key policy (key size of {n} bits is
// not allowed)" (a non-negative integer other than 256; other values count as
// 256).
[[nodiscard]] ExResult<KeypairData> generate_rotating_keypair(
    const KeyPolicy& policy, const KeypairData* previous, const common::Clock& clock,
    common::RandomSource& random = common::SystemRandom::instance());

// The pair that goes into the registration: generate_rotating_keypair without
// a previous pair; a failure's message gets the context "generate reg keypair
// failed: " in front.
[[nodiscard]] ExResult<KeypairData> generate_registration_keypair(
    const KeyPolicy& policy, const common::Clock& clock,
    common::RandomSource& random = common::SystemRandom::instance());

// t + minutes * seconds_per_minute seconds, held at the ends of WallTime's range.
[[nodiscard]] common::WallTime add_minutes_saturating(common::WallTime t, int64_t minutes,
                                                      int64_t seconds_per_minute = 60);

}  // namespace wendral::key
