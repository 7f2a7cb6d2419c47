#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "oqs/tests/test_keys.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/noise/pq_handshake.h"
#include "pq_glenwick/src/noise/tunn.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::noise {
namespace {

using testing::delivered_packet;
using testing::ip_packet;
using testing::PqSetup;
using testing::single_datagram;
using testing::TunnelPair;

// Each test device's McEliece key pair: made once per build (cached on disk).
testing::McElieceKeys device_keys(int index) {
  const auto& k = oqs::testing::mceliece_test_keys(index);
  return {k.public_key, k.secret_key};
}

struct PqPair {
  common::testing::TempDir dir;
  std::unique_ptr<TunnelPair> pair;

  explicit PqPair(ProtocolVersion peer_version, CpaKem cpa_kem = CpaKem::Kyber768) {
    PqSetup setup{dir.path(), device_keys(0), device_keys(1), peer_version, cpa_kem};
    pair = std::make_unique<TunnelPair>(7, &setup);
  }
  TunnelPair& operator*() { return *pair; }
  TunnelPair* operator->() { return pair.get(); }
};

TunnResult format_initiation(Tunn& t, std::span<uint8_t> dst) {
  return handshake::format_handshake_initiation(t, t.handshake_method(), t.cpa_kem(), dst, true);
}

// Rewrites mac1 (and clears mac2) of a handshake message for the receiver's
// key, as a sender that changed the body would.
void remac(std::vector<uint8_t>& msg, const RateLimiter& receiver) {
  const size_t n = msg.size();
  const auto mac1 = crypto::blake2s::mac(receiver.mac1_key(), std::span(msg).first(n - 32));
  std::copy(mac1.begin(), mac1.end(), msg.end() - 32);
  std::fill(msg.end() - 16, msg.end(), 0);
}

// A complete exchange of the pair's format, then data both ways.
void exchange_and_carry_data(TunnelPair& pair, size_t init_len, uint32_t init_type,
                             size_t response_len, uint32_t response_type) {
  auto a = pair.a.tunnel->write();
  auto b = pair.b.tunnel->write();
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  const auto packet = ip_packet(1, 200);

  // No session: the packet waits and the initiation goes out.
  const auto init = single_datagram(a->encapsulate({packet}, buf));
  ASSERT_EQ(init.size(), init_len);
  EXPECT_EQ(common::load_u32_le(init.data()), init_type);
  const auto response = single_datagram(pair.deliver(*b, init, out));
  ASSERT_EQ(response.size(), response_len);
  EXPECT_EQ(common::load_u32_le(response.data()), response_type);
  EXPECT_EQ(common::load_u32_le(response.data() + 8), common::load_u32_le(init.data() + 4));
  const auto keepalive = single_datagram(pair.deliver(*a, response, buf));
  ASSERT_EQ(keepalive.size(), 32u);
  EXPECT_TRUE(pair.deliver(*b, keepalive, out).is<TunnResult::Done>());
  EXPECT_EQ(b->current_session_index(), common::load_u32_le(response.data() + 4));

  auto queued = a->dequeue_packet();
  ASSERT_TRUE(queued.has_value());
  const auto data = single_datagram(a->encapsulate(queued->view(), buf));
  EXPECT_EQ(delivered_packet(pair.deliver(*b, data, out)), packet);
  const auto reply = ip_packet(2, 1300);
  EXPECT_EQ(delivered_packet(pair.deliver(*a, single_datagram(b->encapsulate({reply}, out)), buf)),
            reply);
}

TEST(PqHandshake, Pq35KyberExchangeCompletesAndCarriesData) {
  PqPair pair(ProtocolVersion(3, 5, 9));
  exchange_and_carry_data(*pair, 1456, 1, 1208, 2);
}

TEST(PqHandshake, Post35ExchangeCompletesAndCarriesData) {
  PqPair pair(ProtocolVersion(3, 6, 0));
  exchange_and_carry_data(*pair, 1472, 141, 1336, 142);
}

TEST(PqHandshake, InitiationFormatFollowsThePeerVersionAndTheKem) {
  struct Case {
    ProtocolVersion version;
    CpaKem kem;
    HandshakeMethod method;
    size_t length;
    uint32_t type;
  };
  const Case cases[] = {
      {{3, 5, 9}, CpaKem::Kyber768, HandshakeMethod::QuillfernPQ, 1456, 1},
      {{3, 6, 0}, CpaKem::Kyber768, HandshakeMethod::QuillfernPQ, 1472, 141},
      {{3, 10, 0}, CpaKem::Kyber768, HandshakeMethod::QuillfernPQ, 1472, 141},
      // Varlow chooses the pq35 key only; post35 always carries Kyber768.
      {{3, 5, 9}, CpaKem::Varlow, HandshakeMethod::QuillfernPQ, 1168, 1},
      {{3, 6, 0}, CpaKem::Varlow, HandshakeMethod::QuillfernPQ, 1472, 141},
      {{3, 6, 0}, CpaKem::Kyber768, HandshakeMethod::ClassicWireGuard, 148, 1},
  };
  std::vector<uint8_t> buf(65535);
  for (const Case& c : cases) {
    PqPair pair(c.version, c.kem);
    TunnConfig config = pair->config(pair->a, pair->b, 9);
    config.handshake_method = c.method;
    auto t = Tunn::open(std::move(config), pair->clock, pair->random);
    ASSERT_TRUE(t.has_value());
    const auto init = single_datagram(format_initiation(*(*t)->write(), buf));
    EXPECT_EQ(init.size(), c.length) << c.version.to_string();
    EXPECT_EQ(common::load_u32_le(init.data()), c.type) << c.version.to_string();
  }
}

// A receiver accepts type 1 only at 148 or 1456 bytes, so a Varlow pq35
// initiation is never answered.
TEST(PqHandshake, VarlowPq35InitiationIsNeverAccepted) {
  PqPair pair(ProtocolVersion(3, 5, 9), CpaKem::Varlow);
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  auto a = pair->a.tunnel->write();
  auto b = pair->b.tunnel->write();
  const auto init = single_datagram(format_initiation(*a, buf));
  ASSERT_EQ(init.size(), 1168u);
  EXPECT_EQ(pair->deliver(*b, init, out).error(), TunnelError::InvalidPacket);
  EXPECT_TRUE(sink->contains("Warning: Invalid combo of packet type 1 with size 1168"));
  EXPECT_TRUE(std::holds_alternative<HandshakeNone>(b->handshake().lock()->state));
}

TEST(PqHandshake, InitiationFromAnotherCertificateFailsTheIdentityCheck) {
  PqPair pair(ProtocolVersion(3, 6, 0));
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  // b expects a certificate key that a does not hold.
  TunnConfig config = pair->config(pair->b, pair->a, 12);
  std::array<uint8_t, 32> other{};
  other.fill(0x42);
  config.peer_cert_public_key =
      std::make_shared<const handshakecert::CertPublicKey>(handshakecert::CertPublicKey::from_bytes(other));
  auto tb = Tunn::open(std::move(config), pair->clock, pair->random);
  ASSERT_TRUE(tb.has_value());
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  const auto init = single_datagram(format_initiation(*pair->a.tunnel->write(), buf));
  auto b = (*tb)->write();
  EXPECT_EQ(pair->deliver(*b, init, out).error(), TunnelError::WrongKey);
  EXPECT_TRUE(sink->contains("Block lengths equal but content differs"));
  EXPECT_EQ(*b->session(0)->read(), nullptr);
}

// Initiations whose sender identity is not the one the tunnel expects (a
// classic static key, a post-quantum certificate): each is refused, and the
// mismatch line is written at once, then at most once per the limiter's
// window, after the count held back.
TEST(PqHandshake, RepeatedIdentityMismatchesWriteTheirLineOnceAWindow) {
  constexpr int kRepeats = 5;
  const std::string line = "Block lengths equal but content differs";
  std::array<uint8_t, 32> other{};
  other.fill(0x42);
  for (const bool pq : {false, true}) {
    SCOPED_TRACE(pq ? "post-quantum certificate" : "classic static key");
    std::optional<PqPair> pq_pair;
    std::optional<TunnelPair> classic_pair;
    TunnelPair& pair = pq ? *pq_pair.emplace(ProtocolVersion(3, 6, 0)) : classic_pair.emplace();
    TunnConfig config = pair.config(pair.b, pair.a, 12);
    if (pq) {
      config.peer_cert_public_key = std::make_shared<const handshakecert::CertPublicKey>(
          handshakecert::CertPublicKey::from_bytes(other));
    } else {
      config.peer_static_public = handshakecert::PrivateKey(other).public_key();
    }
    auto tb = Tunn::open(std::move(config), pair.clock, pair.random);
    ASSERT_TRUE(tb.has_value());
    std::vector<uint8_t> buf(65535);
    std::vector<uint8_t> out(65535);
    const auto init = single_datagram(format_initiation(*pair.a.tunnel->write(), buf));
    auto b = (*tb)->write();
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope(sink);
    for (int i = 0; i < kRepeats; ++i) {
      EXPECT_EQ(pair.deliver(*b, init, out).error(), TunnelError::WrongKey);
    }
    EXPECT_EQ(sink->count(line), 1u);
    pair.clock.advance(RateLimiter::kMismatchLineEvery);
    EXPECT_EQ(pair.deliver(*b, init, out).error(), TunnelError::WrongKey);
    std::vector<std::string> lines;
    for (const std::string& m : sink->messages_at(common::log::Level::Error)) {
      if (m.find(line) != std::string::npos) lines.push_back(m);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         line,
                         fmt::format("{} more \"{}\" lines were not logged", kRepeats - 1, line),
                         line}));
  }
}

