/*
 * Checks Ed25519 signing and verification with certificate key pairs against published test
 * vectors. The vectors are hex text, decoded into fixed-size arrays, from which a certificate is
 * built, a message signed and the signature verified with the public key. Further cases cover
 * altered signatures, public keys that must be turned down before the signature matters, and pairs
 * whose halves do not belong together.
 */
#include "pq_glenwick/src/noise/cert_signature.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"

namespace glenwick::noise {
namespace {

using handshake::Ed25519Check;
using handshakecert::HandshakeCert;

// N is the expected size in bytes, so the text needs 2 * N digits. Text of another length leaves
// the result all zero without a failure here; the comparison in the calling test has to catch it.
template <size_t N>
std::array<uint8_t, N> hex(std::string_view text) {
  auto bytes = common::hex_decode(text);
  std::array<uint8_t, N> out{};
  EXPECT_TRUE(bytes.has_value());
  if (bytes && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// RFC 8032 section 7.1, tests 1 and 2.
struct Rfc8032Case {
  std::string_view secret;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};
constexpr Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(CertSignature, SignsAsRfc8032AndVerifies) {
  for (const auto& c : kRfc8032) {
    const auto secret = hex<32>(c.secret);
    const auto public_key = hex<32>(c.public_key);
    const std::vector<uint8_t> message = *common::hex_decode(c.message);
    EXPECT_EQ(HandshakeCert::derive_public_key(secret), public_key);
    const HandshakeCert cert(secret, public_key);

    auto signature = handshake::sign_ed25519(cert, message);
    ASSERT_TRUE(signature.has_value());
    // Ed25519 signatures are deterministic: the same key and message give the same 64 bytes, so an
    // exact comparison is possible.
    EXPECT_EQ(*signature, hex<64>(c.signature));
    EXPECT_EQ(handshake::verify_ed25519(public_key, message, *signature), Ed25519Check::Valid);

    auto flipped = *signature;
    // Byte 10 lies in the first half of the signature, the encoded point R. One changed bit must
    // give BadSignature and not BadKey, as the key is still good.
    flipped[10] ^= 0x01;
    EXPECT_EQ(handshake::verify_ed25519(public_key, message, flipped), Ed25519Check::BadSignature);
  }
}

TEST(CertSignature, RejectsKeysThatAreNoUsablePoint) {
  const auto signature = hex<64>(kRfc8032[0].signature);
  // With the sign bit set aside, 32 bytes of 0xff encode y = 2^255 - 1, which is above the field
  // prime 2^255 - 19.
  std::array<uint8_t, 32> not_canonical{};
  not_canonical.fill(0xff);  // y >= p
  std::array<uint8_t, 32> identity{};
  // Read as little-endian this is y = 1, the neutral element of the curve.
  identity[0] = 1;  // small order: would accept forgeries
  for (const auto& key : {not_canonical, identity}) {
    EXPECT_EQ(handshake::verify_ed25519(key, {}, signature), Ed25519Check::BadKey);
  }
}

TEST(CertSignature, RefusesPublicKeyThatDoesNotBelongToPrivateKey) {
  const auto secret = hex<32>(kRfc8032[0].secret);
  const auto other_public = hex<32>(kRfc8032[1].public_key);
  // The constructor takes the pair as it is, which lets the test reach the check made when
  // signing; open() below refuses the same pair.
  const HandshakeCert mismatched(secret, other_public);
  const std::array<uint8_t, 3> message = {1, 2, 3};

  auto signature = handshake::sign_ed25519(mismatched, message);
  ASSERT_FALSE(signature.has_value());
  EXPECT_EQ(signature.error(), TunnelError::WrongKey);

  // The check for whoever sets the pair.
  EXPECT_FALSE(HandshakeCert::check_key_pair(secret, other_public).has_value());
  EXPECT_FALSE(HandshakeCert::open(secret, other_public).has_value());
  const auto own_public = hex<32>(kRfc8032[0].public_key);
  EXPECT_TRUE(HandshakeCert::check_key_pair(secret, own_public).has_value());
  auto cert = HandshakeCert::open(secret, own_public);
  ASSERT_TRUE(cert.has_value());
  // `cert` is a result holding a pointer, hence the two dereferences.
  EXPECT_TRUE(handshake::sign_ed25519(**cert, message).has_value());
}

}  // namespace
}  // namespace glenwick::noise
