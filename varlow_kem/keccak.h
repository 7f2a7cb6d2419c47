#pragma once
// Keccak-f[1600] and the FIPS 202 functions built on it: SHAKE-128, SHAKE-256,
// SHA3-256 and SHA3-512. The Varlow KEM and our Kyber768 hash with these.
//
// Pure functions and a value-type sponge; no shared state, any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace varlow {

using KeccakState = std::array<uint64_t, 25>;

// The 24-round permutation; lane x + 5y of the state is A[x, y].
void varlow_keccak_permute(KeccakState& state);

// An incremental sponge: absorb any number of pieces, then squeeze any number
// of times (the first squeeze pads). Absorbing after squeezing is a programming
// error. The state is wiped on destruction (it holds key material).
class KeccakSponge {
 public:
  // Rates and domain bytes from FIPS 202.
  static KeccakSponge shake128() { return KeccakSponge(168, 0x1F); }
  static KeccakSponge shake256() { return KeccakSponge(136, 0x1F); }
  static KeccakSponge sha3_256() { return KeccakSponge(136, 0x06); }
  static KeccakSponge sha3_512() { return KeccakSponge(72, 0x06); }

  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  size_t rate() const { return rate_; }
  void absorb(std::span<const uint8_t> in);
  void squeeze(std::span<uint8_t> out);

 private:
  KeccakSponge(uint8_t rate, uint8_t domain) : rate_(rate), domain_(domain) {}
  void finish();

  KeccakState state_{};
  uint8_t rate_;
  uint8_t domain_;
  uint8_t pos_ = 0;  // bytes absorbed into, or squeezed from, the current block
  bool squeezing_ = false;
};

// One-shot forms. The fixed-length hashes write 32 or 64 bytes.
void varlow_shake128(std::span<uint8_t> out, std::span<const uint8_t> in);
void varlow_shake256(std::span<uint8_t> out, std::span<const uint8_t> in);
void varlow_sha3_256(std::span<uint8_t, 32> out, std::span<const uint8_t> in);
void varlow_sha3_512(std::span<uint8_t, 64> out, std::span<const uint8_t> in);

}  // namespace varlow
