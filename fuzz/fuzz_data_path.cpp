// The data path: session decryption, the replay window and the inner IP
// header. Two tunnels from fixed seeds complete a classic handshake; the input
// then sends packets of its choosing either way and delivers the datagrams,
// damaged or not, in any order and any number of times, through the receiving
// end's device limiter and tunnel. What must hold:
//   - a delivered inner packet is a prefix of a packet that was sent, cut at
//     its header's length, from a datagram delivered unchanged;
//   - no datagram is opened twice;
//   - an unchanged datagram whose session is still in its slot is opened the
//     first time, and its plaintext handled as its header says: an empty one
//     is a keepalive, a whole IPv4 or IPv6 packet goes to the interface with
//     the header's source address, anything else is an invalid packet;
//   - a changed datagram is refused (or, its type changed, is no data).
//
// Input: a run of operations, each one byte (bits 0-1 what, bit 2 which way)
// followed by its arguments:
//   0 send:      [1] n [n] plaintext
//   1 deliver a damaged copy:  [1] which datagram, then one patch (fuzz_input.h)
//   2 deliver an intact copy:  [1] which datagram
//   3 handshake again (the sessions move on to the next slot; at most 40)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/handshake_fuzz.h"
#include "pq_glenwick/src/noise/parsed_packet.h"
#include "pq_glenwick/src/noise/session.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace {

namespace noise = glenwick::noise;
using noise::Tunn;
using noise::TunnResult;
using noise::testing::TunnelPair;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kPairSeed = 4;
constexpr size_t kMaxDatagrams = 256;  // far fewer than the 1024 counters of the window
// Fewer handshake messages than a device limiter takes before it asks for
// cookies (its count is reset every second, and the clock here hardly moves).
constexpr int kMaxHandshakes = 40;

struct Sent {
  Bytes datagram;
  Bytes plaintext;
  bool to_b = true;
  bool opened = false;
};

// What the receiver must make of a plaintext: nothing (a keepalive), the
// packet cut at its header's length with the header's source, or a refusal.
struct Expected {
  enum class What { Keepalive, V4, V6, Invalid } what = What::Invalid;
  size_t length = 0;
};

size_t be16(const Bytes& p, size_t at) { return size_t{p[at]} << 8 | p[at + 1]; }

Expected expected_for(const Bytes& p) {
  if (p.empty()) return {Expected::What::Keepalive, 0};
  const uint8_t version = p[0] >> 4;
  if (version == 4 && p.size() >= 20) {
    const size_t total = be16(p, 2);
    if (total >= 20 && total <= p.size()) return {Expected::What::V4, total};
  } else if (version == 6 && p.size() >= 40) {
    const size_t total = 40 + be16(p, 4);
    if (total <= p.size()) return {Expected::What::V6, total};
  }
  return {};
}

void check_opened(const TunnResult& r, const Bytes& plaintext) {
  const Expected e = expected_for(plaintext);
  const std::span<const uint8_t> p(plaintext);
  switch (e.what) {
    case Expected::What::Keepalive:
      if (!r.is<TunnResult::Done>()) fuzz::fail("keepalive not taken as one");
      return;
    case Expected::What::V4: {
      const auto* v4 = r.get_if<TunnResult::WriteToTunnelV4>();
      if (v4 == nullptr || !std::ranges::equal(v4->packet, p.first(e.length)) ||
          v4->source != common::IpAddress::v4({p[12], p[13], p[14], p[15]})) {
        fuzz::fail("IPv4 packet not delivered as sent");
      }
      return;
    }
    case Expected::What::V6: {
      const auto* v6 = r.get_if<TunnResult::WriteToTunnelV6>();
      std::array<uint8_t, 16> source{};
      std::copy_n(p.begin() + 8, 16, source.begin());
      if (v6 == nullptr || !std::ranges::equal(v6->packet, p.first(e.length)) ||
          v6->source != common::IpAddress::v6(source)) {
        fuzz::fail("IPv6 packet not delivered as sent");
      }
      return;
    }
    case Expected::What::Invalid:
      if (r.error() != noise::TunnelError::InvalidPacket) fuzz::fail("bad inner packet delivered");
      return;
  }
}

