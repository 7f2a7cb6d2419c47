#pragma once
// Remote logging and metric uploads to the telemetry ingestion endpoint: one
// handle per process, built at start-up, with an HTTPS client (10 s per
// request, TLS checked against the built-in roots and the extra CA file), the
// two URLs, the Basic credential, and a queue of at most 75 messages that a
// monitor thread posts one at a time (an empty queue is looked at every
// 0.5 s), putting a failed message back at the front. While posts fail it
// waits 1 s, doubling up to 30 s, each wait drawn from the upper half of its
// value (common::RetryPacing), so devices that lost the endpoint together do
// not come back together; the first response starts over. A run of failures
// logs its first Error line at once and then at most one every 10 minutes,
// with the number held back. Any HTTP status counts as delivered.
//
// The ingestion host, user and password are settings read at start-up
// (WENDRAL_TELEMETRY_HOST, WENDRAL_TELEMETRY_USER, WENDRAL_TELEMETRY_PASSWORD);
// no credential is built in, and an empty user or password gives the empty
// credential. The Authorization value never reaches a log line.
//
// Threads: producers (main loop, VPN tick) call queue_message and remote_log;
// the monitor is the only consumer. The queue lock is held only for short
// updates, never across a post or a wait. Log target
// "quillfern_libwendral::telemetry".

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/random.h"
#include "common/sync.h"
#include "daemon/src/control/header_map.h"
#include "daemon/src/control/http_client.h"
#include "daemon/src/events/queue_monitor.h"
#include "daemon/src/host/env.h"

namespace wendral::events {

inline constexpr std::string_view kTelemetryTarget = "quillfern_libwendral::telemetry";
inline constexpr size_t kTelemetryLimit = 75;
// The ingestion endpoint's host when WENDRAL_TELEMETRY_HOST is unset.
inline constexpr std::string_view kDefaultTelemetryHost = "telemetry.quillfern.net";
// The pacing of failed posts, and how often a run of them logs its Error line.
inline constexpr common::Nanos kTelemetryRetryFirst = common::Seconds(1);
inline constexpr common::Nanos kTelemetryRetryLast = common::Seconds(30);
inline constexpr common::Nanos kTelemetryErrorEvery = common::Seconds(600);

enum class TelemetryMessageType : uint8_t { Log = 0, Metrics = 1 };

struct TelemetryMessage {
  TelemetryMessageType message_type = TelemetryMessageType::Log;
  std::string url;
  network::HeaderMap headers;
  nlohmann::json body;
  common::WallTime queued_when{};

  // TelemetryMessage { message_type: Log, url: "...", headers: {"authorization":
  // "<redacted>"}, body: [...], queued_when: 2026-01-01T00:00:00Z }
  [[nodiscard]] std::string debug() const;
};

using TelemetryQueue = common::Mutex<std::deque<TelemetryMessage>>;

struct TelemetrySettings {
  std::string host{kDefaultTelemetryHost};  // may carry ":port"
  std::string user;
  std::string password;
  std::string extra_ca_file;
  std::vector<network::AddressOverride> overrides;  // for tests: no resolver needed
  common::Millis request_timeout{10'000};
  bool telemetry_enabled = false;
  // Labels of every record: the configured server, host name and user name.
  std::string control_service;
  std::string endpoint;
  std::string user_name;
  QueueMonitorTiming timing;  // `initial` and `poll`; the back-off is the pacing above
  common::RandomSource* random = &common::SystemRandom::instance();  // the waits' spread
};

// The three WENDRAL_TELEMETRY_* variables over `base`; unset ones keep it.
[[nodiscard]] TelemetrySettings telemetry_settings_from(const env::Lookup& env,
                                                        TelemetrySettings base);

// base64("user:password"), or "" when either is empty.
[[nodiscard]] std::string basic_credential(std::string_view user, std::string_view password);

class Telemetry {
 public:
  // Builds the client and starts the monitor (Info "Starting telemetry message
  // queue monitor"); without a client (Error "Could not initialise remote
  // logging: {error}") the handle queues nothing and no monitor runs.
  [[nodiscard]] static std::shared_ptr<Telemetry> start(TelemetrySettings settings);
  // Stops the monitor and waits for it.
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Info "Shutting down remote telemetry handler" and the stop flag; messages
  // still queued are not sent.
  void stop();

  [[nodiscard]] bool has_client() const { return has_client_; }
  [[nodiscard]] bool enabled() const { return settings_.telemetry_enabled; }
  [[nodiscard]] const std::string& log_url() const { return log_url_; }
  [[nodiscard]] const std::string& metrics_url() const { return metrics_url_; }
  // network::telemetry_auth_headers of the credential: {"Authorization":
  // "Basic {credential}"}, the one way telemetry uploads are authorised.
  [[nodiscard]] network::HeaderMap auth_headers() const;
  [[nodiscard]] const TelemetrySettings& settings() const { return settings_; }
  [[nodiscard]] TelemetryQueue& queue() { return *queue_; }

 private:
  explicit Telemetry(TelemetrySettings settings);

  TelemetrySettings settings_;
  std::string log_url_;
  std::string metrics_url_;
  std::string credential_;
  bool has_client_ = false;
  std::shared_ptr<TelemetryQueue> queue_ = std::make_shared<TelemetryQueue>();
  std::shared_ptr<session::StopFlag> stop_ = std::make_shared<session::StopFlag>();
  std::thread monitor_;
};

// Stamps the message with the clock's time and appends it; at 75 the oldest
// goes first (two Error records).
void queue_message(TelemetryQueue& queue, TelemetryMessageType type, std::string url,
                   network::HeaderMap headers, nlohmann::json body,
                   const common::Clock& clock = common::SystemClock::instance());

// [{"control_service", "endpoint", "message", "severity_number",
//   "severity_text", "user"}] with syslog's texts for 1 (alert) to 7 (debug).
[[nodiscard]] nlohmann::json remote_log_record(std::string_view text, uint8_t severity,
                                               const TelemetrySettings& labels);

// Queues the record as a Log message when the handle has a client.
void remote_log(Telemetry& telemetry, std::string_view text, uint8_t severity);

// Posts one message after another until the stop flag is set.
void monitor_telemetry_queue(QueueMonitorTiming timing, std::shared_ptr<session::StopFlag> stop,
                             std::shared_ptr<TelemetryQueue> queue,
                             std::shared_ptr<network::HttpClient> client,
                             common::RandomSource& random = common::SystemRandom::instance());

}  // namespace wendral::events
