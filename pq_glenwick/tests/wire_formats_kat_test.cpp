// Known answers for the tunnel's datagrams. Two copies of our own code that
// agree with each other prove little: these bytes come from
// tests/vectors/wire_formats.py, which computes every message from the
// protocol's description with Python's BLAKE2s and the `cryptography`
// package (its docstring lists the inputs this fixture sets up). Only the
// McEliece syndromes are taken from PQClean's core, see the script.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/random.h"
#include "common/sync.h"
#include "common/testing/testing.h"
#include "oqs/big_stack.h"
#include "oqs/tests/shake_stream.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/handshakecert/private_key.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/multicast_membership.h"
#include "pq_glenwick/src/noise/pq_kem.h"
#include "pq_glenwick/src/noise/rate_limiter.h"
#include "pq_glenwick/src/noise/stunlib.h"
#include "pq_glenwick/src/noise/tai64n.h"
#include "pq_glenwick/src/noise/tunn.h"
#include "pq_glenwick/tests/test_values.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::noise {
namespace {

#include "tests/vectors/wire_formats.inc"

using Bytes = std::vector<uint8_t>;
using oqs::testing::ScopedOqsRandom;
using oqs::testing::ShakeStream;
using testing::single_datagram;
using testing::TunnelEnd;

using test_values::unhex;

// Takes the first 32 bytes of the label's stream, so a label such as "a-static" gives the same key
// on each run.
std::array<uint8_t, 32> key_of(std::string_view label) {
  std::array<uint8_t, 32> key{};
  ShakeStream(label).fill(key);
  return key;
}

// 2040-02-29T12:34:56.789012345Z: 25626 days (70 years with 17 leap days, then
// January and February 1-28) and 12:34:56 after the epoch.
constexpr common::WallTime kWall = common::Seconds(25626LL * 86400 + 45296) + common::Nanos(789012345);
// The Fixture adds this after opening both tunnels, so messages are stamped later than the instant
// at which the tunnels were opened.
constexpr common::Nanos kUntilMessages = std::chrono::milliseconds(2250);
// Packed as ProtocolVersion::value() does it, major at bit 32 and minor at bit 16: 3.5.0 becomes
// 0x300050000.
constexpr uint64_t kVersion35 = (uint64_t{3} << 32) | (uint64_t{5} << 16);
constexpr uint64_t kVersion36 = (uint64_t{3} << 32) | (uint64_t{6} << 16);

// A McEliece key pair made from a fixed seed (PQClean's key generation), cached.
struct McElieceKeys {
  Bytes public_key;
  Bytes secret_key;
};

// The returned reference stays valid for the rest of the run, because std::map leaves its nodes in
// place on insertion. The Fixture relies on that: it still uses the first pair after asking for
// the second.
const McElieceKeys& seeded_mceliece_keys(const std::string& label) {
  static std::map<std::string, McElieceKeys> made;
  if (auto it = made.find(label); it != made.end()) return it->second;
  const Bytes bytes = common::testing::cached_fixture("mceliece460896-" + label + ".bin", [&] {
    // Has to be in place before the key generation, which draws through OQS_randombytes; the pair
    // is then a function of the label alone.
    ScopedOqsRandom random(label);
    OQS_KEM* kem = OQS_KEM_new(OQS_KEM_alg_classic_mceliece_460896);
    auto pair = oqs::kem_keypair_on_big_stack(*kem);
    OQS_KEM_free(kem);
    EXPECT_TRUE(pair.has_value());
    Bytes out = pair->public_key;
    out.insert(out.end(), pair->secret_key.span().begin(), pair->secret_key.span().end());
    return out;
  });
  // The cached blob is the public key followed directly by the secret key, as the lambda appends
  // them, so this length is the only thing that marks the boundary. Changing the order there means
  // changing the split here.
  const size_t pk = pq::kMcEliecePublicKeyBytes;
  return made[label] = {{bytes.begin(), bytes.begin() + pk}, {bytes.begin() + pk, bytes.end()}};
}

// Tunnel a (index 1) and its peer b (index 2) on a fake clock that starts at
// kWall. Each tunnel draws from its own ShakeStream, which a test points at a
// label before each operation.
class Fixture {
 public:
  // Both ends are filled in before either tunnel opens, since each configuration is built from its
  // own end and the peer's. The same method and peer_version go to both tunnels. Without
  // post_quantum no McEliece keys are made and the key fields stay as TunnelEnd leaves them.
  Fixture(HandshakeMethod method, uint64_t peer_version, bool post_quantum) {
    make_end(a, "a", 1);
    make_end(b, "b", 2);
    if (post_quantum) {
      const McElieceKeys& ka = seeded_mceliece_keys("a-mceliece-keygen");
      const McElieceKeys& kb = seeded_mceliece_keys("b-mceliece-keygen");
      a.pq_private_key = std::make_shared<const common::SecretBytes>(ka.secret_key);
      b.pq_private_key = std::make_shared<const common::SecretBytes>(kb.secret_key);
      // The files are crossed: a reads b.pq, which holds b's public key, and b reads a.pq. They
      // must be written before open() is called.
      a.peer_pq_key_file = (dir / "b.pq").string();
      b.peer_pq_key_file = (dir / "a.pq").string();
      testing::write_pq_key_file(*a.peer_pq_key_file, kb.public_key);
      testing::write_pq_key_file(*b.peer_pq_key_file, ka.public_key);
    }
    a.tunnel = open(a, b, 1, method, peer_version, random_a);
    b.tunnel = open(b, a, 2, method, peer_version, random_b);
    clock.advance(kUntilMessages);
  }

