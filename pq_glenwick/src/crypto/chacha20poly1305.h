#pragma once
// ChaCha20-Poly1305 (RFC 8439) with the tunnel's counter nonce, and
// XChaCha20-Poly1305 (24-byte nonce, HChaCha20 subkey) for cookie replies.
//
// Pure functions over caller-owned buffers; nothing allocates, nothing is
// shared, any thread may call them. The ChaCha20 and Poly1305 code is chosen
// once, at run time, from what the CPU offers: on x86_64 SSE2, AVX2, AVX-512
// (F and VL) or AVX-512 with IFMA, on ARM builds with NEON the NEON code, else
// the portable code (aead_impl.h lists the forms); the results are the same
// on every path.
//
// Buffers: the destination must not partially overlap the input (sealing or
// opening exactly in place, same start address, is allowed). Size rules are the
// caller's duty; breaking one is a programming error and ends the process:
//   seal: dst.size() >= plaintext.size() + 16;
//   open: ciphertext.size() >= 16 and dst.size() >= ciphertext.size() - 16.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace glenwick::crypto {

inline constexpr size_t kAeadKeyBytes = 32;
inline constexpr size_t kAeadNonceBytes = 12;
inline constexpr size_t kAeadXNonceBytes = 24;
inline constexpr size_t kAeadTagBytes = 16;

// The only failure of an open. The tunnel reports it as TunnelError's
// InvalidAeadTag.
enum class AeadError : uint8_t { InvalidAeadTag };

using AeadKey = std::span<const uint8_t, kAeadKeyBytes>;

// The counter nonce: 4 zero bytes, then the counter as u64 little-endian.
[[nodiscard]] std::array<uint8_t, kAeadNonceBytes> counter_nonce(uint64_t counter);

namespace chacha20poly1305 {

// Writes the ciphertext to dst[0, n) and the tag to dst[n, n+16); returns n + 16.
size_t seal(AeadKey key, std::span<const uint8_t, kAeadNonceBytes> nonce,
            std::span<const uint8_t> associated_data, std::span<const uint8_t> plaintext,
            std::span<uint8_t> dst);

// The last 16 input bytes are the tag. On success returns dst's first n - 16
// bytes (the plaintext). On a mismatch the whole of dst, as handed in, is
// zeroed and the result is InvalidAeadTag. The tag comparison is constant-time.
[[nodiscard]] common::Result<std::span<uint8_t>, AeadError> open(
    AeadKey key, std::span<const uint8_t, kAeadNonceBytes> nonce,
    std::span<const uint8_t> associated_data, std::span<const uint8_t> ciphertext_and_tag,
    std::span<uint8_t> dst);

// XChaCha20-Poly1305: subkey = HChaCha20(key, nonce[0, 16)), then seal/open
// with the nonce 0,0,0,0 || nonce[16, 24).
size_t xseal(AeadKey key, std::span<const uint8_t, kAeadXNonceBytes> nonce,
             std::span<const uint8_t> associated_data, std::span<const uint8_t> plaintext,
             std::span<uint8_t> dst);
[[nodiscard]] common::Result<std::span<uint8_t>, AeadError> xopen(
    AeadKey key, std::span<const uint8_t, kAeadXNonceBytes> nonce,
    std::span<const uint8_t> associated_data, std::span<const uint8_t> ciphertext_and_tag,
    std::span<uint8_t> dst);

}  // namespace chacha20poly1305

// The counter-nonce forms used by handshake fields and data packets.
size_t aead_chacha20_seal(std::span<uint8_t> dst, AeadKey key, uint64_t counter,
                          std::span<const uint8_t> plaintext,
                          std::span<const uint8_t> associated_data);
// Stops the process with "assertion failed: plaintext.len() + 16 >= ciphertext.len()"
// when dst is too small for the plaintext.
[[nodiscard]] common::Result<std::span<uint8_t>, AeadError> aead_chacha20_open(
    std::span<uint8_t> dst, AeadKey key, uint64_t counter,
    std::span<const uint8_t> ciphertext_and_tag, std::span<const uint8_t> associated_data);

}  // namespace glenwick::crypto
