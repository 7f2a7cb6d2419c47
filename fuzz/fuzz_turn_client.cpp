// The TURN client's handling of what its server sends: an allocation granted
// by a server model (pq_glenwick/tests/turn_server_model.h), then steps the
// input chooses: sends to peers, answers to the client's requests (granted,
// refused signed or unsigned, for another method, with odd lifetimes,
// damaged, forged 438s with a fresh NONCE or none, the server's own 438
// after it changed its nonce), peers' datagrams as the server relays them,
// any bytes at all from the server's address, and steps of the clock. The
// server refuses one peer IP forever (coturn's denied-peer-ip). What must
// hold:
//   - a peer's datagram relayed by the server is delivered as that peer's,
//     with its bytes, or not at all;
//   - a send to a peer goes out as a Send indication to that peer, or as
//     ChannelData on a number the server binds to that peer or to nobody;
//   - the client asks for no binding RFC 8656 forbids (a number or address
//     still held by another binding, or within 5 minutes of its end);
//   - what the client holds stays within its bounds, and one step queues a
//     bounded number of datagrams;
//   - requests for one peer are bounded in time, whatever the sends and the
//     answers: in any kWindow, at most kPerWindow CreatePermission
//     transmissions per peer IP and as many ChannelBind per peer address;
//   - every authenticated request names the realm of the challenge.
// A client that failed is started again with a fresh server.
//
// Input: steps of [1] op, then by op: 0 send [1] peer [1] length;
// 1 answer [1] which request (newest first) [1] how [1] code or patch
// offset ([1] mask); 2 a peer's datagram [1] peer; 3 the clock [2] ms x 10;
// 4 bytes from the server [1] length [n]; 5 ChannelData [2] number [1] length.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/random.h"
#include "fuzz/fuzz_input.h"
#include "pq_glenwick/src/device/turn_client.h"
#include "pq_glenwick/tests/turn_server_model.h"

namespace {

namespace device = glenwick::device;
namespace noise = glenwick::noise;
using device::TurnClientCore;
using device::testing::TurnServerModel;

const common::SocketAddress kServer{common::IpAddress::v4({192, 0, 2, 1}), 3478};
const common::SocketAddress kRelayed{common::IpAddress::v4({192, 0, 2, 1}), 50000};
// Requests the input can answer, newest first.
constexpr size_t kRemembered = 32;
// The server answers a request (its last transmission) within this, or
// never: the client gives up 32 s after the last one (RFC 8489's Rm x RTO).
constexpr common::Seconds kServerDelay{30};
constexpr uint16_t kCodes[] = {400, 401, 403, 437, 438, 486, 500, 508};
// The peer (peer_of) whose IP the server refuses.
constexpr uint8_t kDenied = 9;
// A request chain (the request and the retries its 438s start) transmits
// at most max_transmits times per transaction; in any window one chain and
// what follows it (after a refusal, the permission retry at the earliest;
// after no answer, at once) stay within twice a whole chain.
constexpr common::Seconds kWindow{60};
constexpr size_t kPerWindow =
    2 * (TurnClientCore::kMaxNonceRetries + 1) * glenwick::device::TurnTimings{}.max_transmits;

// Two ports of one IP, IPv6 with and without a scope, and 256 more.
common::SocketAddress peer_of(uint8_t index) {
  static const common::IpAddress link_local = *common::IpAddress::parse("fe80::1");
  static const common::IpAddress global = *common::IpAddress::parse("2001:db8::7");
  switch (index) {
    case 0: return {common::IpAddress::v4({10, 0, 0, 1}), 1000};
    case 1: return {common::IpAddress::v4({10, 0, 0, 1}), 1001};
    case 2: return {link_local, 1000, 0, 3};
    case 3: return {global, 1000};
    default: return {common::IpAddress::v4({10, 2, 0, index}), uint16_t(2000 + index % 4)};
  }
}
common::SocketAddress relay_form(const common::SocketAddress& a) { return {a.ip(), a.port()}; }

std::vector<uint8_t> channel_data(uint16_t number, std::span<const uint8_t> payload) {
  common::ByteWriter w(4 + payload.size());
  w.u16_be(number);
  w.u16_be(static_cast<uint16_t>(payload.size()));
  w.bytes(payload);
  return w.take();
}

class World {
 public:
  World() { start(); }

