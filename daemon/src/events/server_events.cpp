/*
 * Forwards the VPN tick's calls to the session's event stream, its outbound queue, the registry
 * and the process's telemetry handle; with telemetry null or disabled, the two telemetry calls
 * return without effect.
 */
#include "daemon/src/events/server_events.h"

#include "daemon/src/events/notification.h"
#include "daemon/src/events/outbound_messages.h"

namespace wendral::events {

void ServerEvents::check_server_notifications(const vpn::SessionRef& session) {
  events::check_server_notifications(registry_, session.client, session.fields);
}

void ServerEvents::queue_wake_notice(const vpn::SessionRef& session) {
  queue_message(*outbound_, wake_notice(session.client.vpn_server));
}

void ServerEvents::queue_metrics(nlohmann::json batch) {
  // Without a client no monitor drains the queue, so the batch is dropped here instead of piling
  // up.
  if (!telemetry_ || !telemetry_->enabled() || !telemetry_->has_client()) return;
  queue_message(telemetry_->queue(), TelemetryMessageType::Metrics, telemetry_->metrics_url(),
                telemetry_->auth_headers(), std::move(batch));
}

void ServerEvents::queue_front_end_text(const vpn::SessionRef& session, std::string text) {
  registry_.queue_handle_message(session.client.handle, std::move(text));
}

void ServerEvents::remote_log(std::string_view text) {
  if (!telemetry_ || !telemetry_->enabled()) return;
  // Severity 1 goes out as "alert".
  events::remote_log(*telemetry_, text, 1);
}

}  // namespace wendral::events
