/*
 * Computes the hashes and keys that seal membership messages. The hashes form a chain in which the
 * caller passes each result on to the next step, while the two keys depend only on constants and
 * are computed once. Writer and reader must feed in the same inputs in the same order.
 */
#include "pq_glenwick/src/noise/membership_key_chain.h"

#include "common/bytes.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/noise/handshake.h"

namespace glenwick::noise::handshake {

namespace {
constexpr std::array<uint8_t, 1> kOne = {0x01};
constexpr std::array<uint8_t, 1> kTwo = {0x02};
}  // namespace

const std::array<uint8_t, 32>& hash_h1() { return kInitialHash; }

std::array<uint8_t, 32> hash_h2(std::span<const uint8_t, 32> receiver_key) {
  return crypto::blake2s::hash({hash_h1(), receiver_key});
}

std::array<uint8_t, 32> hash_h3(std::span<const uint8_t, 32> h2,
                                std::span<const uint8_t, 32> randomstring) {
  return crypto::blake2s::hash({h2, randomstring});
}

std::array<uint8_t, 32> hash_h4(std::span<const uint8_t, 32> h3, uint32_t sender_idx,
                                std::span<const uint8_t, 12> stamp,
                                std::span<const uint8_t, 32> sender_cert_key,
                                std::span<const uint8_t, 32> psk) {
  std::array<uint8_t, 4> idx{};
  // A fixed byte order makes the hash agree between hosts of different endianness: index
  // 0x01020304 enters as 04 03 02 01.
  common::store_u32_le(idx.data(), sender_idx);
  return crypto::blake2s::hash({h3, idx, stamp, sender_cert_key, psk});
}

const std::array<uint8_t, 32>& key_k2() {
  // Initialised on the first call, which C++ makes thread-safe; the returned reference stays valid
  // afterwards.
  static const std::array<uint8_t, 32> k2 = crypto::hmac_blake2s(kInitialChainKey, kOne);
  return k2;
}

const std::array<uint8_t, 32>& key_k3() {
  static const std::array<uint8_t, 32> k3 = crypto::hmac_blake2s(key_k2(), kTwo);
  return k3;
}

}  // namespace glenwick::noise::handshake
