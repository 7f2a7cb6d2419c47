// The get reply of the text API on a fake clock: interface lines, STUN
// health, and the peer blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "pq_glenwick/src/api/api_get.h"
#include "pq_glenwick/src/api/api_values.h"
#include "pq_glenwick/src/noise/tunn.h"
#include "pq_glenwick/tests/device_fakes.h"

namespace glenwick::device {
namespace {

using common::Millis;
using common::Seconds;
using testing::make_node;
using testing::Node;

// "a=1\nb=2\n" gives {"a=1", "b=2"}, with no empty entry after the final newline, and an empty
// text gives an empty list. The text must end in a newline, as the scan resumes just past the one
// it found.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The value of the first line of `key`, or nullopt.
std::optional<std::string> value_of(const std::string& text, const std::string& key) {
  for (const std::string& l : lines_of(text)) {
    // The "=" is part of the prefix, so "endpoint" does not match "endpoint_id=" or
    // "endpoint_name=". An empty value comes back as "", which differs from nullopt for a line
    // that is not there. For repeated keys such as allowed_ip, walk lines_of instead.
    if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
  }
  return std::nullopt;
}

// The tests change the device or its peers, move the clock by hand, and then compare the text from
// get(). The clock and the random source are declared ahead of `self`, whose initializer uses
// both.
class ApiGetTest : public ::testing::Test {
 protected:
  common::FakeClock clock;
  common::DeterministicRandom random{1909};
  Node self = make_node("wg0", clock, random);

