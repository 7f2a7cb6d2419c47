#include "pq_glenwick/tests/loopback_devices.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "oqs/tests/test_keys.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/datapath/udp_handler.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::device::testing {
namespace {

// Ends the whole process with the reason on stderr, so code after a failed setup step does not
// have to handle a half-built device.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "loopback devices: %s\n", why.c_str());
  std::abort();
}

// With port 0 the kernel picks a free port for each socket, so nodes and parallel test runs do not
// collide.
const common::SocketAddress kAnyLoopbackPort = *common::SocketAddress::parse("127.0.0.1:0");

// Sends what a tunnel result asks to send to the peer's endpoint.
void send_result(const Device& device, const Peer& peer, const noise::TunnResult& r) {
  // One datagram or a list of them goes out; a result of another kind, such as Done, sends
  // nothing. A 1472-byte initiation under a fragment size of 900, for example, leaves as two
  // datagrams.
  if (const auto* w = r.get_if<noise::TunnResult::WriteToNetwork>()) {
    fallback_connectivity::send_to_endpoint(device, peer, w->packet);
  } else if (const auto* list = r.get_if<noise::TunnResult::WritePackets>()) {
    fallback_connectivity::send_packets_to_endpoint(device, peer, list->packets);
  }
}

}  // namespace

void RecordingTun::write(std::span<const uint8_t> packet) {
  if (keep_) {
    std::lock_guard lock(mu_);
    written_.emplace_back(packet.begin(), packet.end());
  }
  // The count rises after the packet is stored, so a test that has seen count() above zero can
  // take written().front(). Counting first would let it find the list still empty.
  count_.fetch_add(1);
}

common::Result<uint32_t, DeviceError> RecordingTun::read(std::span<uint8_t>) {
  // 11 is EAGAIN on Linux: the interface has no packet to offer, because tests hand outgoing
  // packets to send() instead.
  return common::fail(DeviceError::iface_read(11));
}

std::vector<std::vector<uint8_t>> RecordingTun::written() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, since the receive thread may append while the caller looks
  // through the list.
  return written_;
}

LoopbackDevices::LoopbackDevices(bool keep_packets)
    : a(make("wg-a")), b(make("wg-b")), keep_packets_(keep_packets) {
  // The interfaces are made here and not in make(), because keep_packets_ is declared after a and
  // b and so is not yet set while make() runs for them.
  a.tun = std::make_shared<RecordingTun>(keep_packets_);
  b.tun = std::make_shared<RecordingTun>(keep_packets_);
  for (LoopbackNode* n : {&a, &b}) n->node.device->write()->set_tun(n->tun);
}

LoopbackDevices::~LoopbackDevices() {
  std::vector<LoopbackNode*> all = {&a, &b};
  for (auto& s : strangers_) all.push_back(s.get());
  // All flags are set before the first join, so the threads wind down side by side. Strangers have
  // no thread, which joinable() catches.
  for (LoopbackNode* n : all) n->exit_flag->store(true);
  for (LoopbackNode* n : all) {
    if (n->receiver.joinable()) n->receiver.join();
  }
}

LoopbackNode LoopbackDevices::make(const std::string& name) {
  LoopbackNode n{make_node(name, clock, random), nullptr, {}, nullptr, nullptr, {}};
  // The braces above replace the member's default with null, so the flag has to be made here for
  // start() to share and the destructor to set.
  n.exit_flag = std::make_shared<std::atomic<bool>>(false);
  auto udp = device_unix::DirectUdpSocket::open(kAnyLoopbackPort);
  if (!udp) die(udp.error().to_string());
  n.udp = *udp;
  // The socket was bound to port 0, so the real port is known only now. It becomes the listen port
  // and the endpoint that peers are given.
  auto at = n.udp->local_address();
  if (!at) die(at.error().to_string());
  n.address = *at;
  auto d = n.node.device->write();
  d->set_transports(n.udp, nullptr);
  d->set_listen_port(n.address.port());
  return n;
}

