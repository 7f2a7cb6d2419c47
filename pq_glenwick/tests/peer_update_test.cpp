/*
 * Adds, removes, re-keys and rotates peers on an in-memory device, then compares its lookup
 * tables, tunnels, rate limiter and log text with what the operation should leave behind. In the
 * fixture tests, self is normally the device under test, while x and y lend their keys and
 * certificates as peers. Tunnels, peers and limiters are compared by identity, which tells a
 * rebuilt object from one that was kept. Device locks are held in temporaries or short scopes,
 * because a write guard still alive at the next read of the same device would block the test on
 * itself. The remaining tests check a bare device, key comparison and text forms.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/test_values.h"

namespace glenwick::device {
namespace {

using testing::add_update;
using testing::make_node;
using testing::Node;

using test_values::ip;

// Repeating one byte makes keys easy to tell apart by value: the tests use 7 for a key configured
// with the peer and 9 for one that arrives with a rotation.
common::SecretArray<32> key_of(uint8_t fill) {
  std::array<uint8_t, 32> b{};
  b.fill(fill);
  return common::SecretArray<32>(b);
}

// Whether the tunnel's handshake parameters hold this preshared key (nullopt:
// none at all).
std::optional<std::array<uint8_t, 32>> tunnel_psk(const SharedPeer& peer) {
  // The peer's read guard ends with this statement, so the tunnel's write lock below is taken
  // without the peer lock still being held.
  const SharedTunnel t = peer->read()->current_tunnel();
  auto tunnel = t->write();
  auto hs = tunnel->handshake().lock();
  if (!hs->params.preshared_key) return std::nullopt;
  std::array<uint8_t, 32> out{};
  std::copy(hs->params.preshared_key->span().begin(), hs->params.preshared_key->span().end(),
            out.begin());
  return out;
}

class PeerUpdateTest : public ::testing::Test {
 protected:
  // The clock and the random source are declared ahead of the nodes because members are
  // constructed in declaration order and make_node uses both.
  common::FakeClock clock;
  common::DeterministicRandom random{42};
  Node self = make_node("wg0", clock, random);
  Node x = make_node("x", clock, random);
  Node y = make_node("y", clock, random);

  common::Status add(const Node& peer, const std::string& name,
                     const std::vector<std::string>& ranges = {}) {
    PeerUpdate u = add_update(self, peer, name, ranges);  // reads the device: before locking
    return self.device->write()->update_peer(std::move(u));
  }
  // A removal needs just the public key and the flag. Success does not mean that a peer was there:
  // removing an unknown key succeeds too.
  common::Status remove(const Node& peer) {
    PeerUpdate u;
    u.public_key = peer.public_key;
    u.remove = true;
    return self.device->write()->update_peer(std::move(u));
  }
};

// Looks the peer up once through each structure: public key, index, certificate, certificate hash,
// endpoint id and IP range. The IP table is asked twice, since the IPv4 and the IPv6 range both
// have to lead to the same peer.
TEST_F(PeerUpdateTest, AddRegistersThePeerInAllSixStructures) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  ASSERT_TRUE(add(x, "x", {"10.0.0.0/24", "fd00::/64"}));
  EXPECT_TRUE(sink->contains("Peer x added"));

  auto d = self.device->read();
  const SharedPeer peer = d->find_peer(x.public_key);
  ASSERT_TRUE(peer);
  EXPECT_EQ(d->find_peer_by_index(0), peer);
  EXPECT_EQ(d->find_peer_by_cert(x.cert->public_key().as_bytes()), peer);
  EXPECT_EQ(d->find_peer_by_cert_hash(handshakecert::cert_hash(x.cert->public_key())), peer);
  EXPECT_EQ(d->find_peer_by_endpoint_id("endpoint-x"), peer);
  EXPECT_EQ(d->find_peer_by_ip(ip("10.0.0.77")), peer);
  EXPECT_EQ(d->find_peer_by_ip(ip("fd00::5")), peer);

  auto p = peer->read();
  EXPECT_EQ(p->index, 0u);
  EXPECT_EQ(*p->var_packet_size.read(), 1472u);
  EXPECT_EQ(p->endpoint.read()->failoverinfo.failover_status, FailoverStatus::Unknown);
  EXPECT_TRUE(p->allowed_ips.read()->contains(ip("10.0.0.1")));
  EXPECT_FALSE(p->allowed_ips.read()->contains(ip("10.0.1.1")));
}

TEST_F(PeerUpdateTest, RemovalTakesThePeerOutOfAllSixStructures) {
  ASSERT_TRUE(add(x, "x", {"10.0.0.0/24", "fd00::/64"}));
  ASSERT_TRUE(add(y, "y", {"10.0.1.0/24"}));
  // Taken before the removal, so the peer object can still be compared with the table entries
  // after the device has let go of it.
  const SharedPeer gone = self.device->read()->find_peer(x.public_key);

  auto sink = std::make_shared<common::log::CaptureSink>();
  {
    common::log::ScopedSink scoped(sink);
    ASSERT_TRUE(remove(x));
  }
  EXPECT_TRUE(sink->contains("Peer x removed"));
  {
    auto d = self.device->read();
    // Searches the values rather than asking for x's old keys, so an entry left behind under an
    // unexpected key is found as well.
    const auto is_gone = [&](const auto& map) {
      for (const auto& [k, v] : map) {
        if (v == gone) return false;
      }
      return true;
    };
    EXPECT_TRUE(is_gone(*d->peers().read()));
    EXPECT_TRUE(is_gone(d->peers_by_idx()));
    EXPECT_TRUE(is_gone(d->peers_by_cert()));
    EXPECT_TRUE(is_gone(*d->peers_by_cert_hash().read()));
    EXPECT_TRUE(is_gone(d->peers_by_endpoint_id()));
    for (const auto& e : d->peers_by_ip().entries()) EXPECT_NE(*e.value, gone);
    // Three ranges were registered, two for x and one for y, so exactly one remains.
    EXPECT_EQ(d->peers_by_ip().size(), 1u);
    // The other peer is untouched.
    const SharedPeer other = d->find_peer(y.public_key);
    ASSERT_TRUE(other);
    EXPECT_EQ(d->find_peer_by_ip(ip("10.0.1.9")), other);
    EXPECT_EQ(d->peers().read()->size(), 1u);
  }
  // Removing an unknown key changes nothing; adding the key again gets a new index.
  ASSERT_TRUE(remove(x));
  ASSERT_TRUE(add(x, "x"));
  // Indices are not reused: x had 0 and y had 1, so x comes back as 2 even though 0 is free again.
  EXPECT_EQ(self.device->read()->find_peer(x.public_key)->read()->index, 2u);
}

// The receive thread's certificate lookups take peers_by_cert_hash_ and then the
// peer they find; removing the peer must take the two in that order too, or a
// removal that does not hold the device lock throughout can deadlock with the
// receive thread (ThreadSanitizer reports the inversion without the deadlock).
TEST_F(PeerUpdateTest, RemovalTakesTheCertHashMapBeforeThePeerLikeTheReceiveThread) {
  using Outcome = noise::PeerCertLookup::Outcome;
  ASSERT_TRUE(add(x, "x"));
  const auto hash = handshakecert::cert_hash(x.cert->public_key());
  // The lookup runs on its own thread and is joined before the removal starts, so the two lock
  // sequences never overlap and the test itself cannot deadlock. Two different threads still take
  // the locks, which is what lets the orders be compared.
  std::thread receiver([&] {
    auto d = self.device->read();
    EXPECT_EQ(d->cert_finder()(hash).outcome, Outcome::Found);
  });
  receiver.join();
  ASSERT_TRUE(remove(x));
  EXPECT_EQ(self.device->read()->cert_finder()(hash).outcome, Outcome::NoPeer);
}

// Removal has to check that an entry still points to the peer being removed. Erasing by x's
// certificate, hash, endpoint id or range alone would also cut off y, which holds those entries by
// then.
TEST_F(PeerUpdateTest, RemovingAPeerLeavesEntriesALaterPeerTookOver) {
  ASSERT_TRUE(add(x, "x", {"10.0.0.0/24"}));
  // y comes with x's certificate, endpoint id and range: each entry moves to y.
  PeerUpdate u = add_update(self, y, "y", {"10.0.0.0/24"});
  // The public key stays y's own, so this counts as a new peer and is not refused as a change to
  // x.
  u.peer_cert_public_key = x.cert_public_key();
  u.endpoint_id = "endpoint-x";
  ASSERT_TRUE(self.device->write()->update_peer(std::move(u)));
  ASSERT_TRUE(remove(x));

  auto d = self.device->read();
  const SharedPeer later = d->find_peer(y.public_key);
  ASSERT_TRUE(later);
  EXPECT_EQ(d->find_peer_by_cert(x.cert->public_key().as_bytes()), later);
  EXPECT_EQ(d->find_peer_by_cert_hash(handshakecert::cert_hash(x.cert->public_key())), later);
  EXPECT_EQ(d->find_peer_by_endpoint_id("endpoint-x"), later);
  EXPECT_EQ(d->find_peer_by_ip(ip("10.0.0.1")), later);
}

TEST_F(PeerUpdateTest, ReplacingAllowedIpsChangesBothTables) {
  ASSERT_TRUE(add(x, "x", {"10.0.0.0/24"}));
  PeerUpdate u = add_update(self, x, "x", {"10.9.0.0/16", "192.168.5.0/24"});
  // This flag is what makes an update for a known public key acceptable. Without it, the same kind
  // of update is refused, as the first case of RefusedAddsRegisterNothing shows.
  u.replace_allowed_ips = true;
  ASSERT_TRUE(self.device->write()->update_peer(std::move(u)));
  {
    auto d = self.device->read();
    const SharedPeer peer = d->find_peer(x.public_key);
    EXPECT_EQ(d->find_peer_by_ip(ip("10.0.0.1")), nullptr);
    EXPECT_EQ(d->find_peer_by_ip(ip("10.9.3.3")), peer);
    EXPECT_EQ(peer->read()->allowed_ips.read()->size(), 2u);
  }
  // An empty list leaves no ranges in either table.
  PeerUpdate empty = add_update(self, x, "x");
  empty.replace_allowed_ips = true;
  ASSERT_TRUE(self.device->write()->update_peer(std::move(empty)));
  auto d = self.device->read();
  EXPECT_TRUE(d->peers_by_ip().empty());
  EXPECT_TRUE(d->find_peer(x.public_key)->read()->allowed_ips.read()->empty());
}

TEST_F(PeerUpdateTest, RefusedAddsRegisterNothing) {
  ASSERT_TRUE(add(x, "x"));
  common::DeterministicRandom r2(9);
  // Assembled by hand instead of through make_node, so that the device has no private key when the
  // third case tries to add a peer.
  Node bare{std::make_shared<common::RwLock<Device>>(std::in_place, "bare", 1420, clock, r2),
            testing::make_cert(r2),
            {},
            {}};

  PeerUpdate demands_pq = add_update(self, y, "y");
  demands_pq.pq_public_key = "/keys/y.pq";
  demands_pq.pq_private_key = nullptr;

  struct Case {
    testing::SharedDevice device;
    PeerUpdate update;
    std::string reason;
    // Refusals differ in whether they use up an index. A known peer is turned away before one is
    // handed out, so the counter stays at 1 after x took 0. The other two refusals consume one:
    // self goes from 1 to 2 and the bare device from 0 to 1. The first two cases share self, so
    // their order matters.
    uint32_t next_index_after;
  };
  std::vector<Case> cases;
  cases.push_back({self.device, add_update(self, x, "x"),
                   "Modifying existing peers is not yet supported. Remove and add again instead.",
                   1});
  cases.push_back({self.device, std::move(demands_pq),
                   "Peer demands PQ, local PQ private key must be set first", 2});
  cases.push_back({bare.device, add_update(bare, y, "y"), "Private key must be set first", 1});
  for (Case& c : cases) {
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scoped(sink);
    // Measured for each case because the devices differ: self already holds x, while the bare
    // device holds no peers.
    const size_t before = c.device->read()->peers().read()->size();
    auto result = c.device->write()->update_peer(std::move(c.update));
    ASSERT_FALSE(result) << c.reason;
    EXPECT_EQ(result.error().message, c.reason);
    EXPECT_TRUE(sink->contains(c.reason));
    auto d = c.device->read();
    EXPECT_EQ(d->peers().read()->size(), before);
    EXPECT_EQ(d->peers_by_idx().size(), before);
    EXPECT_EQ(d->next_index(), c.next_index_after) << c.reason;
  }
}

// A missing certificate is not reported as an error. The update returns success and registers
// nothing, so a caller cannot tell from the status alone that the peer was skipped.
TEST_F(PeerUpdateTest, UpdateWithoutCertificateChangesNothing) {
  PeerUpdate u = add_update(self, x, "x");
  u.peer_cert_public_key = nullptr;
  ASSERT_TRUE(self.device->write()->update_peer(std::move(u)));
  EXPECT_TRUE(self.device->read()->peers().read()->empty());
}

TEST_F(PeerUpdateTest, NewTunnelPresharedKeyFollowsTheLocalPqKey) {
  struct Case {
    bool configured;
    bool local_pq_key;
    std::optional<std::array<uint8_t, 32>> expected;
  };
  std::array<uint8_t, 32> zeros{};
  std::array<uint8_t, 32> sevens{};
  sevens.fill(7);
  // A configured key wins whether or not there is a local PQ key. Without a configured key, the
  // tunnel gets 32 zero bytes, unless a local PQ key is set, in which case it holds no preshared
  // key at all.
  const std::vector<Case> cases = {{false, false, zeros},
                                   {false, true, std::nullopt},
                                   {true, false, sevens},
                                   {true, true, sevens}};
  for (const Case& c : cases) {
    common::DeterministicRandom r(100);
    // A new device for each case, because adding x a second time to the same one would be refused.
    Node dev = make_node("wg1", clock, r);
    if (c.local_pq_key) {
      dev.device->write()->set_pq_private_key(
          std::make_shared<const common::SecretBytes>(size_t{16}));
    }
    PeerUpdate u = add_update(dev, x, "x");
    if (c.configured) u.preshared_key = key_of(7);
    ASSERT_TRUE(dev.device->write()->update_peer(std::move(u)));
    EXPECT_EQ(tunnel_psk(dev.device->read()->find_peer(x.public_key)), c.expected)
        << c.configured << c.local_pq_key;
  }
}

// Re-keying the device and rotating the peer's key both build a new tunnel. The configured
// preshared key therefore has to be carried over from the peer, or the new tunnel would start with
// the default one.
TEST_F(PeerUpdateTest, ConfiguredPresharedKeySurvivesRecreationAndRotation) {
  PeerUpdate u = add_update(self, x, "x");
  u.preshared_key = key_of(7);
  ASSERT_TRUE(self.device->write()->update_peer(std::move(u)));
  std::array<uint8_t, 32> sevens{};
  sevens.fill(7);

  self.rekey(random);
  const SharedPeer peer = self.device->read()->find_peer(x.public_key);
  EXPECT_EQ(tunnel_psk(peer), sevens);

  Node x2 = make_node("x2", clock, random);
  // The peer is named by its certificate, which stays the same while its public key changes.
  // Passing nullopt means the rotation brings no preshared key, so the configured sevens stay in
  // force.
  self.device->read()->rotate_peer_key(x.cert->public_key(), x2.public_key, std::nullopt);
  ASSERT_EQ(self.device->read()->find_peer(x2.public_key), peer);
  EXPECT_EQ(tunnel_psk(peer), sevens);

  // A key given with the rotation wins and becomes the peer's own.
  Node x3 = make_node("x3", clock, random);
  // x's certificate still finds the peer here, although its public key has been x2's since the
  // previous rotation.
  self.device->read()->rotate_peer_key(x.cert->public_key(), x3.public_key, key_of(9));
  std::array<uint8_t, 32> nines{};
  nines.fill(9);
  EXPECT_EQ(tunnel_psk(peer), nines);
  // Another rebuild shows where the nines are kept: had the rotation put them only into the
  // tunnel, this step would bring the sevens back.
  self.rekey(random);
  EXPECT_EQ(tunnel_psk(peer), nines);
}

TEST_F(PeerUpdateTest, RecreationGivesEveryPeerANewTunnelWithTheNewKey) {
  ASSERT_TRUE(add(x, "x"));
  ASSERT_TRUE(add(y, "y"));
  const SharedPeer px = self.device->read()->find_peer(x.public_key);
  const SharedTunnel before = px->read()->current_tunnel();
  const auto limiter_before = self.device->read()->rate_limiter();

  // The same key again: success, nothing built.
  ASSERT_TRUE(self.device->write()->recreate_peer_tunnels(self.private_key));
  EXPECT_EQ(px->read()->current_tunnel(), before);

  self.rekey(random);
  auto d = self.device->read();
  // A change of the device's private key replaces the limiter object, unlike set_key, which keeps
  // the object and re-keys it. Tunnels still holding the old limiter would no longer count against
  // the device-wide one, hence the check for each tunnel below.
  EXPECT_NE(d->rate_limiter(), limiter_before);
  EXPECT_EQ(d->rate_limiter()->limit(), 100u);
  for (const Node* n : {&x, &y}) {
    const SharedPeer p = d->find_peer(n->public_key);
    ASSERT_TRUE(p);
    const SharedTunnel t = p->read()->current_tunnel();
    auto tunnel = t->write();
    EXPECT_EQ(tunnel->handshake().lock()->params.static_public, self.public_key);
    // A tunnel built for a new device key starts with its eight session slots empty. Rotating a
    // peer's key is different: there the new tunnel takes over the old one's slots.
    for (size_t i = 0; i < 8; ++i) EXPECT_FALSE(*tunnel->session(i)->read());
    // The tunnel counts against the device-wide limiter and resets it.
    EXPECT_EQ(tunnel->rate_limiter(), d->rate_limiter());
    EXPECT_TRUE(tunnel->should_reset_rate_limiter());
  }
  EXPECT_NE(px->read()->current_tunnel(), before);
  // The peer object and its index outlive the rebuild; it is the tunnel inside that is exchanged.
  EXPECT_EQ(px->read()->index, 0u);
}

// The certificates have to be checked for the whole set of peers before anything is replaced. x
// could have been given a new tunnel, but it must keep its old one, and the device its old key and
// limiter, because y cannot follow.
TEST_F(PeerUpdateTest, RecreationChangesNothingWhenOnePeerLacksACertificate) {
  ASSERT_TRUE(add(x, "x"));
  ASSERT_TRUE(add(y, "y"));
  const SharedPeer px = self.device->read()->find_peer(x.public_key);
  const SharedPeer py = self.device->read()->find_peer(y.public_key);
  py->write()->cert_public_key = nullptr;  // cannot happen through update_peer
  const SharedTunnel tx = px->read()->current_tunnel();
  const SharedTunnel ty = py->read()->current_tunnel();
  const auto limiter = self.device->read()->rate_limiter();

  std::array<uint8_t, 32> other{};
  other.fill(0x42);
  auto result = self.device->write()->recreate_peer_tunnels(other);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), DeviceError::Kind::CertRequired);
  auto d = self.device->read();
  EXPECT_EQ(px->read()->current_tunnel(), tx);
  EXPECT_EQ(py->read()->current_tunnel(), ty);
  EXPECT_EQ(d->public_key(), self.public_key);
  EXPECT_EQ(d->rate_limiter(), limiter);
}

// A peer whose new tunnel cannot be built keeps its current one; the device
// and every other peer go on to the new key.
TEST_F(PeerUpdateTest, RecreationKeepsTheTunnelOfAPeerWhoseNewOneCannotBeBuilt) {
  ASSERT_TRUE(add(x, "x"));
  ASSERT_TRUE(add(y, "y"));
  const SharedPeer px = self.device->read()->find_peer(x.public_key);
  const SharedPeer py = self.device->read()->find_peer(y.public_key);
  const SharedTunnel tx = px->read()->current_tunnel();
  const SharedTunnel ty = py->read()->current_tunnel();
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  // Installed after both adds, so that x and y already have working tunnels. From here on,
  // building a tunnel for y fails, while one for x is still opened for real.
  self.device->write()->set_tunnel_opener(
      [this](noise::TunnConfig config) -> common::Result<SharedTunnel> {
        // Both sides are wrapped in PeerKey, so the keys are compared as field elements and not
        // byte by byte.
        if (PeerKey(config.peer_static_public) == PeerKey(y.public_key)) {
          return common::fail("out of memory");
        }
        return noise::Tunn::open(std::move(config), clock, random);
      });

  std::array<uint8_t, 32> other{};
  other.fill(0x42);
  ASSERT_TRUE(self.device->write()->recreate_peer_tunnels(other));
  auto d = self.device->read();
  EXPECT_EQ(d->public_key(), handshakecert::PrivateKey(other).public_key());
  EXPECT_NE(px->read()->current_tunnel(), tx);
  // x's new tunnel must use the limiter made for the new key, not the one its previous tunnel was
  // built with.
  EXPECT_EQ(px->read()->current_tunnel()->read()->rate_limiter(), d->rate_limiter());
  EXPECT_EQ(py->read()->current_tunnel(), ty);
  EXPECT_TRUE(sink->contains("Could not create new tunnel for y: out of memory"));
}

// Without a certificate the key is refused before any state changes, so the device ends up with
// neither a private key nor a rate limiter.
TEST(Device, PrivateKeyBeforeCertificateIsRefused) {
  common::FakeClock clock;
  common::DeterministicRandom random(3);
  Device d("wg0", 1420, clock, random);
  std::array<uint8_t, 32> key{};
  key.fill(1);
  auto result = d.recreate_peer_tunnels(key);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), DeviceError::Kind::CertRequired);
  EXPECT_FALSE(d.private_key());
  EXPECT_FALSE(d.rate_limiter());
}

TEST_F(PeerUpdateTest, SetKeyRefusesAMismatchedCertificateAndReachesEveryTunnel) {
  ASSERT_TRUE(add(x, "x"));
  const auto good = testing::make_cert(random);
  const auto other = testing::make_cert(random);
  // Pairs the private key of one certificate with the public key of another. set_key has to notice
  // that the halves do not belong together and leave the current certificate in place.
  const auto mismatched = std::make_shared<const handshakecert::HandshakeCert>(
      good->private_key(), other->public_key().as_bytes());
  ASSERT_FALSE(self.device->write()->set_key(mismatched));
  EXPECT_EQ(self.device->read()->host_cert(), self.cert);

  const auto limiter = self.device->read()->rate_limiter();
  ASSERT_TRUE(self.device->write()->set_key(good));
  auto d = self.device->read();
  EXPECT_EQ(d->host_cert(), good);
  // Re-keyed in place, so the tunnels that share it see the new keys.
  EXPECT_EQ(d->rate_limiter(), limiter);
  // The limiter stores the public key and a MAC key derived from it. Both have to change together,
  // or it would check messages against a key that no longer matches the certificate.
  EXPECT_EQ(d->rate_limiter()->public_key(), good->public_key().as_bytes());
  EXPECT_EQ(d->rate_limiter()->mac1_key(),
            noise::derive_label_key("mac1----", good->public_key().as_bytes()));
  const SharedTunnel t = d->find_peer(x.public_key)->read()->current_tunnel();
  // The certificate is also held in each tunnel's handshake parameters, so replacing it on the
  // device alone would leave existing tunnels presenting the old one.
  EXPECT_EQ(t->write()->handshake().lock()->params.certificate, good);
}

TEST_F(PeerUpdateTest, RotationMovesTheQueueAndTheRegistryKey) {
  ASSERT_TRUE(add(x, "x", {"10.0.0.0/24"}));
  const SharedPeer peer = self.device->read()->find_peer(x.public_key);
  const SharedTunnel old_tunnel = peer->read()->current_tunnel();
  std::vector<uint8_t> buf(65535);
  // No session exists yet, so each packet is queued instead of sent. Packet i consists of 20 bytes
  // of value i, which lets the order be checked after the move.
  for (uint8_t i = 1; i <= 3; ++i) {
    const std::vector<uint8_t> packet(20, i);
    (void)noise::Tunn::encapsulate_locked(*old_tunnel, {packet}, buf);
  }
  ASSERT_EQ(old_tunnel->write()->queued_packet_count(), 3u);

  Node x2 = make_node("x2", clock, random);
  self.device->read()->rotate_peer_key(x.cert->public_key(), x2.public_key, std::nullopt);

  auto d = self.device->read();
  // Just the entry in the public key map moves: the new key finds the same peer object and the old
  // key finds nothing. The index and IP entries point to the peer itself and need no change.
  EXPECT_EQ(d->find_peer(x2.public_key), peer);
  EXPECT_EQ(d->find_peer(x.public_key), nullptr);
  EXPECT_EQ(d->peers().read()->size(), 1u);
  EXPECT_EQ(d->find_peer_by_index(0), peer);
  EXPECT_EQ(d->find_peer_by_ip(ip("10.0.0.3")), peer);
  const SharedTunnel new_tunnel = peer->read()->current_tunnel();
  ASSERT_NE(new_tunnel, old_tunnel);
  // Taken before the new tunnel's lock: the rotation locks the old tunnel
  // first, so a test must not nest the two the other way.
  std::vector<std::shared_ptr<noise::SessionSlot>> old_slots;
  {
    auto old = old_tunnel->read();
    for (size_t i = 0; i < 8; ++i) old_slots.push_back(old->session(i));
  }
  auto t = new_tunnel->write();
  EXPECT_EQ(t->handshake().lock()->params.peer_static_public, x2.public_key);
  // The queue must arrive in its original order, 1, 2, 3, and the check after the loop makes sure
  // that nothing was duplicated on the way.
  for (uint8_t i = 1; i <= 3; ++i) {
    auto q = t->dequeue_packet();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->data, std::vector<uint8_t>(20, i));
  }
  EXPECT_FALSE(t->dequeue_packet());
  // Same slot objects: running sessions continue on the new tunnel.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(t->session(i), old_slots[i]);
}

TEST_F(PeerUpdateTest, RotationsThatStopEarlyChangeNothing) {
  ASSERT_TRUE(add(x, "x"));
  ASSERT_TRUE(add(y, "y"));
  const SharedPeer px = self.device->read()->find_peer(x.public_key);
  const SharedTunnel before = px->read()->current_tunnel();
  Node stranger = make_node("stranger", clock, random);
  struct Case {
    const char* what;
    // A reference, which is valid because x belongs to the fixture and stranger is declared before
    // the table, so both certificates outlive the cases.
    const handshakecert::CertPublicKey& cert;
    handshakecert::PublicKey new_key;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"current key", x.cert->public_key(), x.public_key,
       "Exiting (existing key identical to new)"},
      {"another peer's key", x.cert->public_key(), y.public_key,
       "Exiting (new key belongs to another peer)"},
      {"unknown certificate", stranger.cert->public_key(), stranger.public_key, ""},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scoped(sink);
    // The outcome of the call is judged by the log and by the state afterwards, not by a status.
    self.device->read()->rotate_peer_key(c.cert, c.new_key, std::nullopt);
    EXPECT_TRUE(sink->contains(c.log)) << c.what;
    auto d = self.device->read();
    EXPECT_EQ(px->read()->current_tunnel(), before) << c.what;
    EXPECT_EQ(d->find_peer(x.public_key), px) << c.what;
    // Accepting y's key for x would overwrite y's entry in the registry, making y unreachable by
    // its own key.
    EXPECT_NE(d->find_peer(y.public_key), px) << c.what;
    EXPECT_EQ(d->peers().read()->size(), 2u) << c.what;
  }
}

TEST_F(PeerUpdateTest, KeyRotationMessagesApplyOnlyWithANewerStamp) {
  ASSERT_TRUE(add(x, "x"));
  const SharedPeer peer = self.device->read()->find_peer(x.public_key);
  const uint64_t base = noise::Tai64N::kTaiOffset + 1'700'000'000;
  std::vector<Node> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(make_node("k", clock, random));
  // Builds the message as x would announce it: the certificate and its hash stay x's, while the
  // stamp and the new public key vary. It is applied under the device's read lock, since the
  // changes happen inside the peer and the registry, which have locks of their own.
  const auto announce = [&](noise::Tai64N stamp, const Node& key) {
    noise::AnonMembership a;
    a.timestamp = stamp;
    a.peer_cert_public_key = x.cert->public_key().as_bytes();
    a.cert_hash = handshakecert::cert_hash(x.cert->public_key());
    a.public_key = key.public_key;
    self.device->read()->apply_key_rotation(a);
  };
  const auto current = [&] { return *peer->read()->public_key; };

  announce({base + 10, 0}, keys[0]);
  EXPECT_EQ(current(), keys[0].public_key);
  struct Case {
    noise::Tai64N stamp;
    size_t key;
    bool applies;
  };
  // The cases build on one another, since an accepted stamp becomes the limit for those after it.
  // The announcement above sets the limit to base + 10 seconds; the third case raises it by one
  // nanosecond and the last one to base + 11. Reordering them changes the expected results.
  const std::vector<Case> cases = {
      {{base + 10, 0}, 1, false},   // equal stamp
      {{base + 9, 999}, 1, false},  // older
      {{base + 10, 1}, 1, true},    // newer by a nanosecond
      {{base + 5, 0}, 2, false},    // older than the latest accepted, not only the first
      {{base + 11, 0}, 2, true},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scoped(sink);
    const handshakecert::PublicKey before = current();
    announce(c.stamp, keys[c.key]);
    EXPECT_EQ(current(), c.applies ? keys[c.key].public_key : before) << c.stamp.seconds;
    // The message has to appear exactly when the rotation is refused, so a wrongly logged success
    // fails here too.
    EXPECT_EQ(sink->contains("its stamp is not newer than the last one accepted"), !c.applies);
  }
  EXPECT_EQ(peer->read()->last_key_rotation_stamp, (noise::Tai64N{base + 11, 0}));
  // A message for an unknown certificate hash changes nothing.
  noise::AnonMembership unknown;
  // The stamp is newer than any accepted so far, so age cannot be the reason for the refusal; what
  // is left is the hash, which is not set to x's.
  unknown.timestamp = {base + 100, 0};
  unknown.public_key = keys[3].public_key;
  self.device->read()->apply_key_rotation(unknown);
  EXPECT_EQ(current(), keys[2].public_key);
}

// Registry lookups depend on this: different byte strings can encode the same public key, and they
// have to find the same peer.
TEST(PeerKey, ComparesKeysAsFieldElements) {
  std::array<uint8_t, 32> a{};
  a[0] = 9;
  std::array<uint8_t, 32> a_top = a;
  a_top[31] = 0x80;  // top bit ignored
  // p + 9 = 2^255 - 10 reads as 9.
  std::array<uint8_t, 32> a_mod{};
  // The bytes are little-endian and p is 2^255 - 19. All ones with 0x7f on top is 2^255 - 1;
  // lowering the first byte from 0xff to 0xf6 subtracts 9 and gives 2^255 - 10, which is p + 9.
  a_mod.fill(0xff);
  a_mod[0] = 0xf6;
  a_mod[31] = 0x7f;
  std::array<uint8_t, 32> b = a;
  b[0] = 10;
  const PeerKey k(handshakecert::PublicKey{a});
  EXPECT_EQ(k, PeerKey(handshakecert::PublicKey{a_top}));
  EXPECT_EQ(k, PeerKey(handshakecert::PublicKey{a_mod}));
  EXPECT_FALSE(k == PeerKey(handshakecert::PublicKey{b}));
  // Equal keys must hash equally, or a hash map could miss a peer whose key arrives in the other
  // encoding.
  EXPECT_EQ(PeerKeyHash{}(k), PeerKeyHash{}(PeerKey(handshakecert::PublicKey{a_mod})));
  // 2^255 - 20 = p - 1 is already canonical.
  std::array<uint8_t, 32> p_minus_1 = a_mod;
  // 0xec is 0xff less 19, so the value becomes 2^255 - 20. As the largest number below p, it
  // guards against a reduction that starts one too early and would turn it into something else.
  p_minus_1[0] = 0xec;
  EXPECT_EQ(PeerKey(handshakecert::PublicKey{p_minus_1}).canonical(), p_minus_1);
}

TEST(Device, RelayProtocolText) {
  EXPECT_EQ(protocol_to_string(0), "none");
  EXPECT_EQ(protocol_to_string(1), "udp");
  EXPECT_EQ(protocol_to_string(2), "auto");
  // A number well outside the small values above still gives a text: it reads as auto, the same as
  // 2.
  EXPECT_EQ(protocol_to_string(255), "auto");
}

TEST(Endpoint, DebugForms) {
  Endpoint e = Endpoint::create("ep-1", {});
  EXPECT_EQ(e.latencyinfo.debug_text(),
            "PeerLatencyInfo { current_sequence_id: 0, pending_poll_packets: [], "
            "latest_measurement_msec: None }");
  EXPECT_EQ(e.failoverinfo.debug_text(),
            "PeerFailoverInfo { aliveness_request_cycles: 0, failover_status: Unknown, "
            "last_aliveness_check: None }");
  // Matched together with its closing brace, which pins conn without tying the test to the rest of
  // the endpoint's text. An absent connection prints as None, and a present one as Some around the
  // socket's own description.
  EXPECT_NE(e.debug_text().find("conn: None }"), std::string::npos);
  auto network = std::make_shared<testing::MemoryNetwork>();
  e.conn = std::make_shared<testing::FakeUdpSocket>(network, common::SocketAddress());
  EXPECT_NE(e.debug_text().find("conn: Some(UDPSocket(direct)) }"), std::string::npos);
  EXPECT_EQ(failover_status_name(FailoverStatus::Unresponsive), "Unresponsive");
}

}  // namespace
}  // namespace glenwick::device