  // The sender is found by comparing addresses, so `to` has to be the fixture's own a or b; a copy
  // of b would do, but a copy of a would appear to receive from itself. The call takes the
  // receiver's write lock, so the caller must not hold it.
  TunnResult deliver(TunnelEnd& to, std::span<const uint8_t> datagram, std::span<uint8_t> dst) {
    return testing::deliver(to, &to == &a ? b : a, *to.tunnel->write(), datagram, dst);
  }

  // Resets a's stream first, so the initiation's random bytes don't depend on what opening the
  // tunnel drew. The result is a copy, which leaves buf free for the next message.
  Bytes initiate(std::string_view label, Bytes& buf) {
    random_a.reset(label);
    auto t = a.tunnel->write();
    return single_datagram(handshake::format_handshake_initiation(*t, t->handshake_method(),
                                                                  t->cpa_kem(), buf, true));
  }

  // Members are destroyed in reverse order, so the ends and their tunnels go before the streams,
  // clock and directory they were set up with. Keep a and b last.
  common::testing::TempDir dir;
  common::FakeClock clock{common::Seconds(1000), kWall};
  ShakeStream random_a, random_b;  // the tunnels' random sources
  // Separate from the tunnels' streams, so that what the limiters and STUN state draw cannot shift
  // the bytes of a message.
  common::DeterministicRandom device_random{7};
  TunnelEnd a, b;

 private:
  // The name picks the keys and the host picks the address: "a" with 1 gives the labels "a-static"
  // and "a-certificate" and the address 192.0.2.1.
  void make_end(TunnelEnd& end, const std::string& name, uint8_t host) {
    end.name = name;
    end.static_private =
        std::make_shared<const handshakecert::PrivateKey>(key_of(name + "-static"));
    const auto seed = key_of(name + "-certificate");
    end.certificate = *handshakecert::HandshakeCert::open(
        seed, handshakecert::HandshakeCert::derive_public_key(seed));
    // Comes after the certificate and the static key, because the limiter is created from both.
    end.device_limiter =
        RateLimiter::create("wg-" + name, end.certificate, end.static_private->public_key(),
                            RateLimiter::kDeviceLimit, clock, device_random);
    end.stun = std::make_shared<StunRequestInfo>(device_random);
    end.address = common::SocketAddress(common::IpAddress::v4({192, 0, 2, host}), 51820);
  }

