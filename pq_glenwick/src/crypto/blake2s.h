#pragma once
// BLAKE2s (RFC 7693) in its three uses by the tunnel: plain hash (1..32-byte
// digests), keyed MAC (16-byte results) and HMAC-BLAKE2s (RFC 2104 over
// BLAKE2s-256, 64-byte block), plus the Noise key-derivation functions and the
// mac1/mac2 trailer of handshake messages.
//
// Pure functions over caller-owned buffers; nothing allocates. A Blake2s state
// belongs to one thread at a time. Size rules (out_len 1..32, keys 1..32 bytes,
// HMAC keys exactly 32, messages of at least 32 bytes for append_macs) are the
// caller's duty: breaking one is a programming error and ends the process.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "common/secret.h"

namespace glenwick::crypto {

inline constexpr size_t kBlake2sBlockBytes = 64;
inline constexpr size_t kBlake2sMaxOutBytes = 32;
inline constexpr size_t kBlake2sMacBytes = 16;

// One incremental state for hash, keyed MAC and HMAC. Copyable (a copy is an
// independent state, e.g. a precomputed prefix); wipes itself on destruction.
class Blake2s {
 public:
  ~Blake2s();
  Blake2s(const Blake2s&) = default;
  Blake2s& operator=(const Blake2s&) = default;

  // Absorbs bytes. The last block stays buffered until finalize, so input that
  // ends exactly on a 64-byte boundary is finished with that block flagged last.
  void update(std::span<const uint8_t> bytes);

  // The first out_len bytes are the digest, the rest zero. In HMAC mode the
  // result is the outer hash. The state is wiped afterwards and must not be
  // used again.
  [[nodiscard]] std::array<uint8_t, 32> finalize();

 private:
  Blake2s() = default;
  friend Blake2s make_blake2s(size_t out_len, std::span<const uint8_t> key);
  friend Blake2s hmac_blake2s_init(std::span<const uint8_t, 32> key);

  void compress(const uint8_t* block, bool last);

  std::array<uint32_t, 8> h_{};
  std::array<uint8_t, kBlake2sBlockBytes> block_{};
  size_t fill_ = 0;
  uint64_t t_ = 0;
  size_t out_len_ = 32;
  bool hmac_ = false;
  std::array<uint8_t, kBlake2sBlockBytes> outer_{};
};

// Keyed BLAKE2s with the given digest length; an empty key gives the plain hash.
[[nodiscard]] Blake2s make_blake2s(size_t out_len, std::span<const uint8_t> key);

// HMAC-BLAKE2s state (inner hash primed with key ^ 0x36, outer block key ^ 0x5c).
[[nodiscard]] Blake2s hmac_blake2s_init(std::span<const uint8_t, 32> key);

// HMAC-BLAKE2s-256 of bytes under a 32-byte key.
[[nodiscard]] std::array<uint8_t, 32> hmac_blake2s(std::span<const uint8_t, 32> key,
                                                   std::span<const uint8_t> bytes);

// Noise key derivation over HMAC-BLAKE2s (the WireGuard construction):
// T0 = HMAC(ck, input), T1 = HMAC(T0, 0x01), T2 = HMAC(T0, T1 || 0x02),
// T3 = HMAC(T0, T2 || 0x03). T0 is never returned.
struct Kdf2Output {
  common::SecretArray<32> t1;
  common::SecretArray<32> t2;
};
struct Kdf3Output {
  common::SecretArray<32> t1;
  common::SecretArray<32> t2;
  common::SecretArray<32> t3;
};
[[nodiscard]] common::SecretArray<32> kdf1(std::span<const uint8_t, 32> chaining_key,
                                           std::span<const uint8_t> input);
[[nodiscard]] Kdf2Output kdf2(std::span<const uint8_t, 32> chaining_key,
                              std::span<const uint8_t> input);
[[nodiscard]] Kdf3Output kdf3(std::span<const uint8_t, 32> chaining_key,
                              std::span<const uint8_t> input);

// The MAC state of one handshake: written by blake2s::append_macs, read and
// filled by the cookie-reply handling.
struct CookieState {
  uint32_t index = 0;                                 // sender index of the last MACed message
  std::optional<std::array<uint8_t, 16>> last_mac1;  // its mac1: a cookie reply's associated data
  std::optional<std::array<uint8_t, 16>> cookie;     // from the last accepted cookie reply; keys mac2
};

namespace blake2s {

[[nodiscard]] Blake2s new_hash(size_t out_len);
// key: 16 or 32 bytes (any 1..32 works); out_len defaults to the 16-byte MAC.
[[nodiscard]] Blake2s new_mac(std::span<const uint8_t> key, size_t out_len = kBlake2sMacBytes);
inline void update(Blake2s& state, std::span<const uint8_t> bytes) { state.update(bytes); }
[[nodiscard]] inline std::array<uint8_t, 32> finalize(Blake2s& state) { return state.finalize(); }

// BLAKE2s of the concatenation of the parts; bytes past out_len are zero.
[[nodiscard]] std::array<uint8_t, 32> hash(std::initializer_list<std::span<const uint8_t>> parts,
                                           size_t out_len = 32);
[[nodiscard]] std::array<uint8_t, 32> hash(std::span<const uint8_t> bytes, size_t out_len = 32);

// 16-byte keyed BLAKE2s (key 1..32 bytes) of bytes / of the concatenation of parts.
[[nodiscard]] std::array<uint8_t, 16> mac(std::span<const uint8_t> key,
                                          std::span<const uint8_t> bytes);
[[nodiscard]] std::array<uint8_t, 16> mac(std::span<const uint8_t> key,
                                          std::initializer_list<std::span<const uint8_t>> parts);

// Closes a handshake message of n >= 32 bytes whose last 32 bytes are reserved:
// mac1 = mac(mac1_key, msg[0, n-32)) at [n-32, n-16); mac2 = mac(cookie,
// msg[0, n-16)) at [n-16, n) when the state holds a cookie, else 16 zero bytes.
// Records sender_index and mac1 in the state.
void append_macs(std::span<const uint8_t, 32> mac1_key, CookieState& cookies,
                 uint32_t sender_index, std::span<uint8_t> message);

}  // namespace blake2s
}  // namespace glenwick::crypto
