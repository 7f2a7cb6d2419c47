#pragma once
// Client metrics: per peer, the latency and packet loss of the connection
// (gauges, stamped with the time of recording) and the bytes received from
// and sent to it (counters, the latest totals). The VPN tick records samples
// into the set its VPN record holds and turns the set into one JSON batch for
// the telemetry endpoint every 60 s.
//
// A sample's identity is kind, peer host name, peer endpoint id, metric and
// timestamp (the value does not count): a counter recorded again replaces its
// value, while each gauge recording in a new millisecond adds a sample, so
// the gauges form a time series between two batches.
//
// Threads: only the connect thread (the tick) uses a set; no lock. Log target
// "quillfern_libwendral::metrics".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "daemon/src/vpn/endpoint_id.h"

namespace wendral::vpn {

inline constexpr std::string_view kMetricsTarget = "quillfern_libwendral::metrics";

enum class MetricName : uint8_t {
  ConnectionLatencySeconds = 0,
  ConnectionPacketLossRatio = 1,
  ConnectionReceivedBytesTotal = 2,
  ConnectionSentBytesTotal = 3,
};
enum class MetricKind : uint8_t { Counter = 0, Gauge = 1 };

[[nodiscard]] std::string_view metric_name_text(MetricName name);

struct MetricSample {
  std::optional<uint64_t> timestamp;  // ms since the Unix epoch; gauges only
  std::variant<uint64_t, double, float> value;
  std::string peer_hostname;
  EndpointId peer_endpoint_id;
  MetricName metric = MetricName::ConnectionLatencySeconds;
  MetricKind kind = MetricKind::Gauge;

  // The identity above.
  [[nodiscard]] bool same_sample(const MetricSample& other) const;
};

struct MetricSampleHash {
  size_t operator()(const MetricSample& s) const noexcept;
};
struct MetricSampleSame {
  bool operator()(const MetricSample& a, const MetricSample& b) const { return a.same_sample(b); }
};
using MetricSet = std::unordered_set<MetricSample, MetricSampleHash, MetricSampleSame>;

// What the tick's per-peer statistics supply.
struct PeerMetricInput {
  std::string host_name;
  EndpointId endpoint_id;
  uint64_t received_bytes = 0;
  uint64_t sent_bytes = 0;
  float latency_ms = 0;
  double loss_ratio = 0;
};

// Puts the sample in; the same sample already there is replaced and handed
// back.
std::optional<MetricSample> update_metric(MetricSet& set, MetricSample sample);

// The two counters, without timestamp.
void record_traffic_counters(MetricSet& set, const PeerMetricInput& peer);

// Latency (ms / 1000 as a 32-bit float, in seconds) and loss ratio, stamped
// with the clock's wall time in whole ms. A NaN value is refused with an
// Error record; the other gauge is still recorded.
void record_quality_gauges(MetricSet& set, const PeerMetricInput& peer,
                           const common::Clock& clock = common::SystemClock::instance());

// The batch: one object per sample with the labels "hostname", "username" and
// "control_service"; keys in ascending byte order, a float as its exact 64-bit
// value and null when not finite, "_timestamp" only for gauges. [] when empty.
[[nodiscard]] nlohmann::json to_json(const MetricSet& set, std::string_view host_name,
                                     std::string_view user_name,
                                     std::string_view control_service);

}  // namespace wendral::vpn
