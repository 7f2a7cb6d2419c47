// The device's receive path: Device::receive_udp on a datagram, with the
// verification and dispatch of Device::handle_datagram, the peer lookup of
// every message kind, protocol data and its probe replies, key-rotation
// (type 128) and signed membership (type 129) messages. Two devices from fixed
// seeds know each other (both with post-quantum keys, talking the classic
// handshake so that each input stays quick) and start every input with a
// session. Each record of the input makes one valid datagram of a kind (or
// takes raw bytes), damages it, delivers it to the other device through its
// direct or relayed transport, and lets both devices answer until the
// in-memory network is quiet. What must hold:
//   - an interface gets only packets the other device sent it, cut at their
//     header's length, from the peer's own address range, and no more of them
//     than were sent;
//   - a key-rotation message rotates the peer's key when it arrives intact,
//     and never when its type, sender index, random string or sealed body
//     changed;
//   - a membership message changes the multicast database as it says when it
//     arrives intact, and never when its type, random string or body changed.
//
// Input: records of [1] kind [1] flags, then the kind's own bytes and up to
// three patches (flags bits 0-1) applied to the datagram; flags bit 2 sends it
// through the relayed transport. Kinds: raw ([2] length, bytes), classic
// initiation, pq35 and post35 initiation (made once per process), response
// (to a fresh initiation), data ([1] n [n] plaintext), protocol data (a probe
// message, flags bits 3-5 pick which, [1] n [n] bytes XORed into it), key
// rotation, membership (flags bit 3: join).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/oqs_random.h"
#include "oqs/tests/test_keys.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/datapath/udp_handler.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/multicast_membership.h"
#include "pq_glenwick/src/noise/probe_message.h"
#include "pq_glenwick/src/noise/session.h"
#include "pq_glenwick/tests/device_fakes.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace {

namespace device = glenwick::device;
namespace noise = glenwick::noise;
using common::SocketAddress;
using device::testing::FakeTun;
using device::testing::FakeUdpSocket;
using device::testing::MemoryNetwork;
using noise::TunnResult;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSeed = 18;
constexpr int kMaxRecords = 16;
constexpr size_t kRotationAuthenticatedEnd = 180;    // type .. sealed body
constexpr size_t kMembershipAuthenticatedEnd = 145;  // type .. sealed body
const common::IpAddress kGroup = common::IpAddress::v4({239, 1, 2, 3});

enum class Kind : uint8_t {
  Raw,
  ClassicInitiation,
  Pq35Initiation,
  Post35Initiation,
  Response,
  Data,
  ProtocolData,
  KeyRotation,
  Membership,
  Count,
};

SocketAddress sa(const char* text) { return *SocketAddress::parse(text); }

struct Host {
  device::testing::Node node;
  SocketAddress address;
  SocketAddress relayed;
  std::shared_ptr<FakeUdpSocket> socket;
  std::shared_ptr<FakeUdpSocket> relay;
  std::shared_ptr<FakeTun> tun;
  std::vector<Bytes> sent_to;  // plaintexts the other device sent here
};

class World {
 public:
  World() {
    common::log::set_max_level(common::log::Level::Off);
    fuzz::use_repeatable_oqs_random();
    for (int i = 0; i < 2; ++i) {
      const auto& keys = oqs::testing::mceliece_test_keys(i);
      pq_secret_[i] =
          std::make_shared<const common::SecretBytes>(std::span<const uint8_t>(keys.secret_key));
      noise::testing::write_pq_key_file(key_dir_ / key_file(i), keys.public_key);
    }
    // The post-quantum initiations a's tunnel writes for a peer below and at
    // 3.6.0; they fit every later world, which is made from the same seeds.
    for (const auto version : {noise::ProtocolVersion{3, 5, 0}, noise::ProtocolVersion{3, 6, 0}}) {
      build(version);
      auto t = tunnel_of(*a_, *b_);
      auto w = t->write();
      const TunnResult r = noise::handshake::format_handshake_initiation(
          *w, noise::HandshakeMethod::QuillfernPQ, noise::CpaKem::Kyber768, out_, true);
      const auto* written = r.get_if<TunnResult::WriteToNetwork>();
      if (written == nullptr) fuzz::fail("no post-quantum initiation");
      pq_initiations_.emplace_back(written->packet.begin(), written->packet.end());
    }
  }

