// The relay manager with a real tunnel device, Debian's coturn and the
// control-service fixture in a test-made namespace: a fresh record reaches
// Running in one step on the relay coturn allocated, whose address the
// fixture receives; switching the relay off withdraws it with the signed
// DELETE. When coturn restarts, the failing heartbeat switches the relay off
// and, after the back-off, the relay runs again on a new allocation whose
// address is published. Credentials coturn refuses fail the server after the second
// allocation attempt.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/log.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/relay_address.h"
#include "daemon/src/vpn/relay_server_list.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/netns/ms_since.h"
#include "daemon/tests/netns/relay_rig.h"

namespace wendral::vpn {
namespace {

using glenwick::testing::TestNamespace;
using testing::RelayRig;

// Checks `ok` every 100 ms for at most `limit`.
template <class F>
bool within(std::chrono::seconds limit, F ok) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ok();
}

TEST(RelayCapstone, FreshRecordRunsOnCoturnsRelayAndSwitchingOffWithdrawsIt) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped{sink};
  RelayRig rig("i26-relay");
  const common::Status started = rig.start();
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_EQ(rig.vpn->recommended_relay_servers,
            std::vector<common::SocketAddress>{rig.server()});

  const auto start = std::chrono::steady_clock::now();
  rig.step();
  const double step_ms = ms_since(start);
  ASSERT_TRUE(rig.record());
  ASSERT_EQ(rig.record()->status, RelayStatus::Running) << network::testing::all_lines(*sink);
  for (const char* state : {"Stopped", "Starting", "RequestingCredentials", "Allocating",
                            "DistributingDetails", "Running"}) {
    EXPECT_EQ(sink->count(std::string("Relay status moved to ") + state), 1u) << state;
  }
  EXPECT_EQ(rig.record()->server_address, rig.server());

  // The device holds coturn's relayed address and reports the relay valid;
  // the fixture got exactly that address.
  const std::optional<common::SocketAddress> relayed = rig.vpn->device->relayed_address();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->ip().to_string(), "127.0.0.1");
  EXPECT_GE(relayed->port(), 49152);
  EXPECT_EQ(get_status_value(wg_get(rig.vpn->device_client), "relay_state"), "valid");
  ASSERT_TRUE(rig.service->state()->relay_address);
  EXPECT_EQ(*rig.service->state()->relay_address,
            nlohmann::json({{"relay_ip", "127.0.0.1"},
                            {"relay_port", relayed->port()},
                            {"relay_required", rig.vpn->relay_required}}));
  EXPECT_EQ(rig.requests("POST", kRelayAddressPath), 1u);

  // The relay stays Running while the device reports it valid.
  rig.read_status();
  EXPECT_EQ(rig.vpn->relay_state, 1);
  rig.step();
  EXPECT_EQ(rig.record()->status, RelayStatus::Running);
  EXPECT_EQ(rig.requests("POST", kRelayAddressPath), 1u);

  // Relay no longer wanted: Stopping, then the device switches the relay off
  // and the address is withdrawn.
  rig.vpn->relay_protocol = "none";
  rig.step();
  EXPECT_EQ(rig.record()->status, RelayStatus::Stopping);
  rig.step();
  EXPECT_EQ(rig.record()->status, RelayStatus::Stopped);
  EXPECT_FALSE(rig.vpn->device->relayed_address());
  EXPECT_EQ(get_status_value(wg_get(rig.vpn->device_client), "relay_state"), "disabled");
  EXPECT_FALSE(rig.service->state()->relay_address);
  ASSERT_EQ(rig.requests("DELETE", kRelayAddressPath), 1u);
  const auto withdrawn = rig.service->requests().back();
  EXPECT_EQ(withdrawn.method, "DELETE");
  EXPECT_EQ(withdrawn.signature, fixtures::SignatureVerdict::kValid);
  std::printf("capstone: fresh record to Running (list, credentials, allocation, "
              "enable_turn, POST) %.1f ms\n",
              step_ms);
}

