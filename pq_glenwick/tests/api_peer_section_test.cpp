// The set command's peer sections, over in-memory connections to real devices.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/encoding.h"
#include "common/log.h"
#include "pq_glenwick/tests/device_fakes.h"

namespace glenwick::device {
namespace {

using testing::api_call;
using testing::make_node;
using testing::Node;

// The order is that of the table's own entries, and callers compare the result with a literal
// list, so a case with two ranges depends on that order as well as on the set.
std::vector<std::string> ranges_of(const SharedPeer& peer) {
  std::vector<std::string> out;
  for (const auto& e : peer->read()->allowed_ips.read()->entries()) out.push_back(e.range.to_string());
  return out;
}

// Sections of made-up keys (any 32 bytes serve as a key and a certificate),
// the i-th at 10.200.<i / 256>.<i % 256>/32.
std::string made_up_sections(common::RandomSource& keys, int first, int count, bool remove) {
  // A section draws 32 bytes from `keys` whether it adds or removes, so a fresh source with the
  // same seed and the same `first` names the same peers again.
  std::string body;
  for (int i = first; i < first + count; ++i) {
    std::array<uint8_t, 32> k{};
    keys.fill(k);
    // The index overwrites the first two bytes, low byte first, so keys of one call differ
    // whatever the source yields, up to 65536 of them: i = 299 gives 43 and 1.
    k[0] = uint8_t(i);
    k[1] = uint8_t(i >> 8);
    const std::string key = common::hex_encode(k);
    body += "public_key=" + key + "\n";
    if (remove) {
      body += "remove=true\n";
    } else {
      body += "peer_cert_public_key=" + key + "\nendpoint_id=m-" + std::to_string(i) +
              "\nallowed_ip=10.200." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
              "/32\n";
    }
  }
  return body;
}

class ApiPeerSectionTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, so the clock and the random source must
  // stay above the two nodes built from them.
  common::FakeClock clock;
  common::DeterministicRandom random{1908};
  Node self = make_node("wg0", clock, random);
  Node peer = make_node("p", clock, random);
  std::shared_ptr<common::log::CaptureSink> log = std::make_shared<common::log::CaptureSink>();
  // Declared after `log`, which it is given, and after the nodes, so building those is not
  // captured. The Debug level lets the tests look for low-level messages too.
  common::log::ScopedSink scope{log, common::log::Level::Debug};

