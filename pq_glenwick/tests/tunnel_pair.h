#pragma once
// Two tunnels that are each other's peer, over an in-memory wire, on a fake
// clock and a repeatable random source. Shared by the tunnel tests and the
// tunnel benchmark.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "common/sync.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/handshakecert/private_key.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::noise::testing {

struct TunnelEnd {
  std::shared_ptr<const handshakecert::PrivateKey> static_private;
  std::shared_ptr<const handshakecert::HandshakeCert> certificate;
  std::shared_ptr<common::RwLock<Tunn>> tunnel;
};

class TunnelPair {
 public:
  // Tunnel indices 1 (a) and 2 (b), classic method, no preshared key.
  explicit TunnelPair(uint64_t seed = 1);

  // A tunnel config for `self` talking to `peer` (handy for building more).
  TunnConfig config(const TunnelEnd& self, const TunnelEnd& peer, uint32_t index) const;

  common::FakeClock clock;
  common::DeterministicRandom random;
  TunnelEnd a;
  TunnelEnd b;
};

// Hands a handshake datagram to a tunnel as the datagram dispatch would after
// its MAC check (which this also performs: mac1 must verify under the
// receiver's own mac1 key). Returns the tunnel's result.
TunnResult deliver_handshake(Tunn& to, std::span<const uint8_t> datagram, std::span<uint8_t> dst);

// The data case of the dispatch, reduced to the tunnel's own slots: open the
// packet with the session its index names, make that session current, tick.
common::Result<std::span<uint8_t>, TunnelError> deliver_data(Tunn& to,
                                                             std::span<const uint8_t> datagram,
                                                             std::span<uint8_t> dst);

// Runs a complete classic exchange, a initiating: initiation, response and the
// initiator's keepalive. Returns the number of the keepalive's bytes (32).
size_t complete_handshake(Tunn& initiator, Tunn& responder);

// Bytes of a result that writes exactly one datagram (WriteToNetwork).
std::vector<uint8_t> single_datagram(const TunnResult& r);

}  // namespace glenwick::noise::testing