class World {
 public:
  World() {
    common::log::set_max_level(common::log::Level::Off);
    pair_.emplace(kPairSeed);
  }

  void run(fuzz::Input& in) {
    handshake_fuzz::reopen_tunnels(*pair_, kPairSeed, noise::RateLimiter::kDeviceLimit);
    sent_.clear();
    handshakes_ = 0;
    handshake(true);
    while (!in.empty()) {
      const uint8_t op = in.byte();
      const bool to_b = (op & 4) == 0;
      switch (op & 3) {
        case 0:
          send(to_b, in.bytes(in.byte()));
          break;
        case 1:
        case 2:
          if (sent_.empty()) break;
          deliver(sent_[in.byte() % sent_.size()], (op & 3) == 1, in);
          break;
        case 3:
          handshake(to_b);
          break;
      }
    }
  }

 private:
  void handshake(bool a_initiates) {
    if (++handshakes_ > kMaxHandshakes) return;
    // A responder takes only initiations stamped later than the last one.
    pair_->clock.advance(common::Millis(1));
    auto a = pair_->a.tunnel->write();
    auto b = pair_->b.tunnel->write();
    if (a_initiates) {
      (void)noise::testing::complete_handshake(*pair_, *a, *b);
    } else {
      (void)noise::testing::complete_handshake(*pair_, *b, *a);
    }
  }

  void send(bool to_b, std::span<const uint8_t> plaintext) {
    if (sent_.size() >= kMaxDatagrams) return;
    auto from = (to_b ? pair_->a : pair_->b).tunnel->write();
    const TunnResult r = from->encapsulate({plaintext}, buf_);
    const auto* w = r.get_if<TunnResult::WriteToNetwork>();
    if (w == nullptr) fuzz::fail("no datagram from a tunnel with a session");
    sent_.push_back(
        {{w->packet.begin(), w->packet.end()}, {plaintext.begin(), plaintext.end()}, to_b});
  }

  // Whether the receiver still holds the session the datagram was sealed in.
  bool session_held(const Sent& s) {
    const uint32_t index = common::load_u32_le(s.datagram.data() + 4);
    auto to = (s.to_b ? pair_->b : pair_->a).tunnel->read();
    const auto session = *to->session(index & 7)->read();
    return session && session->receiving_index() == index;
  }

  void deliver(Sent& s, bool damage, fuzz::Input& in) {
    Bytes datagram = s.datagram;
    if (damage) fuzz::apply_patches(in, datagram, 1);
    // A damaged copy that equals another datagram is that datagram.
    Sent* same = nullptr;
    for (Sent& other : sent_) {
      if (other.datagram == datagram && other.to_b == s.to_b) same = &other;
    }
    const bool held = same != nullptr && session_held(*same);
    const TunnResult r = [&] {
      auto to = (s.to_b ? pair_->b : pair_->a).tunnel->write();
      return pair_->deliver(*to, datagram, buf_);
    }();

    if (same == nullptr) {
      const auto parsed = noise::ParsedPacket::parse(datagram);
      const bool still_data = parsed && parsed->kind() == noise::ParsedPacket::Kind::Data;
      if (!(r.is<TunnResult::Err>() || (r.is<TunnResult::Done>() && !still_data))) {
        fuzz::fail("damaged datagram opened");
      }
      return;
    }
    if (same->opened) {
      if (!r.is<TunnResult::Err>()) fuzz::fail("datagram opened twice");
      return;
    }
    if (!held) {
      if (!r.is<TunnResult::Err>()) fuzz::fail("datagram of a dropped session opened");
      return;
    }
    check_opened(r, same->plaintext);
    same->opened = true;
  }

  std::optional<TunnelPair> pair_;
  std::vector<Sent> sent_;
  int handshakes_ = 0;
  Bytes buf_ = Bytes(65535);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::run_world<World>(data, size);
}
