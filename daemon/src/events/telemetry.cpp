/*
 * Turns log texts and metric batches into self-contained messages, each with its URL, headers and
 * JSON body, and uploads them from one background thread. Telemetry::start builds the handle and
 * starts the thread; the two share the queue and the stop flag through shared pointers. Producers
 * append under the queue lock, and the monitor takes the front message, posts it without the lock
 * and puts it back in front if no response came. has_client tells producers whether a monitor is
 * there to drain what they queue.
 */
#include "daemon/src/events/telemetry.h"

#include <array>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/debug_text.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/log_throttle.h"
#include "common/retry_pacing.h"
#include "common/thread.h"
#include "common/utc_time.h"
#include "daemon/src/control/request_headers.h"
#include "daemon/src/host/strings.h"

namespace wendral::events {
namespace {

namespace log = common::log;
constexpr std::string_view kOrganisation = "quillfern-wendral";

std::string_view label(TelemetryMessageType type) {
  return type == TelemetryMessageType::Log ? "Remote logging" : "Metrics send";
}

// The header map's debug form; the Authorization value is redacted.
std::string headers_debug(const network::HeaderMap& headers) {
  std::string out = "{";
  for (const auto& [name, value] : headers.entries()) {
    // The text starts as "{", so a length above 1 means an entry is already written and needs a
    // separator.
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", common::debug_quoted(name),
                       network::ascii_iequals(name, "authorization")
                           ? common::debug_quoted(strings::kRedacted)
                           : common::debug_quoted(value));
  }
  return out + "}";
}

}  // namespace

std::string TelemetryMessage::debug() const {
  return fmt::format(
      "TelemetryMessage {{ message_type: {}, url: {}, headers: {}, body: {}, queued_when: {} }}",
      message_type == TelemetryMessageType::Log ? "Log" : "Metrics", common::debug_quoted(url),
      headers_debug(headers), body.dump(), common::format_utc(queued_when));
}

TelemetrySettings telemetry_settings_from(const env::Lookup& env, TelemetrySettings base) {
  if (auto host = env("WENDRAL_TELEMETRY_HOST")) base.host = *host;
  if (auto user = env("WENDRAL_TELEMETRY_USER")) base.user = *user;
  if (auto password = env("WENDRAL_TELEMETRY_PASSWORD")) base.password = *password;
  return base;
}

// The pair is encoded as raw bytes: user "a" and password "b" give "a:b", then "YTpi".
std::string basic_credential(std::string_view user, std::string_view password) {
  if (user.empty() || password.empty()) return "";
  const std::string pair = fmt::format("{}:{}", user, password);
  return common::base64_encode(
      std::span(reinterpret_cast<const uint8_t*>(pair.data()), pair.size()));
}

// The other members read settings_, not the parameter, which has been moved from by then. This
// relies on settings_ being declared first in the class, since members are initialised in
// declaration order.
Telemetry::Telemetry(TelemetrySettings settings)
    : settings_(std::move(settings)),
      log_url_(fmt::format("https://{}/api/{}/wendral_client_logs/_json", settings_.host,
                           kOrganisation)),
      metrics_url_(fmt::format("https://{}/api/{}/ingest/metrics/_json", settings_.host,
                               kOrganisation)),
      credential_(basic_credential(settings_.user, settings_.password)) {}

std::shared_ptr<Telemetry> Telemetry::start(TelemetrySettings settings) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Telemetry> handle(new Telemetry(std::move(settings)));
  network::HttpClientSettings http;
  http.request_timeout = handle->settings_.request_timeout;
  auto client = network::HttpClient::open(http, handle->settings_.extra_ca_file,
                                          handle->settings_.overrides);
  if (!client) {
    log::error(kTelemetryTarget, "Could not initialise remote logging: {}", client.error().message);
    return handle;
  }
  log::info(kTelemetryTarget, "Starting telemetry message queue monitor");
  // The thread must not capture the handle itself: that reference would keep the count above zero
  // and the destructor, which ends the thread, would not run. The clock and random source are
  // plain pointers and must outlive the thread.
  auto monitor = common::start_thread(
      [timing = handle->settings_.timing, stop = handle->stop_, queue = handle->queue_,
       client = std::move(*client), random = handle->settings_.random]() mutable {
        monitor_telemetry_queue(std::move(timing), std::move(stop), std::move(queue),
                                std::move(client), *random);
      });
  if (!monitor) {
    // As without a client: nothing is queued, and the daemon runs on.
    log::error(kTelemetryTarget, "Could not start telemetry message queue monitor: {}",
               monitor.error().message);
    return handle;
  }
  handle->monitor_ = std::move(*monitor);
  // Set last, once client and thread both exist; on the earlier returns it stays false and
  // producers queue nothing.
  handle->has_client_ = true;
  return handle;
}

// The flag is set before the join, or the monitor would have no reason to end. The join can last
// as long as a request in flight, plus up to one poll.
Telemetry::~Telemetry() {
  *stop_->lock() = true;
  // No thread exists when start failed, and joining one that is not joinable throws.
  if (monitor_.joinable()) monitor_.join();
}

