/*
 * Moves datagrams between fake sockets through a shared in-memory network, builds devices with
 * keys and peers, and plays the stream and host sides of the text API. A sent datagram lands in
 * the inbox of its destination address and stays there until a socket bound to that address
 * receives it, so a test decides when delivery happens. The builders abort the process when setup
 * fails, so a test never goes on with a half-made device. The API host records requests and can be
 * told to refuse them.
 */
#include "pq_glenwick/tests/device_fakes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/multicast_membership_message.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace glenwick::device::testing {

void MemoryNetwork::send(Datagram d) {
  std::lock_guard lock(mu_);
  // Recorded before the block check, so sent() also shows datagrams that were lost. This must stay
  // a copy because the original is moved into the inbox below.
  sent_.push_back(d);
  // With a block of A and B, a datagram from B to A is dropped only if the block is both ways; one
  // from A to B is dropped in either case. A dropped datagram is not delivered after unblock.
  for (const Block& b : blocked_) {
    if ((d.source == b.x && d.destination == b.y) ||
        (b.both_ways && d.source == b.y && d.destination == b.x)) {
      return;
    }
  }
  inboxes_[d.destination].push_back(std::move(d));
}

void MemoryNetwork::block(const common::SocketAddress& x, const common::SocketAddress& y) {
  std::lock_guard lock(mu_);
  blocked_.push_back({x, y, true});
}

void MemoryNetwork::block_one_way(const common::SocketAddress& x,
                                  const common::SocketAddress& y) {
  std::lock_guard lock(mu_);
  blocked_.push_back({x, y, false});
}

void MemoryNetwork::unblock(const common::SocketAddress& x, const common::SocketAddress& y) {
  std::lock_guard lock(mu_);
  // Arguments must be in the order used to block: unblock(B, A) leaves block(A, B) in force.
  // Repeated blocks of the same pair all go at once.
  std::erase_if(blocked_, [&](const Block& b) { return b.x == x && b.y == y; });
}

std::optional<MemoryNetwork::Datagram> MemoryNetwork::receive(const common::SocketAddress& at) {
  std::lock_guard lock(mu_);
  auto& inbox = inboxes_[at];
  if (inbox.empty()) return std::nullopt;
  Datagram d = std::move(inbox.front());
  inbox.pop_front();
  return d;
}

size_t MemoryNetwork::waiting(const common::SocketAddress& at) const {
  std::lock_guard lock(mu_);
  const auto it = inboxes_.find(at);
  return it == inboxes_.end() ? 0 : it->second.size();
}

std::vector<MemoryNetwork::Datagram> MemoryNetwork::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

size_t MemoryNetwork::sent_count() const {
  std::lock_guard lock(mu_);
  return sent_.size();
}

uint32_t FakeUdpSocket::send_to(std::span<const uint8_t> datagram,
                                const common::SocketAddress& destination) {
  // A return of 0 means nothing was sent, and the network keeps no record of the attempt.
  if (datagram.empty() || stopped_.load()) return 0;
  if (kind_ == Kind::Direct && destination.is_v6() != local_.is_v6()) return 0;
  network_->send({{datagram.begin(), datagram.end()}, local_, destination});
  return static_cast<uint32_t>(datagram.size());
}

uint32_t StunWatchingSocket::send_to(std::span<const uint8_t> datagram,
                                     const common::SocketAddress& destination) {
  Seen now;
  {
    // Both lookups come before the clock advances and before the result is returned, so they show
    // only what the device stored ahead of the send. Each guard has its own scope, so the two
    // locks are not held together.
    auto requested = stun_.stun_servers_requested.read();
    if (const auto it = requested->find(destination); it != requested->end()) {
      now.requested = it->second;
    }
  }
  {
    auto by_ip = stun_.stun_requests_by_ip.read();
    if (const auto it = by_ip->find(destination.ip()); it != by_ip->end()) now.by_ip = it->second;
  }
  // Noted even when the send is set to fail, and the clock advances in that case too.
  seen.push_back(now);
  clock_.advance(send_takes);
  return fail ? 0 : static_cast<uint32_t>(datagram.size());
}