  // The stream passed in belongs to this tunnel alone, so resetting random_a for one message
  // leaves b's position untouched.
  std::shared_ptr<common::RwLock<Tunn>> open(const TunnelEnd& self, const TunnelEnd& peer,
                                             uint32_t index, HandshakeMethod method,
                                             uint64_t peer_version, ShakeStream& random) {
    auto t = Tunn::open(testing::tunnel_config(self, peer, index, method, CpaKem::Kyber768,
                                               peer_version),
                        clock, random);
    EXPECT_TRUE(t.has_value());
    return *t;
  }
};

// An IPv4 header and 8 bytes, as the script sends it.
Bytes inner_packet() {
  Bytes p = {0x45, 0, 0, 28};
  for (uint8_t i = 4; i < 28; ++i) p.push_back(i);
  return p;
}

TEST(WireFormatKnownAnswers, Tai64nStampOfAFixedInstantWorkedOutByHand) {
  // seconds = 2214131696 + 2^62 + 37 = 0x4000000083f8f815, nanoseconds
  // 789012345 = 0x2f075f79; 2.25 s later the fraction 1039012345 carries:
  // 2214131699 + 2^62 + 37 = 0x4000000083f8f818, 39012345 = 0x025347f9.
  common::FakeClock clock{common::Seconds(1000), kWall};
  const Tai64nClock stamps(clock);
  const auto first = stamps.stamp();
  EXPECT_EQ(Bytes(first.begin(), first.end()), unhex("4000000083f8f815" "2f075f79"));
  clock.advance(kUntilMessages);
  const auto later = stamps.stamp();
  EXPECT_EQ(Bytes(later.begin(), later.end()), unhex("4000000083f8f818" "025347f9"));
  // Reading back splits the 12 bytes the same way: eight big-endian bytes of seconds, then four of
  // nanoseconds.
  EXPECT_EQ(Tai64N::from_bytes(later), (Tai64N{0x4000000083f8f818, 39012345}));
}

// Each step feeds the datagram from the step before into the other end, so one wrong message also
// upsets those after it; look at the first mismatch. What a writes goes to buf and what b writes
// goes to out.
TEST(WireFormatKnownAnswers, ClassicExchangeAndFirstDataPackets) {
  Fixture f(HandshakeMethod::ClassicWireGuard, kVersion36, false);
  Bytes buf(65535), out(65535);
  const Bytes initiation = f.initiate("classic-initiation", buf);
  EXPECT_EQ(initiation, unhex(kClassicInitiation));
  f.random_b.reset("classic-response");
  const Bytes response = single_datagram(f.deliver(f.b, initiation, out));
  EXPECT_EQ(response, unhex(kClassicResponse));
  const Bytes keepalive = single_datagram(f.deliver(f.a, response, buf));
  EXPECT_EQ(keepalive, unhex(kClassicKeepalive));
  // A WireGuard responder waits for a first packet under the new keys before it sends data itself,
  // so the keepalive has to arrive before b encapsulates below.
  ASSERT_TRUE(f.deliver(f.b, keepalive, out).is<TunnResult::Done>());

  const Bytes packet = inner_packet();
  const Bytes from_a = single_datagram(f.a.tunnel->write()->encapsulate({packet}, buf));
  EXPECT_EQ(from_a, unhex(kClassicInitiatorData));
  const Bytes from_b = single_datagram(f.b.tunnel->write()->encapsulate({packet}, out));
  EXPECT_EQ(from_b, unhex(kClassicResponderData));
}

TEST(WireFormatKnownAnswers, CookieReplyUnderLoad) {
  Fixture f(HandshakeMethod::ClassicWireGuard, kVersion36, false);
  Bytes buf(65535), out(65535);
  const Bytes initiation = f.initiate("classic-initiation", buf);
  // b's limiter with no room for a handshake: every message needs a cookie.
  ShakeStream limiter_random("cookie-limiter");
  // Has its own labelled stream instead of device_random, whose position depends on what building
  // the Fixture drew.
  auto limiter = RateLimiter::create("wg-b", f.b.certificate, f.b.static_private->public_key(),
                                     0, f.clock, limiter_random);
  // Stands between creating the limiter and using it, so the reply comes from a limiter that is
  // 300 s old, at kWall plus 302.25 s.
  f.clock.advance(common::Seconds(300));
  // The initiation goes to the limiter alone and never reaches b's tunnel.
  VerifiedPacket verified = limiter->verify_packet(
      f.a.address, initiation, out, f.b.certificate->public_key().as_bytes(), true, *f.b.stun);
  // A packet that was let through would be held as another alternative; get_if then gives null and
  // the assertion stops the test before the dereference.
  const auto* reply = std::get_if<TunnResult>(&verified);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(single_datagram(*reply), unhex(kCookieReply));
}

TEST(WireFormatKnownAnswers, MembershipMessages) {
  Fixture f(HandshakeMethod::QuillfernPQ, kVersion36, true);
  // This write guard lives to the end of the test, so f.initiate() and f.deliver() to a, which
  // lock the same tunnel, cannot be called here.
  auto t = f.a.tunnel->write();
  // Zeroed and compared as a whole, so a byte the formatter leaves alone counts as zero in the
  // known answer.
  std::array<uint8_t, 212> anonymous{};
  f.random_a.reset("membership-128");
  const TunnResult written = handshake::format_multicast_membership(*t, HandshakeMethod::QuillfernPQ,
                                                                    anonymous);
  ASSERT_TRUE(written.is<TunnResult::WriteToNetwork>()) << written.debug_string();
  EXPECT_EQ(Bytes(anonymous.begin(), anonymous.end()), unhex(kMembershipAnonymous));

  std::array<uint8_t, kMembershipSignedSize> signed_message{};
  // Reset again so that the signed message doesn't depend on how many bytes the anonymous one
  // drew.
  f.random_a.reset("membership-129");
  // This formatter takes the locked handshake as an argument, unlike the one above, so the lock is
  // taken here, on top of the tunnel's guard.
  auto hs = t->handshake().lock();
  ASSERT_TRUE(format_multicast_membership_message(*t, *hs, common::IpAddress::v4({239, 1, 2, 3}),
                                                  common::IpAddress::v4({192, 168, 7, 8}), true,
                                                  signed_message));
  EXPECT_EQ(Bytes(signed_message.begin(), signed_message.end()), unhex(kMembershipSigned));
}

// The post-quantum exchanges with fixed KEM randomness: the Kyber768 seeds
// come from the tunnels' streams, the McEliece error vectors from the
// "...-mceliece" streams through OQS_randombytes.
struct PqCase {
  // Also the prefix of the stream labels, such as "pq35-initiation-mceliece", so renaming a case
  // changes its randomness and its bytes no longer match.
  const char* name;
  uint64_t peer_version;
  // Hex text held as views: gtest copies the case but not the characters, so they must outlive the
  // test run.
  std::string_view initiation, response, keepalive;
};

class PqKnownAnswers : public ::testing::TestWithParam<PqCase> {};

TEST_P(PqKnownAnswers, ExchangeFromFixedKemRandomness) {
  const PqCase& c = GetParam();
  const std::string name = c.name;
  Fixture f(HandshakeMethod::QuillfernPQ, c.peer_version, true);
  Bytes buf(65535), out(65535);
  // Created after the Fixture, whose key generation may install a ScopedOqsRandom of its own, and
  // before the first encapsulation.
  ScopedOqsRandom oqs_random(name + "-initiation-mceliece");
  const Bytes initiation = f.initiate(name + "-initiation", buf);
  EXPECT_EQ(initiation, unhex(c.initiation));
  f.random_b.reset(name + "-response");
  // Both of b's sources are set before the delivery, because b builds its response inside that
  // call.
  oqs_random.reset(name + "-response-mceliece");
  const Bytes response = single_datagram(f.deliver(f.b, initiation, out));
  EXPECT_EQ(response, unhex(c.response));
  const Bytes keepalive = single_datagram(f.deliver(f.a, response, buf));
  EXPECT_EQ(keepalive, unhex(c.keepalive));
  EXPECT_TRUE(f.deliver(f.b, keepalive, out).is<TunnResult::Done>());
}

// The case name ends the test's name, as in ExchangeFromFixedKemRandomness/pq35; gtest accepts
// only letters, digits and underscores there, and no duplicates.
INSTANTIATE_TEST_SUITE_P(
    BothFormats, PqKnownAnswers,
    ::testing::Values(PqCase{"pq35", kVersion35, kPq35Initiation, kPq35Response, kPq35Keepalive},
                      PqCase{"post35", kVersion36, kPost35Initiation, kPost35Response,
                             kPost35Keepalive}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace glenwick::noise
