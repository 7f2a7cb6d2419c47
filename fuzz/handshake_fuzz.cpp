#include "fuzz/handshake_fuzz.h"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/log.h"
#include "common/testing/testing.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/oqs_random.h"
#include "oqs/tests/test_keys.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/messages.h"
#include "pq_glenwick/src/noise/parsed_packet.h"
#include "pq_glenwick/src/noise/pq_handshake.h"
#include "pq_glenwick/src/noise/pq_kem.h"
#include "pq_glenwick/tests/tunnel_pair.h"

namespace handshake_fuzz {
namespace {

namespace noise = glenwick::noise;
using noise::Tunn;
using noise::TunnResult;
using noise::testing::TunnelPair;
using Bytes = std::vector<uint8_t>;

// Draws made before the initiator writes and before the responder answers.
// Constants, so that a run repeats exactly and corpus files keep their meaning.
constexpr uint64_t kPairSeed = 32;
constexpr uint64_t kInitiatorSeed = 0x1111;
constexpr uint64_t kResponderSeed = 0x2222;

// Both post-quantum initiations: [4] type [4] sender [1184] ephemeral, then
// the McEliece ciphertext.
constexpr size_t kMcElieceOffset = 8 + noise::pq::kKyberPublicKeyBytes;

constexpr uint8_t kRecomputeMac1 = 1;
constexpr uint8_t kThenValid = 2;

std::optional<noise::testing::PqSetup> pq_setup(Kind kind, const std::filesystem::path& dir) {
  if (kind == Kind::ClassicInitiation || kind == Kind::ClassicResponse ||
      kind == Kind::CookieReply) {
    return std::nullopt;
  }
  noise::testing::PqSetup pq;
  pq.key_dir = dir;
  const auto& a = oqs::testing::mceliece_test_keys(0);
  const auto& b = oqs::testing::mceliece_test_keys(1);
  pq.a_keys = {a.public_key, a.secret_key};
  pq.b_keys = {b.public_key, b.secret_key};
  const bool post35 = kind == Kind::Post35Initiation || kind == Kind::Post35Response;
  pq.peer_version = post35 ? noise::ProtocolVersion{3, 6, 0} : noise::ProtocolVersion{3, 5, 0};
  return pq;
}

noise::EphemeralSecret clone_secret(const noise::EphemeralSecret& s) {
  if (const auto* x = std::get_if<noise::EphemeralX25519>(&s)) {
    return noise::EphemeralX25519{x->key.clone()};
  }
  if (const auto* v = std::get_if<noise::EphemeralVarlow>(&s)) {
    return noise::EphemeralVarlow{v->key.clone()};
  }
  return noise::EphemeralKyber768{std::get<noise::EphemeralKyber768>(s).key.clone()};
}

noise::HandshakeInitSentState clone_sent(const noise::HandshakeInitSentState& s) {
  return {s.local_index, s.hash.clone(), s.chaining_key.clone(), clone_secret(s.ephemeral_private),
          s.time_sent};
}

// The bytes of a WriteToNetwork result; nothing for any other result.
std::optional<Bytes> written(const TunnResult& r) {
  const auto* w = r.get_if<TunnResult::WriteToNetwork>();
  if (w == nullptr) return std::nullopt;
  return Bytes(w->packet.begin(), w->packet.end());
}

Bytes must_write(const TunnResult& r, const char* what) {
  auto bytes = written(r);
  if (!bytes) fuzz::fail(what);
  return *bytes;
}

class World {
 public:
  explicit World(Kind kind) : kind_(kind), pq_(pq_setup(kind, key_dir_.path())) {
    // Per-input logs would drown the run; the formatting is still compiled in.
    common::log::set_max_level(common::log::Level::Off);
    fuzz::use_repeatable_oqs_random();
    pair_.emplace(kPairSeed, pq_ ? &*pq_ : nullptr);
    if (kind == Kind::CookieReply) return;  // made per input: cheap, classic

    reset();
    initiation_ = initiate();
    {
      auto a = pair_->a.tunnel->write();
      auto hs = a->handshake().lock();
      sent_.emplace(clone_sent(std::get<noise::HandshakeInitSentState>(hs->state)));
    }
    if (kind == Kind::Pq35Initiation || kind == Kind::Post35Initiation) {
      decapsulation_.emplace();
      decapsulation_->secret_key = pair_->b.pq_private_key;
      std::copy_n(initiation_.begin() + kMcElieceOffset, noise::pq::kMcElieceCiphertextBytes,
                  decapsulation_->ciphertext.begin());
      if (!noise::pq::mceliece_decaps(decapsulation_->shared_secret, decapsulation_->ciphertext,
                                      decapsulation_->secret_key->span())) {
        fuzz::fail("valid McEliece ciphertext does not decapsulate");
      }
    }
    response_ = must_write(deliver_to_b(initiation_, kResponderSeed), "valid initiation refused");
    keepalive_ = must_write(deliver_to_a(response_), "valid response refused");
    if (!deliver_to_b(keepalive_, kResponderSeed).is<TunnResult::Done>()) {
      fuzz::fail("first keepalive of the valid exchange refused");
    }
  }