void LoopbackDevices::connect(const Link& link) {
  if (link.post_quantum) {
    const auto& a_keys = oqs::testing::mceliece_test_keys(0);
    const auto& b_keys = oqs::testing::mceliece_test_keys(1);
    // A peer's public key is passed as a file path in PeerUpdate, so both are written out before
    // add() names them; the secret keys are set directly.
    noise::testing::write_pq_key_file(key_dir_.path() / "a.pq", a_keys.public_key);
    noise::testing::write_pq_key_file(key_dir_.path() / "b.pq", b_keys.public_key);
    a.node.device->write()->set_pq_private_key(std::make_shared<const common::SecretBytes>(
        std::span<const uint8_t>(a_keys.secret_key)));
    b.node.device->write()->set_pq_private_key(std::make_shared<const common::SecretBytes>(
        std::span<const uint8_t>(b_keys.secret_key)));
  }
  const auto add = [&](LoopbackNode& self, const LoopbackNode& peer, const std::string& name,
                       const std::string& range, const std::string& key_file) {
    PeerUpdate u = add_update(self.node, peer.node, name, {range});
    u.addressinfo = noise::PeerAddressInfo::create(
        peer.address, std::nullopt, std::nullopt, noise::AddressType::Lan,
        noise::AddressType::None, noise::PathType::None, link.version, false,
        clock.wall_now());
    if (link.post_quantum) u.pq_public_key = (key_dir_.path() / key_file).string();
    auto d = self.node.device->write();
    d->set_encryption(std::string(Device::kHandshakeMethodSetting),
                      std::string(noise::to_string(link.method)));
    *d->fragment_size().write() = link.fragment_size;
    if (auto done = d->update_peer(std::move(u)); !done) die(done.error().message);
  };
  add(a, b, "b", "10.0.0.2/32", "b.pq");
  add(b, a, "a", "10.0.0.1/32", "a.pq");
  // Receiving starts once both ends are fully set up and add() has let go of the device locks.
  start(a);
  start(b);
}

LoopbackNode& LoopbackDevices::stranger_of(LoopbackNode& target) {
  // Each stranger is held by pointer, so references returned earlier stay valid when the vector
  // grows.
  strangers_.push_back(std::make_unique<LoopbackNode>(make("wg-x")));
  LoopbackNode& x = *strangers_.back();
  PeerUpdate u = add_update(x.node, target.node, "target", {"10.0.0.0/24"});
  u.addressinfo = noise::PeerAddressInfo::create(
      target.address, std::nullopt, std::nullopt, noise::AddressType::Lan, noise::AddressType::None,
      noise::PathType::None, {3, 7, 0}, false, clock.wall_now());
  auto d = x.node.device->write();
  d->set_encryption(std::string(Device::kHandshakeMethodSetting),
                    std::string(noise::to_string(noise::HandshakeMethod::ClassicWireGuard)));
  if (auto done = d->update_peer(std::move(u)); !done) die(done.error().message);
  return x;
}

SharedPeer LoopbackDevices::peer_of(const LoopbackNode& at, const LoopbackNode& peer) const {
  // The result may be null for an unknown key, which send() and initiate() check for on their own
  // lookups.
  return at.node.device->read()->find_peer(peer.node.public_key);
}

// Uses out_, which initiate() shares without a lock, so the two must not be called from several
// threads at once.
noise::TunnResult::Tag LoopbackDevices::send(LoopbackNode& from, const LoopbackNode& to,
                                             std::span<const uint8_t> packet) {
  auto d = from.node.device->read();
  const SharedPeer peer = d->find_peer(to.node.public_key);
  if (!peer) die("no such peer");
  auto p = peer->read();
  const SharedTunnel tunnel = p->current_tunnel();
  const noise::TunnResult r =
      noise::Tunn::encapsulate_locked(*tunnel, noise::OutgoingPacket{packet}, out_);
  send_result(*d, *p, r);
  return r.tag();
}

void LoopbackDevices::initiate(LoopbackNode& from, const LoopbackNode& to) {
  auto d = from.node.device->read();
  const SharedPeer peer = d->find_peer(to.node.public_key);
  if (!peer) die("no such peer");
  auto p = peer->read();
  const SharedTunnel tunnel = p->current_tunnel();
  // Declared outside the block so that the tunnel's write guard is released before the datagrams
  // are sent.
  noise::TunnResult r = noise::TunnResult::Done{};
  {
    auto t = tunnel->write();
    r = noise::handshake::format_handshake_initiation(*t, t->handshake_method(), t->cpa_kem(),
                                                      out_, true);
  }
  send_result(*d, *p, r);
}

void LoopbackDevices::start(LoopbackNode& n) {
  // The thread gets its own copy of the flag's shared pointer, pointing at the same atomic the
  // destructor sets. Assigning over a running receiver would terminate the process, so a node is
  // started once.
  n.receiver = std::thread(udp_handler_thread, n.node.device, n.udp, n.tun, n.exit_flag,
                           std::function<void()>([] {}));
}

std::shared_ptr<device_unix::DirectUdpSocket> open_udp(const common::SocketAddress& at) {
  auto s = device_unix::DirectUdpSocket::open(at);
  if (!s) throw std::runtime_error(s.error().to_string());
  return *s;
}

size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A fresh string each round matters: a thread that exits before its file is read leaves it
    // empty and is not counted. The kernel keeps at most 15 characters of a thread name, so a
    // longer name matches nothing.
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    n += comm == name ? 1 : 0;
  }
  return n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so even a zero limit gets one try. Time spent
  // inside done() is not cut short.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace glenwick::device::testing