  void run(fuzz::Input& in) {
    build({3, 7, 0});
    // Every input starts with a session each way.
    send_data(*a_, *b_, noise::testing::ip_packet(1));
    settle();
    if (b_->tun->written().size() != 1) fuzz::fail("no session at the start");

    for (int i = 0; i < kMaxRecords && !in.empty(); ++i) record(in);
    check_interface(*b_, common::IpAddress::v4({10, 0, 0, 1}));
    check_interface(*a_, common::IpAddress::v4({10, 0, 0, 2}));
  }

 private:
  static std::string key_file(int i) { return i == 0 ? "a.pq" : "b.pq"; }

  // Two devices that know each other, made from the same draws every time.
  void build(noise::ProtocolVersion version) {
    a_.reset();
    b_.reset();
    clock_.emplace();
    random_ = common::DeterministicRandom(kSeed);
    fuzz::reseed_oqs_random(kSeed);
    network_ = std::make_shared<MemoryNetwork>();
    a_.emplace(make_host("wg-a", 0, sa("192.0.2.1:51820"), sa("198.51.100.1:50001")));
    b_.emplace(make_host("wg-b", 1, sa("192.0.2.2:51820"), sa("198.51.100.2:50002")));
    add_peer(*a_, *b_, "b", "10.0.0.2/32", 1, version);
    add_peer(*b_, *a_, "a", "10.0.0.1/32", 0, version);
  }

  Host make_host(const std::string& name, int pq, SocketAddress address, SocketAddress relayed) {
    Host h{device::testing::make_node(name, *clock_, random_), address, relayed, {}, {}, {}, {}};
    h.socket = std::make_shared<FakeUdpSocket>(network_, address);
    h.tun = std::make_shared<FakeTun>();
    h.relay = std::make_shared<FakeUdpSocket>(network_, relayed, device::UDPSocket::Kind::Relayed);
    auto d = h.node.device->write();
    d->set_transports(h.socket, nullptr);
    d->set_turn_socket(h.relay);
    d->set_relayed_address(relayed.ip(), relayed.port());
    d->set_tun(h.tun);
    d->set_pq_private_key(pq_secret_[pq]);
    d->set_encryption(std::string(device::Device::kHandshakeMethodSetting),
                      std::string(noise::to_string(noise::HandshakeMethod::ClassicWireGuard)));
    return h;
  }

  void add_peer(Host& self, const Host& peer, const std::string& name, const std::string& range,
                int peer_pq, noise::ProtocolVersion version) {
    device::PeerUpdate u = device::testing::add_update(self.node, peer.node, name, {range});
    u.addressinfo = noise::PeerAddressInfo::create(
        std::nullopt, peer.address, std::nullopt, noise::AddressType::Public,
        noise::AddressType::None, noise::PathType::None, version, false, clock_->wall_now());
    u.pq_public_key = (key_dir_ / key_file(peer_pq)).string();
    if (!self.node.device->write()->update_peer(std::move(u))) fuzz::fail("peer not added");
  }

  static device::SharedTunnel tunnel_of(const Host& at, const Host& peer) {
    const auto p = at.node.device->read()->find_peer(peer.node.public_key);
    if (!p) fuzz::fail("peer missing");
    return p->read()->current_tunnel();
  }

  // The interface handler's step: encapsulate for the peer and send.
  void send_data(Host& from, Host& to, const Bytes& packet) {
    to.sent_to.push_back(packet);
    auto d = from.node.device->read();
    const auto peer = d->find_peer(to.node.public_key);
    auto p = peer->read();
    const TunnResult r = noise::Tunn::encapsulate_locked(*p->current_tunnel(), {packet}, out_);
    if (const auto* w = r.get_if<TunnResult::WriteToNetwork>()) {
      device::fallback_connectivity::send_to_endpoint(*d, *p, w->packet);
    } else if (const auto* ps = r.get_if<TunnResult::WritePackets>()) {
      device::fallback_connectivity::send_packets_to_endpoint(*d, *p, ps->packets);
    }
  }

