// Public address discovery (STUN query and read-back), the address report and
// the address changes of the tick, against a fake device API and the
// control-service fixture.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/debug_text.h"
#include "common/log.h"
#include "daemon/src/vpn/address_report.h"
#include "daemon/src/vpn/stun_discovery.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/vpn/tick_rig.h"

namespace wendral::vpn {
namespace {

using common::SocketAddress;

// The parse result is dereferenced unchecked, so pass literals that are known to parse. IPv6 needs
// brackets around the address, as in [2001:db8::1]:5.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

// Gives each server the same credentials; tests that need others overwrite the entry afterwards.
// An address listed twice ends up as one entry.
StunServerMap servers(std::vector<const char*> addresses) {
  StunServerMap map;
  for (const char* a : addresses) map[addr(a)] = Credentials{"user", "pass", {}};
  return map;
}

// Turns a choice into one comparable text, joined by commas in the order chosen. An empty choice
// becomes "none", so that a skipped query shows up in a sequence.
std::string picked(const std::vector<SocketAddress>& chosen) {
  std::string out;
  for (const auto& a : chosen) {
    if (!out.empty()) out += ',';
    out += a.to_string();
  }
  return out.empty() ? "none" : out;
}

// Walks one state object through single choices, ask_all, ask_three and a lone server. Each call
// changes the flags and the recent list that the next call reads, so the order of calls within a
// block is part of what is tested.
TEST(StunDiscovery, ServerChoiceFollowsFlagsAndRecentList) {
  common::DeterministicRandom random(27);
  const StunServerMap two = servers({"192.0.2.1:3478", "192.0.2.2:3478"});
  StunQueryState state;
  // A fresh state starts with ask_all set, which would return both servers on the first call
  // instead of one.
  state.ask_all = false;
  std::vector<std::string> seq;
  for (int i = 0; i < 6; ++i) seq.push_back(picked(choose_stun_servers(state, two, random)));
  // x, y, none, x, none, y: after two picks the oldest is dropped before a pick.
  ASSERT_NE(seq[0], "none");
  ASSERT_NE(seq[1], "none");
  EXPECT_NE(seq[0], seq[1]);
  // The expected sequence is written in terms of its own first two picks, so it holds whichever
  // server the seed picks first. The checks before it rule out the trivial match where both picks
  // are equal or "none".
  EXPECT_EQ(seq, (std::vector<std::string>{seq[0], seq[1], "none", seq[0], "none", seq[1]}));

  // ask_all: every server, recent emptied; then single choices again.
  state = StunQueryState{};
  // This server was asked recently, yet ask_all must still return it: two servers come back, not
  // one.
  state.recent = {addr("192.0.2.1:3478")};
  EXPECT_EQ(choose_stun_servers(state, two, random).size(), 2u);
  EXPECT_FALSE(state.ask_all);
  EXPECT_TRUE(state.recent.empty());
  EXPECT_EQ(choose_stun_servers(state, two, random).size(), 1u);

  // ask_three over five: three distinct ones; ask_all wins when both are set.
  const StunServerMap five = servers(
      {"192.0.2.1:3478", "192.0.2.2:3478", "192.0.2.3:3478", "192.0.2.4:3478", "192.0.2.5:3478"});
  state = StunQueryState{};
  state.ask_three = true;
  // A fresh state has ask_all set too, so this call returns all five and clears that flag alone.
  // ask_three survives it and is served, then cleared, by the next call.
  EXPECT_EQ(choose_stun_servers(state, five, random).size(), 5u);
  EXPECT_TRUE(state.ask_three);
  auto three = choose_stun_servers(state, five, random);
  // The set drops duplicates, so a size of 3 proves that no server was picked twice.
  std::set<SocketAddress> distinct(three.begin(), three.end());
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_FALSE(state.ask_three);

  // One server: asked by the first query, then not until an ask-three query
  // empties the recent list.
  const StunServerMap one = servers({"192.0.2.9:3478"});
  // The new state's ask_all is what lets the first query reach the only server.
  state = StunQueryState{};
  EXPECT_EQ(picked(choose_stun_servers(state, one, random)), "192.0.2.9:3478");
  EXPECT_EQ(picked(choose_stun_servers(state, one, random)), "none");
  EXPECT_EQ(picked(choose_stun_servers(state, one, random)), "none");
  state.ask_three = true;
  EXPECT_EQ(picked(choose_stun_servers(state, one, random)), "192.0.2.9:3478");
  EXPECT_EQ(picked(choose_stun_servers(state, {}, random)), "none");
}

TEST(StunDiscovery, BodyLeavesOutServersWithLineBreaksInCredentials) {
  StunServerMap map = servers({"192.0.2.1:3478", "192.0.2.2:3478", "192.0.2.3:3478"});
  map[addr("192.0.2.2:3478")].username = "user\nstun_request=10.0.0.1:1";
  // The length is passed explicitly because the text holds a NUL, at which a plain C string would
  // end after "pa". A NUL leads to the same refusal as a line break.
  map[addr("192.0.2.3:3478")].password = std::string("pa\0ss", 5);
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  const std::string body = stun_request_body(
      {addr("192.0.2.1:3478"), addr("192.0.2.2:3478"), addr("192.0.2.3:3478")}, map);
  EXPECT_EQ(body,
            "stun_creds_username=user\nstun_creds_password=pass\nstun_request=192.0.2.1:3478\n");
  EXPECT_TRUE(sink->contains("STUN server 192.0.2.2:3478 left out"));
  EXPECT_TRUE(sink->contains("STUN server 192.0.2.3:3478 left out"));
}

// A usable public_ip is required; a missing or unreadable one means no change. A port that is
// absent, 0 or unreadable is replaced by the last known port, the status's listen_port or the
// VPN's own port, depending on what the case offers. No case has both a last address and a
// listen_port, so the order between those two is not pinned here. With a relay required, 40001 to
// 40009 on the same address is no change, while a new address is.
TEST(StunDiscovery, ReadBackFallsBackAndIgnoresPortOnlyChangesBehindARelay) {
  const std::string tail = "errno=0\n\n";
  const struct {
    std::string status;
    std::optional<SocketAddress> last;
    bool relay_required;
    const char* expected;  // nullptr: no change
  } cases[] = {
      {"listen_port=51820\n" + tail, std::nullopt, false, nullptr},  // no public_ip
      {"public_ip=198.51.100.4\npublic_port=40001\n" + tail, std::nullopt, false,
       "198.51.100.4:40001"},
      {"public_ip=198.51.100.4\npublic_port=0\nlisten_port=51820\n" + tail, std::nullopt, false,
       "198.51.100.4:51820"},
      {"public_ip=198.51.100.4\npublic_port=x\n" + tail, addr("198.51.100.9:40002"), false,
       "198.51.100.4:40002"},  // the last port
      {"public_ip=198.51.100.4\nlisten_port=+51821\n" + tail, std::nullopt, false,
       "198.51.100.4:51821"},
      {"public_ip=198.51.100.4\n" + tail, std::nullopt, false, "198.51.100.4:7000"},  // the VPN's
      {"public_ip=198.51.100.4\npublic_port=40001\n" + tail, addr("198.51.100.4:40001"), false,
       nullptr},
      {"public_ip=198.51.100.4\npublic_port=40009\n" + tail, addr("198.51.100.4:40001"), false,
       "198.51.100.4:40009"},
      {"public_ip=198.51.100.4\npublic_port=40009\n" + tail, addr("198.51.100.4:40001"), true,
       nullptr},
      {"public_ip=198.51.100.5\npublic_port=40009\n" + tail, addr("198.51.100.4:40001"), true,
       "198.51.100.5:40009"},
      {"public_ip=not-an-ip\npublic_port=1\n" + tail, std::nullopt, false, nullptr},
      {"public_ip=198.51.100.4\npublic_port=1\n", std::nullopt, false, nullptr},  // no errno=0
  };
  for (const auto& c : cases) {
    // 7000 stands for the VPN's own listen port, and differs from the ports in the table so that
    // the fallback to it can be recognised.
    const auto got = read_back_public_address(c.status, c.last, 7000, c.relay_required);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.status;
    } else {
      // Stops the test before the dereference below when no address came back.
      ASSERT_TRUE(got.has_value()) << c.status;
      EXPECT_EQ(got->to_string(), c.expected) << c.status;
    }
  }
}

// The signed message keeps its separators when a part is missing, so the LAN-only case ends in
// "/:" and the public-only one has a bare ":" before the slash. The JSON body leaves missing
// fields out instead. In the third case a LAN address without a port is in the message but not in
// the body, the quote is raw in the message and escaped in the body, and the IPv6 address has its
// brackets in the message alone.
TEST(AddressReport, MessageAndBodyFollowTheKnownAddresses) {
  const struct {
    ReportedAddresses addresses;
    const char* message;
    const char* body;
  } cases[] = {
      {{"dev-1", std::nullopt, common::IpAddress::parse("192.168.1.5"), 51820},
       "dev-1||192.168.1.5:51820/:",
       R"({"endpoint":"dev-1","lan_ip_address":"192.168.1.5","lan_listening_port":51820,)"
       R"("signature":"c2ln","signature_algorithm":"Dilithium3"})"},
      {{"dev-1", addr("198.51.100.4:40001"), std::nullopt, std::nullopt},
       "dev-1||:/198.51.100.4:40001",
       R"({"endpoint":"dev-1","public_ip_address":"198.51.100.4","public_vpn_listening_port":40001,)"
       R"("signature":"c2ln","signature_algorithm":"Dilithium3"})"},
      {{"d\"q", addr("[2001:db8::1]:5"), common::IpAddress::parse("10.0.0.1"), std::nullopt},
       "d\"q||10.0.0.1:/[2001:db8::1]:5",
       R"({"endpoint":"d\"q","public_ip_address":"2001:db8::1","public_vpn_listening_port":5,)"
       R"("signature":"c2ln","signature_algorithm":"Dilithium3"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signed_address_message(c.addresses), c.message);
    EXPECT_EQ(address_report_body(c.addresses, "c2ln", "Dilithium3"), c.body);
  }
  // A failure adds 1000 ms to the pause and a success sets it back to 1000. The last line is the
  // overflow case: INT64_MAX - 10 plus 1000 no longer fits a signed 64-bit value, and the result
  // is 0.
  EXPECT_EQ(next_address_report_backoff(1000, false), 2000u);
  EXPECT_EQ(next_address_report_backoff(5000, true), 1000u);
  EXPECT_EQ(next_address_report_backoff(uint64_t(INT64_MAX) - 10, false), 0u);
}

// A tick rig set up with 0 that counts the posts to the address path. Tests compare the count
// before and after a tick to learn whether that tick sent a report.
struct AddressRig : testing::TickTestRig {
  AddressRig() : TickTestRig(0) {}
  size_t address_posts() const { return posts_to("/api/client/address/"); }
};

// Variants 0 and 1 give the device its own LAN address and listen port as the public one; variant
// 2 passes the configured address on as written. Each variant has its own rig, so the two matching
// commands are one for each of its two ticks.
TEST(StunDiscovery, LocalModeAndDevelopmentServerSetTheLanAddress) {
  for (int variant = 0; variant < 3; ++variant) {
    AddressRig rig;
    if (variant == 0) rig.env_vars["WENDRAL_STUN"] = "local";
    if (variant == 1) rig.peers.client.vpn_server = "http://127.0.0.1:8000";
    if (variant == 2) rig.env_vars["WENDRAL_STUN"] = "203.0.113.77:4000";
    rig.tick();
    rig.tick();  // the due time does not move: set on every tick
    const std::string expected =
        variant == 2 ? "public_ip=203.0.113.77:4000" : "public_ip=192.168.1.5:51820";
    const auto bodies = rig.set_bodies();
    // Matches at the start of the body only, so the address has to be the first line of the
    // command.
    EXPECT_EQ(std::count_if(bodies.begin(), bodies.end(),
                            [&](const std::string& b) { return b.find(expected) == 0; }),
              2)
        << variant;
  }
}

// Follows the query schedule: both servers on the first tick, nothing 1 ms before the interval has
// passed, one server when it has. A local address change then makes a query due at once.
TEST(StunDiscovery, NormalModeAsksEveryServerFirstThenWaits) {
  AddressRig rig;
  rig.peers.fields.relay_servers[{"192.0.2.1", 3478}] =
      StunOrTurnServer{"192.0.2.1", 3478, Credentials{"u1", "p1", {}}};
  rig.peers.fields.relay_servers[{"192.0.2.2", 3478}] =
      StunOrTurnServer{"192.0.2.2", 3478, Credentials{"u2", "p2", {}}};
  rig.peers.fields.last_local_ipv4 = rig.local;  // no local change on this tick
  rig.tick();
  // Each server in a command of its own: the device ends a command at a line
  // that fails (a request that cannot leave), and that must not keep the
  // other server from being asked.
  auto bodies = rig.set_bodies();
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        "stun_creds_username=u1\nstun_creds_password=p1\nstun_request=192.0.2.1:3478",
                        "stun_creds_username=u2\nstun_creds_password=p2\nstun_request=192.0.2.2:3478"}));
  // The tick filled this map from relay_servers, which is all the test had set.
  EXPECT_EQ(rig.peers.fields.stun_relay_servers.size(), 2u);
  EXPECT_EQ(rig.peers.fields.stun.due, rig.clock.wall_now() + kStunQueryInterval);
  rig.clock.advance(kStunQueryInterval - common::Millis(1));
  rig.tick();
  EXPECT_EQ(rig.set_bodies().size(), 2u);  // not yet due
  rig.clock.advance(common::Millis(1));
  rig.tick();
  bodies = rig.set_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // Two line breaks mean three lines: user name, password and one request. The rig's bodies carry
  // no final line break, unlike the text stun_request_body returns.
  EXPECT_EQ(std::count(bodies[2].begin(), bodies[2].end(), '\n'), 2);  // one server
  // A local address change asks three at once on the next tick.
  rig.local = common::IpAddress::parse("192.168.1.6");
  rig.tick();
  // The tick that notices the change only sets the flag and the due time. The flag being still set
  // shows that the query itself is left to the following tick.
  EXPECT_TRUE(rig.peers.fields.stun.ask_three);
  EXPECT_EQ(rig.peers.fields.stun.due, rig.clock.wall_now());
}