// Returns without waiting for the thread; the destructor does the join. A post already running is
// finished first.
void Telemetry::stop() {
  log::info(kTelemetryTarget, "Shutting down remote telemetry handler");
  *stop_->lock() = true;
}

network::HeaderMap Telemetry::auth_headers() const {
  return network::telemetry_auth_headers(credential_);
}

// The message is built and stamped before the lock is taken, which keeps the locked part short.
void queue_message(TelemetryQueue& queue, TelemetryMessageType type, std::string url,
                   network::HeaderMap headers, nlohmann::json body, const common::Clock& clock) {
  TelemetryMessage message{type, std::move(url), std::move(headers), std::move(body),
                           clock.wall_now()};
  auto q = queue.lock();
  if (q->size() >= kTelemetryLimit) {
    log::error(kTelemetryTarget, "Pending telemetry queue full");
    // Prints the body and time but not the headers, which hold the credential.
    log::error(kTelemetryTarget, "queue_message: dropping message queued at {}: {}",
               common::format_utc(q->front().queued_when), q->front().body.dump());
    q->pop_front();
  }
  q->push_back(std::move(message));
}

nlohmann::json remote_log_record(std::string_view text, uint8_t severity,
                                 const TelemetrySettings& labels) {
  // The index is the severity number: 1 gives "alert", 7 "debug". For 0, and for 8 or more, the
  // text is empty while the number is still sent as given.
  static constexpr std::array<std::string_view, 8> kSeverity = {
      "", "alert", "crit", "error", "warning", "notice", "info", "debug"};
  // The outer array makes a batch of one record; the inner name and value pairs become a JSON
  // object.
  return nlohmann::json::array({{
      {"control_service", labels.control_service},
      {"endpoint", labels.endpoint},
      {"message", text},
      {"severity_number", severity},
      {"severity_text", severity < kSeverity.size() ? kSeverity[severity] : ""},
      {"user", labels.user_name},
  }});
}

// Checks for a client itself, because ServerEvents::remote_log tests just the enabled flag. The
// time stamp comes from the settings' clock, so it follows an injected one.
void remote_log(Telemetry& telemetry, std::string_view text, uint8_t severity) {
  if (!telemetry.has_client() || !telemetry.enabled()) return;
  queue_message(telemetry.queue(), TelemetryMessageType::Log, telemetry.log_url(),
                telemetry.auth_headers(), remote_log_record(text, severity, telemetry.settings()),
                *telemetry.settings().timing.clock);
}

void monitor_telemetry_queue(QueueMonitorTiming timing, std::shared_ptr<session::StopFlag> stop,
                             std::shared_ptr<TelemetryQueue> queue,
                             std::shared_ptr<network::HttpClient> client,
                             common::RandomSource& random) {
  common::Nanos interval = timing.initial;
  common::RetryPacing pacing(kTelemetryRetryFirst, kTelemetryRetryLast);
  // One per run of failures: a new run is told at once.
  std::optional<common::log::Throttle> failures;
  const auto exiting = [] {
    log::info(kTelemetryTarget, "Exiting telemetry message queue monitor");
  };
  while (true) {
    if (*stop->lock()) return exiting();
    std::optional<TelemetryMessage> message;
    {
      auto q = queue->lock();
      if (!q->empty()) {
        message = std::move(q->front());
        q->pop_front();
      }
    }
    // An empty queue is polled at the current interval; the queue lock is
    // not held meanwhile, so producers never wait for the monitor.
    if (message) {
      // URL and headers are copied and the body is serialised, so the message stays whole and can
      // be queued again if the post fails.
      network::HttpRequest request{"POST", message->url, message->headers, message->body.dump()};
      if (!request.headers.contains("content-type")) {
        request.headers.set("content-type", "application/json");
      }
      // An answer such as 500 also takes this branch, so a message the endpoint refuses is not
      // sent again.
      if (auto response = client->send(request)) {
        interval = timing.initial;
        pacing.reset();
        failures.reset();
      } else {
        // The full waits are 1, 2, 4, 8, 16 and then 30 s, and the drawn one lies in the upper
        // half, for example 2 to 4 s on the third failure.
        interval = pacing.after_failure(random);
        if (!failures) failures.emplace(*timing.clock, 1, kTelemetryErrorEvery);
        log::throttled(*failures, log::Level::Error, kTelemetryTarget, "{} error: {}",
                       label(message->message_type), response.error().text);
        // Producers may have filled the queue during the post. In that case this message, the
        // oldest, is the one given up.
        auto q = queue->lock();
        if (q->size() >= kTelemetryLimit) {
          // debug() redacts the Authorization value, and the cut limits the line when the body is
          // large.
          log::error(kTelemetryTarget, "Pending telemetry queue full, dropping message {}",
                     strings::truncate_chars(message->debug(), 1024));
        } else {
          q->push_front(std::move(*message));
        }
      }
    }
    // The wait follows a success too, so a backlog drains one message per round: at the default
    // 600 ms, 75 messages take at least 45 s.
    if (wait_for_stop(timing, interval, *stop)) return exiting();
  }
}

}  // namespace wendral::events