TEST(PqKeyFile, ReadsOnlyTheExactBase64Text) {
  common::testing::TempDir dir;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  const std::vector<uint8_t> key(48, 0xa5);
  const std::string text = common::base64_encode(key);
  struct Case {
    const char* name;
    std::string content;
    bool valid;
  };
  const Case cases[] = {
      {"exact", text, true},
      {"trailing line feed", text + "\n", false},
      {"leading blank", " " + text, false},
      {"empty", "", false},
      {"not base64", "####", false},
  };
  for (const Case& c : cases) {
    sink->clear();
    const auto path = dir / c.name;
    common::testing::write_text(path, c.content);
    const auto got = handshake::read_pq_key_file(path.string());
    EXPECT_EQ(got, c.valid ? key : std::vector<uint8_t>{}) << c.name;
    EXPECT_EQ(sink->contains("PQ key file content is not valid - you will need to register again."),
              !c.valid)
        << c.name;
  }
  sink->clear();
  EXPECT_TRUE(handshake::read_pq_key_file((dir / "missing").string()).empty());
  EXPECT_TRUE(sink->contains("(if not found, it was either deleted or simply not generated yet)"));
  EXPECT_TRUE(sink->contains("No such file or directory"));
}

// The file is read under the tunnel and handshake locks: what is not a plain
// key file of plausible size is refused before any byte is read.
TEST(PqKeyFile, RefusesWhatIsNotAKeyFileWithoutBlocking) {
  common::testing::TempDir dir;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  const std::vector<uint8_t> key(48, 0xa5);
  const auto key_file = dir / "key";
  common::testing::write_text(key_file, common::base64_encode(key));
  ASSERT_EQ(handshake::read_pq_key_file(key_file.string()), key);

  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir / "link";
  std::filesystem::create_symlink(key_file, link);
  // The longest text read: a whole key's base64 and a line end (invalid, but read).
  const auto longest = dir / "longest";
  common::testing::write_text(longest, std::string(698880, 'A') + "\n");
  const auto too_long = dir / "too-long";
  common::testing::write_text(too_long, std::string(698882, 'A'));
  const auto huge = dir / "huge";  // sparse: no disk space, but 3 GiB to a reader
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(3) << 30), 0);
    ::close(fd);
  }
  struct Case {
    std::filesystem::path path;
    std::string reason;  // in the Warn line; empty: read (and found invalid)
  };
  const Case cases[] = {
      {fifo, "not a regular file"},
      {link, "Too many levels of symbolic links"},
      {dir.path(), "not a regular file"},
      {longest, ""},
      {too_long, "698882 bytes, more than a key file holds"},
      {huge, "3221225472 bytes, more than a key file holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    sink->clear();
    auto reading = std::async(std::launch::async,
                              [&] { return handshake::read_pq_key_file(c.path.string()); });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the read blocks";
      // Let it go: a writer that opens and closes the FIFO ends the read.
      const int w = ::open(c.path.c_str(), O_WRONLY | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
    EXPECT_TRUE(reading.get().empty());
    const std::string warn = "Cannot read " + c.path.string() + ": " + c.reason;
    EXPECT_EQ(sink->contains(warn), !c.reason.empty()) << warn;
    EXPECT_TRUE(sink->contains("PQ key file content is not valid - you will need to register again."));
  }
}

// A key file that decodes to one byte too few or too many: the initiator
// refuses to initiate (WrongKey), the responder drops the initiation
// (InvalidPacket), both with their "Invalid McE key" lines.
TEST(PqKeyFile, KeyOfTheWrongLengthStopsBothSides) {
  PqPair pair(ProtocolVersion(3, 6, 0));
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  const auto good = device_keys(0).public_key;  // a's key, as b's file holds it
  const auto good_init = single_datagram(format_initiation(*pair->a.tunnel->write(), buf));
  for (const size_t len : {good.size() - 1, good.size() + 1}) {
    std::vector<uint8_t> wrong(good.begin(), good.end());
    wrong.resize(len, 0x11);
    testing::write_pq_key_file(*pair->a.peer_pq_key_file, wrong);
    testing::write_pq_key_file(*pair->b.peer_pq_key_file, wrong);
    sink->clear();
    EXPECT_EQ(format_initiation(*pair->a.tunnel->write(), buf).error(), TunnelError::WrongKey)
        << len;
    EXPECT_TRUE(sink->contains("pqhs p35 init: Invalid McE key, cannot handshake"));
    EXPECT_EQ(pair->deliver(*pair->b.tunnel->write(), good_init, out).error(),
              TunnelError::InvalidPacket)
        << len;
    EXPECT_TRUE(sink->contains("p35 pqhs: Invalid McE key, dropping handshake packet"));
  }
  // A file with a line break after the text fails in the same way.
  common::testing::write_text(*pair->a.peer_pq_key_file, common::base64_encode(good) + "\n");
  EXPECT_EQ(format_initiation(*pair->a.tunnel->write(), buf).error(), TunnelError::WrongKey);
}

// The peer's key is read once and kept until its file changes: rewritten
// with another length, replaced by another file, or gone; a missing file is
// looked for once a minute. Peers share the decoded keys of one file, and the
// shared cache keeps a bounded number. A tunnel built for another file (the
// peer's key changed) starts its own record, one for the same file takes its
// predecessor's over.
TEST(PeerPqKey, ReadsTheFileAgainOnlyWhenItChanges) {
  common::testing::TempDir dir;
  const std::string path = (dir.path() / "peer.pq").string();
  const auto a = device_keys(0).public_key;
  const auto b = device_keys(1).public_key;
  testing::write_pq_key_file(path, a);
  auto cache = std::make_shared<PqKeyCache>(1);
  auto key = std::make_shared<PeerPqKey>(path, cache, common::Nanos(0));
  common::MonoTime now{};
  EXPECT_EQ(*key->get(now), a);
  EXPECT_EQ(*key->get(now), a);
  EXPECT_EQ(key->file_reads(), 1U);
  // Another peer with the same file: the decoded key is shared.
  PeerPqKey other_peer(path, cache, common::Nanos(0));
  EXPECT_EQ(other_peer.get(now), key->get(now));
  EXPECT_EQ(other_peer.file_reads(), 0U);

  // Rewritten in place with a shorter text.
  const std::vector<uint8_t> shorter(a.begin(), a.end() - 3);
  testing::write_pq_key_file(path, shorter);
  EXPECT_EQ(*key->get(now), shorter);
  EXPECT_EQ(key->file_reads(), 2U);

  // Replaced by another file of the same size.
  testing::write_pq_key_file(path + ".new", b);
  std::filesystem::rename(path + ".new", path);
  EXPECT_EQ(*key->get(now), b);
  EXPECT_EQ(*key->get(now), b);
  EXPECT_EQ(key->file_reads(), 3U);

  // A second file pushes the first out of a cache of one.
  testing::write_pq_key_file(path + ".2", a);
  PeerPqKey second(path + ".2", cache, common::Nanos(0));
  EXPECT_EQ(*second.get(now), a);
  EXPECT_EQ(cache->size(), 1U);
  EXPECT_EQ(*key->get(now), b);
  EXPECT_EQ(key->file_reads(), 4U);

  // Gone: no key; not looked for again (nor reported again) for a minute
  // while nothing is there, then once more; at once when it is back.
  std::filesystem::remove(path);
  bool repeated = false;
  EXPECT_TRUE(key->get(now, &repeated)->empty());
  EXPECT_FALSE(repeated);
  now += std::chrono::seconds(59);
  EXPECT_TRUE(key->get(now, &repeated)->empty());
  EXPECT_TRUE(repeated);
  EXPECT_EQ(key->file_reads(), 5U);
  now += std::chrono::seconds(1);
  repeated = false;
  EXPECT_TRUE(key->get(now, &repeated)->empty());
  EXPECT_FALSE(repeated);
  EXPECT_EQ(key->file_reads(), 6U);
  testing::write_pq_key_file(path, a);
  EXPECT_EQ(*key->get(now), a);
  EXPECT_EQ(key->file_reads(), 7U);

  // A file changed within the settle time before it was read is read again
  // next time. The settle time is an hour here: the file was written a moment
  // ago, however slow the machine.
  PeerPqKey fresh(path, std::make_shared<PqKeyCache>(), std::chrono::hours(1));
  EXPECT_EQ(*fresh.get(now), a);
  EXPECT_EQ(*fresh.get(now), a);
  EXPECT_EQ(fresh.file_reads(), 2U);

  // Tunnels: the record goes on to a tunnel for the same file only.
  PqPair pair(ProtocolVersion(3, 6, 0));
  for (const bool same : {true, false}) {
    TunnConfig config = pair->config(pair->a, pair->b, 21);
    config.peer_pq_key = key;
    config.peer_pq_key_file = same ? path : path + ".other";
    auto t = Tunn::open(std::move(config), pair->clock, pair->random);
    ASSERT_TRUE(t.has_value());
    const auto record = (*t)->read()->peer_pq_key();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record == key, same);
    EXPECT_EQ(record->path(), same ? path : path + ".other");
  }
}

