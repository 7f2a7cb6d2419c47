/*
 * Checks the one-shot hashes against fixed hex digests, then the incremental sponge against the
 * one-shot result. run turns an Fn value into a call, so that one table can mix functions, input
 * lengths and output lengths. The second test cuts both input and output at several offsets and
 * expects the same bytes, which exercises the position the sponge carries from call to call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.h"
#include "varlow_kem/keccak.h"

namespace varlow {
namespace {

// Failure messages print these as numbers, counted from 0 in this order.
enum class Fn { Sha3_256, Sha3_512, Shake128, Shake256 };

// For the SHA3 functions out_len must be at least 32 or 64, because the fixed-size span is laid
// over the vector without a check of its length. The SHAKE functions fill whatever length is asked
// for.
std::vector<uint8_t> run(Fn fn, const std::vector<uint8_t>& in, size_t out_len) {
  std::vector<uint8_t> out(out_len);
  switch (fn) {
    case Fn::Sha3_256: varlow_sha3_256(std::span<uint8_t, 32>(out.data(), 32), in); break;
    case Fn::Sha3_512: varlow_sha3_512(std::span<uint8_t, 64>(out.data(), 64), in); break;
    case Fn::Shake128: varlow_shake128(out, in); break;
    case Fn::Shake256: varlow_shake256(out, in); break;
  }
  return out;
}

std::string hex(std::span<const uint8_t> b) { return common::hex_encode(b); }

// Inputs are n bytes of 0xA3 (the message of the FIPS 202 examples, 200 bytes
// long there). Lengths of exactly one rate block (168, 136, 72) and one short of
// it end with a padding-only block or with both padding bits in one byte.
TEST(Keccak, ReproducesFips202Values) {
  struct Case {
    Fn fn;
    size_t in_len, out_len;
    const char* expect;
  };
  const Case cases[] = {
      {Fn::Sha3_256, 0, 32, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {Fn::Sha3_256, 135, 32, "d51927265ca4bf0cc8b4453387700918c03f8894e395ad437d4573f3be4d2c34"},
      {Fn::Sha3_256, 136, 32, "0adf6bfb359ae40019b67d8c49c361574b70242a6b752de6f9e0d426ca177f7a"},
      {Fn::Sha3_256, 200, 32, "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
      {Fn::Sha3_512, 0, 64,
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {Fn::Sha3_512, 72, 64,
       "d24ce75b87c7be36e3fedbaa285f563d3efcc13663f5eb2fdd0c60033dab04e8"
       "94d343b3971bc0c9ba30e0dde18106cbaaa955c8c3c0bf1ec3490aafcae15788"},
      {Fn::Sha3_512, 200, 64,
       "e76dfad22084a8b1467fcf2ffa58361bec7628edf5f3fdc0e4805dc48caeeca8"
       "1b7c13c30adf52a3659584739a2df46be589c51ca1a4a8416df6545a1ce8ba00"},
      {Fn::Shake128, 0, 32, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
      {Fn::Shake128, 167, 32, "e783d770f81839ef4c1584c25275d85110fae5d7cb94ae5dbeebefb328c8034d"},
      {Fn::Shake128, 168, 32, "4d24ec06f7d2b3a71ca0a1b0f3ac5ce970beebd83008e7497dd72cfc34c967aa"},
      {Fn::Shake128, 200, 32, "131ab8d2b594946b9c81333f9bb6e0ce75c3b93104fa3469d3917457385da037"},
      {Fn::Shake256, 136, 32, "ed6a19aeeec3d80f588cc95d705e6c3244a0586d2b15fb0f27070f3002e864e0"},
      {Fn::Shake256, 200, 64,
       "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d"
       "2d700caae7396ece96604440577da4f3aa22aeb8857f961c4cd8e06f0ae6610b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(run(c.fn, std::vector<uint8_t>(c.in_len, 0xA3), c.out_len)), c.expect)
        << "function " << int(c.fn) << ", " << c.in_len << " input bytes";
  }
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  // Three different bytes make their order within a lane matter, which full lanes of one repeated
  // value cannot show.
  EXPECT_EQ(hex(run(Fn::Sha3_256, abc, 32)),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(Keccak, PiecewiseSpongeMatchesOneShotAcrossBlocks) {
  std::vector<uint8_t> in(400);
  // The factor 7 is odd, so no value recurs within 256 bytes and a misplaced byte changes the
  // input. The 400 bytes make two full SHAKE-128 blocks and 64 bytes more.
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7 + 1);
  // 500 bytes squeezed from SHAKE-128 of one full block span three output blocks.
  const auto whole = run(Fn::Shake128, std::vector<uint8_t>(168, 0xA3), 500);
  // These are bytes 468 to 499, inside the third output block (336 to 503), so they depend on both
  // permutations made between output blocks.
  EXPECT_EQ(hex(std::span<const uint8_t>(whole).last(32)),
            "d1eb26b9963a10c6c6163013b2621b1de6288480bbd6f722e247f202b29a013f");

  const auto expect = run(Fn::Shake128, in, 500);
  // 1 and 7 stop inside a lane, 8 on a lane boundary, 167 and 168 just before and on the block
  // boundary, and 399 leaves one byte for the second call.
  for (size_t split : {size_t(1), size_t(7), size_t(8), size_t(167), size_t(168), size_t(399)}) {
    KeccakSponge s = KeccakSponge::shake128();
    s.absorb(std::span<const uint8_t>(in).first(split));
    s.absorb(std::span<const uint8_t>(in).subspan(split));
    std::vector<uint8_t> out(500);
    // The first piece is 2, 8, 9, 168, 169 or 200 bytes long. At 168 it drains one block exactly,
    // so the second call has to begin with a permutation.
    s.squeeze(std::span<uint8_t>(out).first(split % 200 + 1));
    s.squeeze(std::span<uint8_t>(out).subspan(split % 200 + 1));
    EXPECT_EQ(out, expect) << "split at " << split;
  }
}

}  // namespace
}  // namespace varlow