common::Result<UDPSocket::Received, DeviceError> FakeUdpSocket::recv_from(
    std::span<uint8_t> buffer) {
  if (stopped_.load()) return common::fail(DeviceError::udp_read(108));  // ESHUTDOWN
  auto d = network_->receive(local_);
  // A datagram larger than the buffer has already left the inbox, so it is lost and reported with
  // the same number as an empty inbox.
  if (!d || d->bytes.size() > buffer.size()) return common::fail(DeviceError::udp_read(11));
  std::copy(d->bytes.begin(), d->bytes.end(), buffer.begin());
  return Received{static_cast<uint32_t>(d->bytes.size()), d->source};
}

void FakeTun::write(std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  written_.emplace_back(packet.begin(), packet.end());
}

common::Result<uint32_t, DeviceError> FakeTun::read(std::span<uint8_t>) {
  return common::fail(DeviceError::iface_read(11));
}

std::vector<std::vector<uint8_t>> FakeTun::written() const {
  std::lock_guard lock(mu_);
  return written_;
}

std::optional<std::vector<uint8_t>> receive_datagram(UDPSocket& socket,
                                                     common::SocketAddress* source) {
  std::vector<uint8_t> buffer(65535);
  // Any receive error uses up one of the 20 tries. A FakeUdpSocket fails at once, so with it the
  // tries pass without waiting.
  for (int i = 0; i < 20; ++i) {
    auto r = socket.recv_from(buffer);
    if (!r) continue;
    if (source) *source = r->source;
    buffer.resize(r->length);
    return buffer;
  }
  return std::nullopt;
}

std::shared_ptr<const handshakecert::HandshakeCert> make_cert(common::RandomSource& random) {
  // The public key is derived from the random seed so that the pair matches; a seeded random
  // source gives the same certificate again.
  std::array<uint8_t, 32> seed{};
  random.fill(seed);
  const std::array<uint8_t, 32> pub = handshakecert::HandshakeCert::derive_public_key(seed);
  return std::make_shared<const handshakecert::HandshakeCert>(seed, pub);
}

void Node::rekey(common::RandomSource& random) {
  random.fill(private_key);
  auto done = device->write()->recreate_peer_tunnels(private_key);
  if (!done) {
    std::fprintf(stderr, "recreate_peer_tunnels failed: %s\n", done.error().to_string().c_str());
    std::abort();
  }
  // Read back from the device, so the node's copy matches what was installed. The write guard
  // above ended with its own statement, which lets this read lock be taken.
  public_key = *device->read()->public_key();
}

Node make_node(const std::string& name, const common::Clock& clock, common::RandomSource& random) {
  Node n;
  n.device = std::make_shared<common::RwLock<Device>>(std::in_place, name, 1420, clock, random);
  // The certificate draws from the random source before the private key does, so with a seeded
  // source the order of these calls decides the keys of each node.
  n.cert = make_cert(random);
  if (!n.device->write()->set_key(n.cert)) std::abort();
  n.rekey(random);
  return n;
}

PeerUpdate add_update(const Node& self, const Node& peer, const std::string& name,
                      const std::vector<std::string>& ranges) {
  PeerUpdate u;
  u.public_key = peer.public_key;
  u.endpoint_id = "endpoint-" + name;
  u.peer_cert_public_key = peer.cert_public_key();
  u.host_cert = self.cert;
  // Taken from the device at the time of the call, so install self's post-quantum key first. The
  // caller must not hold self's write lock here.
  u.pq_private_key = self.device->read()->pq_private_key();
  u.name = name;
  for (const std::string& r : ranges) u.allowed_ips.push_back(range(r));
  return u;
}

AllowedIp range(const std::string& text) {
  auto r = AllowedIp::parse(text);
  if (!r) std::abort();
  return *r;
}

