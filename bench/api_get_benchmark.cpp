// How long "get=1" holds the device's peer walk lock (update_lock) on a device
// with 1,000 peers, beside one peer timer tick over the same peers. Both hold
// that lock for their whole run, so each call's time is its hold time. The
// get builds its reply in memory; writing it to the client happens after the
// lock is released and is not part of the hold. Target: get / tick <= 2.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/ratio_reporter.h"
#include "common/log.h"
#include "common/random.h"
#include "pq_glenwick/src/api/api_get.h"
#include "pq_glenwick/tests/device_fakes.h"

namespace {

namespace device = glenwick::device;
namespace testing = glenwick::device::testing;

constexpr int kPeers = 1000;

// A direct transport that drops what it is given.
class DropSocket final : public device::UDPSocket {
 public:
  explicit DropSocket(uint8_t family) : family_(family) {}
  Kind kind() const override { return Kind::Direct; }
  uint8_t family() const override { return family_; }
  uint32_t send_to(std::span<const uint8_t> datagram, const common::SocketAddress&) override {
    return static_cast<uint32_t>(datagram.size());
  }
  common::Result<Received, device::DeviceError> recv_from(std::span<uint8_t>) override {
    return common::fail(device::DeviceError::udp_read(11));
  }
  void stop() override {}

 private:
  uint8_t family_;
};

// The device with its peers, each on its own LAN address with two ranges.
struct Fixture {
  common::SystemClock clock;
  common::DeterministicRandom random{1000};
  testing::Node self = testing::make_node("wg0", clock, random);

  Fixture() {
    common::log::set_max_level(common::log::Level::Error);
    std::vector<testing::Node> peers;
    for (int i = 0; i < kPeers; ++i) {
      peers.push_back(testing::make_node(fmt::format("p{}", i), clock, random));
      device::PeerUpdate u = testing::add_update(
          self, peers.back(), fmt::format("peer-{}", i),
          {fmt::format("10.{}.{}.0/24", i / 250, i % 250), fmt::format("fd00::{:x}/128", i + 1)});
      u.addressinfo = glenwick::noise::PeerAddressInfo::create(
          common::SocketAddress(common::IpAddress::v4(0xC0A80000u + static_cast<uint32_t>(i)), 51820),
          std::nullopt, std::nullopt, glenwick::noise::AddressType::Lan,
          glenwick::noise::AddressType::None, glenwick::noise::PathType::None, {3, 7, 0}, false,
          clock.wall_now());
      if (!self.device->write()->update_peer(std::move(u))) std::abort();
    }
    auto d = self.device->write();
    d->set_transports(std::make_shared<DropSocket>(4), std::make_shared<DropSocket>(6));
    *d->detected_local_ip().write() = common::IpAddress::v4({192, 168, 255, 1});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ApiGetHold(benchmark::State& state) {
  Fixture& f = fixture();
  std::string out;
  for (auto _ : state) {
    out.clear();
    glenwick::device::api::api_get(*f.self.device->read(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_ApiGetHold)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PeerTimersTick(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<uint8_t> scratch(65535);
  for (auto _ : state) f.self.device->read()->peer_timers_tick(scratch);
}
BENCHMARK(BM_PeerTimersTick)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_and_print_ratios(
      argc, argv, "peer walk lock hold with 1,000 peers (target: at most 2)",
      [](const bench::RatioReporter& r) {
        r.print_ratio("get=1 / peer_timers_tick", "BM_ApiGetHold/real_time",
                      "BM_PeerTimersTick/real_time");
      });
}
