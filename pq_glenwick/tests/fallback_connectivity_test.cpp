#include "pq_glenwick/src/noise/fallback_connectivity.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/log.h"

namespace glenwick::noise::fallback_connectivity {
namespace {

using common::SocketAddress;
using std::chrono::seconds;

constexpr common::WallTime kT0 = common::Seconds(1'700'000'000);
constexpr uint8_t kNone = 0;
constexpr uint8_t kUdp = 1;
constexpr uint8_t kAuto = 2;
constexpr ProtocolVersion kOld{3, 5, 0};
constexpr ProtocolVersion kNew{3, 9, 2};
const common::IpAddress kOverlay = common::IpAddress::v4({100, 64, 0, 0});

SocketAddress sa(const char* text) { return *SocketAddress::parse(text); }
const SocketAddress kLan = sa("192.168.1.20:51820");
const SocketAddress kPublic = sa("203.0.113.5:40000");
const SocketAddress kRelay = sa("198.51.100.7:49152");

// All three addresses, stamped at kT0; nothing detected, no return address.
PeerAddressInfo record(AddressType recommended, AddressType detected = AddressType::None,
                       ProtocolVersion version = kNew, bool with_relay = true) {
  return PeerAddressInfo::create(kLan, kPublic, with_relay ? std::optional(kRelay) : std::nullopt,
                                 recommended, detected, PathType::None, version, false, kT0);
}

TEST(FallbackConnectivity, ProvisionalChoiceTable) {
  using A = AddressType;
  using P = PathType;
  struct Case {
    uint8_t mode;
    A detected;
    A recommended;
    ProtocolVersion version;
    bool relay_present;
    bool open_public_port;
    P chosen_path;
    std::optional<SocketAddress> address;
    A type;
    P path;
  };
  const std::vector<Case> cases = {
      // Relay protocol none: always Direct.
      {kNone, A::Lan, A::None, kNew, true, false, P::None, kLan, A::Lan, P::Direct},
      {kNone, A::Public, A::None, kOld, true, false, P::None, kRelay, A::Relay, P::Direct},
      {kNone, A::Public, A::None, kOld, false, false, P::None, kPublic, A::Public, P::Direct},
      {kNone, A::Public, A::None, kNew, true, false, P::None, kPublic, A::Public, P::Direct},
      {kNone, A::Relay, A::Lan, kNew, true, false, P::None, kRelay, A::Relay, P::Direct},
      {kNone, A::None, A::Lan, kNew, true, false, P::None, kLan, A::Lan, P::Direct},
      {kNone, A::None, A::None, kNew, true, false, P::None, std::nullopt, A::None, P::Direct},
      {kNone, A::None, A::Public, kNew, true, false, P::None, kPublic, A::Public, P::Direct},
      {kNone, A::None, A::Public, kOld, true, false, P::None, kRelay, A::Relay, P::Direct},
      {kNone, A::None, A::Relay, kNew, true, false, P::None, kRelay, A::Relay, P::Direct},
      // Relay protocol udp: always UdpRelay.
      {kUdp, A::None, A::Public, kNew, true, false, P::None, kPublic, A::Public, P::UdpRelay},
      {kUdp, A::Lan, A::Public, kNew, true, false, P::None, kLan, A::Lan, P::UdpRelay},
      // Auto.
      {kAuto, A::Lan, A::None, kNew, true, false, P::UdpRelay, kLan, A::Lan, P::Direct},
      {kAuto, A::Public, A::None, kOld, true, false, P::UdpRelay, kRelay, A::Relay, P::UdpRelay},
      {kAuto, A::Public, A::None, kNew, true, true, P::UdpRelay, kPublic, A::Public, P::Direct},
      {kAuto, A::Public, A::None, kNew, true, false, P::UdpRelay, kPublic, A::Public,
       P::UdpRelay},
      {kAuto, A::Relay, A::None, kNew, true, false, P::Direct, kRelay, A::Relay, P::Direct},
      {kAuto, A::None, A::Relay, kNew, true, false, P::None, kRelay, A::Relay, P::Direct},
      {kAuto, A::None, A::Public, kOld, true, false, P::None, kRelay, A::Relay, P::Direct},
      {kAuto, A::None, A::Public, kNew, true, false, P::None, kPublic, A::Public, P::UdpRelay},
      {kAuto, A::None, A::Public, kNew, true, true, P::None, kPublic, A::Public, P::Direct},
      {kAuto, A::None, A::Relay, kNew, false, false, P::None, std::nullopt, A::Relay,
       P::UdpRelay},
      {kAuto, A::None, A::None, kNew, true, false, P::None, std::nullopt, A::None, P::UdpRelay},
      {kAuto, A::None, A::Lan, kOld, true, false, P::None, kLan, A::Lan, P::Direct},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    PeerAddressInfo r = record(c.recommended, c.detected, c.version, c.relay_present);
    r.open_public_port = c.open_public_port;
    r.chosen_path = c.chosen_path;
    const Recommendation got = recommend_address(r, "peer", c.mode);
    EXPECT_EQ(got, (Recommendation{c.address, c.type, c.path, false})) << "case " << i;
  }
}

TEST(FallbackConnectivity, ReturnAddressStage) {
  using A = AddressType;
  using P = PathType;
  struct Case {
    std::string what;
    uint8_t mode;
    PeerAddressInfo record;
    Recommendation expected;
  };
  const auto with_return = [](PeerAddressInfo r, SocketAddress at, P path, common::WallTime when) {
    r.return_address = at;
    r.return_path = path;
    r.last_return_update = when;
    return r;
  };
  const auto open_port = [](PeerAddressInfo r) {
    r.open_public_port = true;
    return r;
  };
  const SocketAddress elsewhere = sa("192.0.2.99:1234");
  const std::vector<Case> cases = {
      {"no return address", kAuto, record(A::Lan), {kLan, A::Lan, P::Direct, false}},
      {"open public port: not consulted", kAuto,
       with_return(open_port(record(A::None, A::Public)), elsewhere, P::UdpRelay, kT0 + seconds(5)),
       {kPublic, A::Public, P::Direct, false}},
      {"return address older than the address", kAuto,
       with_return(record(A::Lan), elsewhere, P::Direct, kT0 - seconds(5)),
       {kLan, A::Lan, P::Direct, true}},
      {"same time counts as older", kAuto, with_return(record(A::Lan), elsewhere, P::Direct, kT0),
       {kLan, A::Lan, P::Direct, true}},
      {"newer and equal to the public address", kAuto,
       with_return(record(A::Public), kPublic, P::Direct, kT0 + seconds(5)),
       {kPublic, A::Public, P::Direct, false}},
      {"newer and unknown", kAuto,
       with_return(record(A::Lan), elsewhere, P::UdpRelay, kT0 + seconds(5)),
       {elsewhere, A::None, P::UdpRelay, false}},
      {"udp: a LAN return address cannot be relayed", kUdp,
       with_return(record(A::Public), kLan, P::Direct, kT0 + seconds(5)),
       {kPublic, A::Public, P::UdpRelay, true}},
      {"no provisional address: the return address works", kAuto,
       with_return(record(A::None), elsewhere, P::Direct, kT0 + seconds(5)),
       {elsewhere, A::None, P::Direct, false}},
      {"udp, no provisional address, LAN return address", kUdp,
       with_return(record(A::None), kLan, P::Direct, kT0 + seconds(5)),
       {std::nullopt, A::None, P::UdpRelay, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recommend_address(c.record, "peer", c.mode), c.expected) << c.what;
  }
}

TEST(FallbackConnectivity, RecommendationLogsNameThePeer) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  (void)recommend_address(record(AddressType::Relay, AddressType::None, kNew, false), "(api) alice", kAuto);
  std::vector<std::string> lines;
  for (const auto& l : sink->lines()) {
    if (l.target == kLogTarget) lines.push_back(l.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "fv2: mode=auto, detected=None, peer (api) alice does not need relay, "
                       "recommendation=Relay",
                       "fv2: (api) alice: provisional choice is Relay address None via UdpRelay",
                       "fv2: (api) alice: final choice is Relay address None via UdpRelay",
                   }));
}

TEST(FallbackConnectivity, UpdateMergesAddressesAndKeepsLocalState) {
  PeerAddressInfo r = record(AddressType::Lan);
  r.chosen_path = PathType::Direct;
  r.return_address = kPublic;
  r.return_path = PathType::Direct;
  r.last_return_update = kT0;
  r.probing = true;
  r.current_sequence_id = 7;
  const PeerAddressInfo before = r;

  const common::WallTime later = kT0 + seconds(30);
  const SocketAddress new_public = sa("203.0.113.6:40001");
  PeerAddressInfo n = PeerAddressInfo::create(kLan, new_public, kRelay, AddressType::Public,
                                              AddressType::Public, PathType::UdpRelay,
                                              ProtocolVersion{}, true, later);
  update_addressinfo(r, n, later);

  EXPECT_EQ(r.public_addr_v4, new_public);
  EXPECT_EQ(r.last_public_addr_v4_update, later);
  EXPECT_EQ(r.last_lan_addr_v4_update, kT0);  // unchanged address, unchanged time
  EXPECT_EQ(r.recommended_use_addr, AddressType::Public);
  EXPECT_EQ(r.detected_use_addr, AddressType::Public);
  EXPECT_EQ(r.last_detection, later);
  EXPECT_EQ(r.last_update, later);
  EXPECT_EQ(r.client_version, kNew);  // 0.0.0 leaves the version alone
  // Local state survives.
  EXPECT_EQ(r.chosen_path, before.chosen_path);
  EXPECT_EQ(r.open_public_port, before.open_public_port);
  EXPECT_EQ(r.return_address, before.return_address);
  EXPECT_EQ(r.last_return_update, before.last_return_update);
  EXPECT_TRUE(r.probing);
  EXPECT_EQ(r.current_sequence_id, 7u);

  n.client_version = {4, 0, 0};
  update_addressinfo(r, n, later);
  EXPECT_EQ(r.client_version, (ProtocolVersion{4, 0, 0}));
}

TEST(FallbackConnectivity, RecommendationRotationTable) {
  using A = AddressType;
  struct Case {
    A from;
    bool lan, pub, relay;
    A detected;
    A to;
  };
  const std::vector<Case> cases = {
      {A::None, true, true, true, A::None, A::Lan},
      {A::None, false, true, true, A::None, A::None},
      {A::Lan, true, true, true, A::None, A::Relay},
      {A::Lan, true, true, false, A::None, A::Public},
      {A::Lan, true, false, false, A::None, A::Lan},
      {A::Public, true, true, true, A::None, A::Relay},
      {A::Public, true, true, false, A::None, A::Public},
      {A::Relay, true, true, true, A::None, A::Public},
      {A::Relay, true, false, true, A::None, A::Relay},
      {A::Lan, true, true, true, A::Lan, A::Lan},  // something detected: left alone
  };
  for (const Case& c : cases) {
    PeerAddressInfo r = PeerAddressInfo::create(
        c.lan ? std::optional(kLan) : std::nullopt, c.pub ? std::optional(kPublic) : std::nullopt,
        c.relay ? std::optional(kRelay) : std::nullopt, c.from, c.detected, PathType::None, kNew,
        false, kT0);
    const bool moved = advance_recommendation(r, kT0 + seconds(1));
    EXPECT_EQ(r.recommended_use_addr, c.to) << address_type_debug(c.from);
    EXPECT_EQ(moved, c.to != c.from);
    EXPECT_EQ(r.last_update, moved ? kT0 + seconds(1) : kT0);
  }
}

TEST(FallbackConnectivity, PacketSizeSteps) {
  const std::vector<std::pair<uint32_t, uint32_t>> steps = {
      {1500, 900}, {1472, 900}, {1471, 700}, {900, 700}, {899, 400}, {700, 400}, {699, 699},
      {400, 400}};
  for (const auto& [from, to] : steps) EXPECT_EQ(next_packet_size(from), to) << from;
}

TEST(FallbackConnectivity, ReturnAddressInsideTheOverlayIsNeverStored) {
  PeerAddressInfo r = record(AddressType::Public, AddressType::Public);
  r.probing = true;
  const common::WallTime later = kT0 + seconds(3);
  set_return_address(r, sa("100.100.1.2:51820"), PathType::Direct, kOverlay, 10, later);
  EXPECT_FALSE(r.return_address);
  EXPECT_FALSE(r.last_return_update);
  EXPECT_EQ(r.recommended_use_addr, AddressType::Lan);
  // A new probe run was triggered.
  EXPECT_EQ(r.detected_use_addr, AddressType::None);
  EXPECT_FALSE(r.probing);
  EXPECT_EQ(r.last_update, later);

  // Just outside 100.64.0.0/10: stored.
  set_return_address(r, sa("100.128.0.1:51820"), PathType::Direct, kOverlay, 10, later);
  EXPECT_EQ(r.return_address, sa("100.128.0.1:51820"));
}

TEST(FallbackConnectivity, ReturnAddressBecomesTheRecommendationItMatches) {
  PeerAddressInfo r = record(AddressType::Lan, AddressType::Lan);
  const common::WallTime later = kT0 + seconds(3);
  set_return_address(r, kRelay, PathType::UdpRelay, kOverlay, 10, later);
  EXPECT_EQ(r.return_address, kRelay);
  EXPECT_EQ(r.return_path, PathType::UdpRelay);
  EXPECT_EQ(r.last_return_update, later);
  EXPECT_EQ(r.recommended_use_addr, AddressType::Relay);
  EXPECT_EQ(r.detected_use_addr, AddressType::None);

  // The same source and path again changes nothing at all.
  r.detected_use_addr = AddressType::Relay;
  const PeerAddressInfo before = r;
  set_return_address(r, kRelay, PathType::UdpRelay, kOverlay, 10, later + seconds(1));
  EXPECT_EQ(r, before);
}

// Between two relayed peers each side sends by the way it found, so its
// datagrams reach the other side by another way between the same two relays:
// from the peer's own socket through our relay, from the peer's relayed
// address into our socket, or through both relays. None of that is a new
// network: the detection stands (no probe run), and the return address moves
// to the way that came unless that passes more relays. A direct source or one
// the record does not hold is news as before.
TEST(FallbackConnectivity, AnotherWayBetweenTheSameRelaysIsNoNewNetwork) {
  struct Way {
    SocketAddress address;
    PathType path;
  };
  const Way its_socket_through_ours{kPublic, PathType::UdpRelay};
  const Way its_relay_into_ours{kRelay, PathType::Direct};
  const Way both_relays{kRelay, PathType::UdpRelay};
  const Way direct{kPublic, PathType::Direct};
  const Way unknown{sa("203.0.113.9:40000"), PathType::UdpRelay};
  struct Case {
    const char* name;
    Way before;
    Way arrives;
    Way after;
    bool probe;  // the detection was forgotten
  };
  const std::vector<Case> cases = {
      {"into our socket, then through our relay", its_relay_into_ours, its_socket_through_ours,
       its_socket_through_ours, false},
      {"through our relay, then into our socket", its_socket_through_ours, its_relay_into_ours,
       its_relay_into_ours, false},
      {"both relays, then one", both_relays, its_socket_through_ours, its_socket_through_ours,
       false},
      {"one relay, then both", its_relay_into_ours, both_relays, its_relay_into_ours, false},
      {"relayed, then direct", its_relay_into_ours, direct, direct, true},
      {"direct, then relayed", direct, its_socket_through_ours, its_socket_through_ours, true},
      {"relayed, then from elsewhere", its_socket_through_ours, unknown, unknown, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerAddressInfo r = record(AddressType::Relay, AddressType::Relay);
    set_return_address(r, c.before.address, c.before.path, kOverlay, 10, kT0 + seconds(1));
    r.detected_use_addr = AddressType::Relay;
    r.last_detection = kT0 + seconds(1);
    r.unanswered_initiations = 1;
    set_return_address(r, c.arrives.address, c.arrives.path, kOverlay, 10, kT0 + seconds(2));
    EXPECT_EQ(r.return_address, c.after.address);
    EXPECT_EQ(r.return_path, c.after.path);
    EXPECT_EQ(r.unanswered_initiations, 0u);
    EXPECT_EQ(r.detected_use_addr, c.probe ? AddressType::None : AddressType::Relay);
    EXPECT_EQ(r.last_update, c.probe ? kT0 + seconds(2) : kT0 + seconds(1));
  }
}

// On the way back from the relays both ends prove the direct way at about the
// same time, while datagrams each sent by the relay before are still on their
// way: for the echo's validity (5 s) those do not undo the proof; later a
// relayed datagram is news again.
TEST(FallbackConnectivity, ARelayedDatagramDoesNotUndoAFreshProofOfTheDirectWay) {
  PeerAddressInfo r = record(AddressType::Public);
  set_return_address(r, kRelay, PathType::Direct, kOverlay, 10, kT0 + seconds(1));
  (void)record_echo_success(r, {1, 1, 0, PathType::Direct, kPublic, AddressType::Public, 5000},
                            kOverlay, 10, kT0 + seconds(2));
  const Recommendation direct{kPublic, AddressType::Public, PathType::Direct, false};
  ASSERT_EQ(recommend_address(r, "peer", kAuto), direct);

  set_return_address(r, kRelay, PathType::Direct, kOverlay, 10, kT0 + seconds(4));
  set_return_address(r, kPublic, PathType::UdpRelay, kOverlay, 10, kT0 + seconds(6));
  EXPECT_EQ(recommend_address(r, "peer", kAuto), direct);
  EXPECT_EQ(r.detected_use_addr, AddressType::Public);

  set_return_address(r, kPublic, PathType::UdpRelay, kOverlay, 10, kT0 + seconds(7));
  EXPECT_EQ(r.return_path, PathType::UdpRelay);
  EXPECT_EQ(r.detected_use_addr, AddressType::None);
}

// The order of events that left tunnels on a dead direct path: the relay
// address is learnt, the echo probes of the bring-up then flip the return
// address to the relay and back to the direct public address, the direct path
// dies and the control plane recommends the relay, with the relay address
// itself unchanged. The relay must win over the older direct return address;
// a return address learnt after that wins again as before.
TEST(FallbackConnectivity, RelayRecommendedAfterTheDirectPathDiedOutweighsAnOlderReturnAddress) {
  PeerAddressInfo r = PeerAddressInfo::create(std::nullopt, kPublic, kRelay, AddressType::Public,
                                              AddressType::Public, PathType::Direct, kNew, false,
                                              kT0);
  const auto echo = [&](AddressType type, common::WallTime at) {
    (void)record_echo_success(r, {1, 1, 0, PathType::Direct, {}, type, 5000}, kOverlay, 10, at);
  };
  echo(AddressType::Relay, kT0 + seconds(1));
  echo(AddressType::Public, kT0 + seconds(2));
  ASSERT_EQ(r.return_address, kPublic);
  EXPECT_EQ(recommend_address(r, "peer", kAuto),
            (Recommendation{kPublic, AddressType::Public, PathType::Direct, false}));

  const auto from_control_plane = [&](AddressType recommended, common::WallTime at) {
    update_addressinfo(r,
                       PeerAddressInfo::create(std::nullopt, kPublic, kRelay, recommended,
                                               AddressType::None, PathType::None, kNew, false, at),
                       at);
  };
  from_control_plane(AddressType::Relay, kT0 + seconds(10));
  EXPECT_EQ(r.relay_addr_v4, kRelay);
  EXPECT_EQ(r.last_relay_addr_v4_update, kT0 + seconds(10));
  EXPECT_EQ(r.last_public_addr_v4_update, kT0);
  EXPECT_EQ(recommend_address(r, "peer", kAuto),
            (Recommendation{kRelay, AddressType::Relay, PathType::Direct, true}));
  // The same recommendation again (a later fetch) is no news.
  from_control_plane(AddressType::Relay, kT0 + seconds(20));
  EXPECT_EQ(r.last_relay_addr_v4_update, kT0 + seconds(10));

  // The peer's packets then arrive through the relay: that return address is
  // newer and is used.
  set_return_address(r, kPublic, PathType::UdpRelay, kOverlay, 10, kT0 + seconds(21));
  EXPECT_EQ(recommend_address(r, "peer", kAuto),
            (Recommendation{kPublic, AddressType::Public, PathType::UdpRelay, false}));

  // A recommendation of an address the record does not hold stamps nothing.
  PeerAddressInfo no_lan = r;
  update_addressinfo(no_lan,
                     PeerAddressInfo::create(std::nullopt, kPublic, kRelay, AddressType::Lan,
                                             AddressType::None, PathType::None, kNew, false,
                                             kT0 + seconds(30)),
                     kT0 + seconds(30));
  EXPECT_EQ(no_lan.recommended_use_addr, AddressType::Lan);
  EXPECT_FALSE(no_lan.last_lan_addr_v4_update.has_value());
  EXPECT_EQ(no_lan.last_relay_addr_v4_update, r.last_relay_addr_v4_update);
  EXPECT_EQ(no_lan.last_public_addr_v4_update, r.last_public_addr_v4_update);
}

// A way that dies without notice: the peer stops answering the tunnel's
// initiations. The first one after the silence still takes the way the
// record learnt; the next finds it stale and forgets it as a network change
// does, so that it and the initiations after it try the peer's other
// candidates (and the peer tick probes again). While the peer answers,
// nothing changes; a record that has learnt nothing has nothing to forget.
TEST(FallbackConnectivity, UnansweredInitiationMakesTheLearntWayStale) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  PeerAddressInfo r = PeerAddressInfo::create(std::nullopt, kPublic, kRelay, AddressType::Public,
                                              AddressType::None, PathType::None, kNew, false, kT0);
  (void)record_echo_success(r, {1, 1, 0, PathType::Direct, kPublic, AddressType::Public, 5000},
                            kOverlay, 10, kT0 + seconds(1));
  const Recommendation learnt{kPublic, AddressType::Public, PathType::Direct, false};
  ASSERT_EQ(recommend_address(r, "peer", kAuto), learnt);

  common::WallTime t = kT0 + seconds(120);
  for (int i = 0; i < 3; ++i, t += seconds(120)) {  // re-keys, each answered
    EXPECT_FALSE(note_initiation(r, "peer", t));
    set_return_address(r, kPublic, PathType::Direct, kOverlay, 10, t);
  }
  EXPECT_EQ(recommend_address(r, "peer", kAuto), learnt);

  EXPECT_FALSE(note_initiation(r, "peer", t));  // the first after the silence
  EXPECT_EQ(recommend_address(r, "peer", kAuto), learnt);
  EXPECT_TRUE(note_initiation(r, "peer", t + seconds(5)));  // its resend
  EXPECT_EQ(r.detected_use_addr, AddressType::None);
  EXPECT_EQ(r.chosen_path, PathType::None);
  EXPECT_FALSE(r.return_address.has_value());
  EXPECT_FALSE(r.last_return_update.has_value());
  EXPECT_EQ(r.last_update, t + seconds(5));
  // The resend leaves through our relay, the one after it for the peer's
  // relayed address.
  EXPECT_EQ(recommend_address(r, "peer", kAuto),
            (Recommendation{kPublic, AddressType::Public, PathType::UdpRelay, false}));
  EXPECT_TRUE(advance_recommendation(r, t + seconds(5)));
  EXPECT_EQ(recommend_address(r, "peer", kAuto),
            (Recommendation{kRelay, AddressType::Relay, PathType::Direct, false}));
  EXPECT_FALSE(note_initiation(r, "peer", t + seconds(10)));  // once per silence
  EXPECT_EQ(sink->count("are stale"), 1u);

  PeerAddressInfo fresh = record(AddressType::Public);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(note_initiation(fresh, "peer", kT0 + seconds(5 * i)));
  EXPECT_EQ(fresh.last_update, kT0);
  EXPECT_EQ(sink->count("are stale"), 1u);
}

// A pair that fell back to the relay because its direct way went silent
// finds the way back on its own: while relayed, the peer tick checks the
// direct candidate again, first 2 s after the relay was found, then waiting
// twice as long each time up to 4 s, so a direct way that answers again is
// found within 4 s, at half a probe a second for the pair. The
// check's answer makes the way direct again and ends the checks.
TEST(FallbackConnectivity, ADirectWayLostInSilenceIsCheckedAgainWhileRelayed) {
  PeerAddressInfo r = PeerAddressInfo::create(std::nullopt, kPublic, kRelay, AddressType::Public,
                                              AddressType::None, PathType::None, kNew, false, kT0);
  const auto echo = [&r](const SocketAddress& to, AddressType type, common::WallTime at) {
    (void)record_echo_success(r, {r.current_sequence_id++, 1, 0, PathType::Direct, to, type, 5000},
                              kOverlay, 10, at);
  };
  echo(kPublic, AddressType::Public, kT0 + seconds(1));
  const Recommendation direct{kPublic, AddressType::Public, PathType::Direct, false};
  ASSERT_EQ(recommend_address(r, "peer", kAuto), direct);
  EXPECT_FALSE(take_direct_check(r, kT0 + seconds(2)));  // direct: nothing to check

  // The direct way goes silent: the resend of an initiation forgets it, and
  // the probe run that follows finds the peer's relayed address.
  common::WallTime t = kT0 + seconds(100);
  EXPECT_FALSE(note_initiation(r, "peer", t));
  EXPECT_TRUE(note_initiation(r, "peer", t + seconds(5)));
  EXPECT_FALSE(take_direct_check(r, t + seconds(5)));  // nothing found yet
  t += seconds(6);
  echo(kRelay, AddressType::Relay, t);
  ASSERT_EQ(recommend_address(r, "peer", kAuto).address, kRelay);

  // A minute relayed, the tick asking every 250 ms: the checks' times.
  const common::WallTime relayed_at = t;
  std::vector<int64_t> checks_ms;
  for (; t < relayed_at + seconds(60); t += common::Millis(250)) {
    if (take_direct_check(r, t)) checks_ms.push_back((t - relayed_at).count() / 1'000'000);
  }
  EXPECT_EQ(checks_ms, (std::vector<int64_t>{2000, 6000, 10000, 14000, 18000, 22000, 26000,
                                             30000, 34000, 38000, 42000, 46000, 50000, 54000,
                                             58000}));
  // Echo requests still outstanding (those of the probe run that found the
  // relay) do not hold a due check back: waiting for them made the checks
  // come 5 s apart, and the first 7 s after the relay was found.
  r.probing = true;
  EXPECT_TRUE(take_direct_check(r, t + seconds(2)));
  EXPECT_FALSE(take_direct_check(r, t + seconds(4)));
  r.probing = false;

  // The direct way answers again: the check's answer makes the pair direct,
  // and no check follows.
  echo(kPublic, AddressType::Public, t);
  EXPECT_EQ(recommend_address(r, "peer", kAuto), direct);
  for (common::WallTime u = t; u < t + seconds(60); u += common::Millis(250)) {
    ASSERT_FALSE(take_direct_check(r, u));
  }
}

// Only a direct way lost in silence is checked while relayed: a relay the
// control plane recommended is its call until its next update, a way lost
// while relayed was no direct way, and the control plane's recommending the
// relay after a silent loss ends the checks. Its update recommending the
// public address (a withdrawal) keeps them: the probe run that update starts
// may find the relay again.
TEST(FallbackConnectivity, ARelayNotChosenInSilenceIsNotChecked) {
  const auto from_control_plane = [](PeerAddressInfo& r, AddressType recommended,
                                     common::WallTime at) {
    update_addressinfo(r,
                       PeerAddressInfo::create(std::nullopt, kPublic, kRelay, recommended,
                                               AddressType::None, PathType::None, kNew, false, at),
                       at);
  };
  const auto echo = [](PeerAddressInfo& r, const SocketAddress& to, AddressType type,
                       PathType path, common::WallTime at) {
    (void)record_echo_success(r, {r.current_sequence_id++, 1, 0, path, to, type, 5000}, kOverlay,
                              10, at);
  };
  const auto silence = [](PeerAddressInfo& r, common::WallTime at) {
    (void)note_initiation(r, "peer", at);
    (void)note_initiation(r, "peer", at + seconds(5));
  };
  // Checks over a minute of ticks from `from`, relayed all along.
  const auto checks_in_a_minute = [](PeerAddressInfo& r, common::WallTime from) {
    int n = 0;
    for (common::WallTime t = from; t < from + seconds(60); t += common::Millis(250)) {
      n += take_direct_check(r, t);
    }
    return n;
  };
  const auto direct_record = [&] {
    PeerAddressInfo r = PeerAddressInfo::create(std::nullopt, kPublic, kRelay,
                                                AddressType::Public, AddressType::None,
                                                PathType::None, kNew, false, kT0);
    echo(r, kPublic, AddressType::Public, PathType::Direct, kT0 + seconds(1));
    return r;
  };
  const common::WallTime t = kT0 + seconds(100);

  {
    SCOPED_TRACE("the control plane recommends the relay");
    PeerAddressInfo r = direct_record();
    from_control_plane(r, AddressType::Relay, t);
    echo(r, kRelay, AddressType::Relay, PathType::Direct, t + seconds(1));
    EXPECT_EQ(checks_in_a_minute(r, t + seconds(1)), 0);
  }
  {
    SCOPED_TRACE("the recommended relay goes silent, the run finds our own relay");
    PeerAddressInfo r = direct_record();
    from_control_plane(r, AddressType::Relay, t);
    echo(r, kRelay, AddressType::Relay, PathType::Direct, t + seconds(1));
    silence(r, t + seconds(10));
    echo(r, kPublic, AddressType::Public, PathType::UdpRelay, t + seconds(16));
    EXPECT_EQ(checks_in_a_minute(r, t + seconds(16)), 0);
  }
  {
    SCOPED_TRACE("silent loss, then the control plane recommends the relay");
    PeerAddressInfo r = direct_record();
    silence(r, t);
    echo(r, kPublic, AddressType::Public, PathType::UdpRelay, t + seconds(6));
    EXPECT_GT(checks_in_a_minute(r, t + seconds(6)), 0);
    from_control_plane(r, AddressType::Relay, t + seconds(70));
    echo(r, kRelay, AddressType::Relay, PathType::Direct, t + seconds(71));
    EXPECT_EQ(checks_in_a_minute(r, t + seconds(71)), 0);
  }
  {
    SCOPED_TRACE("silent loss, then the control plane recommends the public address");
    PeerAddressInfo r = direct_record();
    silence(r, t);
    echo(r, kRelay, AddressType::Relay, PathType::Direct, t + seconds(6));
    from_control_plane(r, AddressType::Public, t + seconds(7));
    echo(r, kRelay, AddressType::Relay, PathType::Direct, t + seconds(8));
    EXPECT_GT(checks_in_a_minute(r, t + seconds(8)), 0);
  }
}

// A path that dies one way only: the peer still reaches us directly, we no
// longer reach it. A probe run finds the relay while its direct request (sent
// first) goes unanswered: the direct way is lost, and the peer's datagrams
// straight from its public address do not make it the way to send by again
// (they prove its direction, not ours); each brings the next check of the
// direct way forward instead, at most one check per kDirectCheckFirstWait.
// Only a round trip ends it: the check's answer, or the run's direct request
// answering late. A peer that moved (a source the record does not hold) is
// learnt as before, and so is everything while the control plane recommends
// the relay or when the direct way never worked (a peer only a relay
// reaches is not checked).
TEST(FallbackConnectivity, TheDirectWayAProbeFoundDeadIsNotTakenFromThePeersDatagrams) {
  const SocketAddress moved = sa("203.0.113.9:40000");
  const Recommendation relayed{kRelay, AddressType::Relay, PathType::Direct, false};
  const Recommendation direct{kPublic, AddressType::Public, PathType::Direct, false};
  const PendingProbePacket to_public{7, 1, 0, PathType::Direct, kPublic, AddressType::Public, 5000};
  const PendingProbePacket to_relay{7, 2, 0, PathType::Direct, kRelay, AddressType::Relay, 5000};
  // Direct and proved so at kT0 + 1 s (unless `never_direct`); at `at` a
  // probe run asks the public address first, then the relayed one, and the
  // relayed one answers.
  const auto relay_answers_first = [&](AddressType recommended, common::WallTime at,
                                       bool never_direct = false) {
    PeerAddressInfo r = PeerAddressInfo::create(std::nullopt, kPublic, kRelay, recommended,
                                                AddressType::None, PathType::None, kNew, false,
                                                kT0);
    update_addressinfo(r, r, kT0);
    if (!never_direct) {
      (void)record_echo_success(
          r, {1, 1, 0, PathType::Direct, kPublic, AddressType::Public, 5000}, kOverlay, 10,
          kT0 + seconds(1));
    }
    trigger_probe(r, at);
    r.probing = true;
    r.current_sequence_id = 8;
    r.pending_probe_packets = {to_relay, to_public};  // newest first
    (void)record_echo_success(r, to_relay, kOverlay, 10, at);
    return r;
  };
  const common::WallTime found = kT0 + seconds(100);
  PeerAddressInfo r = relay_answers_first(AddressType::Public, found);
  ASSERT_EQ(recommend_address(r, "peer", kAuto), relayed);
  EXPECT_TRUE(r.direct_way_lost);
  EXPECT_TRUE(r.probing);  // the direct request may still answer

  // The first check 2 s after the relay was found, then every 4 s; the peer
  // heard directly at 3 s and at 4.5 s brings the next one to 4 s and 6 s.
  std::vector<int64_t> checks_ms;  // after `found`
  for (int64_t ms = 0; ms <= 12000; ms += 250) {
    const common::WallTime t = found + common::Millis(ms);
    if (ms == 3000 || ms == 4500) {
      set_return_address(r, kPublic, PathType::Direct, kOverlay, 10, t);
      EXPECT_EQ(recommend_address(r, "peer", kAuto), relayed) << ms;
      EXPECT_EQ(r.detected_use_addr, AddressType::Relay) << ms;
    }
    if (take_direct_check(r, t)) checks_ms.push_back(ms);
  }
  EXPECT_EQ(checks_ms, (std::vector<int64_t>{2000, 4000, 6000, 10000}));

  {
    SCOPED_TRACE("the check answers");
    PeerAddressInfo healed = r;
    (void)record_echo_success(
        healed, {9, 3, 0, PathType::Direct, kPublic, AddressType::Public, 2000}, kOverlay, 10,
        found + seconds(13));
    EXPECT_EQ(recommend_address(healed, "peer", kAuto), direct);
    EXPECT_FALSE(healed.direct_way_lost);
    EXPECT_FALSE(take_direct_check(healed, found + seconds(30)));
  }
  {
    SCOPED_TRACE("the run's direct request answers late");
    PeerAddressInfo late = relay_answers_first(AddressType::Public, found);
    (void)record_echo_success(late, to_public, kOverlay, 10, found + common::Millis(300));
    EXPECT_EQ(recommend_address(late, "peer", kAuto), direct);
    EXPECT_FALSE(late.direct_way_lost);
  }
  {
    SCOPED_TRACE("the peer moved");
    PeerAddressInfo roamed = r;
    set_return_address(roamed, moved, PathType::Direct, kOverlay, 10, found + seconds(13));
    EXPECT_EQ(roamed.return_address, moved);
    EXPECT_EQ(roamed.detected_use_addr, AddressType::None);
    EXPECT_EQ(recommend_address(roamed, "peer", kAuto).address, moved);
  }
  {
    SCOPED_TRACE("the control plane recommends the relay");
    PeerAddressInfo advised = relay_answers_first(AddressType::Relay, found);
    EXPECT_FALSE(advised.direct_way_lost);
    set_return_address(advised, kPublic, PathType::Direct, kOverlay, 10, found + seconds(1));
    EXPECT_EQ(recommend_address(advised, "peer", kAuto).address, kPublic);
  }
  {
    SCOPED_TRACE("the direct way never worked");
    PeerAddressInfo relayed_only = relay_answers_first(AddressType::Public, found, true);
    EXPECT_EQ(recommend_address(relayed_only, "peer", kAuto), relayed);
    EXPECT_FALSE(relayed_only.direct_way_lost);
    EXPECT_FALSE(take_direct_check(relayed_only, found + seconds(2)));
    EXPECT_FALSE(take_direct_check(relayed_only, found + seconds(60)));
  }
}

}  // namespace
}  // namespace glenwick::noise::fallback_connectivity