std::vector<uint8_t> key_rotation_message(const Node& from, const Node& to,
                                          const common::Clock& clock,
                                          common::RandomSource& random) {
  // A throwaway tunnel with the sender's identity does the formatting, so neither node's device is
  // touched. The private key is read now: a message built before a rekey still announces the old
  // key, which lets tests replay it later.
  noise::TunnConfig c;
  c.device_name = "sender";
  c.static_private = std::make_shared<const handshakecert::PrivateKey>(from.private_key);
  c.peer_static_public = to.public_key;
  c.certificate = from.cert;
  c.peer_cert_public_key = to.cert_public_key();
  c.handshake_method = noise::HandshakeMethod::QuillfernPQ;
  c.peer_pq_key_file = "peer-pq.key";
  auto t = noise::Tunn::open(std::move(c), clock, random);
  if (!t) std::abort();
  std::array<uint8_t, noise::kMembershipAnonSize> dst{};
  return noise::testing::single_datagram(noise::handshake::format_multicast_membership(
      *(*t)->write(), noise::HandshakeMethod::QuillfernPQ, dst));
}

common::Result<uint32_t, int32_t> MemoryStream::read(std::span<uint8_t> buffer) {
  // The smallest limit wins: a 20-byte request with a chunk of 7 and a large buffer is read as 7,
  // 7 and 6 bytes. The next read yields 0, the end of the stream, or the error if fail_at_end is
  // set.
  const size_t n = std::min({chunk_, buffer.size(), request_.size() - offset_});
  if (n == 0 && fail_at_end_) return common::fail(int32_t{11});  // EAGAIN: a time-out
  std::copy_n(request_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer.begin());
  offset_ += n;
  return static_cast<uint32_t>(n);
}

bool MemoryStream::write_all(std::span<const uint8_t> bytes) {
  written_.append(bytes.begin(), bytes.end());
  return true;
}

common::Result<void, DeviceError> FakeApiHost::open_listen_socket(Device& device, uint16_t port) {
  if (refuse_listen) return common::fail(DeviceError::bind("Address in use (os error 98)"));
  // Keeps the port as requested, while the device gets a concrete one: a request for 0 records 0
  // here and sets 40000 on the device. No socket is opened.
  opened_ports.push_back(port);
  device.set_listen_port(port == 0 ? 40000 : port);
  return {};
}

common::Result<Device::ExitFlag, DeviceError> FakeApiHost::start_turn_handler(
    std::shared_ptr<UDPSocket> /*transport*/) {
  if (refuse_threads) return common::fail(DeviceError::other("failed to spawn thread"));
  ++turn_handlers;
  // Each start gets its own flag, initially false. A refused start returns earlier and leaves the
  // count unchanged.
  return std::make_shared<std::atomic<bool>>(false);
}

common::Result<void, DeviceError> FakeApiHost::start_turn_heartbeat(
    Device::ExitFlag /*exit_flag*/, std::shared_ptr<UDPSocket> /*transport*/) {
  ++heartbeats;
  return {};
}

common::Result<void, DeviceError> FakeApiHost::start_turn_close(
    std::shared_ptr<UDPSocket> transport) {
  // Stopped before it is recorded, and the stored pointer keeps the transport alive so a test can
  // inspect it afterwards.
  transport->stop();
  closed.push_back(std::move(transport));
  return {};
}

common::Result<void, DeviceError> FakeApiHost::set_mark(UDPSocket& /*socket*/, uint32_t mark) {
  if (refuse_mark) return common::fail(DeviceError::set_sock_opt("Operation not permitted"));
  marks.push_back(mark);
  return {};
}

ApiReply api_call(common::RwLock<Device>& device, std::string request, ApiHost* host,
                  bool fail_at_end) {
  FakeApiHost own;
  // Chunks of 7 bytes split longer request lines across reads, so the server has to reassemble
  // them.
  MemoryStream stream(std::move(request), 7, fail_at_end);
  // Without a host, a local one accepts everything and is discarded on return; pass one in to set
  // refusals or see what was recorded.
  const api::Served served = api::serve_command(stream, device, host ? *host : own);
  return {served, stream.written()};
}

}  // namespace glenwick::device::testing
