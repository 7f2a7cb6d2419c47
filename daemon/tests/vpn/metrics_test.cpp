/*
 * Pins the JSON text that recorded peer metrics turn into. The tests fill a MetricSet through
 * record_quality_gauges, record_traffic_counters or update_metric, then look at the serialised
 * batch or, for the time series, at the set's size and the replaced sample. Gauges take their
 * timestamp from a fake clock, which keeps the expected milliseconds fixed; counters carry none.
 */
#include "daemon/src/vpn/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/log.h"

namespace wendral::vpn {
namespace {

namespace log = common::log;

// The same id is spelled out inside kLabels, so the two must change together.
constexpr const char* kId = "3f2a9c1e-5b7d-4e21-9a0b-6c8d1e2f3a4b";

PeerMetricInput peer(float latency_ms, double loss) {
  PeerMetricInput p;
  p.host_name = "bob-desktop";
  p.endpoint_id = *EndpointId::parse(kId);
  p.received_bytes = 1000;
  p.sent_bytes = 2000;
  p.latency_ms = latency_ms;
  p.loss_ratio = loss;
  return p;
}

// The local host, user and control service given here reappear in kLabels.
std::string batch(const MetricSet& set) {
  return to_json(set, "alice-laptop", "alice@example.com", "https://control.example").dump();
}

// nlohmann::json dumps object keys in sorted order, so these labels sit after the underscore keys
// and before "value"; hence the comma at the end.
constexpr const char* kLabels =
    R"("control_service":"https://control.example","hostname":"alice-laptop",)"
    R"("peer_endpoint_id":"3f2a9c1e-5b7d-4e21-9a0b-6c8d1e2f3a4b","peer_hostname":"bob-desktop",)"
    R"("username":"alice@example.com",)";

TEST(Metrics, GaugeBatchesGolden) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::ScopedSink scope(sink, log::Level::Debug);
  common::FakeClock clock{common::Seconds(1), common::Millis(1'700'000'000'123)};
  struct Case {
    const char* name;
    PeerMetricInput input;
    std::string json;
  };
  // JSON has no infinity: nlohmann::json writes a non-finite number as null. The infinite loss
  // therefore stays a sample with a null value, while NaN yields no sample.
  const Case cases[] = {
      {"250 ms and a finite loss", peer(250, 0.5),
       std::string(R"([{"__name__":"connection_latency_seconds","__type__":"gauge",)"
                   R"("_timestamp":1700000000123,)") + kLabels + R"("value":0.25},)" +
           R"({"__name__":"connection_packet_loss_ratio","__type__":"gauge",)"
           R"("_timestamp":1700000000123,)" + kLabels + R"("value":0.5}])"},
      // A 32-bit float goes out as its exact 64-bit value.
      {"float widened exactly", peer(100, std::numeric_limits<double>::infinity()),
       std::string(R"([{"__name__":"connection_latency_seconds","__type__":"gauge",)"
                   R"("_timestamp":1700000000123,)") + kLabels +
           R"("value":0.10000000149011612},)" +
           R"({"__name__":"connection_packet_loss_ratio","__type__":"gauge",)"
           R"("_timestamp":1700000000123,)" + kLabels + R"("value":null}])"},
      // NaN is refused; the latency of the same call is still recorded.
      {"NaN loss", peer(250, std::nan("")),
       std::string(R"([{"__name__":"connection_latency_seconds","__type__":"gauge",)"
                   R"("_timestamp":1700000000123,)") + kLabels + R"("value":0.25}])"},
  };
  for (const auto& c : cases) {
    MetricSet set;
    record_quality_gauges(set, c.input, clock);
    // Sorting by name frees the expected text from the order in which the set is written out.
    nlohmann::json sorted = nlohmann::json::parse(batch(set));
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a["__name__"] < b["__name__"]; });
    EXPECT_EQ(sorted.dump(), c.json) << c.name;
  }
  // The sink spans all three cases, so a count of one also shows that the infinite loss drew no
  // such message.
  EXPECT_EQ(sink->count("New value for Gauge metric is NaN: "), 1u);
}

TEST(Metrics, CountersKeepTheLatestAndCarryNoTimestamp) {
  MetricSet set;
  auto p = peer(1, 0);
  record_traffic_counters(set, p);
  p.received_bytes = 5000;
  p.sent_bytes = 6000;
  // A second call for the same peer overwrites both samples, so the set holds two entries, not
  // four.
  record_traffic_counters(set, p);
  ASSERT_EQ(set.size(), 2u);
  nlohmann::json sorted = nlohmann::json::parse(batch(set));
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a["__name__"] < b["__name__"]; });
  EXPECT_EQ(sorted.dump(),
            std::string(R"([{"__name__":"connection_received_bytes_total","__type__":"counter",)") +
                kLabels + R"("value":5000},)" +
                R"({"__name__":"connection_sent_bytes_total","__type__":"counter",)" + kLabels +
                R"("value":6000}])");
}

TEST(Metrics, GaugesFormATimeSeriesAndTheSameSampleIsReplaced) {
  common::FakeClock clock{common::Seconds(1), common::Millis(1'700'000'000'000)};
  MetricSet set;
  record_quality_gauges(set, peer(10, 0.1), clock);
  // A gauge's time is part of its identity: one millisecond later both gauges get new entries, 2 x
  // 2 = 4.
  clock.advance(common::Millis(1));
  record_quality_gauges(set, peer(20, 0.2), clock);
  EXPECT_EQ(set.size(), 4u);
  // Within one millisecond the sample is the same: replaced and handed back.
  auto previous = update_metric(
      set, {1'700'000'000'001, 0.9, "bob-desktop", *EndpointId::parse(kId),
            MetricName::ConnectionPacketLossRatio, MetricKind::Gauge});
  // The 0.2 was recorded by the second call above, at the start time plus 1 ms, which is the time
  // used here.
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(std::get<double>(previous->value), 0.2);
  EXPECT_EQ(set.size(), 4u);
}

TEST(Metrics, EmptySetIsAnEmptyArray) { EXPECT_EQ(batch({}), "[]"); }

}  // namespace
}  // namespace wendral::vpn