  void run(fuzz::Input& in) {
    while (!in.empty()) {
      if (core_->phase() != TurnClientCore::Phase::Allocated) start();
      const auto before = core_->footprint();
      switch (in.byte() % 6) {
        case 0: send(in); break;
        case 1: answer(in); break;
        case 2: from_peer(in.byte()); break;
        case 3:
          clock_.advance(common::Millis(uint64_t{in.u16()} * 10));
          core_->poll(out_);
          break;
        case 4: (void)core_->handle(in.bytes(in.byte()), out_); break;
        default: {
          const uint16_t number = in.u16();
          (void)core_->handle(channel_data(number, in.bytes(in.byte())), out_);
        }
      }
      settle(before);
    }
  }

 private:
  // A new client and server, through the challenge to a granted allocation.
  void start() {
    core_ = std::make_unique<TurnClientCore>(kServer, std::string(TurnServerModel::kUser),
                                             common::SecretBytes(common::as_bytes(
                                                 TurnServerModel::kPassword)),
                                             clock_, random_);
    server_ = std::make_unique<TurnServerModel>(kRelayed);
    server_->deny(peer_of(kDenied).ip());
    requests_.clear();
    sent_for_.clear();
    out_.clear();
    core_->start_allocate(out_);
    const auto first = out_.at(0);
    out_.clear();
    (void)core_->handle(TurnServerModel::refuse(first, 401), out_);
    const auto second = out_.at(0);
    out_.clear();
    (void)core_->handle(server_->grant(second, clock_.now()), out_);
    if (core_->phase() != TurnClientCore::Phase::Allocated) fuzz::fail("scripted allocation");
  }

  void send(fuzz::Input& in) {
    const common::SocketAddress peer = peer_of(in.byte());
    const std::vector<uint8_t> payload(in.byte(), 0x5A);
    if (!core_->send(peer, payload, out_) || out_.empty()) return;
    const std::vector<uint8_t>& carrier = out_.back();
    if ((carrier[0] & 0xC0) == 0x40) {
      const uint16_t number = static_cast<uint16_t>(carrier[0] << 8 | carrier[1]);
      const auto bound = server_->bound_peer(number, clock_.now());
      if (bound && *bound != relay_form(peer)) fuzz::fail("ChannelData on another peer's number");
      return;
    }
    const auto m = noise::parse_stun_message(carrier);
    const auto* to = m ? m->find(noise::stun_attr::kXorPeerAddress) : nullptr;
    if (to == nullptr || m->method != noise::stun_method::kSend) fuzz::fail("a send's carrier");
    const auto address = noise::decode_stun_xor_address(to->value, m->transaction_id);
    if (!address || *address != relay_form(peer)) fuzz::fail("Send indication to another peer");
  }

  void answer(fuzz::Input& in) {
    if (requests_.empty()) return;
    Request& chosen = requests_[in.byte() % requests_.size()];
    const std::vector<uint8_t> request = chosen.bytes;
    const uint8_t how = in.byte() % 11;
    const uint16_t code = kCodes[in.byte() % std::size(kCodes)];
    const auto m = TurnServerModel::parse(request);
    // The server's own answers (a grant, a signed refusal, its 438 after it
    // changed its nonce): one per request, in time; anyone may send the
    // others.
    const bool servers = how == 0 || how == 1 || how == 5 || how == 7 || how == 10;
    if (servers) {
      if (chosen.answered || clock_.now() - chosen.sent_at > kServerDelay) return;
      chosen.answered = true;
    }
    std::vector<uint8_t> reply;
    switch (how) {
      case 0: reply = server_->grant(request, clock_.now()); break;
      case 1: reply = TurnServerModel::error(request, code, true); break;
      case 2: reply = TurnServerModel::error(request, code, false); break;
      case 3: reply = server_->success(request, 600, false); break;
      case 4:  // signed, for another method
        reply = server_->success(request, 600, true, m.method == noise::stun_method::kChannelBind
                                                         ? noise::stun_method::kCreatePermission
                                                         : noise::stun_method::kChannelBind);
        break;
      case 5:
        if (m.method == noise::stun_method::kRefresh || m.method == noise::stun_method::kAllocate) {
          reply = server_->success(request, code % 16);  // a tiny lifetime
        } else {
          reply = server_->grant(request, clock_.now());
        }
        break;
      case 6:
        // Not "n" + std::to_string(code): g++ 12 -O3 misreads the inlined insert as an
        // overlapping copy (-Werror=restrict).
        reply = TurnServerModel::error(request, 438, false, fmt::format("n{}", code));
        break;
      case 7:  // granted, then damaged on its way
        reply = server_->grant(request, clock_.now());
        fuzz::apply_patches(in, reply, 1);
        break;
      case 8:  // a 438 without NONCE
        reply = TurnServerModel::error(request, 438, false, "", kForgedRealm);
        break;
      case 9:  // a 438 with a fresh NONCE, naming another realm
        reply = TurnServerModel::error(request, 438, false, "forged", kForgedRealm);
        break;
      default:  // the server's nonce changed since: a stale one gets its 438
        server_->rotate_nonce(fmt::format("r{}", ++rotations_));
        reply = server_->grant(request, clock_.now());
    }
    if (server_->forbidden_binds != 0) fuzz::fail("a binding RFC 8656 forbids");
    (void)core_->handle(reply, out_);
  }

