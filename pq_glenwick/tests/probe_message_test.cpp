/*
 * Pins the wire form of the probe messages: a request is 94 bytes and a reply 20, with
 * little-endian integers. Hand-written hex is compared with what the encoders produce and fed back
 * through the parsers, so a layout change that encoder and parser share still fails. A reply is
 * built from the request it answers and repeats its packet and sequence ids. Other cases cover
 * what the named parse overload logs, which type and length pairs are accepted, and which address
 * slots the request builder fills from a ProbeOrigin.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/debug_text.h"
#include "common/encoding.h"
#include "common/log.h"
#include "pq_glenwick/src/noise/probe_message.h"
#include "pq_glenwick/tests/test_values.h"

namespace glenwick::noise {
namespace {

using Bytes = std::vector<uint8_t>;

using test_values::unhex;

// The parse result is dereferenced unchecked, so pass only literals that parse.
common::SocketAddress addr(const char* text) { return *common::SocketAddress::parse(text); }

// Latency poll: 192.168.1.10:51820 on the LAN, public 203.0.113.5 with unknown
// port, no relay.
const std::string kRequestHex =
    "04000000 04030201 0d0c0b0a 4022201824 0a0600 1027"
    "c0a8010a 6cca"
    "cb007105 0000"
    "00000000 0000"
    "00000000000000000000000000000000 0000"
    "00000000000000000000000000000000 0000"
    "00000000000000000000000000000000 0000";

// Must stay field for field equal to kRequestHex. Addresses left unset here encode as zero slots,
// while the public address keeps its port 0 and still counts as present, because absence is
// decided by the IP, not the port.
ProtocolMessageEchoRequest table_request() {
  ProtocolMessageEchoRequest m;
  m.message_type = probe_type::kLatencyPollRequest;
  m.packet_id = 0x01020304;
  m.sequence_id = 0x0A0B0C0D;
  m.initiator_timestamp_on_sending_micros = 1700000000123456;
  // Goes out as the bytes 10 27, that is 0x2710 or 10000 ms.
  m.validity_msec = kLatencyPollValidityMsec;
  m.initiator_lan_addr_v4 = addr("192.168.1.10:51820");
  m.initiator_public_addr_v4 = addr("203.0.113.5:0");
  return m;
}

TEST(ProbeMessage, RequestByteTable) {
  const Bytes wire = unhex(kRequestHex);
  ASSERT_EQ(wire.size(), kProbeRequestSize);
  const auto encoded = encode_echo_request(table_request());
  EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), wire);
  auto parsed = parse_echo_request(wire);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, table_request());
}

TEST(ProbeMessage, ReplyByteTable) {
  const Bytes wire = unhex("05000000 04030201 0d0c0b0a 4022201824 0a0600");
  const auto reply = build_protocol_reply(table_request(), probe_type::kLatencyPollReply,
                                          std::chrono::microseconds(1700000000123456));
  EXPECT_EQ(reply, (ProtocolMessageEchoReply{5, 0x01020304, 0x0A0B0C0D, 1700000000123456}));
  const auto encoded = encode_echo_reply(reply);
  EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), wire);
  EXPECT_EQ(*parse_echo_reply(wire), reply);
}

// Each accepted packet writes two lines, the raw bytes and then the decoded fields, so two packets
// give four. The ids appear in decimal: 0x01020304 is 16909060 and 0x0A0B0C0D is 168496141.
TEST(ProbeMessage, ReceivePathLogsThePacketAndWhatItDecodedTo) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink);
  const Bytes request = unhex(kRequestHex);
  const Bytes reply = unhex("05000000 04030201 0d0c0b0a 4022201824 0a0600");
  ASSERT_TRUE(parse_probe_message("wg0", request));
  ASSERT_TRUE(parse_probe_message("wg0", reply));
  // Nineteen bytes of value 5: one byte short of a reply, and the type reads as 0x05050505, so
  // neither half of the check matches.
  ASSERT_FALSE(parse_probe_message("wg0", Bytes(19, 5)));  // refused: not decoded, not logged
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message,
            "wg0 received LatencyPoll request packet: " + common::debug_bytes(request));
  EXPECT_EQ(lines[1].message, "Parsed echo request=" + table_request().debug_text());
  EXPECT_EQ(lines[2].message, "wg0 received LatencyPoll reply packet: " + common::debug_bytes(reply));
  EXPECT_EQ(lines[3].message,
            "Parsed echo reply=ProtocolMessageEchoReply { message_type: 5, packet_id: 16909060, "
            "sequence_id: 168496141, responder_timestamp_on_sending: 1700000000123456 }");
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, common::log::Level::Debug);
    EXPECT_EQ(line.target, "glenwick::noise");
  }
}

TEST(ProbeMessage, RecognitionByTypeAndExactLength) {
  auto request_of = [](uint32_t type, size_t length) {
    Bytes b(length);
    // A datagram shorter than the type field stays all zero; the {0, 3} case needs this guard.
    if (length >= 4) common::store_u32_le(b.data(), type);
    return b;
  };
  struct Case {
    uint32_t type;
    size_t length;
    std::optional<ProbeKind> kind;  // none: refused
    // Read only for accepted cases; in refused rows its value has no effect.
    bool request;
  };
  const std::vector<Case> cases = {
      {2, 94, ProbeKind::Echo, true},          {3, 20, ProbeKind::Echo, false},
      {4, 94, ProbeKind::LatencyPoll, true},   {5, 20, ProbeKind::LatencyPoll, false},
      {6, 94, ProbeKind::FailoverCheck, true}, {7, 20, ProbeKind::FailoverCheck, false},
      {2, 95, std::nullopt, true},             {3, 19, std::nullopt, false},
      {3, 94, std::nullopt, false},            {2, 20, std::nullopt, true},
      {1, 68, std::nullopt, false},            {8, 20, std::nullopt, false},
      {0, 3, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto m = parse_probe_message(request_of(c.type, c.length));
    // Has to be an ASSERT: past it, a parsed message implies that c.kind holds a value, which the
    // dereference below relies on.
    ASSERT_EQ(m.has_value(), c.kind.has_value()) << c.type << "/" << c.length;
    if (!m) continue;
    EXPECT_EQ(m->kind, *c.kind);
    EXPECT_EQ(std::holds_alternative<ProtocolMessageEchoRequest>(m->message), c.request);
  }
}

TEST(ProbeMessage, ZeroSlotsAreAbsentAndIpv6SlotsDecode) {
  // Offsets used below: the fixed fields take 22 bytes, then come three IPv4 slots of 6 bytes (22,
  // 28, 34) and three IPv6 slots of 18 (40, 58, 76), the port last in each. The second IPv6 slot
  // thus has its address at 58 to 73 and its port at 74.
  Bytes wire = unhex(kRequestHex);
  // LAN slot 0.0.0.0 with port 5000.
  std::fill(wire.begin() + 22, wire.begin() + 26, 0);
  // 5000 is 0x1388, low byte first. The port alone must not make the slot present.
  wire[26] = 0x88;
  wire[27] = 0x13;
  // Public IPv6 slot 2001:db8::1 port 443.
  wire[58] = 0x20;
  wire[59] = 0x01;
  wire[60] = 0x0d;
  wire[61] = 0xb8;
  wire[73] = 0x01;
  // 443 is 0x01BB, low byte first.
  wire[74] = 0xBB;
  wire[75] = 0x01;
  auto m = parse_echo_request(wire);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->initiator_lan_addr_v4);
  EXPECT_EQ(m->initiator_public_addr_v6, addr("[2001:db8::1]:443"));
  EXPECT_FALSE(m->initiator_lan_addr_v6);
  EXPECT_FALSE(m->initiator_relay_addr_v6);
}

TEST(ProbeMessage, BuilderFillsKnownAddressesOnly) {
  ProbeOrigin origin;
  origin.lan_ip = *common::IpAddress::parse("192.168.1.10");
  origin.listen_port = 0;  // unknown: no LAN slot
  origin.public_ip = *common::IpAddress::parse("203.0.113.5");
  origin.public_port = 0;  // the public slot goes out anyway
  origin.relayed_ip = *common::IpAddress::parse("198.51.100.1");
  origin.relayed_port = 3478;
  // The builder takes nanoseconds and the message holds microseconds: 1700000000123456789 is cut
  // to 1700000000123456, not rounded up to 457.
  const auto m = build_protocol_request(probe_type::kEchoRequest, 7, 9, kEchoValidityMsec, origin,
                                        std::chrono::nanoseconds(1700000000123456789));
  EXPECT_EQ(m.initiator_timestamp_on_sending_micros, 1700000000123456u);
  EXPECT_FALSE(m.initiator_lan_addr_v4);
  EXPECT_EQ(m.initiator_public_addr_v4, addr("203.0.113.5:0"));
  EXPECT_EQ(m.initiator_relay_addr_v4, addr("198.51.100.1:3478"));
  EXPECT_EQ(m.validity_msec, 5000);

  // Swaps which ports are known: the LAN slot now appears and the relay slot goes. Both need a
  // nonzero port, unlike the public slot.
  origin.listen_port = 51820;
  origin.relayed_port = 0;
  const auto n = build_protocol_request(probe_type::kFailoverCheckRequest, 1, 1,
                                        kFailoverCheckValidityMsec, origin, {});
  EXPECT_EQ(n.initiator_lan_addr_v4, addr("192.168.1.10:51820"));
  EXPECT_FALSE(n.initiator_relay_addr_v4);
}

TEST(ProbeMessage, Ipv6PublicAddressGoesOutAsAbsentWithItsPort) {
  ProbeOrigin origin;
  origin.public_ip = *common::IpAddress::parse("2001:db8::5");
  origin.public_port = 40000;
  const auto m = build_protocol_request(probe_type::kEchoRequest, 1, 1, 5000, origin, {});
  const auto wire = encode_echo_request(m);
  // The public IPv4 slot, bytes 28 to 33: an IPv6 address cannot fit, so the IP is zero, yet port
  // 40000 (0x9c40) is still written. The receiver sees a zero IP and takes the slot as absent; the
  // IPv6 slot is not filled instead.
  EXPECT_EQ(Bytes(wire.begin() + 28, wire.begin() + 34), unhex("00000000 409c"));
  auto back = parse_echo_request(wire);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->initiator_public_addr_v4);
  EXPECT_FALSE(back->initiator_public_addr_v6);
}

TEST(ProbeMessage, LatencyPollRoundTrip) {
  const auto request = table_request();
  const auto wire = encode_echo_request(request);
  auto got = parse_probe_message(wire);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, ProbeKind::LatencyPoll);
  EXPECT_EQ(probe_kind_name(got->kind), "LatencyPoll");
  const auto& req = std::get<ProtocolMessageEchoRequest>(got->message);
  // A reply type is its request's type plus one (2 and 3, 4 and 5, 6 and 7), so a responder can
  // derive it without knowing the kind.
  const auto reply = build_protocol_reply(req, req.message_type + 1, {});
  EXPECT_EQ(reply.message_type, 5u);
  EXPECT_EQ(reply.packet_id, request.packet_id);
  EXPECT_EQ(reply.sequence_id, request.sequence_id);
  EXPECT_NE(req.debug_text().find("initiator_lan_addr_v4: Some(192.168.1.10:51820)"),
            std::string::npos);
}

}  // namespace
}  // namespace glenwick::noise