// The first report goes out at 3 s, the first whole second after the 2 s for which a local change
// is held back. Each refusal lengthens the pause by 1 s: 2 s to the attempt at 5, 3 s to the one
// at 8, 4 s to the one at 12. That fourth attempt has no scripted error left and is accepted,
// after which no more reports follow up to 20 s.
TEST(AddressReport, RetriedWithGrowingPausesUntilAccepted) {
  AddressRig rig;
  rig.env_vars["WENDRAL_STUN"] = "local";  // no STUN traffic
  for (int i = 0; i < 3; ++i) {
    rig.peers.service.script("POST", "/api/client/address/",
                            fixtures::Reply::json(500, nlohmann::json::object()));
  }
  std::vector<int64_t> attempts;  // seconds after the change
  for (int s = 0; s <= 20; ++s) {
    // The clock moves after the tick, so s is the time at which this tick runs, and a higher count
    // after it dates the attempt.
    const size_t before = rig.address_posts();
    rig.tick();
    if (rig.address_posts() > before) attempts.push_back(s);
    rig.clock.advance(common::Seconds(1));
  }
  EXPECT_EQ(attempts, (std::vector<int64_t>{3, 5, 8, 12}));
  EXPECT_TRUE(rig.vpn->address_reported);
  EXPECT_EQ(rig.vpn->lan_ip, common::IpAddress::parse("192.168.1.5"));
  EXPECT_EQ(rig.fetches, 1);  // the accepted report asked for a configuration at once
  // The fixture verified the signature over the LAN-only message.
  auto state = rig.peers.service.state();
  ASSERT_FALSE(state->body_signatures.empty());
  EXPECT_TRUE(state->body_signatures.back().valid);
  EXPECT_EQ(state->devices.front().reported_address.value("lan_listening_port", 0), 51820);
}

