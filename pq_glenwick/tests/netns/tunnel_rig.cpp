/*
 * Builds a two-device network in the constructor, then leaves bring-up to the caller in a fixed
 * order: open() on both ends, then connect(). The constructor runs ip commands in the namespaces
 * and makes each end's certificate, private key and public key file once, so they outlast any
 * single device. open() loads those keys into a new device, and add_peer() reads the live key and
 * port of one end's device to describe it to the other.
 */
#include "pq_glenwick/tests/netns/tunnel_rig.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/clock.h"
#include "oqs/tests/test_keys.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/device/peer_update.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::testing {
namespace {

// Both the constructor, which writes the file, and add_peer(), which hands over its path, take the
// name from here: end 0 gives "end0.pq".
std::string key_file_name(const RigEnd& end) { return fmt::format("end{}.pq", end.number); }

}  // namespace

RigEnd::RigEnd(const std::string& tag, int n)
    : ns(tag + (n == 0 ? "a" : "b")),
      veth(n == 0 ? "va" : "vb"),
      lan(common::IpAddress::v4({10, 18, 0, static_cast<uint8_t>(1 + n)})),
      overlay(common::IpAddress::v4({100, 64, 0, static_cast<uint8_t>(1 + n)})),
      number(n) {}

TunnelRig::TunnelRig(const std::string& tag, RigWiring wiring) : a(tag, 0), b(tag, 1) {
  bool linked = true;
  if (wiring == RigWiring::Direct) {
    // The chain stops at the first failure. The routes come last because a gateway is accepted
    // only once its link is up and addressed.
    linked = a.ns.ip(fmt::format("link add {} type veth peer name {} netns {}", a.veth, b.veth,
                                 b.ns.name())) &&
             a.ns.ip(fmt::format("addr add {}/24 dev {}", a.lan, a.veth)) &&
             b.ns.ip(fmt::format("addr add {}/24 dev {}", b.lan, b.veth)) &&
             a.ns.ip(fmt::format("link set {} up", a.veth)) &&
             b.ns.ip(fmt::format("link set {} up", b.veth)) &&
             a.ns.ip(fmt::format("route add default via {}", b.lan)) &&
             b.ns.ip(fmt::format("route add default via {}", a.lan));
  } else {
    middle.emplace(tag + "t");
    linked = middle->exec("sysctl -qw net.ipv4.ip_forward=0").status == 0;
    for (RigEnd* end : {&a, &b}) {
      end->lan = common::IpAddress::v4({10, 18, static_cast<uint8_t>(1 + end->number), 2});
      std::string inside = end->veth;  // the middle's side: "ta", "tb"
      inside[0] = 't';
      linked = linked &&
               end->ns.ip(fmt::format("link add {} type veth peer name {} netns {}", end->veth,
                                      inside, middle->name())) &&
               end->ns.ip(fmt::format("addr add {}/24 dev {}", end->lan, end->veth)) &&
               middle->ip(fmt::format("addr add {}/24 dev {}", gateway(*end), inside)) &&
               end->ns.ip(fmt::format("link set {} up", end->veth)) &&
               middle->ip(fmt::format("link set {} up", inside)) &&
               end->ns.ip(fmt::format("route add default via {}", gateway(*end)));
    }
  }
  if (!linked) {
    std::fprintf(stderr, "tunnel rig: cannot link the namespaces\n");
    std::abort();
  }
  // Made once per rig, not per open(), so a reopened device is still found by its certificate in
  // add_peer().
  for (RigEnd* end : {&a, &b}) {
    end->cert = device::testing::make_cert(random_);
    random_.fill(end->private_key);
    noise::testing::write_pq_key_file(key_dir_ / key_file_name(*end),
                                      oqs::testing::mceliece_test_keys(end->number).public_key);
  }
}

common::IpAddress TunnelRig::gateway(const RigEnd& end) const {
  return common::IpAddress::v4({10, 18, static_cast<uint8_t>(1 + end.number), 1});
}

