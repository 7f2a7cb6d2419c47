#pragma once
// Two tunnels that are each other's peer, over an in-memory wire, on a fake
// clock and a repeatable random source. Datagrams travel the device's receive
// path: the receiving end's device-wide RateLimiter verifies them, then the
// tunnel handles them. Shared by the tunnel tests and the tunnel benchmarks.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "common/socket_address.h"
#include "common/sync.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/handshakecert/private_key.h"
#include "pq_glenwick/src/noise/rate_limiter.h"
#include "pq_glenwick/src/noise/stunlib.h"
#include "pq_glenwick/src/noise/tunn.h"
#include "pq_glenwick/src/noise/version.h"

namespace glenwick::noise::testing {

struct McElieceKeys {
  std::vector<uint8_t> public_key;  // 524160 bytes
  std::vector<uint8_t> secret_key;  // 13568 bytes
};

// Post-quantum set-up: each end gets its McEliece secret key and a file (in
// key_dir) holding the other's public key; both use QuillfernPQ.
struct PqSetup {
  std::filesystem::path key_dir;
  McElieceKeys a_keys;
  McElieceKeys b_keys;
  ProtocolVersion peer_version{3, 6, 0};  // what each end knows of the other
  CpaKem cpa_kem = CpaKem::Kyber768;
};

struct TunnelEnd {
  std::string name;  // "a" or "b": its tunnels are "wg-<name>", it is "endpoint-<name>"
  std::shared_ptr<const handshakecert::PrivateKey> static_private;
  std::shared_ptr<const handshakecert::HandshakeCert> certificate;
  std::shared_ptr<RateLimiter> device_limiter;  // limit 100, as the device's
  std::shared_ptr<StunRequestInfo> stun;        // the device's STUN request record
  common::SocketAddress address;                // where its datagrams come from
  std::shared_ptr<const common::SecretBytes> pq_private_key;
  std::optional<std::string> peer_pq_key_file;
  std::shared_ptr<common::RwLock<Tunn>> tunnel;
};

class TunnelPair {
 public:
  // Tunnel indices 1 (a) and 2 (b), no preshared key; classic method unless
  // `pq` is given.
  explicit TunnelPair(uint64_t seed = 1, const PqSetup* pq = nullptr);

  // A tunnel config for `self` talking to `peer` (handy for building more).
  TunnConfig config(const TunnelEnd& self, const TunnelEnd& peer, uint32_t index) const;

  // The receive path of the end that owns `to` (by its name, "wg-a" or
  // "wg-b"): verify_packet on that end's device limiter, then
  // to.handle_verified_packet. The source is the other end's address.
  TunnResult deliver(Tunn& to, std::span<const uint8_t> datagram, std::span<uint8_t> dst);

  TunnelEnd& end_of(const Tunn& t) { return t.name() == "wg-a" ? a : b; }
  TunnelEnd& other_than(const Tunn& t) { return t.name() == "wg-a" ? b : a; }

  common::FakeClock clock;
  common::DeterministicRandom random;
  TunnelEnd a;
  TunnelEnd b;
  HandshakeMethod method = HandshakeMethod::ClassicWireGuard;
  CpaKem cpa_kem = CpaKem::Kyber768;
  uint64_t peer_version = 0;
};

// The config of `self`'s tunnel (index `index`) for `peer`, from what the two
// ends hold.
TunnConfig tunnel_config(const TunnelEnd& self, const TunnelEnd& peer, uint32_t index,
                         HandshakeMethod method, CpaKem cpa_kem, uint64_t peer_version);

// The device's receive path at `to` for a datagram from `from`: verify_packet
// on to's device limiter (source: from's address), then `tunnel` (to's tunnel,
// held by the caller) handles it.
TunnResult deliver(TunnelEnd& to, const TunnelEnd& from, Tunn& tunnel,
                   std::span<const uint8_t> datagram, std::span<uint8_t> dst);

// Runs a complete exchange, `initiator` initiating with its own method:
// initiation, response and the initiator's keepalive. Returns the sizes of
// the initiation and the response.
struct ExchangeSizes {
  size_t initiation = 0;
  size_t response = 0;
};
ExchangeSizes complete_handshake(TunnelPair& pair, Tunn& initiator, Tunn& responder);

// Bytes of a result that writes exactly one datagram (WriteToNetwork).
std::vector<uint8_t> single_datagram(const TunnResult& r);

// The inner packet of a WriteToTunnelV4/V6 result; empty for Done (a
// keepalive). Anything else ends the test program.
std::vector<uint8_t> delivered_packet(const TunnResult& r);

// A minimal IPv4 packet of n bytes (n >= 20): version 4, total length n,
// source 10.0.0.<fill>, the rest `fill`.
std::vector<uint8_t> ip_packet(uint8_t fill, size_t n = 60);

// Writes the standard base64 of `key` into a file.
void write_pq_key_file(const std::filesystem::path& path, std::span<const uint8_t> key);

}  // namespace glenwick::noise::testing
