#pragma once
// A VPN start against the HTTPS control-service fixture inside a test-made
// namespace, shared by the start capstone and the start benchmark. The fixture
// listens on the namespace's loopback behind a test CA's certificate for
// "control.test" (pinned through WENDRAL_RESOLVE); the device is pending when
// it first registers, and two peers sit on the namespace's loopback.
//
// Threads: the caller's thread drives the rig; `start` runs the start thread
// and a front-end reader of its own and joins both before it returns.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/session/vpn_start_thread.h"
#include "pq_glenwick/tests/netns/test_namespace.h"
#include "tests/fixtures/control_service/control_service.h"
#include "tests/fixtures/pki/test_pki.h"

namespace wendral::session::testing {

inline constexpr const char* kStartUser = "tuser_carol@example.com";
inline constexpr const char* kStartHost = "carol-desk";
inline constexpr const char* kStartInterface = "wg29c";

// When the start passed its milestones (the first record of each text). It
// echoes records to stderr, each with the milliseconds since the sink was
// made (kAll shows where a start spends its time).
class MilestoneSink final : public common::log::Sink {
 public:
  using Steady = std::chrono::steady_clock;
  enum class Echo : uint8_t { kNone, kInfo, kAll };
  explicit MilestoneSink(Echo echo = Echo::kInfo) : echo_(echo) {}
  void write(const common::log::Record& record) override;
  [[nodiscard]] bool seen(const char* text) const;
  // Milliseconds from milestone `from` to milestone `to`; -1 when either is missing.
  [[nodiscard]] double ms(const char* from, const char* to) const;
  // Forgets the milestones seen so far (for the next start).
  void clear();

 private:
  const Echo echo_;
  const Steady::time_point made_ = Steady::now();
  mutable std::mutex mu_;
  std::map<std::string, Steady::time_point> seen_;
};

class VpnStartRig {
 public:
  explicit VpnStartRig(glenwick::testing::TestNamespace& ns);

  // The settings of one start. `fresh_pq` makes the start generate its own
  // post-quantum key pair (else the test key pair is handed in).
  [[nodiscard]] std::shared_ptr<const VpnStartSettings> settings(bool fresh_pq = false) const;
  [[nodiscard]] ipc::Config config() const;

  // Starts the thread inside the namespace (its device, sockets and `ip`
  // commands stay there); `while_running` acts as the control service's
  // administrator. Waits at most two minutes for done, then destroys the
  // session of a start that hangs so the thread can be joined.
  std::shared_ptr<VpnStartCells> start(const std::function<void()>& while_running,
                                       bool fresh_pq = false);

  // Approval on the stream that the start's approval wait opens (stream number
  // `stream`): hello, "approved" and "update_config". False when the stream
  // did not open or the device did not register.
  [[nodiscard]] bool approve_through_events(size_t stream);
  // Only the stream's hello (a device approved already). False when the stream
  // did not open.
  [[nodiscard]] bool hello(size_t stream);

  // The configuration the device gets once approved: two peers on the
  // namespace's loopback.
  [[nodiscard]] static nlohmann::json document();

  // Waits (at most 10 s) until the stopped tunnel's link has left.
  [[nodiscard]] bool link_gone() const;

  // Makes the next start register a device the control service has never
  // seen, with keys of its own.
  void forget_device_and_keys();

  glenwick::testing::TestNamespace& ns;
  common::testing::TempDir dir;
  fixtures::TestPki pki{dir / "ca.pem"};
  std::unique_ptr<fixtures::ControlService> service;
  std::shared_ptr<Registry> registry = Registry::create();

 private:
  void make_directories();
};

}  // namespace wendral::session::testing
