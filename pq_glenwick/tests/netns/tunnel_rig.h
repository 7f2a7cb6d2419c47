#pragma once
// Two devices in two test-made network namespaces joined by a veth pair,
// each namespace routing by default over the veth (so each device finds its
// LAN address); or, wired through a middle namespace, each joined only to
// that one (which forwards nothing, so the ends reach only the middle); each device on a TUN interface "wg18" with an overlay address
// (100.64.0.1 and 100.64.0.2, MTU 1420). connect() makes them peers of each
// other in-process: keys, certificates, post-quantum keys and
// Device::update_peer with the other's veth address and listen port.
// Shared by the namespace tests and the tunnel throughput benchmark. Needs
// root.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/ip_address.h"
#include "common/random.h"
#include "common/testing/testing.h"
#include "pq_glenwick/src/device/device_registry.h"
#include "pq_glenwick/src/device_unix/device_handle.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/handshakecert/public_key.h"
#include "pq_glenwick/src/noise/handshake_method.h"
#include "pq_glenwick/src/noise/version.h"
#include "pq_glenwick/tests/netns/test_namespace.h"

namespace glenwick::testing {

struct RigEnd {
  RigEnd(const std::string& tag, int number);

  TestNamespace ns;
  std::string veth;
  common::IpAddress lan;      // on the veth
  common::IpAddress overlay;  // on the TUN interface
  int number;                 // 0 or 1: which McEliece test key pair is its own
  common::testing::TempDir api_dir;
  std::shared_ptr<const handshakecert::HandshakeCert> cert;
  std::array<uint8_t, 32> private_key{};
  std::unique_ptr<device_unix::DeviceHandle> handle;
};

struct RigLink {
  noise::HandshakeMethod method = noise::HandshakeMethod::QuillfernPQ;
  noise::ProtocolVersion version{3, 7, 0};  // what each end knows of the other
  std::optional<uint32_t> fragment_size;
};

enum class RigWiring : uint8_t {
  Direct,         // a 10.18.0.1 -- b 10.18.0.2
  ThroughMiddle,  // a 10.18.1.2 -- 10.18.1.1 t 10.18.2.1 -- 10.18.2.2 b
};

class TunnelRig {
 public:
  static constexpr const char* kInterface = "wg18";

  // `tag` keeps the namespace names of one test apart from another's.
  explicit TunnelRig(const std::string& tag, RigWiring wiring = RigWiring::Direct);
  ~TunnelRig();  // devices first, then the namespaces

  // (Re)opens `end`'s device (DeviceHandle in its namespace, its own registry)
  // with its fixed keys, and gives the interface its address and MTU. False
  // when anything failed.
  [[nodiscard]] bool open(RigEnd& end);
  // Makes each end the other's peer (both devices open). False on failure.
  [[nodiscard]] bool connect(const RigLink& link);
  // Tells `self` about `peer` through Device::update_peer: adds it, or, when
  // `self` knows it already, updates its address (a reopened device listens
  // on a new port).
  [[nodiscard]] bool add_peer(RigEnd& self, const RigEnd& peer, const RigLink& link);

  // The middle's address on `end`'s link (ThroughMiddle only).
  [[nodiscard]] common::IpAddress gateway(const RigEnd& end) const;

  RigEnd a;
  RigEnd b;
  std::optional<TestNamespace> middle;  // ThroughMiddle only
  // DeviceConfig::offloads of the devices open() makes (false: the plain
  // path an older kernel gets).
  bool offloads = true;
  // DeviceConfig::lanes of the devices open() makes.
  std::optional<uint32_t> lanes;

 private:
  std::shared_ptr<device::DeviceRegistry> registry_ = std::make_shared<device::DeviceRegistry>();
  common::testing::TempDir key_dir_;
  common::SystemRandom random_;
};

}  // namespace glenwick::testing