// Members are destroyed in reverse order, so without these resets registry_ and middle would go
// before the devices.
TunnelRig::~TunnelRig() {
  a.handle.reset();
  b.handle.reset();
}

bool TunnelRig::open(RigEnd& end) {
  // The old device has to go first, as the new one takes the same interface name and API
  // directory.
  end.handle.reset();
  device::DeviceConfig config;
  config.socket_api_path = end.api_dir.path().string();
  config.offloads = offloads;
  config.lanes = lanes;
  auto opened =
      end.ns.run([&] { return device_unix::DeviceHandle::open(kInterface, config, registry_); });
  if (!opened) {
    std::fprintf(stderr, "tunnel rig: %s\n", opened.error().to_string().c_str());
    return false;
  }
  end.handle = std::move(*opened);
  {
    auto d = end.handle->device()->write();
    if (!d->set_key(end.cert) || !d->recreate_peer_tunnels(end.private_key)) return false;
    const auto& keys = oqs::testing::mceliece_test_keys(end.number);
    d->set_pq_private_key(std::make_shared<const common::SecretBytes>(
        std::span<const uint8_t>(keys.secret_key)));
  }
  return end.ns.ip(fmt::format("addr replace {}/10 dev {}", end.overlay, kInterface)) &&
         end.ns.ip(fmt::format("link set {} mtu 1420 up", kInterface));
}

bool TunnelRig::connect(const RigLink& link) {
  return add_peer(a, b, link) && add_peer(b, a, link);
}

bool TunnelRig::add_peer(RigEnd& self, const RigEnd& peer, const RigLink& link) {
  if (!self.handle || !peer.handle) return false;
  device::PeerUpdate u;
  uint16_t port = 0;
  {
    // The port is read afresh on each call, and this access to the peer's device ends before
    // self's is opened for writing.
    auto d = peer.handle->device()->read();
    if (!d->public_key()) return false;
    u.public_key = *d->public_key();
    port = d->listen_port();
  }
  u.endpoint_id = "endpoint-" + peer.veth;
  u.name = peer.veth;
  u.peer_cert_public_key = std::make_shared<const handshakecert::CertPublicKey>(peer.cert->public_key());
  u.host_cert = self.cert;
  u.allowed_ips.push_back({peer.overlay, 32});
  u.addressinfo = noise::PeerAddressInfo::create(
      common::SocketAddress(peer.lan, port), std::nullopt, std::nullopt, noise::AddressType::Lan,
      noise::AddressType::None, noise::PathType::None, link.version, false,
      common::SystemClock::instance().wall_now());
  if (link.method == noise::HandshakeMethod::QuillfernPQ) {
    u.pq_public_key = (key_dir_ / key_file_name(peer)).string();
  }
  auto d = self.handle->device()->write();
  // A known peer gets its new address as the text API gives it.
  if (const device::SharedPeer known = d->find_peer_by_cert(peer.cert->public_key().as_bytes())) {
    // Only the address information is used on this path: the link's method and fragment size are
    // not applied to a known peer.
    auto p = known->read();
    device::fallback_connectivity::update_addressinfo(*p, u.addressinfo,
                                                      common::SystemClock::instance().wall_now());
    p->request_keepalive();
    return true;
  }
  u.pq_private_key = d->pq_private_key();
  // The handshake method and fragment size are set on the device, not on the peer, and before the
  // peer is added.
  d->set_encryption(std::string(device::Device::kHandshakeMethodSetting),
                    std::string(noise::to_string(link.method)));
  *d->fragment_size().write() = link.fragment_size;
  if (auto added = d->update_peer(std::move(u)); !added) {
    std::fprintf(stderr, "tunnel rig: %s\n", added.error().message.c_str());
    return false;
  }
  return true;
}

}  // namespace glenwick::testing