  // The read guard lives until api_get returns. A test must therefore let go of its own write
  // guard before calling this, which is why the setup code sits in inner blocks.
  std::string get(const Node& n) {
    std::string out;
    api::api_get(*n.device->read(), out);
    return out;
  }
  std::string get() { return get(self); }
  // Times `ages` before now, oldest first.
  std::deque<common::WallTime> times(std::vector<Millis> ages) const {
    std::deque<common::WallTime> out;
    // The largest age is the earliest time, so sorting the ages in descending order puts the
    // oldest first: ages of 1 s, 3 s and 2 s become now-3 s, now-2 s, now-1 s. The cases can thus
    // list ages in any order.
    std::sort(ages.begin(), ages.end(), std::greater<>());
    for (Millis age : ages) out.push_back(clock.wall_now() - age);
    return out;
  }
  // Returns the peer as the device stores it, looked up by its certificate key. The update is
  // completed before the write guard is taken, and the lookup runs after that guard is gone.
  // EXPECT is used because ASSERT cannot be used in a function that returns a value.
  SharedPeer add_peer(const Node& peer, const std::string& name, noise::PeerAddressInfo info,
                      const std::vector<std::string>& ranges = {}) {
    PeerUpdate u = testing::add_update(self, peer, name, ranges);
    u.addressinfo = std::move(info);
    EXPECT_TRUE(self.device->write()->update_peer(std::move(u)));
    return self.device->read()->find_peer_by_cert(peer.cert->public_key().as_bytes());
  }
  noise::PeerAddressInfo info(std::optional<std::string> lan, std::optional<std::string> pub,
                              noise::AddressType recommended, noise::AddressType detected) {
    // A missing text stays a missing address, so a test can pass {} for a path the peer does not
    // have. The relayed address is fixed to none here; the two helpers below build records that
    // have one.
    const auto address = [](const std::optional<std::string>& t) {
      return t ? common::SocketAddress::parse(*t) : std::nullopt;
    };
    return noise::PeerAddressInfo::create(address(lan), address(pub), std::nullopt, recommended,
                                          detected, noise::PathType::None, {3, 7, 0}, false,
                                          clock.wall_now());
  }
  // Relay recommended, nothing detected: the peer's relayed address, sent to
  // from our own socket.
  noise::PeerAddressInfo relayed_address_from_our_socket() const {
    return noise::PeerAddressInfo::create(
        std::nullopt, common::SocketAddress::parse("203.0.113.5:40000"),
        common::SocketAddress::parse("198.51.100.9:50000"), noise::AddressType::Relay,
        noise::AddressType::None, noise::PathType::None, {3, 7, 0}, false, clock.wall_now());
  }
  // A probe proved the relayed address directly; since then the peer was
  // heard from its own address through our relay (the other way between the
  // same two relays), and packets go back that way.
  noise::PeerAddressInfo return_address_through_our_relay() {
    noise::PeerAddressInfo r = noise::PeerAddressInfo::create(
        std::nullopt, common::SocketAddress::parse("203.0.113.5:40000"),
        common::SocketAddress::parse("198.51.100.9:50000"), noise::AddressType::Relay,
        noise::AddressType::Relay, noise::PathType::Direct, {3, 7, 0}, false, clock.wall_now());
    // The step makes the return address newer than the record itself. It also moves the fixture's
    // clock, so records built later in the same list of cases are stamped one second later.
    clock.advance(Seconds(1));
    r.return_address = r.public_addr_v4;
    r.return_path = noise::PathType::UdpRelay;
    r.last_return_update = clock.wall_now();
    return r;
  }
};

TEST_F(ApiGetTest, AFreshDeviceWritesOnlyTheLinesThatAreAlwaysThere) {
  common::DeterministicRandom r{5};
  // A bare device is needed because make_node already installs a key and a certificate, which
  // would add lines. The whole text is compared, so a new line that is written unconditionally has
  // to be added here.
  Device bare("wg0", 1420, clock, r);
  std::string out;
  api::api_get(bare, out);
  EXPECT_EQ(out,
            "relay_heartbeat_failing=false\nrelay_state=disabled\nrelay_required=false\n"
            "relay_protocol=none\nmulticast_forwarding=false\npyxo_gateway=false\n");
}

TEST_F(ApiGetTest, InterfaceValuesAndTheirFormats) {
  {
    // The block ends before get() so that the write guard is released; otherwise the read guard
    // taken there would wait for this same thread.
    auto d = self.device->write();
    d->set_listen_port(51820);
    *d->public_ip().write() = common::IpAddress::parse("2001:db8::7");
    *d->public_port().write() = 4000;
    *d->stun().lowest_relay_latency.write() = Millis(-1500);
    *d->stun().recommended_relay_servers.write() = "192.0.2.1:3478,192.0.2.2:3478";
    d->set_fwmark(77);
  }
  const std::string out = get();
  const auto key = self.device->read()->private_key()->as_bytes();
  EXPECT_EQ(value_of(out, "private_key"), common::hex_encode(key));
  EXPECT_EQ(value_of(out, "host_cert_public_key"), self.cert->public_key().as_hex());
  EXPECT_EQ(value_of(out, "listen_port"), "51820");
  EXPECT_EQ(value_of(out, "public_ip"), "2001:db8::7");
  EXPECT_EQ(value_of(out, "public_port"), "4000");
  // The latency is written as a signed number of milliseconds, so a negative value keeps its sign.
  EXPECT_EQ(value_of(out, "lowest_relay_latency_ms"), "-1500");
  EXPECT_EQ(value_of(out, "recommended_relay_servers"), "192.0.2.1:3478,192.0.2.2:3478");
  EXPECT_EQ(value_of(out, "fwmark"), "77");
}

TEST_F(ApiGetTest, StunLossOverTheLast20Seconds) {
  // A `loss` of nullopt means that the line is left out of the reply altogether, which is
  // different from "0.00".
  struct Case {
    const char* name;
    std::vector<Millis> requests;  // ages
    std::vector<Millis> responses;
    std::optional<std::string> loss;
  };
  // Four requests are too few for a figure, five are enough. Seven responses to five requests give
  // 0.00, not a negative loss. With the newest of eight requests just 1 s old and five responses,
  // 8 - 5 = 3 are open; the one in flight is not held against the peer, leaving 2 of 8, or 25.00.
  const std::vector<Case> cases = {
      {"four requests say nothing", {Seconds(1), Seconds(2), Seconds(3), Seconds(4)}, {}, {}},
      {"all answered",
       {Seconds(10), Seconds(8), Seconds(6), Seconds(4), Seconds(2)},
       {Seconds(9), Seconds(7), Seconds(5), Seconds(3), Seconds(1)},
       "0.00"},
      {"none answered, the newest 3 s old",
       {Seconds(11), Seconds(9), Seconds(7), Seconds(5), Seconds(3)},
       {},
       "100.00"},
      {"more responses than requests",
       {Seconds(10), Seconds(8), Seconds(6), Seconds(4), Seconds(2)},
       {Seconds(9), Seconds(8), Seconds(7), Seconds(6), Seconds(5), Seconds(4), Seconds(1)},
       "0.00"},
      {"the newest request still in flight",
       {Seconds(15), Seconds(13), Seconds(11), Seconds(9), Seconds(7), Seconds(5), Seconds(3),
        Seconds(1)},
       {Seconds(14), Seconds(12), Seconds(10), Seconds(8), Seconds(6)},
       "25.00"},
      {"requests older than 20 s do not count",
       {Seconds(25), Seconds(24), Seconds(23), Seconds(22), Seconds(21)},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The cases share one device, so both lists are replaced each time, including with an empty
      // one. A read guard on the device suffices, as each list has a lock of its own.
      auto d = self.device->read();
      *d->stun().stun_request_times.write() = times(c.requests);
      *d->stun().stun_response_times.write() = times(c.responses);
    }
    EXPECT_EQ(value_of(get(), "stun_packet_loss_pct"), c.loss);
  }
  // The get trims the lists itself: a minute later the same requests are gone.
  {
    auto d = self.device->read();
    *d->stun().stun_request_times.write() =
        times({Seconds(10), Seconds(8), Seconds(6), Seconds(4), Seconds(3)});
    d->stun().stun_response_times.write()->clear();
  }
  EXPECT_EQ(value_of(get(), "stun_packet_loss_pct"), "100.00");
  // After this the requests are 63 to 70 seconds old, far outside the 20-second window.
  clock.advance(Seconds(60));
  EXPECT_EQ(value_of(get(), "stun_packet_loss_pct"), std::nullopt);
  EXPECT_TRUE(self.device->read()->stun().stun_request_times.read()->empty());
}

TEST_F(ApiGetTest, UnresolvedStunRequestsAndTheirExpiry) {
  const auto ip = [](const char* t) { return *common::IpAddress::parse(t); };
  {
    // This guard locks the map itself, and get() removes expired entries from the same map, so the
    // block has to end first.
    auto pending = self.device->read()->stun().stun_requests_by_ip.write();
    (*pending)[ip("192.0.2.1")] = clock.wall_now() - Seconds(3);
    (*pending)[ip("192.0.2.2")] = clock.wall_now() - Seconds(10);
    (*pending)[ip("192.0.2.3")] = clock.wall_now() - Seconds(45);
    (*pending)[ip("2001:db8::1")] = clock.wall_now() - Seconds(10);
  }
  // Age decides what happens to an entry. At 3 s it is too recent to report but stays in the map,
  // at 10 s it is reported, and at 45 s it is dropped without being reported. That leaves three of
  // the four entries, two of them in the reply.
  EXPECT_EQ(value_of(get(), "unresolved_stun_requests"), "192.0.2.2,2001:db8::1");
  auto pending = self.device->read()->stun().stun_requests_by_ip.read();
  EXPECT_EQ(pending->size(), 3u);
  EXPECT_FALSE(pending->contains(ip("192.0.2.3")));
}

TEST_F(ApiGetTest, PeerPathLines) {
  struct Case {
    const char* name;
    uint8_t relay_protocol;
    noise::PeerAddressInfo info;
    std::optional<std::string> is_relayed;  // nullopt: no endpoint line at all
  };
  // Under "none" the answer is false and under "udp" it is true, even for a peer detected on the
  // LAN. Just "auto" looks at the path: a detected LAN address is direct, while a public address
  // that is merely recommended, with nothing detected, still goes through the relay.
  const std::vector<Case> cases = {
      {"no address", 0, info({}, {}, noise::AddressType::None, noise::AddressType::None), {}},
      {"auto, detected lan", 2,
       info("192.0.2.10:51820", {}, noise::AddressType::Lan, noise::AddressType::Lan), "false"},
      {"auto, recommended public", 2,
       info({}, "203.0.113.5:40000", noise::AddressType::Public, noise::AddressType::None),
       "true"},
      // The way the packets take, not the record's other paths.
      {"auto, the relayed address from our own socket", 2, relayed_address_from_our_socket(),
       "false"},
      {"auto, the return address through our relay after a probe chose direct", 2,
       return_address_through_our_relay(), "true"},
      {"udp", 1, info("192.0.2.10:51820", {}, noise::AddressType::Lan, noise::AddressType::Lan),
       "true"},
      {"none", 0, info("192.0.2.10:51820", {}, noise::AddressType::Lan, noise::AddressType::Lan),
       "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the node leaves one peer in each reply, so value_of, which stops at the first
    // match, reads the right block.
    self = make_node("wg0", clock, random);
    Node peer = make_node("p", clock, random);
    self.device->write()->set_relay_protocol(c.relay_protocol);
    (void)add_peer(peer, "p", c.info);
    const std::string out = get();
    EXPECT_EQ(value_of(out, "is_relayed_addr"), c.is_relayed);
    if (c.is_relayed) {
      EXPECT_TRUE(value_of(out, "endpoint"));
      EXPECT_FALSE(value_of(out, "no_endpoint"));
    } else {
      // Without a usable address the reply repeats the address record under no_endpoint, and the
      // endpoint and is_relayed_addr lines are both absent.
      EXPECT_EQ(value_of(out, "no_endpoint"), value_of(out, "addressinfo"));
      EXPECT_EQ(value_of(out, "using_protocol"), "none");
      EXPECT_FALSE(value_of(out, "endpoint"));
    }
  }
}

TEST_F(ApiGetTest, PeerBlockWithoutASession) {
  Node peer = make_node("p", clock, random);
  const SharedPeer p =
      add_peer(peer, "p", info({}, {}, noise::AddressType::None, noise::AddressType::None),
               {"10.1.2.3/24", "fd00::/64", "10.9.0.0/16", "192.0.2.1/32"});
  // An initiation written at 12.345 s after the epoch.
  clock.set_wall(Millis(12345));
  {
    // There is no session yet, so handing over a packet makes the tunnel write a handshake
    // initiation instead. That is the attempt whose time the reply shows at the end of the block.
    std::vector<uint8_t> buffer(65535);
    const uint8_t payload[] = {0x45};
    (void)noise::Tunn::encapsulate_locked(*p->read()->current_tunnel(),
                                          noise::OutgoingPacket{payload}, buffer);
  }
  const std::string out = get();
  std::vector<std::string> block;
  bool in_peer = false;
  for (const std::string& l : lines_of(out)) {
    // Once the first public_key line is seen, the rest of the reply belongs to the one peer. The
    // match is at the start of the line, so the interface's host_cert_public_key line does not
    // trigger it.
    in_peer = in_peer || l.rfind("public_key=", 0) == 0;
    if (in_peer) block.push_back(l.substr(0, l.find('=')));
  }
  const std::vector<std::string> expected = {
      "public_key", "endpoint_id", "addressinfo", "peer_cert_public_key", "endpoint_name",
      "peer_client_version", "no_endpoint", "using_protocol", "allowed_ip", "allowed_ip",
      "allowed_ip", "allowed_ip", "failover_status", "remote_idle_sec", "remote_idle_nsec",
      "loss_estimate", "rx_bytes", "tx_bytes", "last_handshake_attempt_time_sec",
      "last_handshake_attempt_time_nsec"};
  EXPECT_EQ(block, expected);
  std::vector<std::string> ranges;
  for (const std::string& l : lines_of(out)) {
    // "allowed_ip=" is 11 characters long, hence the 11 in the substr.
    if (l.rfind("allowed_ip=", 0) == 0) ranges.push_back(l.substr(11));
  }
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges.back(), "fd00::/64");
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), "10.1.2.0/24"), ranges.end());
  EXPECT_EQ(value_of(out, "public_key"), common::hex_encode(peer.public_key.bytes()));
  EXPECT_EQ(value_of(out, "peer_client_version"), "3.7.0");
  EXPECT_EQ(value_of(out, "loss_estimate"), "0");
  // 12,345 ms splits into 12 whole seconds and 345 ms, which is 345,000,000 ns.
  EXPECT_EQ(value_of(out, "last_handshake_attempt_time_sec"), "12");
  EXPECT_EQ(value_of(out, "last_handshake_attempt_time_nsec"), "345000000");
}