// A refused report quotes the server's reply cut to a short escaped prefix
// with its length.
TEST(AddressReport, RefusalLogsAShortPrefixOfTheReply) {
  AddressRig rig;
  rig.env_vars["WENDRAL_STUN"] = "local";
  const nlohmann::json reply = {{"detail", std::string(4096, 'd')}};
  rig.peers.service.script("POST", "/api/client/address/", fixtures::Reply::json(400, reply));
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  // Ends as soon as a report was sent, so that no retry adds a second post. The bound of 3 s is
  // when the first report is due after the local change.
  for (int s = 0; s <= 3 && rig.address_posts() == 0; ++s) {
    rig.tick();
    rig.clock.advance(common::Seconds(1));
  }
  ASSERT_EQ(rig.address_posts(), 1u);
  const std::string dump = reply.dump();
  // The reply is cut to 512 bytes first and escaped afterwards, so the quoted text is longer than
  // 512 with its escaped quotes. The length given is that of the whole reply, here 4109 bytes:
  // 4096 letters and 13 for the JSON around them.
  EXPECT_TRUE(sink->contains("Cannot send address info, error was: status 400: " +
                             common::debug_quoted(dump.substr(0, 512)) + "... (" +
                             std::to_string(dump.size()) + " bytes)"));
}

