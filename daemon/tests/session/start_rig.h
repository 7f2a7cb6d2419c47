#pragma once
// A session ready to start against the control-service fixture on 127.0.0.1:
// its settings filled, a key directory of its own, a registry whose pauses
// (a tenth of a second and longer) run on a fake clock and may run a test's step,
// a front end that takes every text of the message slot, and server events
// that a test drives (the hello acknowledgement, approval and configuration
// update by pause number).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/sync.h"
#include "daemon/src/session/registry.h"
#include "daemon/src/session/session.h"
#include "daemon/src/session/session_start.h"
#include "tests/fixtures/control_service/control_service.h"

namespace wendral::session::testing {

inline constexpr const char* kStartUser = "tuser_alice@example.com";
inline constexpr const char* kStartHost = "alice-laptop";
inline constexpr const char* kStartToken = "tok-29a7c1";

// Server events as a test scripts them.
class ScriptedEvents final : public ApprovalEvents {
 public:
  explicit ScriptedEvents(Registry& registry) : registry_(registry) {}
  // start_handler: the stream says hello at once when set.
  bool hello_on_start = false;
  // check_server_notifications: what the queued events do, by call number
  // (from 1).
  std::function<void(Session&, int call)> on_check;
  int starts = 0;
  int checks = 0;

  void start_handler(Session& session) override;
  void check_server_notifications(Session& session) override {
    ++checks;
    if (on_check) on_check(session, checks);
  }
  // Writes the handler status of the session's eventsource entry.
  void set_status(SessionHandle h, NotificationStatus status);

 private:
  Registry& registry_;
};

class StartRig {
 public:
  // A user "tuser_alice@example.com" with the test login in the fixture;
  // `approve` registers new devices approved (else pending).
  explicit StartRig(bool approve = true);
  ~StartRig();

  fixtures::ControlService service;
  common::FakeClock clock;
  std::filesystem::path dir;
  key::Host host;
  std::shared_ptr<Registry> registry;
  Session* session = nullptr;  // owned by the registry
  SessionHandle handle = 0;
  ScriptedEvents events;
  StartServices services;

  // Pauses of a tenth of a second or more: counted on the fake clock, then
  // on_pause(number from 1). Shorter ones (the message slot's polls) sleep.
  std::atomic<int> pauses{0};
  std::function<void(int pause)> on_pause;

  // Three relay servers on loopback addresses (for the TURN check).
  void serve_relay_servers(int count = 3);
  [[nodiscard]] ExResult<void> start() { return session->start(services); }
  [[nodiscard]] std::vector<std::string> texts() const { return *texts_.lock(); }
  // Requests of the fixture's log with this method and path.
  [[nodiscard]] std::vector<fixtures::ApiRequest> requests(const std::string& method,
                                                           const std::string& path) const;

 private:
  mutable common::Mutex<std::vector<std::string>> texts_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace wendral::session::testing