TEST_F(ApiGetTest, PeerBlockWithEveryOptionalLineByteForByte) {
  Node peer = make_node("p", clock, random);
  PeerUpdate u = testing::add_update(self, peer, "p", {"fd00::1/64", "10.1.2.3/24"});
  u.addressinfo = info("192.0.2.10:51820", "[2001:db8::5]:40000", noise::AddressType::Public,
                       noise::AddressType::None);
  u.persistent_keepalive = 25;
  std::array<uint8_t, 32> psk{};
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(i);
  u.preshared_key.emplace(std::span<const uint8_t, 32>(psk));
  ASSERT_TRUE(self.device->write()->update_peer(std::move(u)));
  {
    const SharedPeer p = self.device->read()->find_peer_by_cert(peer.cert->public_key().as_bytes());
    // The guard covers the peer's endpoint, which get() reads, so it must be gone by the end of
    // this block.
    auto e = p->read()->endpoint.write();
    e->latencyinfo.latest_measurement_msec = 42;
    e->failoverinfo.failover_status = FailoverStatus::Alive;
  }
  // The peer has been silent for these 2,500 ms, which the reply shows as remote_idle_sec=2 and
  // remote_idle_nsec=500000000.
  clock.advance(Millis(2500));

  const std::string out = get();
  // The leading newline keeps host_cert_public_key= from matching, and the + 1 below skips it
  // again. The ASSERT matters because npos + 1 wraps to 0, and the whole reply would then be
  // compared.
  const size_t block = out.find("\npublic_key=");
  ASSERT_NE(block, std::string::npos);
  EXPECT_EQ(out.substr(block + 1),
            "public_key=" + common::hex_encode(peer.public_key.bytes()) +
                "\n"
                "endpoint_id=endpoint-p\n"
                "addressinfo=3.7.0,false,192.0.2.10:51820,[2001:db8::5]:40000,None,public,none,"
                "none\n"
                "preshared_key=" +
                common::hex_encode(psk) +
                "\n"
                "peer_cert_public_key=" +
                peer.cert->public_key().as_hex() +
                "\n"
                "endpoint_name=p\n"
                "peer_client_version=3.7.0\n"
                "persistent_keepalive_interval=25\n"
                "endpoint=[2001:db8::5]:40000\n"
                "is_relayed_addr=false\n"
                "allowed_ip=10.1.2.0/24\n"
                "allowed_ip=fd00::/64\n"
                "latency=42\n"
                "failover_status=alive\n"
                "remote_idle_sec=2\n"
                "remote_idle_nsec=500000000\n"
                "loss_estimate=0\n"
                "rx_bytes=0\n"
                "tx_bytes=0\n"
                "last_handshake_attempt_time_sec=0\n"
                "last_handshake_attempt_time_nsec=0\n");
}

// Whole numbers carry no decimal point, 0.1F is not padded out to its exact binary value, and
// 1e-5F is spelled out as 0.00001.
TEST(ApiValues, FloatsAreShortAndNeverExponential) {
  EXPECT_EQ(api::format_float(0.0F), "0");
  EXPECT_EQ(api::format_float(1.0F), "1");
  EXPECT_EQ(api::format_float(0.25F), "0.25");
  EXPECT_EQ(api::format_float(0.1F), "0.1");
  EXPECT_EQ(api::format_float(1e-5F), "0.00001");
}

}  // namespace
}  // namespace glenwick::device
