// The echo tap that rekey_flood_benchmark builds its per-ping figures on:
// what it reads from packets, and that on a real interface it sees each
// request leave and each reply come in, in order, with nothing dropped.

#include "pq_glenwick/tests/netns/echo_tap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glenwick::testing {
namespace {

#define REQUIRE_ROOT() \
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root for network namespaces"

// An IPv4 packet of `protocol` with `options` bytes of IP options, then
// `icmp` as its payload.
std::vector<uint8_t> ipv4(uint8_t protocol, size_t options, std::vector<uint8_t> icmp) {
  std::vector<uint8_t> p(20 + options, 0);
  p[0] = static_cast<uint8_t>(0x40 | ((20 + options) / 4));
  p[9] = protocol;
  p.insert(p.end(), icmp.begin(), icmp.end());
  return p;
}

TEST(EchoTap, ReadsTheTypeIdAndSequenceOfEchoesOnly) {
  // type, code, checksum (2), id 0x1234, sequence 0x0102, some data
  const std::vector<uint8_t> request = {8, 0, 0, 0, 0x12, 0x34, 0x01, 0x02, 0xAA};
  const std::vector<uint8_t> reply = {0, 0, 0, 0, 0x12, 0x34, 0x01, 0x02};
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool echo;
    bool is_reply;
  };
  std::vector<uint8_t> v6(48, 0);
  v6[0] = 0x60;
  const std::vector<Case> cases = {
      {"request", ipv4(1, 0, request), true, false},
      {"reply behind IP options", ipv4(1, 8, reply), true, true},
      {"ICMP header cut short", ipv4(1, 0, {8, 0, 0, 0, 0x12, 0x34, 0x01}), false, false},
      {"destination unreachable", ipv4(1, 0, {3, 1, 0, 0, 0, 0, 0, 0}), false, false},
      {"UDP with an echo's bytes", ipv4(17, 0, request), false, false},
      {"IPv6", v6, false, false},
      {"header length past the end", ipv4(1, 40, {}), false, false},
  };
  for (const Case& c : cases) {
    EchoSeen seen;
    ASSERT_EQ(parse_echo(c.packet, seen), c.echo) << c.what;
    if (!c.echo) continue;
    EXPECT_EQ(seen.reply, c.is_reply) << c.what;
    EXPECT_EQ(seen.id, 0x1234) << c.what;
    EXPECT_EQ(seen.seq, 0x0102) << c.what;
  }
}

TEST(EchoTap, SeesEachRequestLeaveAndEachReplyComeInOnItsInterface) {
  REQUIRE_ROOT();
  TestNamespace here("tap-h");
  TestNamespace there("tap-t");
  ASSERT_TRUE(here.ip("link add th type veth peer name tt netns " + there.name()));
  ASSERT_TRUE(here.ip("addr add 10.81.0.1/24 dev th") && here.ip("link set th up"));
  ASSERT_TRUE(there.ip("addr add 10.81.0.2/24 dev tt") && there.ip("link set tt up"));
  auto tap = EchoTap::open(here, "th");
  ASSERT_TRUE(tap.has_value()) << tap.error().message;
  ASSERT_EQ(here.exec("ping -n -c 3 -i 0.2 -W 5 10.81.0.2").status, 0);
  const std::vector<EchoSeen> seen = (*tap)->stop();

  // Only what crossed `th`: the three requests out and their replies in.
  ASSERT_EQ(seen.size(), 6u);
  std::vector<uint16_t> out;
  std::vector<uint16_t> in;
  for (const EchoSeen& s : seen) {
    EXPECT_EQ(s.outgoing, !s.reply);
    EXPECT_EQ(s.id, seen.front().id);
    (s.outgoing ? out : in).push_back(s.seq);
  }
  EXPECT_EQ(out, (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(in, (std::vector<uint16_t>{1, 2, 3}));
  // Kernel time stamps: each reply after its request, 0.2 s apart.
  EXPECT_GT(seen[1].at, seen[0].at);
  EXPECT_GT(seen[2].at - seen[0].at, common::Nanos(std::chrono::milliseconds(150)));
  EXPECT_EQ((*tap)->drops(), 0u);
  // An interface the namespace does not have is refused.
  EXPECT_FALSE(EchoTap::open(here, "nosuch0").has_value());
}

}  // namespace
}  // namespace glenwick::testing