// The cache keeps a file's key only while a peer's record names the file:
// peers that came and went leave no keys behind.
TEST(PeerPqKey, TheCacheLetsAKeyGoWithTheLastRecordOfItsFile) {
  common::testing::TempDir dir;
  const std::string path = (dir.path() / "peer.pq").string();
  testing::write_pq_key_file(path, device_keys(0).public_key);
  testing::write_pq_key_file(path + ".2", device_keys(0).public_key);
  auto cache = std::make_shared<PqKeyCache>(4);
  const common::MonoTime now{};
  auto first = std::make_unique<PeerPqKey>(path, cache, common::Nanos(0));
  auto second = std::make_unique<PeerPqKey>(path, cache, common::Nanos(0));
  auto other = std::make_unique<PeerPqKey>(path + ".2", cache, common::Nanos(0));
  ASSERT_FALSE(first->get(now)->empty());
  ASSERT_FALSE(other->get(now)->empty());
  EXPECT_EQ(cache->size(), 2U);
  first.reset();
  EXPECT_EQ(cache->size(), 2U);
  EXPECT_FALSE(second->get(now)->empty());
  EXPECT_EQ(second->file_reads(), 0U);
  second.reset();
  EXPECT_EQ(cache->size(), 1U);
  other.reset();
  EXPECT_EQ(cache->size(), 0U);
}

