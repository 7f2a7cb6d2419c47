#include "daemon/src/vpn/interface_peers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/log.h"
#include "common/log_throttle.h"

namespace wendral::vpn {
namespace {

constexpr const char* kPeerId1 = "6a1f0000-0000-4000-8000-000000000001";
constexpr const char* kPeerId2 = "6a1f0000-0000-4000-8000-000000000002";

std::string hex_key(char digit, size_t length = 64) { return std::string(length, digit); }

TEST(InterfacePeers, SectionsClosedByTheNextKeyOrErrno) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  const std::string text = fmt::format(
      "private_key={}\nlisten_port=51820\n"
      "public_key={}\nendpoint_id={}\npeer_cert_public_key={}\n"
      "addressinfo=3.9.2,false,192.168.1.2:51820,None,None,lan,none,direct\n"
      "allowed_ip=100.64.0.2/32\nallowed_ip=10.0.0.1/40\nallowed_ip=10.0.0.1\n"
      "allowed_ip=10.0.0.1/8/1\nallowed_ip=fd00::/8\n"
      "public_key={}\npeer_cert_public_key={}\n"  // no endpoint id
      "public_key={}\nendpoint_id={}\npeer_cert_public_key={}\n"
      "errno=0\n\n",
      hex_key('9'), hex_key('1'), kPeerId1, hex_key('a'), hex_key('2'), hex_key('b'), hex_key('3'),
      kPeerId2, hex_key('c', 63));
  const InterfacePeers peers = get_minimal_interface_peers(text);
  ASSERT_EQ(peers.size(), 2u);
  const MinimalInterfacePeer& one = peers.at(EndpointId::parse(kPeerId1).value());
  EXPECT_EQ(one.public_key.hex_text, hex_key('1'));
  ASSERT_TRUE(one.cert_public_key.has_value());
  EXPECT_EQ(one.cert_public_key->as_hex(), hex_key('a'));
  EXPECT_EQ(one.client_version, "3.9.2");
  EXPECT_EQ(one.allowed_ips, (std::vector{*netutils::IpNetwork::parse("100.64.0.2/32"),
                                          *netutils::IpNetwork::parse("fd00::/8")}));
  EXPECT_EQ(sink->count("Invalid allowed ip/cidr format: "), 3u);
  EXPECT_EQ(sink->count("Endpoint ID not set"), 1u);
  // 63 digits: no certificate key.
  EXPECT_FALSE(peers.at(EndpointId::parse(kPeerId2).value()).cert_public_key.has_value());
  EXPECT_EQ(sink->count("Invalid base64 for public key"), 1u);
  // The private key never reaches the log.
  EXPECT_FALSE(sink->contains(hex_key('9')));
  EXPECT_TRUE(sink->contains("private_key=<redacted>\nlisten_port=51820"));

  // Without the errno line the last section is lost.
  EXPECT_EQ(get_minimal_interface_peers(text.substr(0, text.find("errno="))).size(), 1u);
}

// Each read of the status repeats a bad section's lines: with a throttle,
// one line per peer and minute, and the count of the rest with the next.
TEST(InterfacePeers, RepeatedLinesComeOncePerPeerAndMinute) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped(sink);
  common::FakeClock clock;
  common::log::Throttle lines(clock, 1, common::Seconds(60));
  const std::string text = fmt::format(
      "public_key={}\n"                          // no endpoint id
      "public_key={}\nendpoint_id=not-a-uuid\n"  // an invalid one
      "public_key={}\n"                          // another without
      "errno=0\n\n",
      hex_key('1'), hex_key('2'), hex_key('3'));
  for (int pass = 0; pass < 240; ++pass) {  // a minute of 250 ms ticks
    EXPECT_TRUE(get_minimal_interface_peers(text, clock, &lines).empty());
    clock.advance(common::Millis(250));
  }
  EXPECT_EQ(sink->count("Endpoint ID not set"), 3u);  // peers 1 and 3; 2 after its invalid id
  EXPECT_EQ(sink->count("Invalid endpoint from VPN module"), 1u);
  (void)get_minimal_interface_peers(text, clock, &lines);
  EXPECT_TRUE(sink->contains("239 more \"Endpoint ID not set\" lines for " + hex_key('1') +
                             " were not logged"));
}

TEST(InterfacePeers, RedactsEverySecretLine) {
  EXPECT_EQ(redact_status_secrets("private_key=ab\nhost_cert_private_key=cd\nlisten_port=1\n"
                                  "public_key=ef\npreshared_key=01\nerrno=0\n\n"),
            "private_key=<redacted>\nhost_cert_private_key=<redacted>\nlisten_port=1\n"
            "public_key=ef\npreshared_key=<redacted>\nerrno=0\n\n");
}

}  // namespace
}  // namespace wendral::vpn