  void pass(Host& h, device::UDPSocket& transport) {
    device::Device::receive_udp(h.node.device->read()->name(), transport, *h.node.device, *h.tun,
                                buffers_);
  }

  // Receive passes on both devices until the network is quiet (bounded).
  void settle() {
    for (int round = 0; round < 20; ++round) {
      bool any = false;
      for (Host* h : {&*a_, &*b_}) {
        for (auto* s : {h->socket.get(), h->relay.get()}) {
          for (int i = 0; i < 50 && network_->waiting(s->local()) > 0; ++i) {
            pass(*h, *s);
            any = true;
          }
        }
      }
      if (!any) return;
    }
  }

  // The last datagram waiting at `at`, taken off the network; the others are
  // delivered there first.
  std::optional<Bytes> take_last(Host& at) {
    std::optional<Bytes> last;
    for (int i = 0; i < 50; ++i) {
      auto d = network_->receive(at.address);
      if (!d) break;
      if (last) network_->send({*last, d->source, at.address});
      last = d->bytes;
      if (network_->waiting(at.address) == 0) break;
    }
    return last;
  }

  Bytes initiation_from_a(noise::HandshakeMethod method) {
    auto t = tunnel_of(*a_, *b_);
    auto w = t->write();
    const TunnResult r =
        noise::handshake::format_handshake_initiation(*w, method, w->cpa_kem(), out_, true);
    const auto* written = r.get_if<TunnResult::WriteToNetwork>();
    if (written == nullptr) return {};
    return {written->packet.begin(), written->packet.end()};
  }

  Bytes probe(uint8_t pick, fuzz::Input& in) {
    static constexpr std::array<uint32_t, 3> kRequestTypes = {2, 4, 6};
    const auto request =
        a_->node.device->read()->build_protocol_request(kRequestTypes[pick % 3], 7, 9, 500);
    Bytes plain;
    if (pick < 3) {
      const auto bytes = noise::encode_echo_request(request);
      plain.assign(bytes.begin(), bytes.end());
    } else {
      const auto bytes = noise::encode_echo_reply(
          noise::build_protocol_reply(request, kRequestTypes[pick % 3] + 1, clock_->wall_now()));
      plain.assign(bytes.begin(), bytes.end());
    }
    const auto mask = in.bytes(in.byte());
    for (size_t i = 0; i < mask.size() && i < plain.size(); ++i) plain[i] ^= mask[i];
    const auto session = tunnel_of(*a_, *b_)->read()->current_session();
    if (!session) return {};
    Bytes datagram(plain.size() + noise::kDataOverhead);
    auto sealed = session->encrypt_packet(plain, datagram, noise::kProtocolDataType);
    if (!sealed) return {};
    datagram.resize(sealed->size());
    return datagram;
  }

  Bytes membership(bool join) {
    auto t = tunnel_of(*a_, *b_);
    auto w = t->write();
    auto hs = w->handshake().lock();
    std::array<uint8_t, noise::kMembershipSignedSize> dst{};
    auto written = noise::format_multicast_membership_message(
        *w, *hs, kGroup, common::IpAddress::v4({10, 0, 0, 1}), join, dst);
    if (!written) fuzz::fail("no membership message");
    return {written->begin(), written->end()};
  }

  std::string multicast_db_text(const Host& h) {
    return h.node.device->read()->multicast_db()->read()->debug_text();
  }

