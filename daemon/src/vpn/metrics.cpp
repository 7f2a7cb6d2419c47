/*
 * Keeps a set of metric samples per peer and renders it as a JSON batch. The record functions
 * build samples and pass them to update_metric, where a sample of equal identity gives way to the
 * new one; MetricSampleHash and same_sample must agree on that identity. Gauges go through
 * record_gauge, which refuses NaN and adds the time. to_json only reads the set, so the samples
 * stay until the caller removes them.
 */
#include "daemon/src/vpn/metrics.h"

#include <cmath>
#include <functional>

#include "common/log.h"

namespace wendral::vpn {
namespace {

namespace log = common::log;

void record_gauge(MetricSet& set, const PeerMetricInput& peer, MetricName metric,
                  std::variant<uint64_t, double, float> value, const common::Clock& clock) {
  const bool nan = std::visit(
      [](auto v) {
        if constexpr (std::is_floating_point_v<decltype(v)>) return std::isnan(v);
        return false;
      },
      value);
  if (nan) {
    log::error(kMetricsTarget, "New value for Gauge metric is NaN: {}",
               "a gauge value must not be NaN");
    return;
  }
  // Whole milliseconds, cut toward zero. A wall clock set before 1970 gives a negative count,
  // which would wrap to a huge uint64_t; it is stored as 0 instead.
  const auto ms = std::chrono::duration_cast<common::Millis>(clock.wall_now()).count();
  (void)update_metric(set, {uint64_t(ms < 0 ? 0 : ms), value, peer.host_name, peer.endpoint_id,
                            metric, MetricKind::Gauge});
}

}  // namespace

std::string_view metric_name_text(MetricName name) {
  switch (name) {
    case MetricName::ConnectionLatencySeconds: return "connection_latency_seconds";
    case MetricName::ConnectionPacketLossRatio: return "connection_packet_loss_ratio";
    case MetricName::ConnectionReceivedBytesTotal: return "connection_received_bytes_total";
    case MetricName::ConnectionSentBytesTotal: return "connection_sent_bytes_total";
  }
  return "";
}

bool MetricSample::same_sample(const MetricSample& o) const {
  return kind == o.kind && peer_hostname == o.peer_hostname &&
         peer_endpoint_id == o.peer_endpoint_id && metric == o.metric && timestamp == o.timestamp;
}

size_t MetricSampleHash::operator()(const MetricSample& s) const noexcept {
  size_t h = std::hash<std::string>()(s.peer_hostname);
  h = h * 31 + std::hash<EndpointId>()(s.peer_endpoint_id);
  // Gives each pair of metric and kind its own number: the packet loss gauge is 1 * 2 + 1 = 3, the
  // received bytes counter 2 * 2 + 0 = 4.
  h = h * 31 + size_t(s.metric) * 2 + size_t(s.kind);
  h = h * 31 + (s.timestamp ? std::hash<uint64_t>()(*s.timestamp) : 7);
  return h;
}

std::optional<MetricSample> update_metric(MetricSet& set, MetricSample sample) {
  std::optional<MetricSample> previous;
  // insert() leaves an equal element in place, so the old one is taken out first. A counter at 100
  // recorded again as 250 leaves 250 in the set and returns the sample with 100.
  if (auto node = set.extract(sample); !node.empty()) previous = std::move(node.value());
  set.insert(std::move(sample));
  return previous;
}

void record_traffic_counters(MetricSet& set, const PeerMetricInput& peer) {
  (void)update_metric(set, {std::nullopt, peer.received_bytes, peer.host_name, peer.endpoint_id,
                            MetricName::ConnectionReceivedBytesTotal, MetricKind::Counter});
  (void)update_metric(set, {std::nullopt, peer.sent_bytes, peer.host_name, peer.endpoint_id,
                            MetricName::ConnectionSentBytesTotal, MetricKind::Counter});
}

void record_quality_gauges(MetricSet& set, const PeerMetricInput& peer,
                           const common::Clock& clock) {
  // The float type selects the 32-bit alternative of the variant: 25 ms is stored as 0.025f, which
  // to_json widens to about 0.0250000004.
  record_gauge(set, peer, MetricName::ConnectionLatencySeconds, float(peer.latency_ms / 1000.0f),
               clock);
  record_gauge(set, peer, MetricName::ConnectionPacketLossRatio, peer.loss_ratio, clock);
}

nlohmann::json to_json(const MetricSet& set, std::string_view host_name,
                       std::string_view user_name, std::string_view control_service) {
  nlohmann::json batch = nlohmann::json::array();
  for (const auto& s : set) {
    nlohmann::json value = std::visit(
        [](auto v) -> nlohmann::json {
          if constexpr (std::is_same_v<decltype(v), uint64_t>) {
            return v;
          } else {
            const double d = double(v);  // a float widens exactly
            // Infinity passes the NaN check in record_gauge, and JSON has no number for it.
            return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
          }
        },
        s.value);
    nlohmann::json object = {
        {"__name__", metric_name_text(s.metric)},
        {"__type__", s.kind == MetricKind::Counter ? "counter" : "gauge"},
        {"peer_hostname", s.peer_hostname},
        {"peer_endpoint_id", s.peer_endpoint_id.to_string()},
        {"value", std::move(value)},
        {"hostname", host_name},
        {"username", user_name},
        {"control_service", control_service},
    };
    if (s.timestamp) object["_timestamp"] = *s.timestamp;
    batch.push_back(std::move(object));
  }
  return batch;
}

}  // namespace wendral::vpn
