#pragma once
// What the server-event, outbound and telemetry tests share: a registry with
// one session pointed at a control-service fixture (no DNS-over-HTTPS), and a
// monitor timing on a fake clock whose sleeps only advance that clock.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "daemon/src/events/queue_monitor.h"
#include "daemon/src/session/registry.h"
#include "tests/fixtures/control_service/control_service.h"

namespace wendral::events::testing {

struct RegisteredSession {
  std::shared_ptr<session::Registry> registry;
  session::Session* session = nullptr;  // owned by the registry
  network::SessionHandle handle = 0;

  explicit RegisteredSession(const std::string& server_url,
                             session::RegistrySettings settings = {});
  // Points the session at `service` with the test identity and a real signing
  // certificate (kept in `key_dir`), registered there; no proxy in the way.
  void sign_up_with(fixtures::ControlService& service, const std::filesystem::path& key_dir);
};

// Polls `done` every 20 ms for at most `limit`; its last answer.
[[nodiscard]] bool eventually(const std::function<bool()>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));

// Sleeps advance `clock` and then call `on_sleep` with the length.
struct FakeTiming {
  common::FakeClock clock;
  std::function<void(common::Nanos)> on_sleep;
  QueueMonitorTiming timing() {
    QueueMonitorTiming t;
    t.clock = &clock;
    t.sleep = [this](common::Nanos d) {
      clock.advance(d);
      if (on_sleep) on_sleep(d);
    };
    return t;
  }
};

}  // namespace wendral::events::testing