TEST(PqHandshake, ResponderWithoutAUsableSecretKeyDropsTheInitiation) {
  PqPair pair(ProtocolVersion(3, 5, 9));
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  const auto init = single_datagram(format_initiation(*pair->a.tunnel->write(), buf));
  // None at all, and one byte short (refused when the tunnel is built).
  for (const size_t len : {size_t{0}, pq::kMcElieceSecretKeyBytes - 1}) {
    TunnConfig config = pair->config(pair->b, pair->a, 13);
    config.pq_private_key =
        len == 0 ? nullptr : std::make_shared<const common::SecretBytes>(common::SecretBytes(len));
    auto tb = Tunn::open(std::move(config), pair->clock, pair->random);
    ASSERT_TRUE(tb.has_value());
    sink->clear();
    EXPECT_EQ(pair->deliver(*(*tb)->write(), init, out).error(), TunnelError::InvalidPacket);
    EXPECT_TRUE(sink->contains("No pq private key"));
  }
}

// Our Kyber768 refuses a public key with a coefficient >= q (FIPS 203): from a
// peer that is a bad packet, never a fault.
TEST(PqHandshake, EphemeralKeyFailingTheModulusCheckIsABadPacket) {
  PqPair pair(ProtocolVersion(3, 6, 0));
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  auto init = single_datagram(format_initiation(*pair->a.tunnel->write(), buf));
  std::fill(init.begin() + 8, init.begin() + 8 + 1152, 0xff);  // coefficients 4095
  remac(init, *pair->b.device_limiter);
  auto b = pair->b.tunnel->write();
  EXPECT_EQ(pair->deliver(*b, init, out).error(), TunnelError::InvalidPacket);
  EXPECT_TRUE(std::holds_alternative<HandshakeNone>(b->handshake().lock()->state));
}

