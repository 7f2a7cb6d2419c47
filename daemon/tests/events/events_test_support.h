#pragma once
// What the server-event, outbound and telemetry tests share: a registry with
// one session pointed at a control-service fixture (no DNS-over-HTTPS), and a
// monitor timing on a fake clock whose sleeps only advance that clock.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "daemon/src/events/queue_monitor.h"
#include "daemon/src/session/registry.h"

namespace wendral::events::testing {

struct RegisteredSession {
  std::shared_ptr<session::Registry> registry = session::Registry::create();
  session::Session* session = nullptr;  // owned by the registry
  network::SessionHandle handle = 0;

  explicit RegisteredSession(const std::string& server_url);
};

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
