#pragma once
// A running VPN for tick tests: a session signed in to the control-service
// fixture (which knows `count` mesh peers), a fake device API, a fake clock,
// a repeatable random source, and recorders for what the tick hands outside
// (configuration fetches answered from a script, relay resets, wake
// datagrams). Nothing leaves the process: routes run no command and wake
// datagrams are only recorded.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "daemon/src/host/pyxo.h"
#include "daemon/src/vpn/vpn.h"
#include "daemon/tests/vpn/fake_device_api.h"
#include "daemon/tests/vpn/vpn_test_support.h"

namespace wendral::vpn::testing {

struct TickTestRig {
  struct RelayReset {
    bool forget_previous;
    std::string reason;
  };

  explicit TickTestRig(int count = 2);
  ~TickTestRig();

  PeerRig peers;
  common::FakeClock clock;
  FakeDeviceApi device;
  common::DeterministicRandom random{27};
  std::map<std::string, std::string> env_vars;
  std::optional<common::IpAddress> local = common::IpAddress::v4(0xC0A80105);  // 192.168.1.5
  // Fetch answers in order; when empty, "unchanged".
  std::deque<ExResult<nlohmann::json>> answers;
  int fetches = 0;
  std::vector<RelayReset> relay_resets;
  std::vector<common::IpAddress> wake_datagrams;
  std::shared_ptr<pyxo::GatewaySlot> slot;
  nlohmann::json key_policy = nlohmann::json::object();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::unique_ptr<VPN> vpn;

  [[nodiscard]] SessionRef session();
  void tick();
  // "set=1" bodies sent to the device that hold `text`.
  [[nodiscard]] size_t sets_holding(std::string_view text) const;
  [[nodiscard]] std::vector<std::string> set_bodies() const;
  // Requests the fixture logged for this path.
  [[nodiscard]] size_t posts_to(std::string_view path) const;
};

}  // namespace wendral::vpn::testing