  void run(fuzz::Input& in) {
    const uint8_t flags = in.byte();
    switch (kind_) {
      case Kind::ClassicInitiation:
      case Kind::Pq35Initiation:
      case Kind::Post35Initiation:
        run_initiation(in, flags);
        return;
      case Kind::ClassicResponse:
      case Kind::Pq35Response:
      case Kind::Post35Response:
        run_response(in, flags);
        return;
      case Kind::CookieReply:
        run_cookie_reply(in, flags);
        return;
    }
  }

 private:
  // For the cookie reply the responder is always under load.
  void reset() {
    reopen_tunnels(*pair_, kPairSeed,
                   kind_ == Kind::CookieReply ? 0 : noise::RateLimiter::kDeviceLimit);
    fuzz::reseed_oqs_random(kPairSeed);
  }

  void reseed(uint64_t seed) {
    pair_->random = common::DeterministicRandom(seed);
    fuzz::reseed_oqs_random(seed);
  }

  Bytes initiate() {
    reseed(kInitiatorSeed);
    auto a = pair_->a.tunnel->write();
    return must_write(noise::handshake::format_handshake_initiation(
                          *a, pair_->method, pair_->cpa_kem, buf_, /*force=*/true),
                      "the initiator wrote no initiation");
  }

  // An error, or nothing to do for a message whose changed type made it
  // something other than a handshake message (protocol data, membership).
  static bool refused(const TunnResult& r, std::span<const uint8_t> msg) {
    if (r.is<TunnResult::Err>()) return true;
    const auto parsed = noise::ParsedPacket::parse(msg);
    return r.is<TunnResult::Done>() && !(parsed && parsed->is_handshake());
  }

  // Whether the end holds any session (a refused message must not leave one).
  static bool has_session(const std::shared_ptr<common::RwLock<Tunn>>& tunnel) {
    auto t = tunnel->read();
    for (size_t i = 0; i < noise::kSessionSlots; ++i) {
      if (*t->session(i)->read()) return true;
    }
    return false;
  }
  bool a_has_cookie() {
    auto a = pair_->a.tunnel->write();
    return a->handshake().lock()->cookies.cookie.has_value();
  }

  // The device decapsulates a post-quantum initiation's McEliece ciphertext
  // once, while it finds the sender, and hands the result to the tunnel with
  // the packet; the tunnel takes it only for the same ciphertext. So here:
  // with the valid initiation's decapsulation, whatever the input changed.
  TunnResult deliver_to_b(std::span<const uint8_t> datagram, uint64_t seed) {
    reseed(seed);
    auto b = pair_->b.tunnel->write();
    if (!decapsulation_) return pair_->deliver(*b, datagram, buf_);
    noise::VerifiedPacket verified = pair_->b.device_limiter->verify_packet(
        pair_->a.address, datagram, buf_, pair_->b.certificate->public_key().as_bytes(), true,
        *pair_->b.stun);
    if (auto* result = std::get_if<TunnResult>(&verified)) return std::move(*result);
    return b->handle_verified_packet(std::get<noise::ParsedPacket>(verified), buf_,
                                     &*decapsulation_);
  }
  TunnResult deliver_to_a(std::span<const uint8_t> datagram) {
    auto a = pair_->a.tunnel->write();
    return pair_->deliver(*a, datagram, buf_);
  }

