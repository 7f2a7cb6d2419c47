/*
 * Pins the text form of a peer's address record, eight comma-separated fields that to_text writes
 * and from_text reads. Table tests fix the exact output and the exact refusal messages; two seeded
 * loops then feed arbitrary characters and generated records through the same pair. from_text
 * takes the current time as an argument, and the tests pass the one constant kNow, so a record
 * read back can be compared whole with one built by create(), time stamps included. The closing
 * tests cover what the text leaves out, copying, and the debug form.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/random.h"
#include "pq_glenwick/src/noise/peer_address_info.h"

namespace glenwick::noise {
namespace {

using common::SocketAddress;

// This is 2023-11-14T22:13:20Z, the time spelled out in the expected debug form below.
constexpr common::WallTime kNow = common::Seconds(1'700'000'000);

// Returns an optional so the result fits create() and compares directly with the record's address
// fields; code that needs a plain address dereferences it. The literal must parse, since the parse
// result is dereferenced unchecked.
std::optional<SocketAddress> sa(const char* text) { return *SocketAddress::parse(text); }

// On a refusal the test is marked failed and goes on with a default record, so callers need no
// check of their own.
PeerAddressInfo parse_ok(const std::string& text) {
  auto r = PeerAddressInfo::from_text(text, kNow);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : PeerAddressInfo{};
}

// An unexpected success yields an empty string, which differs from the expected messages, so the
// caller's comparison fails as well.
std::string parse_error(const std::string& text) {
  auto r = PeerAddressInfo::from_text(text, kNow);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message;
}

TEST(PeerAddressInfo, WritesTheEightFieldText) {
  struct Case {
    PeerAddressInfo record;
    std::string text;
  };
  // The rows cover a typical record, the default one, and the extremes: 65535 is the largest
  // version part, the IPv6 addresses need brackets, and the link-local one keeps its scope after
  // the percent sign.
  const std::vector<Case> cases = {
      {PeerAddressInfo::create(sa("192.168.1.20:51820"), sa("203.0.113.5:40000"), std::nullopt,
                               AddressType::Lan, AddressType::None, PathType::Direct, {3, 9, 2},
                               true, kNow),
       "3.9.2,true,192.168.1.20:51820,203.0.113.5:40000,None,lan,none,direct"},
      {PeerAddressInfo{}, "0.0.0,false,None,None,None,none,none,none"},
      {PeerAddressInfo::create(sa("[fe80::1%3]:51820"), sa("[2001:db8::5]:1"),
                               sa("198.51.100.7:3478"), AddressType::Relay, AddressType::Public,
                               PathType::UdpRelay, {65535, 0, 10}, false, kNow),
       "65535.0.10,false,[fe80::1%3]:51820,[2001:db8::5]:1,198.51.100.7:3478,relay,public,"
       "udprelay"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.record.to_text(), c.text);
}

TEST(PeerAddressInfo, ReadsTheTextIntoAFreshRecord) {
  const auto r = parse_ok("3.9.2,true,192.168.1.20:51820,203.0.113.5:40000,None,lan,none,direct");
  EXPECT_EQ(r.client_version, ProtocolVersion(3, 9, 2));
  EXPECT_TRUE(r.open_public_port);
  EXPECT_EQ(r.lan_addr_v4, sa("192.168.1.20:51820"));
  EXPECT_EQ(r.public_addr_v4, sa("203.0.113.5:40000"));
  EXPECT_EQ(r.relay_addr_v4, std::nullopt);
  EXPECT_EQ(r.recommended_use_addr, AddressType::Lan);
  EXPECT_EQ(r.detected_use_addr, AddressType::None);
  EXPECT_EQ(r.chosen_path, PathType::Direct);
  // The local state of a fresh record.
  EXPECT_EQ(r.last_update, kNow);
  EXPECT_EQ(r.last_lan_addr_v4_update, kNow);
  EXPECT_EQ(r.last_public_addr_v4_update, kNow);
  // An address field gets a time stamp only when it holds an address, so the absent relay address
  // has none while the other two carry kNow.
  EXPECT_EQ(r.last_relay_addr_v4_update, std::nullopt);
  EXPECT_EQ(r.last_detection, std::nullopt);
  EXPECT_EQ(r.return_address, std::nullopt);
  EXPECT_EQ(r.return_path, PathType::None);
  EXPECT_EQ(r.last_return_update, std::nullopt);
  EXPECT_FALSE(r.probing);
  EXPECT_TRUE(r.stop_sending_echo_requests);
  EXPECT_EQ(r.current_sequence_id, 0u);
  EXPECT_TRUE(r.pending_probe_packets.empty());
}

TEST(PeerAddressInfo, RefusesWithTheFixedTexts) {
  const std::string good = "3.9.2,true,192.168.1.20:51820,203.0.113.5:40000,None,lan,none,direct";
  // The element count is the number of commas plus one, and it is checked before the fields. Empty
  // text therefore counts as 1, and so does a blank and a newline, because white space is dropped
  // first. Eleven commas give 12. With seven commas the count is right and the empty version is
  // what gets refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good + ",", "Wrong number of elements. Expected 8 but got 9"},
      {"", "Wrong number of elements. Expected 8 but got 1"},
      {" \n", "Wrong number of elements. Expected 8 but got 1"},
      {"3.9.2,true,None,None,None,lan,none", "Wrong number of elements. Expected 8 but got 7"},
      {",,,,,,,,,,,", "Wrong number of elements. Expected 8 but got 12"},
      {",,,,,,,", "Invalid version"},  // the empty version text is not a version
      {"3.9.x,true,None,None,None,lan,none,direct", "Invalid version"},
      {"3.9.2.1,true,None,None,None,lan,none,direct", "Invalid version"},
      {"3.9.2,True,None,None,None,lan,none,direct", "Invalid open_public_port value"},
      {"3.9.2,1,None,None,None,lan,none,direct", "Invalid open_public_port value"},
      {"3.9.2,true,192.168.1.20,None,None,lan,none,direct", "Invalid lan address"},
      {"3.9.2,true,None,203.0.113.5,None,lan,none,direct", "Invalid public address"},
      {"3.9.2,true,None,None,relay.example:3478,lan,none,direct", "Invalid relay address"},
      {"3.9.2,true,None,None,::1:5,lan,none,direct", "Invalid relay address"},
      {"3.9.2,true,None,None,None,Lan,none,direct", "Invalid recommended address choice"},
      {"3.9.2,true,None,None,None,lan,bogus,direct", "Invalid detected address choice bogus"},
      {"3.9.2,true,None,None,None,lan,none,relay", "Invalid chosen path relay"},
      {"3.9.2,true,None,None,None,lan,none,", "Invalid chosen path "},
      // The first failing step decides.
      {"x,True,bad,bad,bad,Lan,bogus,relay", "Invalid version"},
  };
  // Only the messages for the detected choice and the path repeat the offending word, so an empty
  // path leaves a trailing blank in the expected text.
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
}

TEST(PeerAddressInfo, DropsWhiteSpaceAnywhereFirst) {
  const std::string plain = "3.9.2,true,192.168.1.20:51820,[fe80::1%2]:7,None,lan,none,direct";
  // The blanks stand inside numbers, addresses and words as well as around commas, and include two
  // multi-byte ones, U+00A0 and U+3000. Trimming the fields would not be enough to pass: "dir ect"
  // has to read as "direct".
  const std::string spaced =
      " 3 .9.2 ,\ttrue , 192.168.1.20 : 51820,[ fe80::1 % 2 ]:7\xC2\xA0,None ,\xE3\x80\x80lan,"
      "none,\r\ndir ect\n";
  EXPECT_EQ(parse_ok(spaced), parse_ok(plain));
}

TEST(PeerAddressInfo, AcceptsNoneInAnyCase) {
  // The any-case rule holds for the address fields. The choice words stay case-sensitive, as the
  // refusal of "Lan" above shows, so the last three are in lower case here. Writing the record
  // back gives the one spelling "None".
  const auto r = parse_ok("1.0.0,false,NoNe,NONE,none,none,none,none");
  EXPECT_EQ(r.lan_addr_v4, std::nullopt);
  EXPECT_EQ(r.public_addr_v4, std::nullopt);
  EXPECT_EQ(r.relay_addr_v4, std::nullopt);
  EXPECT_EQ(r.to_text(), "1.0.0,false,None,None,None,none,none,none");
}

TEST(PeerAddressInfo, AcceptsIpv6InEveryAddressField) {
  const auto r = parse_ok(
      "3.6.0,false,[FE80::0001%4]:51820,[2001:db8:0:0:0:0:2:1]:40000,[::ffff:192.0.2.1]:3478,"
      "public,relay,udprelay");
  EXPECT_EQ(r.lan_addr_v4->scope_id(), 4u);
  // Output is the canonical spelling, not the input's: FE80::0001 becomes fe80::1, the four zero
  // groups shrink to "::", and the IPv4-mapped address keeps its dotted tail.
  EXPECT_EQ(r.to_text(),
            "3.6.0,false,[fe80::1%4]:51820,[2001:db8::2:1]:40000,[::ffff:192.0.2.1]:3478,public,"
            "relay,udprelay");
}

// Most random texts may well be refused, which is fine. The test asks that parsing returns at all,
// and that a text it accepts gives a record whose own text reads back equal. The fixed seed makes
// a failure repeatable.
TEST(PeerAddressInfo, NeverFailsOnArbitraryBytes) {
  common::DeterministicRandom rng(7);
  // Mostly characters the format uses, so that some texts get past the first checks. The bytes of
  // U+00A0 are drawn singly and 0xFF is never valid, so broken UTF-8 turns up too.
  static constexpr char kAlphabet[] = "0123456789.,:[]%NnoeTtrufalsLPRbcdipy \t\n\xC2\xA0\xFF";
  // The explicit length drops the terminating NUL, which would otherwise become part of the
  // alphabet.
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    const uint32_t len = rng.uniform(80);
    for (uint32_t j = 0; j < len; ++j) text.push_back(alphabet[rng.uniform(uint32_t(alphabet.size()))]);
    const auto r = PeerAddressInfo::from_text(text, kNow);
    if (r) {
      EXPECT_EQ(PeerAddressInfo::from_text(r->to_text(), kNow), r);
    }
  }
}

// Round trip: what the device writes, the orchestration reads back unchanged,
// and the other way round.
class RecordGenerator {
 public:
  explicit RecordGenerator(uint64_t seed) : rng_(seed) {}

  // Picks one of four shapes with equal chance: no address, IPv4, IPv6 with some groups zeroed, or
  // IPv4-mapped IPv6. Ports and address bytes are unrestricted, so port 0 can occur and must
  // survive the round trip.
  std::optional<SocketAddress> address() {
    switch (rng_.uniform(4)) {
      case 0:
        return std::nullopt;
      case 1:
        return SocketAddress(common::IpAddress::v4(rng_.next_u32()), port());
      case 2: {
        std::array<uint8_t, 16> b{};
        rng_.fill(b);
        // Runs of zero groups exercise the "::" choice.
        for (size_t g = 0; g < 8; ++g) {
          // Each 16-bit group is cleared as a pair of bytes with a chance of one in three, which
          // produces single zero groups, several runs and runs of equal length.
          if (rng_.uniform(3) == 0) b[2 * g] = b[2 * g + 1] = 0;
        }
        // About a third of these addresses get a scope, whatever their prefix; 0 stands for no
        // scope.
        const uint32_t scope = rng_.uniform(3) == 0 ? rng_.next_u32() : 0;
        return SocketAddress(common::IpAddress::v6(b), port(), 0, scope);
      }
      default: {
        std::array<uint8_t, 16> b{};
        // Bytes 0 to 9 stay zero, 10 and 11 are 0xFF, and the last four hold a random IPv4
        // address.
        b[10] = b[11] = 0xFF;  // IPv4-mapped
        rng_.fill(std::span(b).subspan(12));
        return SocketAddress(common::IpAddress::v6(b), port());
      }
    }
  }

  // The bounds 4, 4 and 3 match the enumerators of AddressType and PathType. A new enumerator
  // needs a larger bound here, or the round trip will not cover it.
  PeerAddressInfo record() {
    const auto lan = address();
    const auto pub = address();
    const auto relay = address();
    return PeerAddressInfo::create(
        lan, pub, relay, AddressType(rng_.uniform(4)), AddressType(rng_.uniform(4)),
        PathType(rng_.uniform(3)),
        ProtocolVersion(uint16_t(rng_.next_u32()), uint16_t(rng_.uniform(20)),
                        uint16_t(rng_.next_u32())),
        rng_.uniform(2) == 1, kNow);
  }

  // The text with white space of every kind put between random characters.
  std::string sprinkle(const std::string& text) {
    // Each entry is a complete blank or pair of blanks. The multi-byte ones are U+0085, U+200A,
    // U+2029 and U+3000, which a byte-wise ASCII test for white space would miss.
    static const std::array<std::string, 8> kSpaces = {
        " ", "\t", "\r\n", "\v\f", "\xC2\x85", "\xE2\x80\x8A", "\xE2\x80\xA9", "\xE3\x80\x80"};
    std::string out;
    for (const char c : text) {
      // Inserting before any byte is sound because the text of a record is ASCII, so no character
      // gets split.
      if (rng_.uniform(4) == 0) out += kSpaces[rng_.uniform(uint32_t(kSpaces.size()))];
      out.push_back(c);
    }
    // The blank at the end is unconditional, so the result differs from the input even when the
    // loop inserted nothing.
    return out + kSpaces[rng_.uniform(uint32_t(kSpaces.size()))];
  }

 private:
  uint16_t port() { return uint16_t(rng_.next_u32()); }
  common::DeterministicRandom rng_;
};

TEST(PeerAddressInfo, TextRoundTripKeepsEveryCarriedField) {
  RecordGenerator gen(20240613);
  for (int i = 0; i < 3000; ++i) {
    const PeerAddressInfo original = gen.record();
    const std::string text = original.to_text();
    const auto back = PeerAddressInfo::from_text(text, kNow);
    // An ASSERT, because the lines below dereference the result. The error text is evaluated only
    // if the check fails, when there is an error to read.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message;
    // create() with the same values and time gives the very same record.
    EXPECT_EQ(*back, original) << text;
    EXPECT_EQ(back->to_text(), text);
    // White space anywhere changes nothing.
    const std::string spaced = gen.sprinkle(text);
    EXPECT_EQ(PeerAddressInfo::from_text(spaced, kNow), back) << spaced;
  }
}

TEST(PeerAddressInfo, TextCarriesNoLocalState) {
  auto r = PeerAddressInfo::create(sa("10.0.0.2:1"), std::nullopt, std::nullopt, AddressType::Lan,
                                   AddressType::Lan, PathType::Direct, {3, 7, 0}, false, kNow);
  // The text is taken before the local fields change, so any of them leaking into it shows as a
  // difference. The detected choice and the chosen path are left alone because the text does carry
  // those.
  const std::string before = r.to_text();
  r.return_address = sa("10.0.0.9:2");
  r.return_path = PathType::UdpRelay;
  r.last_return_update = kNow;
  r.probing = true;
  r.current_sequence_id = 9;
  r.pending_probe_packets.push_back({});
  EXPECT_EQ(r.to_text(), before);
}

TEST(PeerAddressInfo, CopiesAreDeep) {
  PeerAddressInfo a;
  a.pending_probe_packets.push_back(PendingProbePacket{1, 2, 3, PathType::Direct,
                                                       *sa("10.0.0.1:5"), AddressType::Lan, 500});
  PeerAddressInfo b = a;
  b.pending_probe_packets[0].packet_id = 99;
  // 2 is the packet_id given above. Seeing 99 would mean both records share one list of pending
  // probes.
  EXPECT_EQ(a.pending_probe_packets[0].packet_id, 2u);
}

TEST(PeerAddressInfo, DebugFormListsAllFieldsInOrder) {
  auto r = PeerAddressInfo::create(sa("10.0.0.2:1"), std::nullopt, std::nullopt, AddressType::Lan,
                                   AddressType::None, PathType::Direct, {3, 9, 2}, true, kNow);
  r.pending_probe_packets.push_back(PendingProbePacket{1, 2, 3, PathType::UdpRelay,
                                                       *sa("[::1]:5"), AddressType::Relay, 500});
  // Unlike the eight-field text, this form names enum values with a capital, wraps optional fields
  // in Some(...) and includes the local state. A probe's address is not optional, so it prints
  // bare.
  EXPECT_EQ(
      fmt::format("{}", r),
      "PeerAddressInfo { last_update: Some(2023-11-14T22:13:20Z), recommended_use_addr: Lan, "
      "detected_use_addr: None, last_detection: None, lan_addr_v4: Some(10.0.0.2:1), "
      "last_lan_addr_v4_update: Some(2023-11-14T22:13:20Z), public_addr_v4: None, "
      "last_public_addr_v4_update: None, relay_addr_v4: None, last_relay_addr_v4_update: None, "
      "chosen_path: Direct, return_address: None, return_path: None, last_return_update: None, "
      "probing: false, stop_sending_echo_requests: true, current_sequence_id: 0, "
      "pending_probe_packets: [PendingProbePacket { sequence_id: 1, packet_id: 2, sent_micros: 3, "
      "path: UdpRelay, address: [::1]:5, address_type: Relay, validity_msec: 500 }], "
      "client_version: 3.9.2, open_public_port: true }");
  EXPECT_EQ(fmt::format("{}", AddressInfoParseError{"Invalid version"}),
            "AddressInfoParseError { message: \"Invalid version\" }");
}

}  // namespace
}  // namespace glenwick::noise