  void from_peer(uint8_t index) {
    const common::SocketAddress peer = relay_form(peer_of(index));
    const std::string tag = fmt::format("from {}", peer.to_string());
    const auto datagram = server_->from_peer(peer, common::as_bytes(tag), clock_.now());
    if (!datagram) return;
    const auto got = core_->handle(*datagram, out_);
    if (!got) return;
    if (got->peer != peer) fuzz::fail("a peer's datagram delivered as another's");
    if (std::string(got->payload.begin(), got->payload.end()) != tag) {
      fuzz::fail("a peer's datagram delivered with other bytes");
    }
  }

  // Bounds after a step; the requests it queued become answerable.
  void settle(const TurnClientCore::Footprint& before) {
    const auto now = core_->footprint();
    if (now.permissions > TurnClientCore::kMaxPermissions) fuzz::fail("permissions unbounded");
    if (now.channels > TurnClientCore::kLastChannel - TurnClientCore::kFirstChannel + 1u) {
      fuzz::fail("channels unbounded");
    }
    if (now.requests > now.permissions + now.channels + 2) fuzz::fail("requests unbounded");
    if (now.waiting_bytes > TurnClientCore::kMaxWaitingBytes) fuzz::fail("waiting unbounded");
    if (out_.size() > before.requests + TurnClientCore::kMaxRenewalsPerPoll +
                          TurnClientCore::kMaxWaiting + 3) {
      fuzz::fail("one step queued too much");
    }
    for (auto& d : out_) {
      const auto m = noise::parse_stun_message(d);
      if (!m || m->cls != noise::StunClass::Request) continue;
      if (const auto* realm = m->find(noise::stun_attr::kRealm);
          realm != nullptr &&
          std::string(realm->value.begin(), realm->value.end()) != TurnServerModel::kRealm) {
        fuzz::fail("a request names another realm");
      }
      count_for_peer(*m);
      // A retransmission: the same request, sent again now.
      const auto again = std::find_if(requests_.begin(), requests_.end(),
                                      [&](const Request& r) { return r.bytes == d; });
      Request r{std::move(d), clock_.now(), false};
      if (again != requests_.end()) {
        r.answered = again->answered;
        requests_.erase(again);
      }
      requests_.push_front(std::move(r));
      if (requests_.size() > kRemembered) requests_.pop_back();
    }
    out_.clear();
  }

  // A CreatePermission (by the peer's IP) or ChannelBind (by its address)
  // going out now, against kPerWindow.
  void count_for_peer(const noise::StunMessage& m) {
    const bool permission = m.method == noise::stun_method::kCreatePermission;
    if (!permission && m.method != noise::stun_method::kChannelBind) return;
    const auto* to = m.find(noise::stun_attr::kXorPeerAddress);
    const auto peer = to ? noise::decode_stun_xor_address(to->value, m.transaction_id)
                         : common::Result<common::SocketAddress, noise::StunError>(
                               common::fail(noise::StunError::kBadAttribute));
    if (!peer) return;
    const common::SocketAddress key = permission ? common::SocketAddress(peer->ip(), 0) : *peer;
    auto& times = sent_for_[{permission, key}];
    times.push_back(clock_.now());
    while (clock_.now() - times.front() >= kWindow) times.pop_front();
    if (times.size() > kPerWindow) fuzz::fail("requests for one peer unbounded in time");
  }

  static constexpr std::string_view kForgedRealm = "forged.example";
  common::FakeClock clock_;
  common::DeterministicRandom random_{72};
  std::unique_ptr<TurnClientCore> core_;
  std::unique_ptr<TurnServerModel> server_;
  struct Request {
    std::vector<uint8_t> bytes;
    common::MonoTime sent_at{0};  // its last transmission
    bool answered = false;        // by the server
  };
  std::deque<Request> requests_;
  // Transmission times of CreatePermission (by IP: port 0) and ChannelBind
  // (by address), within the last kWindow.
  std::map<std::pair<bool, common::SocketAddress>, std::deque<common::MonoTime>> sent_for_;
  uint32_t rotations_ = 0;
  device::TurnOutbox out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World world;
  fuzz::Input in(data, size);
  world.run(in);
  return 0;
}