  static std::array<uint8_t, 16> mac1_for(std::span<const uint8_t> msg,
                                          const noise::RateLimiter& receiver) {
    return glenwick::crypto::blake2s::mac(receiver.mac1_key(),
                                          msg.first(msg.size() - noise::kMacTrailerSize));
  }

  // The valid message with the input's patches; mac1 recomputed for the
  // receiver when the flags ask for it.
  static Bytes patched(const Bytes& valid, fuzz::Input& in, uint8_t flags,
                       const noise::RateLimiter& receiver) {
    Bytes msg = valid;
    fuzz::apply_patches(in, msg);
    if ((flags & kRecomputeMac1) != 0) {
      const auto mac1 = mac1_for(msg, receiver);
      std::copy(mac1.begin(), mac1.end(), msg.end() - noise::kMacTrailerSize);
    }
    return msg;
  }

  // The type, everything between the sender index and mac1, or a mac1 that
  // is not the receiver's MAC of the message. (The sender index is the
  // receiver's to echo; mac2 is read only under load.)
  static bool authenticated_bytes_differ(const Bytes& msg, const Bytes& valid,
                                         const noise::RateLimiter& receiver) {
    const size_t mac1_at = msg.size() - noise::kMacTrailerSize;
    const auto mac1 = mac1_for(msg, receiver);
    return fuzz::differs(msg, valid, 0, 4) || fuzz::differs(msg, valid, 8, mac1_at) ||
           !std::equal(mac1.begin(), mac1.end(), msg.begin() + static_cast<ptrdiff_t>(mac1_at));
  }

  // The answer to a message accepted with a (maybe) changed sender index:
  // the valid answer with the receiver field naming that index; mac1 covers
  // the field, so it is compared only when the index is unchanged.
  static bool answered_as_valid(const Bytes& answer, const Bytes& valid_answer,
                                std::span<const uint8_t> sender_index, bool mac1_covers_index) {
    if (answer.size() != valid_answer.size() || answer.size() < 16) return false;
    if (fuzz::differs(answer, valid_answer, 0, 8)) return false;
    if (!std::equal(sender_index.begin(), sender_index.end(), answer.begin() + 8)) return false;
    const bool index_changed = fuzz::differs(answer, valid_answer, 8, 12);
    const size_t end = mac1_covers_index && index_changed ? answer.size() - 32 : answer.size();
    return !fuzz::differs(answer, valid_answer, 12, end);
  }

  void run_initiation(fuzz::Input& in, uint8_t flags) {
    reset();
    const Bytes msg = patched(initiation_, in, flags, *pair_->b.device_limiter);
    const TunnResult r = deliver_to_b(msg, kResponderSeed);
    if (authenticated_bytes_differ(msg, initiation_, *pair_->b.device_limiter)) {
      if (!refused(r, msg) || has_session(pair_->b.tunnel)) {
        fuzz::fail("initiation with changed bytes accepted");
      }
      if ((flags & kThenValid) != 0) {
        const auto again = written(deliver_to_b(initiation_, kResponderSeed));
        if (!again || *again != response_) fuzz::fail("refused initiation left state behind");
      }
      return;
    }
    const auto answer = written(r);
    if (!answer) fuzz::fail("initiation with intact authenticated bytes refused");
    if (!answered_as_valid(*answer, response_, std::span(msg).subspan(4, 4), true)) {
      fuzz::fail("initiation answered unlike the valid one");
    }
  }

