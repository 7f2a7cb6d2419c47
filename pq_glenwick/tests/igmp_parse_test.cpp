// IGMP reports as the snooping thread reads them, and the announcements that
// process_igmp_request makes of them.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "pq_glenwick/src/net_utils/igmp_parse.h"
#include "pq_glenwick/src/net_utils/igmp_snoop.h"
#include "pq_glenwick/tests/device_fakes.h"

namespace glenwick::net_utils {
namespace {

using Bytes = std::vector<uint8_t>;

// Must equal the source address that datagram() writes into header bytes 12 to 15, because each
// expected request names its listener by that address.
const common::IpAddress kListener = common::IpAddress::v4({100, 64, 0, 5});
common::IpAddress ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return common::IpAddress::v4({a, b, c, d});
}

// An IPv4 header (20 bytes, protocol 2, source 100.64.0.5) around `igmp`;
// `total` overrides the total-length field.
Bytes datagram(const Bytes& igmp, int total = -1, uint8_t protocol = 2) {
  // A negative `total` gives the true length: an 8-byte v2 message makes 20 + 8 = 28. An explicit
  // value changes only what the header claims, not how many bytes follow.
  const uint32_t length = total < 0 ? uint32_t(20 + igmp.size()) : uint32_t(total);
  // 0x45 packs version 4 and a header length of five 32-bit words, which is 20 bytes. Both
  // checksums stay zero here and in v2() and v3(), and the report cases still have to parse, so
  // these tests rely on checksums not being verified.
  Bytes d = {0x45, 0, uint8_t(length >> 8), uint8_t(length), 0, 0, 0, 0, 1, protocol, 0, 0,
             100,  64, 0, 5, 224, 0, 0, 22};
  d.insert(d.end(), igmp.begin(), igmp.end());
  return d;
}
// Eight bytes: type, response time, a zero checksum and the group. The table also uses this layout
// for v1 reports, queries and an unknown type, where only the type byte changes.
Bytes v2(uint8_t type, Bytes group) {
  Bytes m = {type, 0x64, 0, 0};
  m.insert(m.end(), group.begin(), group.end());
  return m;
}
// `announced` is kept apart from records.size() so that a report can promise more records than it
// holds. `sources` applies to every record in the message.
Bytes v3(uint16_t announced, const std::vector<std::pair<uint8_t, Bytes>>& records,
         uint8_t sources = 0) {
  Bytes m = {0x22, 0, 0, 0, 0, 0, uint8_t(announced >> 8), uint8_t(announced)};
  for (const auto& [type, group] : records) {
    // A record is type, auxiliary length 0, a two-byte big-endian source count, the group, then
    // four bytes per source. With two sources it takes 4 + 4 + 8 = 16 bytes, so a parser that
    // assumed 8 would read the first source as the next record.
    m.insert(m.end(), {type, 0, 0, sources});
    m.insert(m.end(), group.begin(), group.end());
    for (uint8_t s = 0; s < sources; ++s) m.insert(m.end(), {10, 0, 0, s});
  }
  return m;
}

TEST(IgmpParse, ReportsBecomeRequests) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<IgmpRequest> requests;
    const char* logged;  // nullptr: not checked
  };
  const Bytes a = {239, 1, 2, 3};
  const Bytes b = {239, 4, 5, 6};
  // The v3 cases pin the mapping by record type: 2, 4 and 6 join, while 1, 3 and the undefined 9
  // leave. Type 1 leaves even when it lists two sources, so the list does not affect the result.
  const std::vector<Case> cases = {
      {"v2 report joins", datagram(v2(0x16, a)), {{kListener, ip(239, 1, 2, 3), true}}, nullptr},
      {"v1 report joins", datagram(v2(0x12, a)), {{kListener, ip(239, 1, 2, 3), true}}, nullptr},
      {"v2 leave leaves", datagram(v2(0x17, a)), {{kListener, ip(239, 1, 2, 3), false}}, nullptr},
      {"v3 records in order",
       datagram(v3(2, {{3, a}, {4, b}})),
       {{kListener, ip(239, 1, 2, 3), false}, {kListener, ip(239, 4, 5, 6), true}},
       nullptr},
      {"v3 block old sources joins, unknown type leaves",
       datagram(v3(2, {{6, a}, {9, b}})),
       {{kListener, ip(239, 1, 2, 3), true}, {kListener, ip(239, 4, 5, 6), false}},
       nullptr},
      {"v3 sources are stepped over",
       datagram(v3(2, {{2, a}, {1, b}}, 2)),
       {{kListener, ip(239, 1, 2, 3), true}, {kListener, ip(239, 4, 5, 6), false}},
       nullptr},
      {"v3 announcing more records than it carries",
       datagram(v3(3, {{4, a}, {4, b}})),
       {{kListener, ip(239, 1, 2, 3), true}, {kListener, ip(239, 4, 5, 6), true}},
       "short igmp group record"},
      {"the received length bounds the parse", [&] {
         // The header claims 60 bytes, but the 28-byte datagram is cut to 26, leaving 6 bytes of
         // IGMP where a v2 report needs 8. Going by the claimed length would read past the buffer.
         Bytes d = datagram(v2(0x16, a), 60);
         d.resize(d.size() - 2);
         return d;
       }(),
       {}, "v2 report message with short payload"},
      {"query", datagram(v2(0x11, a)), {}, "General query - IGMP type 17"},
      {"unknown type", datagram(v2(0x30, a)), {}, "Unknown IGMP type 48"},
      {"short packet", Bytes(19, 0x45), {}, "IGMP snooping received short packet"},
      {"not IPv4", [&] {
         // Changes only the version nibble to 6. The header length nibble stays 5, so the version
         // is the one thing left to refuse.
         Bytes d = datagram(v2(0x16, a));
         d[0] = 0x65;
         return d;
       }(),
       {}, "short/NonIPv4/malformed"},
      {"not IGMP", datagram(v2(0x16, a), -1, 17), {}, "non-IGMP packet"},
      {"no type byte", datagram({}), {}, nullptr},
      {"short v3", datagram(Bytes{0x22, 0, 0, 0}), {}, "v3 report message with short payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case keeps a line logged by an earlier one from satisfying this check.
    auto log = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope{log, common::log::Level::Debug};
    EXPECT_EQ(parse_igmp_datagram(c.bytes), c.requests);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log->contains(c.logged));
    }
  }
}

