#pragma once
// The key chain that seals the bodies of both membership messages (types 128
// and 129), the same for writer and reader:
//   hash_h1 = H0 of the handshake (kInitialHash), key_k1 = C0 (kInitialChainKey)
//   hash_h2 = BLAKE2s(hash_h1 || K), K the receiver's certificate key
//   hash_h3 = BLAKE2s(hash_h2 || randomstring)
//   key_k2  = HMAC-BLAKE2s(key_k1, 0x01)
//   key_k3  = HMAC-BLAKE2s(key_k2, 0x02)
// The body is ChaCha20-Poly1305 under key_k3, counter 0, associated data
// hash_h3. key_k3 takes no input, so it is one public constant: the seal binds
// the body to the receiver's key and the message's random string but hides
// nothing from anyone who knows this construction. The Ed25519 signature inside
// the body is what a reader trusts. (This is not kdf2: no T0 is formed, and
// key_k3 is keyed with key_k2.)
//
// Type 128 also masks the sender's static key with
//   hash_h4 = BLAKE2s(hash_h3 || sender_idx (u32 LE) || stamp (12) ||
//                     sender certificate key (32) || psk (32)).
//
// Pure functions; any thread may call them.

#include <array>
#include <cstdint>
#include <span>

namespace glenwick::noise::handshake {

[[nodiscard]] const std::array<uint8_t, 32>& hash_h1();
[[nodiscard]] std::array<uint8_t, 32> hash_h2(std::span<const uint8_t, 32> receiver_key);
[[nodiscard]] std::array<uint8_t, 32> hash_h3(std::span<const uint8_t, 32> h2,
                                              std::span<const uint8_t, 32> randomstring);
[[nodiscard]] std::array<uint8_t, 32> hash_h4(std::span<const uint8_t, 32> h3, uint32_t sender_idx,
                                              std::span<const uint8_t, 12> stamp,
                                              std::span<const uint8_t, 32> sender_cert_key,
                                              std::span<const uint8_t, 32> psk);
[[nodiscard]] const std::array<uint8_t, 32>& key_k2();
[[nodiscard]] const std::array<uint8_t, 32>& key_k3();

}  // namespace glenwick::noise::handshake