  void run_response(fuzz::Input& in, uint8_t flags) {
    reset();
    {
      auto a = pair_->a.tunnel->write();
      a->handshake().lock()->state = clone_sent(*sent_);
    }
    const Bytes msg = patched(response_, in, flags, *pair_->a.device_limiter);
    const TunnResult r = deliver_to_a(msg);
    if (authenticated_bytes_differ(msg, response_, *pair_->a.device_limiter)) {
      if (!refused(r, msg) || has_session(pair_->a.tunnel)) {
        fuzz::fail("response with changed bytes accepted");
      }
      if ((flags & kThenValid) != 0) {
        const auto again = written(deliver_to_a(response_));
        if (!again || *again != keepalive_) fuzz::fail("refused response spoilt the handshake");
      }
      return;
    }
    const auto answer = written(r);
    if (!answer) fuzz::fail("response with intact authenticated bytes refused");
    // The keepalive names the responder by the response's sender field.
    Bytes expected = keepalive_;
    std::copy_n(msg.begin() + 4, 4, expected.begin() + 4);
    if (*answer != expected) fuzz::fail("response completed with other keys than the valid one");
  }

  void run_cookie_reply(fuzz::Input& in, uint8_t flags) {
    reset();
    const Bytes initiation = initiate();
    const Bytes reply = must_write(deliver_to_b(initiation, kResponderSeed), "no cookie reply");
    if (reply.size() != noise::kCookieReplySize) {
      fuzz::fail("loaded responder did not send a cookie");
    }
    Bytes msg = reply;
    fuzz::apply_patches(in, msg);
    const TunnResult r = deliver_to_a(msg);
    bool stored = a_has_cookie();
    if (msg != reply && (stored || !(r.is<TunnResult::Err>() || r.is<TunnResult::Done>()))) {
      fuzz::fail("changed cookie reply accepted");
    }
    if (msg == reply && !(stored && r.is<TunnResult::Done>())) {
      fuzz::fail("valid cookie reply refused");
    }
    if (!stored && (flags & kThenValid) != 0) {
      stored = deliver_to_a(reply).is<TunnResult::Done>() && a_has_cookie();
      if (!stored) fuzz::fail("refused cookie reply spoilt the next one");
    }
    // The next initiation carries mac2 under the stored cookie, if any.
    const Bytes next = initiate();
    const auto answer = written(deliver_to_b(next, kResponderSeed));
    const size_t expected = stored ? noise::kHandshakeResponseSize : noise::kCookieReplySize;
    if (!answer || answer->size() != expected) {
      fuzz::fail(stored ? "stored cookie did not pass the loaded responder"
                        : "initiation without a cookie passed the loaded responder");
    }
  }

  const Kind kind_;
  common::testing::TempDir key_dir_;
  std::optional<noise::testing::PqSetup> pq_;
  std::optional<TunnelPair> pair_;
  Bytes initiation_;
  Bytes response_;
  Bytes keepalive_;
  std::optional<noise::HandshakeInitSentState> sent_;
  std::optional<noise::McElieceDecapsulation> decapsulation_;
  Bytes buf_ = Bytes(65535);
};

}  // namespace

void reopen_tunnels(TunnelPair& p, uint64_t seed, uint64_t b_limit) {
  p.random = common::DeterministicRandom(seed);
  p.a.device_limiter =
      noise::RateLimiter::create("wg-a", p.a.certificate, p.a.static_private->public_key(),
                                 noise::RateLimiter::kDeviceLimit, p.clock, p.random);
  p.b.device_limiter = noise::RateLimiter::create(
      "wg-b", p.b.certificate, p.b.static_private->public_key(), b_limit, p.clock, p.random);
  auto ta = Tunn::open(p.config(p.a, p.b, 1), p.clock, p.random);
  auto tb = Tunn::open(p.config(p.b, p.a, 2), p.clock, p.random);
  if (!ta || !tb) fuzz::fail("Tunn::open failed");
  p.a.tunnel = *ta;
  p.b.tunnel = *tb;
}

int run(Kind kind, const uint8_t* data, size_t size) {
  static World world(kind);
  fuzz::Input in(data, size);
  world.run(in);
  return 0;
}

}  // namespace handshake_fuzz