TEST(AddressChanges, LocalAndPublicChangesRestartReporting) {
  AddressRig rig;
  rig.env_vars["WENDRAL_STUN"] = "local";
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  // 127.0.0.1 is never taken, and refused on every tick.
  rig.local = common::IpAddress::parse("127.0.0.1");
  rig.tick();
  rig.tick();
  EXPECT_EQ(sink->count("Cowardly refusing to send 127.0.0.1 as IP address to server"), 2u);
  EXPECT_FALSE(rig.vpn->lan_ip.has_value());
  // The refused address is not remembered either, which is why the second tick meets it as new and
  // logs the refusal again.
  EXPECT_FALSE(rig.peers.fields.last_local_ipv4.has_value());

  // A public address read back from the device is reported at once.
  rig.local = common::IpAddress::parse("192.168.1.5");
  rig.device.set_status("public_ip=198.51.100.4\npublic_port=40001\nerrno=0\n\n");
  rig.tick();
  EXPECT_EQ(rig.vpn->public_address, addr("198.51.100.4:40001"));
  EXPECT_EQ(rig.vpn->last_public_address, rig.vpn->public_address);
  // The report is due now but not sent by this tick. The next tick sends it although the clock
  // hasn't moved, without the wait that a local change alone has.
  EXPECT_EQ(rig.vpn->next_address_report, rig.clock.wall_now());
  rig.tick();
  EXPECT_EQ(rig.address_posts(), 1u);
  EXPECT_TRUE(rig.vpn->address_reported);
  auto state = rig.peers.service.state();
  EXPECT_EQ(state->devices.front().reported_address.value("public_vpn_listening_port", 0), 40001);
}

}  // namespace
}  // namespace wendral::vpn