TEST(RelayCapstone, CoturnRestartSwitchesTheRelayOffAndPublishesTheNewAllocation) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
  RelayRig rig("i26-restart");
  const common::Status started = rig.start();
  ASSERT_TRUE(started) << started.error().message;
  rig.step();
  ASSERT_TRUE(rig.record());
  ASSERT_EQ(rig.record()->status, RelayStatus::Running);

  // coturn goes: the device's heartbeat fails, and the next step switches the
  // relay off and marks the server failed.
  rig.coturn.stop();
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
    return get_status_value(wg_get(rig.vpn->device_client), "relay_heartbeat_failing") == "true";
  }));
  rig.read_status();
  rig.step();
  EXPECT_EQ(rig.record()->status, RelayStatus::Stopping);
  EXPECT_EQ(rig.record()->last_failed_server, rig.server());

  // coturn is back. The relay is switched off in the device; the only
  // recommended server failed, so the list is fetched again (which forgets
  // the failure) and the manager backs off.
  ASSERT_TRUE(rig.coturn.start());
  rig.step();
  EXPECT_EQ(rig.record()->status, RelayStatus::Starting);
  EXPECT_EQ(rig.record()->backoff_ms, 5000u);
  EXPECT_FALSE(rig.record()->last_failed_server);
  EXPECT_FALSE(rig.vpn->device->relayed_address());
  EXPECT_EQ(rig.requests("POST", kRelayAddressPath), 1u);

  // Within the back-off nothing happens; after it, a new allocation runs and
  // its address is published.
  rig.step();
  EXPECT_EQ(rig.record()->status, RelayStatus::Starting);
  std::this_thread::sleep_for(std::chrono::milliseconds(5100));
  rig.step();
  ASSERT_EQ(rig.record()->status, RelayStatus::Running);
  const std::optional<common::SocketAddress> relayed = rig.vpn->device->relayed_address();
  ASSERT_TRUE(relayed);
  EXPECT_EQ(rig.requests("POST", kRelayAddressPath), 2u);
  ASSERT_TRUE(rig.service->state()->relay_address);
  EXPECT_EQ(rig.service->state()->relay_address->at("relay_port"), relayed->port());
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] {
    return get_status_value(wg_get(rig.vpn->device_client), "relay_heartbeat_failing") == "false";
  }));
}

TEST(RelayCapstone, CredentialsCoturnRefusesFailTheServerOnTheSecondAttempt) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scoped{sink};
  RelayRig rig("i26-refused", "wrong-password");
  const common::Status started = rig.start();
  ASSERT_TRUE(started) << started.error().message;

  // The first refusal keeps the record in Allocating for an immediate retry.
  rig.step();
  ASSERT_TRUE(rig.record());
  EXPECT_EQ(rig.record()->status, RelayStatus::Allocating);
  EXPECT_TRUE(rig.record()->allocation_failed);
  EXPECT_EQ(rig.record()->backoff_ms, 0u);
  EXPECT_TRUE(sink->contains(R"(Auth error, e=SetSockOpt("turn: Allocate failed."))"));

  // The second stops the relay and marks coturn failed.
  rig.step();
  EXPECT_EQ(rig.record()->status, RelayStatus::Stopped);
  EXPECT_EQ(rig.record()->last_failed_server, rig.server());
  EXPECT_TRUE(sink->contains("Stopping connection relay. Reason given was TURN allocation failed"));
  EXPECT_FALSE(rig.vpn->device->relayed_address());
  EXPECT_NE(get_status_value(wg_get(rig.vpn->device_client), "relay_state"), "valid");
  EXPECT_EQ(rig.requests("POST", kRelayAddressPath), 0u);
  EXPECT_FALSE(rig.service->state()->relay_address);
}

}  // namespace
}  // namespace wendral::vpn