TEST(IgmpParse, RequestsThatAnnounceNothing) {
  common::FakeClock clock;
  common::DeterministicRandom random{22};
  common::RwLock<device::Device> device(std::in_place, "wg0", 1420, clock, random);
  auto log = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope{log, common::log::Level::Debug};

  process_igmp_request(device, kListener, ip(239, 1, 2, 3), true);
  EXPECT_TRUE(log->lines().empty()) << "forwarding off: nothing, not even a log line";

  ASSERT_EQ(device::testing::api_call(device, "set=1\nmulticast_forwarding=true\n\n").text, "errno=0\n\n");
  // Drops anything logged while forwarding was being switched on, so the checks below see only the
  // requests that follow.
  log->clear();
  process_igmp_request(device, kListener, ip(224, 0, 0, 251), true);
  EXPECT_TRUE(log->contains("IGMP snooping: Dropping join/leave request for 224.0.0.251"));
  process_igmp_request(device, kListener, ip(10, 1, 2, 3), true);
  process_igmp_request(device, kListener, ip(239, 1, 2, 3), true);
  EXPECT_TRUE(log->contains("process_igmp_request listener_lan_addr 100.64.0.5 multicast_addr "
                            "239.1.2.3 join true"));
  EXPECT_EQ(log->count("process_igmp_request"), 1u);
}

// An announcement is no packet of the peer's session: the keep-alive and
// re-handshake bookkeeping of the tunnel stays as it was.
TEST(IgmpAnnouncements, LeaveTheTunnelTimersAlone) {
  common::FakeClock clock;
  common::DeterministicRandom random{23};
  device::testing::Node a = device::testing::make_node("wg-a", clock, random);
  const device::testing::Node b = device::testing::make_node("wg-b", clock, random);
  device::PeerUpdate update = device::testing::add_update(a, b, "b");
  ASSERT_TRUE(a.device->write()->update_peer(std::move(update)));
  ASSERT_EQ(device::testing::api_call(*a.device, "set=1\nmulticast_forwarding=true\n\n").text,
            "errno=0\n\n");
  // The device and peer guards are temporaries that end with this statement, so no lock is still
  // held here when process_igmp_request runs.
  const auto tunnel = a.device->read()->find_peer(b.public_key)->read()->current_tunnel();
  // Set before the last-sent time is read, so that an announcement stamping that timer with the
  // current time would show up as a difference from sent_before.
  tunnel->write()->store_timer(noise::TimerName::TimeCurrent, 5000);
  const uint64_t sent_before = tunnel->read()->timer(noise::TimerName::TimeLastPacketSent);
  auto log = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope{log, common::log::Level::Debug};

  process_igmp_request(*a.device, kListener, ip(239, 1, 2, 3), true);
  EXPECT_FALSE(log->contains("returned bad status"));  // the message was built
  EXPECT_EQ(tunnel->read()->timer(noise::TimerName::TimeLastPacketSent), sent_before);
  EXPECT_FALSE(tunnel->write()->take_want_handshake());
}

// Injection mode has no interface named after the device: the thread's wait
// for one reports it once, not on every 500 ms attempt.
TEST(IgmpSnoopThread, AMissingInterfaceIsReportedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "the raw IGMP socket needs root";
  common::FakeClock clock;  // the report window never ends
  common::DeterministicRandom random{24};
  auto device = std::make_shared<common::RwLock<device::Device>>(
      std::in_place, fmt::format("nx{}", ::getpid() % 100000), 1420, clock, random);
  auto log = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope{log, common::log::Level::Debug};
  std::thread snoop([device] { igmp_snoop_thread(device); });
  // Polls for up to 100 x 50 ms = 5 s. Three waits 500 ms apart fit easily, and several attempts
  // are needed before "reported once" means anything.
  for (int i = 0; i < 100 && log->count("waiting for OVL interface") < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stop has to come before join, or join would wait on a thread still looking for its interface.
  // The write guard ends with the statement, so the thread can take the device lock while it winds
  // down.
  device->write()->stop();
  snoop.join();
  EXPECT_GE(log->count("waiting for OVL interface"), 3u);
  EXPECT_EQ(log->count("get_ovl_address SIOCGIFFLAGS ioctl error"), 1u);
  EXPECT_FALSE(log->contains("create_igmp_recv_socket returned error"));
}

}  // namespace
}  // namespace glenwick::net_utils