  void record(fuzz::Input& in) {
    const auto kind = static_cast<Kind>(in.byte() % static_cast<uint8_t>(Kind::Count));
    const uint8_t flags = in.byte();
    Host* from = &*a_;
    Host* to = &*b_;
    Bytes datagram;
    std::optional<glenwick::handshakecert::PublicKey> rotated_to;
    switch (kind) {
      case Kind::Raw: {
        const auto raw = in.bytes(in.u16() % 2048);
        datagram.assign(raw.begin(), raw.end());
        break;
      }
      case Kind::ClassicInitiation:
        datagram = initiation_from_a(noise::HandshakeMethod::ClassicWireGuard);
        break;
      case Kind::Pq35Initiation:
        datagram = pq_initiations_[0];
        break;
      case Kind::Post35Initiation:
        datagram = pq_initiations_[1];
        break;
      case Kind::Response: {
        const Bytes init = initiation_from_a(noise::HandshakeMethod::ClassicWireGuard);
        network_->send({init, a_->address, b_->address});
        pass(*b_, *b_->socket);
        auto answer = take_last(*a_);
        if (!answer) return;
        datagram = std::move(*answer);
        std::swap(from, to);
        break;
      }
      case Kind::Data: {
        const auto plain = in.bytes(in.byte());
        const Bytes packet(plain.begin(), plain.end());
        send_data(*a_, *b_, packet);
        auto sent = take_last(*b_);
        if (!sent) return;
        datagram = std::move(*sent);
        break;
      }
      case Kind::ProtocolData:
        datagram = probe(static_cast<uint8_t>((flags >> 3) % 6), in);
        break;
      case Kind::KeyRotation:
        clock_->advance(common::Millis(1));  // a newer stamp than any before
        a_->node.rekey(random_);
        rotated_to = a_->node.public_key;
        datagram = device::testing::key_rotation_message(a_->node, b_->node, *clock_, random_);
        break;
      case Kind::Membership:
        datagram = membership((flags & 8) != 0);
        break;
      case Kind::Count:
        return;
    }
    if (datagram.empty()) return;

    const Bytes valid = datagram;
    if (kind != Kind::Raw) fuzz::apply_patches(in, datagram, flags & 3);
    const bool relayed = (flags & 4) != 0;
    const std::string db_before = multicast_db_text(*to);
    network_->send({datagram, from->address, relayed ? to->relayed : to->address});
    pass(*to, relayed ? *to->relay : *to->socket);

    if (rotated_to) {
      const bool rotated = to->node.device->read()->find_peer(*rotated_to) != nullptr;
      const bool intact = !fuzz::differs(datagram, valid, 0, kRotationAuthenticatedEnd);
      if (intact && !rotated) fuzz::fail("intact key-rotation message not applied");
      if (!intact && rotated) fuzz::fail("damaged key-rotation message applied");
    }
    if (kind == Kind::Membership) {
      const bool intact = !fuzz::differs(datagram, valid, 0, 4) &&
                          !fuzz::differs(datagram, valid, 8, kMembershipAuthenticatedEnd);
      const std::string db_after = multicast_db_text(*to);
      const auto* listeners = to->node.device->read()->multicast_db()->read()->find(kGroup);
      const bool listed = listeners != nullptr && listeners->size() == 1;
      if (!intact && db_after != db_before) fuzz::fail("damaged membership message applied");
      if (intact && listed != ((flags & 8) != 0)) fuzz::fail("intact membership not applied");
    }
    settle();
  }

  // Every packet written to h's interface was sent to it, cut at its
  // header's length, and comes from the peer's range; none more often than sent.
  static void check_interface(const Host& h, const common::IpAddress& peer_source) {
    const auto written = h.tun->written();
    if (written.size() > h.sent_to.size()) fuzz::fail("more packets delivered than sent");
    for (const Bytes& p : written) {
      if (p.size() < 20 || common::IpAddress::v4({p[12], p[13], p[14], p[15]}) != peer_source) {
        fuzz::fail("packet from outside the peer's range delivered");
      }
      bool found = false;
      for (const Bytes& s : h.sent_to) {
        if (s.size() >= p.size() && std::equal(p.begin(), p.end(), s.begin())) found = true;
      }
      if (!found) fuzz::fail("delivered packet was never sent");
    }
  }

  common::testing::TempDir key_dir_;
  std::array<std::shared_ptr<const common::SecretBytes>, 2> pq_secret_;
  std::vector<Bytes> pq_initiations_;
  std::optional<common::FakeClock> clock_;
  common::DeterministicRandom random_{kSeed};
  std::shared_ptr<MemoryNetwork> network_;
  std::optional<Host> a_;
  std::optional<Host> b_;
  device::ReceiveBuffers buffers_;
  Bytes out_ = Bytes(65535);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::run_world<World>(data, size);
}
