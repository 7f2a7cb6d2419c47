#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pq_glenwick/src/noise/fragment.h"
#include "pq_glenwick/src/noise/recombiner.h"

using namespace glenwick::noise;

// The input is a run of datagrams, each preceded by a one-byte length, fed to
// one recombiner list as if they came from one source.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::array<uint8_t, 32> key{};
  RecombinerList list;
  const common::IpAddress source = *common::IpAddress::parse("192.0.2.1");
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    const size_t n = std::min<size_t>(rest[0] * 8u, rest.size() - 1);
    auto datagram = rest.subspan(1, n);
    rest = rest.subspan(1 + n);
    auto fragment = parse_fragment(datagram);
    if (fragment) (void)fragment_checksum_ok(*fragment, key);
    auto packet = list.accept(source, datagram, key);
    if (list.size() > RecombinerList::kCapacity) __builtin_trap();
    (void)packet;
  }
  return 0;
}
