// The data path between two established tunnels: one 1420-byte packet
// encapsulated by one tunnel (with its tunnel lock, as the device's send path
// holds it) and received by the other (verification, replay check, open,
// current session). items_per_second is packets per second on one core.
#include <benchmark/benchmark.h>

#include <vector>

#include "pq_glenwick/src/noise/tunn.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace {

using glenwick::noise::OutgoingPacket;
using glenwick::noise::Tunn;
using glenwick::noise::TunnResult;
namespace testing = glenwick::noise::testing;

void BM_EncapsulateDecapsulate(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  testing::TunnelPair pair;
  {
    auto a = pair.a.tunnel->write();
    auto b = pair.b.tunnel->write();
    testing::complete_handshake(pair, *a, *b);
  }
  const std::vector<uint8_t> packet = testing::ip_packet(0x5a, size);
  std::vector<uint8_t> wire(65535);
  std::vector<uint8_t> plain(65535);
  for (auto _ : state) {
    TunnResult sent = Tunn::encapsulate_locked(*pair.a.tunnel, OutgoingPacket{packet}, wire);
    const auto* datagram = sent.get_if<TunnResult::WriteToNetwork>();
    if (datagram == nullptr) {
      state.SkipWithError("encapsulate did not produce a data packet");
      break;
    }
    auto b = pair.b.tunnel->write();
    TunnResult opened = pair.deliver(*b, datagram->packet, plain);
    if (!opened.is<TunnResult::WriteToTunnelV4>()) {
      state.SkipWithError("decapsulate failed");
      break;
    }
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncapsulateDecapsulate)->Arg(1420)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
