#pragma once
// The VPN tick's side of the server events, the outbound queue and telemetry
// for one session: the tick checks the session's event stream through it,
// queues the session's wake notice on the session's outbound queue, and hands
// its client-metrics batches to the process's telemetry handle. The VPN
// bring-up builds one per VPN record.
//
// Threads: only the connect thread (the tick, which holds the sessions and
// VPN table locks) calls it; the queues take their own locks.

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "daemon/src/events/telemetry.h"
#include "daemon/src/session/outbound_channel.h"
#include "daemon/src/session/registry.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::events {

class ServerEvents final : public vpn::TickEvents {
 public:
  // `registry` holds the session; `outbound` is the session's outbound queue;
  // `telemetry` may be null (no telemetry).
  ServerEvents(session::Registry& registry, std::shared_ptr<session::OutboundQueue> outbound,
               std::shared_ptr<Telemetry> telemetry)
      : registry_(registry), outbound_(std::move(outbound)), telemetry_(std::move(telemetry)) {}

  void check_server_notifications(const vpn::SessionRef& session) override;
  void queue_wake_notice(const vpn::SessionRef& session) override;
  void queue_metrics(nlohmann::json batch) override;
  void queue_front_end_text(const vpn::SessionRef& session, std::string text) override;
  void remote_log(std::string_view text) override;

 private:
  session::Registry& registry_;
  std::shared_ptr<session::OutboundQueue> outbound_;
  std::shared_ptr<Telemetry> telemetry_;
};

}  // namespace wendral::events