  std::string key() const { return common::hex_encode(peer.public_key.bytes()); }
  std::string cert() const { return peer.cert->public_key().as_hex(); }
  // The section that adds `peer` with one range.
  std::string add_section() const {
    // Ends with a newline, so a test can append more lines to this section, or a further section,
    // directly.
    return "public_key=" + key() + "\npeer_cert_public_key=" + cert() +
           "\nendpoint_id=e-1\nendpoint_name=peer one\nallowed_ip=10.1.0.0/16\n";
  }
  std::string set(const std::string& body) {
    // The body brings the newline of its last line; the one added here makes the empty line that
    // closes the command.
    return api_call(*self.device, "set=1\n" + body + "\n").text;
  }
  // Looks by certificate key and not by public key, so the peer is still found after its public
  // key was rotated. The result is null when the device has no such peer.
  SharedPeer known() const { return self.device->read()->find_peer_by_cert(peer.cert->public_key().as_bytes()); }
};

TEST_F(ApiPeerSectionTest, PeerKeys) {
  struct Case {
    const char* name;
    bool known_before;  // the peer was added by an earlier command
    std::string body;   // without the closing empty line; "{add}" is add_section()
    // The number expected after "errno=" in the reply; 22 is EINVAL.
    int32_t code;
    // Gets null when the peer is absent. A check that reads the peer without testing for null
    // first therefore belongs to a case in which the peer must exist.
    std::function<bool(const SharedPeer&)> check;  // on the peer found by certificate
    const char* logged;                             // nullptr: nothing to look for
  };
  // Taken once for all cases: the loop rebuilds `self` but leaves `peer` alone, so these keys stay
  // right throughout.
  const std::string k = key();
  const std::string c = cert();
  // Where "{add}" is followed by a line that is refused, the check expects no peer at all: the
  // good lines before the bad one must not leave a half-configured peer behind.
  const std::vector<Case> cases = {
      {"a full section adds the peer", false, "{add}", 0,
       [](const SharedPeer& p) {
         return p && p->read()->name == "peer one" && p->read()->endpoint_id() == "e-1" &&
                ranges_of(p) == std::vector<std::string>{"10.1.0.0/16"};
       },
       "Peer peer one added"},
      {"no certificate key: nothing added", false,
       "public_key=" + k + "\nallowed_ip=10.1.0.0/16\n", 0,
       [](const SharedPeer& p) { return !p; }, "Peer does not have cert public key set"},
      {"removing an unknown key", false, "public_key=" + k + "\nremove=true\n", 0,
       [](const SharedPeer& p) { return !p; }, nullptr},
      {"remove", true, "public_key=" + k + "\nremove=true\n", 0,
       [](const SharedPeer& p) { return !p; }, "removed"},
      {"a refused add answers 22", true, "{add}", 22,
       [](const SharedPeer& p) { return p != nullptr; }, "Modifying existing peers"},
      {"replace_allowed_ips", true,
       "public_key=" + k + "\npeer_cert_public_key=" + c +
           "\nreplace_allowed_ips=true\nallowed_ip=10.9.0.0/24\nallowed_ip=fd00::/64\n",
       0,
       [](const SharedPeer& p) {
         return ranges_of(p) == std::vector<std::string>{"10.9.0.0/24", "fd00::/64"};
       },
       nullptr},
      {"protocol_version 1", false, "{add}protocol_version=1\n", 0,
       [](const SharedPeer& p) { return p != nullptr; }, nullptr},
      {"protocol_version 2", false, "{add}protocol_version=2\n", 22,
       [](const SharedPeer& p) { return !p; },
       "Invalid protocol_version: Must be a valid version number"},
      {"request_keepalive with an empty value", false, "{add}request_keepalive=\n", 0,
       [](const SharedPeer& p) { return p != nullptr; }, nullptr},
      {"new_public_key without a certificate key", false,
       "public_key=" + k + "\nnew_public_key=" + std::string(64, '1') + "\n", 22,
       [](const SharedPeer& p) { return !p; }, "Must also provide peer public cert key"},
      {"an address update of a known peer ignores its ranges", true,
       "public_key=" + k + "\npeer_cert_public_key=" + c +
           "\naddressinfo=3.7.0,false,192.0.2.44:51820,None,None,lan,none,none"
           "\nallowed_ip=10.200.0.0/16\n",
       0,
       [](const SharedPeer& p) {
         return p->read()->addressinfo().lan_addr_v4 ==
                    common::SocketAddress::parse("192.0.2.44:51820") &&
                ranges_of(p) == std::vector<std::string>{"10.1.0.0/16"};
       },
       "fv2: update addressinfo from"},
      {"exposes_matching_subnet acts at once and alone", true,
       "public_key=" + k + "\npeer_cert_public_key=" + c +
           "\nexposes_matching_subnet=true\nremove=true\n",
       0,
       [](const SharedPeer& p) {
         // One guard serves both reads, so the flag and the failover status come from the same
         // state. Reading through `p` also needs the peer to exist, which shows that the
         // remove=true after the flag had no effect.
         auto e = p->read()->endpoint.read();
         return e->exposes_matching_subnet &&
                e->failoverinfo.failover_status == FailoverStatus::Alive;
       },
       nullptr},
      {"exposes_matching_subnet before the certificate key", true,
       "public_key=" + k + "\nexposes_matching_subnet=true\n", 22,
       [](const SharedPeer& p) { return !p->read()->endpoint.read()->exposes_matching_subnet; },
       "exposes_matching_subnet: peer cert public key not present"},
      {"an interface key inside a section", false, "{add}listen_port=1\n", 22,
       [](const SharedPeer& p) { return !p; }, "INVALID COMMAND: listen_port"},
      {"a prefix of 33 on IPv4", false, "{add}allowed_ip=10.0.0.0/33\n", 22,
       [](const SharedPeer& p) { return !p; }, "Invalid allowed_ip: Invalid IP format"},
      {"two slashes", false, "{add}allowed_ip=10.0.0.0/8/9\n", 22,
       [](const SharedPeer& p) { return !p; }, "Invalid allowed_ip: Invalid IP format"},
      {"a short certificate key", false, "public_key=" + k + "\npeer_cert_public_key=00\n", 22,
       [](const SharedPeer& p) { return !p; }, "Invalid peer_cert_public_key: Wrong key length"},
      {"a bad address record", false, "{add}addressinfo=3.7.0,true\n", 22,
       [](const SharedPeer& p) { return !p; },
       "Invalid addressinfo: Wrong number of elements. Expected 8 but got 2"},
      {"a bad public_key ends silently", false, "public_key=zz\n", 22,
       [](const SharedPeer& p) { return !p; }, "Invalid public_key: Illegal key size"},
      {"a post-quantum peer needs the local post-quantum key", false,
       "{add}pq_public_key=" + common::hex_encode(std::vector<uint8_t>{'/', 'k'}) + "\n", 22,
       [](const SharedPeer& p) { return !p; }, "Peer demands PQ"},
      {"expire_peer_session on the last section of a known peer", true,
       "public_key=" + k + "\npeer_cert_public_key=" + c + "\nexpire_peer_session=\n", 0,
       [](const SharedPeer& p) { return p != nullptr; }, "New version request detected."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh device for each case, so no peer or setting carries over from the case before.
    self = make_node("wg0", clock, random);
    if (tc.known_before) {
      ASSERT_EQ(set(add_section()), "errno=0\n\n");
    }
    // Cleared after the preparing command; otherwise its own messages, such as the one for the
    // added peer, could satisfy a case that looks for the same text.
    log->clear();
    std::string body = tc.body;
    // Replaces the first "{add}" alone; 5 is the length of that marker. Lines after it in the
    // case's body thus continue the section.
    if (const size_t at = body.find("{add}"); at != std::string::npos) {
      body.replace(at, 5, add_section());
    }
    // Compares the whole reply, so extra text before or after the errno line fails the case as
    // well.
    EXPECT_EQ(set(body), "errno=" + std::to_string(tc.code) + "\n\n");
    EXPECT_TRUE(tc.check(known()));
    if (tc.logged != nullptr) {
      EXPECT_TRUE(log->contains(tc.logged)) << tc.logged;
    }
  }
}

TEST_F(ApiPeerSectionTest, ANewPublicKeyRotatesAKnownPeer) {
  ASSERT_EQ(set(add_section()), "errno=0\n\n");
  // Any 32 bytes serve as a private key here; the public key derived from them is what the peer
  // rotates to.
  std::array<uint8_t, 32> next{};
  random.fill(next);
  const handshakecert::PublicKey rotated =
      handshakecert::PrivateKey(std::span<const uint8_t, 32>(next)).public_key();
  // The section names the peer by its current public key and its certificate key; the latter stays
  // the same, which is why known() can find the peer afterwards.
  EXPECT_EQ(set("public_key=" + key() + "\npeer_cert_public_key=" + cert() +
                "\nnew_public_key=" + common::hex_encode(rotated.bytes()) + "\n"),
            "errno=0\n\n");
  EXPECT_EQ(known()->read()->public_key, rotated);
}

TEST_F(ApiPeerSectionTest, TwoSectionsInOneCommandAddTwoPeers) {
  Node other = make_node("o", clock, random);
  const std::string second = "public_key=" + common::hex_encode(other.public_key.bytes()) +
                             "\npeer_cert_public_key=" + other.cert->public_key().as_hex() +
                             "\nendpoint_id=e-2\nallowed_ip=10.2.0.0/16\n";
  // No empty line stands between the two sections, since that would end the command: the second
  // public_key line is what starts the second peer.
  EXPECT_EQ(set(add_section() + second), "errno=0\n\n");
  EXPECT_EQ(self.device->read()->peers().read()->size(), 2u);
  EXPECT_TRUE(self.device->read()->find_peer_by_endpoint_id("e-2"));
}

// Peers added and removed in large commands, each peer under its own short
// hold of the device lock: afterwards every table holds exactly what it held
// before, and the get reply is unchanged.
TEST_F(ApiPeerSectionTest, ManyPeersAddedAndRemovedLeaveTheStateAsItWas) {
  // One peer is there from the start, so the comparison at the end also shows that the large
  // removal spares a peer it does not name.
  ASSERT_EQ(set(add_section()), "errno=0\n\n");
  // All six sizes are read under one hold of the device lock, so they belong to the same moment.
  // Index 0 is the peer table and index 5 the table of ranges, as used below.
  const auto sizes = [this] {
    auto d = self.device->read();
    return std::vector<size_t>{d->peers().read()->size(),      d->peers_by_idx().size(),
                               d->peers_by_cert().size(),      d->peers_by_cert_hash().read()->size(),
                               d->peers_by_endpoint_id().size(), d->peers_by_ip().entries().size()};
  };
  const std::string before = api_call(*self.device, "get=1\n").text;
  const std::vector<size_t> sizes_before = sizes();
  // Pins the starting point: with one peer of one range, each table must hold exactly one entry.
  ASSERT_EQ(sizes_before, (std::vector<size_t>{1, 1, 1, 1, 1, 1}));

  const auto sections = made_up_sections;
  constexpr int kCount = 300;
  common::DeterministicRandom adding(77);
  ASSERT_EQ(set(sections(adding, 0, kCount, false)), "errno=0\n\n");
  // 301 entries: the 300 made-up peers and the one added first.
  EXPECT_EQ(sizes()[0], 1U + kCount);
  EXPECT_EQ(sizes()[5], 1U + kCount);
  // The same keys again, removed.
  common::DeterministicRandom removing(77);
  // The source is seeded with 77 again, so the 300 keys are those just added. With another seed
  // the sections would name unknown keys, which are accepted without removing anything.
  ASSERT_EQ(set(sections(removing, 0, kCount, true)), "errno=0\n\n");
  EXPECT_EQ(sizes(), sizes_before);
  {
    // The tables' bucket arrays went with the peers.
    auto d = self.device->read();
    // Erasing entries from a standard hash container does not shrink its bucket array, so after
    // 301 entries a bound of 64 holds only if the table was shrunk or rebuilt.
    EXPECT_LE(d->peers().read()->bucket_count(), 64U);
    EXPECT_LE(d->peers_by_idx().bucket_count(), 64U);
    EXPECT_LE(d->peers_by_endpoint_id().bucket_count(), 64U);
  }
  EXPECT_EQ(api_call(*self.device, "get=1\n").text, before);
  EXPECT_TRUE(known());
}

// A replace of many peers while traffic looks for the peer that the command
// keeps (the last of its sections): every look finds a peer, also while the
// new peers are built (each build waits until traffic has looked again), and
// afterwards the device holds exactly the command's peers.
TEST_F(ApiPeerSectionTest, TrafficFindsAPeerThroughoutAReplaceOfManyPeers) {
  constexpr int kCount = 200;
  common::DeterministicRandom before(5);
  // add_section() comes last here and in the replace below, so the peer that traffic looks for is
  // the last one the command reaches.
  ASSERT_EQ(set(made_up_sections(before, 0, kCount, false) + add_section()), "errno=0\n\n");
  const common::IpAddress destination = *common::IpAddress::parse("10.1.2.3");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> looks{0};
  std::atomic<uint64_t> misses{0};
  std::thread traffic([&] {
    while (!stop.load()) {
      // The device lock is held just for this one look and released before the counters move,
      // which leaves the command room to take it in between.
      if (!self.device->read()->find_peer_by_ip(destination)) misses.fetch_add(1);
      looks.fetch_add(1);
    }
  });
  // Runs while a peer is being built. If the device were locked against readers during that time,
  // the count of looks could not rise and the wait would run to its deadline.
  self.device->write()->set_tunnel_opener([&](noise::TunnConfig config) {
    const uint64_t seen = looks.load();
    // Real time, because the fake clock does not move by itself. The limit turns a blocked reader
    // into a slow, failing test instead of one that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Two more looks and not one: the first may have begun before `seen` was read, but the second
    // began after it.
    while (looks.load() < seen + 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return noise::Tunn::open(std::move(config), clock, random);
  });
  // Another seed, so the keys are new while endpoint ids m-0 to m-199 and their ranges are the
  // same: the new peers take these over from the old ones.
  common::DeterministicRandom after(6);
  const std::string reply =
      set("replace_peers=true\n" + made_up_sections(after, 0, kCount, false) + add_section());
  // The thread is stopped and joined before any check, since destroying a std::thread that is
  // still joinable ends the process.
  stop.store(true);
  traffic.join();
  EXPECT_EQ(reply, "errno=0\n\n");
  EXPECT_EQ(misses.load(), 0u);
  // 200 builds that each wait for two looks make 400, so a smaller count means that some waits ran
  // into their deadline.
  EXPECT_GT(looks.load(), uint64_t(2 * kCount));
  auto d = self.device->read();
  EXPECT_EQ(d->peers().read()->size(), kCount + 1U);
  EXPECT_EQ(d->peers_by_ip().entries().size(), kCount + 1U);
  EXPECT_TRUE(d->find_peer_by_endpoint_id("m-0"));
  EXPECT_TRUE(d->find_peer_by_ip(destination));
}

// A replace reads as its lines in order: a current peer may come again, a
// key twice in the command is refused once, and an interface key between
// the replace and the sections reaches the peers they add.
TEST_F(ApiPeerSectionTest, AReplaceAppliesItsLinesInOrder) {
  Node other = make_node("o", clock, random);
  const std::string second = "public_key=" + common::hex_encode(other.public_key.bytes()) +
                             "\npeer_cert_public_key=" + other.cert->public_key().as_hex() +
                             "\nendpoint_id=e-2\nallowed_ip=10.2.0.0/16\n";
  struct Case {
    const char* name;
    std::string body;
    int32_t code;
    size_t peers;
    noise::HandshakeMethod method;  // of the peer added by add_section()
  };
  // In the case with a key twice, the third section is refused after two peers were added: the
  // reply is 22, yet both peers stay.
  const std::vector<Case> cases = {
      {"the current peer again", "replace_peers=true\n" + add_section(), 0, 1,
       noise::HandshakeMethod::QuillfernPQ},
      {"a key twice", "replace_peers=true\n" + add_section() + second + add_section(), 22, 2,
       noise::HandshakeMethod::QuillfernPQ},
      {"an interface key before the sections",
       "replace_peers=true\nencryption=P2P_HANDSHAKE_METHOD=ClassicWireGuard\n" + add_section(),
       0, 1, noise::HandshakeMethod::ClassicWireGuard},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    self = make_node("wg0", clock, random);
    // Starts with two peers, so the cases that expect one also show that the replace dropped the
    // peer not listed again.
    ASSERT_EQ(set(add_section() + second), "errno=0\n\n");
    log->clear();
    EXPECT_EQ(set(tc.body), "errno=" + std::to_string(tc.code) + "\n\n");
    EXPECT_EQ(self.device->read()->peers().read()->size(), tc.peers);
    ASSERT_TRUE(known());
    EXPECT_EQ(known()->read()->handshake_method, tc.method);
    // Counts the message instead of looking for it: none may appear when a current peer comes
    // again after the replace, and exactly one for the repeated key.
    EXPECT_EQ(log->count("Modifying existing peers"), tc.code == 0 ? 0u : 1u);
  }
}

}  // namespace
}  // namespace glenwick::device