// A response can only complete an initiation whose ephemeral secret it can
// use; anything else is refused and the initiation stays pending.
TEST(PqHandshake, ResponseForAnotherKindOfInitiationIsRefusedAndTheInitiationStays) {
  PqPair pair(ProtocolVersion(3, 6, 0));
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> out(65535);
  auto a = pair->a.tunnel->write();
  struct Case {
    EphemeralSecret secret;
    uint32_t type;
    size_t length;
  };
  Case cases[] = {
      {EphemeralX25519{handshakecert::PrivateKey::generate(pair->random)}, 142, 1336},
      {EphemeralVarlow{common::SecretBytes(pq::kVarlowSecretKeyBytes)}, 142, 1336},
      {EphemeralX25519{handshakecert::PrivateKey::generate(pair->random)}, 2, 1208},
  };
  for (Case& c : cases) {
    (void)single_datagram(format_initiation(*a, buf));
    uint32_t index = 0;
    {
      auto hs = a->handshake().lock();
      auto& sent = std::get<HandshakeInitSentState>(hs->state);
      sent.ephemeral_private = std::move(c.secret);
      index = sent.local_index;
    }
    std::vector<uint8_t> response(c.length, 0);
    common::store_u32_le(response.data(), c.type);
    common::store_u32_le(response.data() + 4, 77);
    common::store_u32_le(response.data() + 8, index);
    remac(response, *pair->a.device_limiter);
    EXPECT_EQ(pair->deliver(*a, response, out).error(), TunnelError::UnexpectedPacket) << c.type;
    auto hs = a->handshake().lock();
    const auto* pending = std::get_if<HandshakeInitSentState>(&hs->state);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->local_index, index);
  }
}

TEST(BlocksEqual16, ComparesLengthThenContent) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  std::array<uint8_t, 16> block{};
  block.fill(3);
  const std::vector<uint8_t> same(16, 3);
  std::vector<uint8_t> other(16, 3);
  other[15] = 4;
  EXPECT_TRUE(blocks_equal_16(block, same));
  EXPECT_FALSE(blocks_equal_16(block, std::span(same).first(15)));
  EXPECT_TRUE(sink->contains("Block lengths unequal: 16 vs 15"));
  EXPECT_FALSE(blocks_equal_16(block, other));
  EXPECT_TRUE(sink->contains("Block lengths equal but content differs"));
}

}  // namespace
}  // namespace glenwick::noise
