/*
 * Exercises the DNS message encoder and parser and the check of host names before they are
 * queried. One test encodes a reply and parses it back, another edits a hand-written message byte
 * by byte to reach the parser's refusals, and the last runs a table of names.
 */
#include <gtest/gtest.h>

#include "daemon/src/dns/dns_message.h"

namespace wendral::dns {
namespace {

TEST(DnsMessage, RoundTripsEverySection) {
  DnsReply m;
  m.id = 0xbeef;
  m.flags = flag::kResponse | flag::kRecursionDesired;
  m.questions.push_back({"vpn.example.com", record_type::kA, kClassIn});
  m.answers.push_back({"vpn.example.com", record_type::kCname, kClassIn, 60, {3, 'w', 'w', 'w', 0}});
  m.answers.push_back(DnsRecord::a("www", 30, Ipv4({192, 0, 2, 7})));
  m.authorities.push_back(DnsRecord::aaaa("x.example", 5, asio::ip::make_address_v6("2001:db8::1")));
  m.additionals.push_back({"y", 16, kClassIn, 0, {}});
  const auto bytes = encode_message(m);
  auto parsed = parse_dns_message(bytes);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The parser keeps the bytes it read and the comparison includes them, so the expected message
  // needs them too.
  m.raw = bytes;
  EXPECT_EQ(*parsed, m);
  EXPECT_EQ(parsed->answers[1].ipv4(), Ipv4({192, 0, 2, 7}));
  EXPECT_FALSE(parsed->answers[0].ipv4());
}

TEST(DnsMessage, FollowsBackwardNamePointersAndRejectsBadOnes) {
  // Query "a.b" A IN, then one answer whose owner is a pointer to offset 12.
  std::vector<uint8_t> msg = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,
                              1,    'a',  1,    'b',  0, 0, 1, 0, 1,
                              0xc0, 12,   0,    1,    0, 1, 0, 0, 0, 9, 0, 4, 10, 0, 0, 1};
  auto ok = parse_dns_message(msg);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->answers[0].name, "a.b");
  EXPECT_EQ(ok->answers[0].ipv4(), Ipv4({10, 0, 0, 1}));

  auto forward = msg;
  // The header takes offsets 0 to 11 and the question 12 to 20, so the pointer sits at 21 and 22.
  // A target of 21 is its own start, and following it would never end.
  forward[22] = 21;  // points at itself
  EXPECT_FALSE(parse_dns_message(forward));
  auto cut = msg;
  cut.pop_back();
  EXPECT_FALSE(parse_dns_message(cut));
  auto trailing = msg;
  trailing.push_back(0);
  EXPECT_FALSE(parse_dns_message(trailing));
  // One byte short of the fixed 12-byte header.
  EXPECT_FALSE(parse_dns_message(std::vector<uint8_t>(11, 0)));
}

TEST(DnsMessage, ChecksQueryNames) {
  struct Case {
    const char* host;
    const char* name;  // nullptr: rejected
  };
  const std::string label63(63, 'a');
  // Four labels of 63 plus three dots. On the wire each label gains a length byte and the name a
  // final zero, 257 bytes in all, above the DNS limit of 255.
  const std::string long_name = label63 + "." + label63 + "." + label63 + "." + label63;  // 255
  // One trailing dot is dropped and the letter case is kept.
  const Case cases[] = {
      {"vpn.example.com", "vpn.example.com"},
      {"Example.COM.", "Example.COM"},
      {"_srv.x-y.z9", "_srv.x-y.z9"},
      {"localhost", "localhost"},
      {"", nullptr},
      {".", nullptr},
      {"a..b", nullptr},
      {"exa mple.com", nullptr},
      {"evil.com/path?x", nullptr},
      {"b\xc3\xa4r.de", nullptr},
      {long_name.c_str(), nullptr},
  };
  for (const auto& c : cases) {
    auto got = to_dns_name(c.host);
    if (c.name) {
      ASSERT_TRUE(got) << c.host << ": " << got.error().message;
      EXPECT_EQ(*got, c.name);
    } else {
      EXPECT_FALSE(got) << c.host;
    }
  }
  // A label of 63 characters is the longest allowed; 64 are refused.
  EXPECT_TRUE(to_dns_name(label63 + ".x"));
  EXPECT_FALSE(to_dns_name(label63 + "a.x"));
}

}  // namespace
}  // namespace wendral::dns
