// The VPN start thread end to end in a test-made namespace: the HTTPS
// control-service fixture listens on the namespace's loopback (a test CA's
// certificate for "control.test", pinned through WENDRAL_RESOLVE), the device
// registers pending and is approved by "approved" and "update_config" events
// on its server-event stream, and the start ends with a real TUN device up
// with its address, MTU, keys, handshake method and the configured peers. A
// second start runs with the stored keys (the first one's stop left no API
// socket behind); a third finds a link of the same
// name that is not a tunnel: it is left as it was and the start ends as a
// failure with both cells at 0. The start-to-running times are printed
// (bench/vpn_start_benchmark measures them in an optimised build).
// WENDRAL_START_TRACE=1 prints every log record with its time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "daemon/src/session/registered_vpn.h"
#include "daemon/src/session/vpn_start_thread.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/tests/netns/vpn_start_rig.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace wendral::session {
namespace {

namespace log = common::log;
using glenwick::testing::TestNamespace;
using testing::kStartInterface;
using testing::MilestoneSink;
using testing::VpnStartRig;
using vpn::testing::PeerRig;
using Steady = std::chrono::steady_clock;

constexpr const char* kInterface = kStartInterface;

bool trace_wanted() {
  const char* v = std::getenv("WENDRAL_START_TRACE");
  return v != nullptr && std::string(v) == "1";
}

log::Level level() { return trace_wanted() ? log::Level::Trace : log::Level::Debug; }

TEST(VpnStartCapstone, PendingDeviceApprovedByEventsRunsItsTunnel) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
  TestNamespace ns("i29-start");
  VpnStartRig rig(ns);
  auto milestones = std::make_shared<MilestoneSink>(trace_wanted() ? MilestoneSink::Echo::kAll : MilestoneSink::Echo::kInfo);
  std::shared_ptr<VpnStartCells> cells;
  Steady::time_point approved_at{};
  const auto started = Steady::now();
  {
    log::ScopedSink scope(milestones, level());
    cells = rig.start([&] {
      EXPECT_TRUE(rig.approve_through_events(1));
      approved_at = Steady::now();
    });
  }
  const auto finished = Steady::now();
  const double total_ms = std::chrono::duration<double, std::milli>(finished - started).count();
  ASSERT_TRUE(cells->vpn_start_done.load());
  ASSERT_NE(cells->session_handle.load(), 0);
  ASSERT_NE(cells->vpn_handle.load(), 0);
  EXPECT_TRUE(milestones->seen("Waiting for client to be approved"));
  {
    // The record keeps the fetch for its refreshes and the tick's event side.
    auto vpns = rig.registry->vpns.read("test");
    auto* record = dynamic_cast<RegisteredVpn*>((*vpns)[cells->vpn_handle.load()].get());
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(static_cast<bool>(record->vpn().config_fetch));
    EXPECT_NE(record->vpn().environment().events, nullptr);
    EXPECT_EQ(record->vpn().config_peers.size(), 2u);
    EXPECT_EQ(record->vpn().run_state, vpn::RunState::Running);
  }
  {
    // The outbound monitor runs for the session.
    auto sessions = rig.registry->sessions.read("test");
    const auto& session = (*sessions)[cells->session_handle.load()];
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->outbound.monitor.joinable());
  }

  const auto link = ns.exec(fmt::format("ip -d link show dev {}", kInterface));
  EXPECT_NE(link.output.find("tun"), std::string::npos) << link.output;
  EXPECT_NE(link.output.find("mtu 1380"), std::string::npos) << link.output;
  EXPECT_NE(link.output.find(",UP"), std::string::npos) << link.output;
  const auto addr = ns.exec(fmt::format("ip addr show dev {}", kInterface));
  EXPECT_NE(addr.output.find("inet 100.64.0.9/24"), std::string::npos) << addr.output;

  const vpn::DeviceClient client{kInterface, (rig.dir / "api").string(), {}};
  const std::string status = vpn::wg_get(client);
  EXPECT_NE(status.find("listen_port="), std::string::npos) << status;
  EXPECT_NE(status.find("private_key="), std::string::npos) << status;
  EXPECT_NE(status.find("host_cert_public_key="), std::string::npos) << status;
  for (int n = 1; n <= 2; ++n) {
    const auto raw = common::base64_decode(PeerRig::public_key(n)).value();
    EXPECT_NE(status.find("public_key=" + common::hex_encode(raw)), std::string::npos)
        << "peer " << n << "\n" << status;
  }

  std::printf(
      "start capstone: start to running %.0f ms (keys and login up to the approval wait %.0f ms, "
      "approval wait %.0f ms; events to running %.0f ms; configuration fetch %.0f ms; "
      "bring-up %.0f ms)\n",
      total_ms, milestones->ms("Starting session", "Waiting for client to be approved"),
      milestones->ms("Waiting for client to be approved", "Starting VPN"),
      std::chrono::duration<double, std::milli>(finished - approved_at).count(),
      milestones->ms("Starting VPN", "Initial config is"),
      milestones->ms("Initial config is", "VPN started"));

  const std::filesystem::path api_socket = rig.dir / "api" / (std::string(kInterface) + ".sock");
  EXPECT_TRUE(std::filesystem::exists(api_socket));
  stop_vpn_and_destroy_session(*rig.registry, cells->session_handle, cells->vpn_handle);
  EXPECT_TRUE(rig.link_gone());
  EXPECT_FALSE(std::filesystem::exists(api_socket));  // a clean stop leaves no socket

  // Second start, with the keys the first one stored: the device is approved
  // already, so only the stream's hello is awaited.
  const auto hello = [&](size_t stream) { EXPECT_TRUE(rig.hello(stream)); };
  milestones->clear();
  const auto again = Steady::now();
  {
    log::ScopedSink scope(milestones, level());
    cells = rig.start([&] { hello(2); });
  }
  const double stored_ms = std::chrono::duration<double, std::milli>(Steady::now() - again).count();
  ASSERT_NE(cells->vpn_handle.load(), 0);
  std::printf(
      "start capstone: with stored keys, start to running %.0f ms (keys %.0f ms; login and "
      "approval %.0f ms; configuration fetch %.0f ms; bring-up %.0f ms)\n",
      stored_ms, milestones->ms("Starting session", "Attempting authentication with server"),
      milestones->ms("Attempting authentication with server", "Starting VPN"),
      milestones->ms("Starting VPN", "Initial config is"),
      milestones->ms("Initial config is", "VPN started"));
  stop_vpn_and_destroy_session(*rig.registry, cells->session_handle, cells->vpn_handle);
  ASSERT_TRUE(rig.link_gone());

  // Third start: a link of the same name that is someone else's (a bridge:
  // the kernel here has no dummy links).
  ASSERT_TRUE(ns.ip(fmt::format("link add {} type bridge", kInterface)));
  ASSERT_TRUE(ns.ip(fmt::format("addr add 10.29.9.1/24 dev {}", kInterface)));
  cells = rig.start([&] { hello(3); });
  EXPECT_TRUE(cells->vpn_start_done.load());
  EXPECT_EQ(cells->session_handle.load(), 0);
  EXPECT_EQ(cells->vpn_handle.load(), 0);
  const auto kept = ns.exec(fmt::format("ip -d addr show dev {}", kInterface));
  EXPECT_NE(kept.output.find("bridge"), std::string::npos) << kept.output;
  EXPECT_NE(kept.output.find("inet 10.29.9.1/24"), std::string::npos) << kept.output;
}

}  // namespace
}  // namespace wendral::session
