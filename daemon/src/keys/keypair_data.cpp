// The rotating key pair. The policy's members are read leniently (what the
// control service and the configuration refresh put there), the key type
// strictly: only X25519 keys exist here.
#include "daemon/src/keys/keypair_data.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <sodium.h>

#include "common/debug_text.h"
#include "common/encoding.h"
#include "common/secret.h"
#include "common/utc_time.h"

namespace wendral::key {
namespace {

using nlohmann::json;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNanos = std::numeric_limits<int64_t>::min();

// Returns a pointer into policy, good only while policy lives unchanged, or nullptr when policy is
// no object or lacks the name. A member that is present with the value null gives a non-null
// pointer.
const json* member(const KeyPolicy& policy, const char* name) {
  if (!policy.is_object()) return nullptr;
  auto it = policy.find(name);
  return it == policy.end() ? nullptr : &*it;
}

int64_t validity_minutes(const KeyPolicy& policy) {
  const json* m = member(policy, "key_validity_minutes");
  if (m == nullptr) return kDefaultKeyValidityMinutes;
  // is_number_integer is also true for unsigned values, so these are tested first; otherwise 2^63
  // would be converted to a negative number instead of falling back to the default.
  if (m->is_number_unsigned()) {
    const auto v = m->get<uint64_t>();
    return v <= uint64_t(std::numeric_limits<int64_t>::max()) ? int64_t(v)
                                                              : kDefaultKeyValidityMinutes;
  }
  // Reached by integers stored as signed. Negative values pass through and give a window that ends
  // before it starts.
  if (m->is_number_integer()) return m->get<int64_t>();
  return kDefaultKeyValidityMinutes;
}

// The key size the policy asks for; 256 for anything but a non-negative integer.
uint64_t key_size_bits(const KeyPolicy& policy) {
  const json* m = member(policy, "key_size_bits");
  if (m == nullptr) return 256;
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  // Parsed non-negative numbers are stored as unsigned, but one set from a C++ int, as in
  // make_key_policy, is stored as signed and has to be accepted here. -5 falls through to 256.
  if (m->is_number_integer() && m->get<int64_t>() >= 0) return uint64_t(m->get<int64_t>());
  return 256;
}

// Takes the detour over base64 so that the WgKey gets all its forms from one place. The
// intermediate text may encode the private key and is wiped once the WgKey holds its own copy.
ExResult<WgKey> key_of(std::span<const uint8_t, 32> bytes) {
  std::string text = common::base64_encode(bytes);
  auto key = keypair_from_base64(text);
  common::secure_wipe(text.data(), text.size());
  return key;
}

}  // namespace

KeyPolicy make_key_policy(std::string_view key_type) {
  // Folds ASCII letters only, independent of the locale: "Curve25519" becomes "curve25519", the
  // one spelling that generate_rotating_keypair accepts.
  std::string lower(key_type);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return json{{"key_type", lower},
              {"key_size_bits", 256},
              {"key_validity_minutes", 1}};
}

common::WallTime add_minutes_saturating(common::WallTime t, int64_t minutes,
                                        int64_t seconds_per_minute) {
  int64_t length = 0;
  // A signed 64-bit count of nanoseconds holds about 292 years: at 60 seconds a minute,
  // 153,722,867 minutes still fit and one more saturates. The inner product is formed before the
  // checked multiplication, so seconds_per_minute must stay small; the callers here pass 30 and
  // 60.
  if (__builtin_mul_overflow(minutes, seconds_per_minute * kNanosPerSecond, &length)) {
    length = minutes > 0 ? kMaxNanos : kMinNanos;
  }
  int64_t out = 0;
  // The sum can overflow only when both operands have the same sign, so the sign of length tells
  // which end was passed.
  if (__builtin_add_overflow(t.count(), length, &out)) out = length > 0 ? kMaxNanos : kMinNanos;
  return common::WallTime(out);
}

ExResult<KeypairData> generate_rotating_keypair(const KeyPolicy& policy,
                                                const KeypairData* previous,
                                                const common::Clock& clock,
                                                common::RandomSource& random) {
  const json* type = member(policy, "key_type");
  if (type == nullptr || !type->is_string()) {
    return ex(ExceptionType::UnsupportedKeyPolicy,
              fmt::format("Unsupported key policy, cannot understand key type {}.",
                          type == nullptr ? std::string("null") : type->dump()));
  }
  // get_ref throws for a value that is not a string; the check above rules that out.
  const auto& type_text = type->get_ref<const std::string&>();
  if (type_text != kRotatingKeyType) {
    return ex(ExceptionType::UnsupportedKeyPolicy,
              fmt::format("Unsupported key policy, key type {} is not known.", type_text));
  }
  const int64_t minutes = validity_minutes(policy);
  if (const uint64_t bits = key_size_bits(policy); bits != 256) {
    return ex(ExceptionType::UnsupportedKeyPolicy,
              fmt::format("Unsupported key policy (key size of {} bits is not allowed)", bits));
  }

  // Randomness is drawn only after the policy has been accepted.
  common::SecretArray<32> secret;
  random.fill(secret.span());
  common::SecretArray<32> public_key;
  // libsodium clamps a copy of the scalar internally, so the stored private key remains the random
  // bytes as drawn.
  crypto_scalarmult_base(public_key.span().data(), secret.span().data());
  auto private_wg = key_of(secret.span());
  auto public_wg = key_of(public_key.span());
  if (!private_wg) return common::Unexpected(private_wg.error());
  if (!public_wg) return common::Unexpected(public_wg.error());

  const common::WallTime now = clock.wall_now();
  // Only the window follows the previous pair. created_at and next_upload_attempt use now, so the
  // upload is due at once even if the window opens later.
  const common::WallTime start = previous != nullptr && previous->expiry ? *previous->expiry : now;
  KeypairData out;
  out.key_type = std::string(kRotatingKeyType);
  out.private_key = std::move(*private_wg);
  out.public_key = std::move(*public_wg);
  out.created_at = now;
  out.next_upload_attempt = now;
  // Counting 30 seconds per minute halves the window without dividing minutes, so odd values lose
  // nothing: 1 minute puts the midpoint at 30 seconds. For 43200 minutes the midpoint is 15 days
  // after start and the expiry 30.
  out.midpoint = add_minutes_saturating(start, minutes, 30);
  out.expiry = add_minutes_saturating(start, minutes, 60);
  return out;
}

ExResult<KeypairData> generate_registration_keypair(const KeyPolicy& policy,
                                                    const common::Clock& clock,
                                                    common::RandomSource& random) {
  auto pair = generate_rotating_keypair(policy, nullptr, clock, random);
  if (!pair) {
    // The exception type is kept, so callers can still tell the cause by type; only the message
    // changes.
    return ex(pair.error().exception_type,
              "generate reg keypair failed: " + pair.error().message);
  }
  return pair;
}

// Copies member by member because the keys are duplicated through their own clone(). A new member
// has to be added here too, or the clone silently keeps its default.
KeypairData KeypairData::clone() const {
  KeypairData out;
  out.upload_retry_delay = upload_retry_delay;
  out.key_type = key_type;
  out.private_key = private_key.clone();
  out.public_key = public_key.clone();
  out.created_at = created_at;
  out.next_upload_attempt = next_upload_attempt;
  out.midpoint = midpoint;
  out.expiry = expiry;
  out.activated = activated;
  return out;
}

std::string KeypairData::debug() const {
  // The private key is a fixed word in the format string and not an argument, so no form of it is
  // read here.
  return fmt::format(
      "KeypairData {{ upload_retry_delay_ms: {}, key_type: {}, private_key: <redacted>, "
      "public_key: {}, created_at: {}, next_upload_attempt: {}, midpoint: {}, expiry: {}, "
      "activated: {} }}",
      upload_retry_delay.count(), common::debug_quoted(key_type),
      common::debug_quoted(public_key.base64_text), common::format_utc(created_at),
      common::format_utc(next_upload_attempt), common::format_utc(midpoint),
      expiry ? fmt::format("Some({})", common::format_utc(*expiry)) : std::string("None"),
      activated);
}

}  // namespace wendral::key
