// The classic Noise IKpsk2 exchange: initiation body, initiation acceptance,
// response writer and response acceptance. ck is the running chaining key and
// h the running hash; every field is sealed at counter 0 with h as associated
// data.

#include <algorithm>
#include <limits>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"
#include "pq_glenwick/src/noise/handshake.h"
#include "pq_glenwick/src/noise/handshake_hash.h"
#include "pq_glenwick/src/noise/initiation_body.h"
#include "pq_glenwick/src/noise/log_targets.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::noise {

namespace {

using Hash = std::array<uint8_t, 32>;
using Key = common::SecretArray<32>;
using handshakecert::PrivateKey;
using handshakecert::PublicKey;

Key to_key(std::span<const uint8_t, 32> bytes) { return Key(bytes); }

// q: the configured preshared key, or 32 zero bytes.
Key response_psk(const NoiseParams& p) {
  // Both sides must arrive at the same q. If only one has a preshared key, the keys from kdf3
  // differ and the response's empty field does not open.
  return p.preshared_key ? p.preshared_key->clone() : Key();
}

}  // namespace

namespace detail {

// Changes hs without locking it, so the caller must already have exclusive access. The message
// holds the type at 0, the sender index at 4, the ephemeral key at 8, the sealed static key at 40
// and the sealed timestamp at 88; the MACs follow from 116 on.
common::Result<std::span<uint8_t>, TunnelError> write_classic_initiation(Tunn& tunnel,
                                                                         Handshake& hs,
                                                                         std::span<uint8_t> dst) {
  if (dst.size() < kHandshakeInitSize) return common::fail(TunnelError::DestinationBufferTooSmall);
  const NoiseParams& p = hs.params;
  // A peer key of small order makes every X25519 result zero: refuse rather
  // than derive keys an attacker knows.
  if (!p.static_shared_secret) return common::fail(TunnelError::WrongKey);

  PrivateKey ephemeral = PrivateKey::generate(tunnel.random());
  const PublicKey ephemeral_public = ephemeral.public_key();
  auto dh = ephemeral.diffie_hellman(p.peer_static_public);
  if (!dh) return common::fail(TunnelError::WrongKey);

  // Taken after the last step that can fail, so a refused call uses up no index and leaves the
  // pending state as it was.
  const uint32_t idx = hs.next_local_index();
  auto msg = dst.first(kHandshakeInitSize);
  common::store_u32_le(msg.data(), kHandshakeInitType);
  common::store_u32_le(msg.data() + 4, idx);
  std::copy_n(ephemeral_public.bytes().begin(), 32, msg.begin() + 8);
  // Each sealed field is its plaintext plus a 16-byte tag: 32 + 16 = 48 for the static key, 12 +
  // 16 = 28 for the timestamp.
  const auto static_field = msg.subspan<40, 48>();
  const auto timestamp_field = msg.subspan<88, 28>();

  Key ck = to_key(kInitialChainKey);
  // The hash starts from the responder's static key, which is the peer's here and our own in
  // accept_handshake_initiation. Both ends thus begin with the same h.
  Hash h = crypto::blake2s::hash({kInitialHash, p.peer_static_public.as_bytes()});
  mix_hash(h, ephemeral_public.as_bytes());
  ck = crypto::kdf1(ck.span(), ephemeral_public.as_bytes());

  auto k1 = crypto::kdf2(ck.span(), dh->span());
  ck = std::move(k1.t1);
  // The seal uses h as it stood before this field, and the sealed bytes are mixed in afterwards.
  // The receiver opens and mixes in the same order; swapping the two steps on one side makes the
  // tag fail.
  crypto::aead_chacha20_seal(static_field, k1.t2.span(), 0, p.static_public.as_bytes(), h);
  mix_hash(h, static_field);

  // The second key comes from the static-static secret, so only a holder of one of the two static
  // private keys can produce a timestamp field that opens.
  auto k2 = crypto::kdf2(ck.span(), p.static_shared_secret->span());
  ck = std::move(k2.t1);
  const auto stamp = hs.clock.stamp();
  crypto::aead_chacha20_seal(timestamp_field, k2.t2.span(), 0, stamp, h);
  mix_hash(h, timestamp_field);

  HandshakeInitSentState sent{idx, to_key(h), std::move(ck), EphemeralX25519{std::move(ephemeral)},
                              tunnel.clock().now()};
  // The earlier initiation is kept one step back, so that a late response to it can still be
  // matched. Whatever was in previous before is dropped.
  hs.previous = std::move(hs.state);
  hs.state = std::move(sent);

  // Comes last, when all earlier fields of the message are in place.
  crypto::blake2s::append_macs(p.mac1_send_key, hs.cookies, idx, msg);
  return msg;  // dh wipes itself
}

}  // namespace detail

// Replays the initiator's key schedule with the roles swapped, then answers at once. Until the
// timestamp has been accepted, an error return leaves the handshake state and the stored timestamp
// unchanged. The handshake lock covers the check, the state change and the response, and is
// released before the session is installed.
TunnResult accept_handshake_initiation(Tunn& tunnel, const HandshakeInit& init,
                                       std::span<uint8_t> dst) {
  common::log::debug(kNoiseTarget, "{} Received handshake_initiation (remote_idx {})",
                     tunnel.name(), init.sender_idx);
  ResponseAndSession answer;
  {
    auto hs = tunnel.handshake().lock();
    const NoiseParams& p = hs->params;
    if (dst.size() < kHandshakeResponseSize) {
      return TunnResult::err(TunnelError::DestinationBufferTooSmall);
    }
    if (!p.static_shared_secret) return TunnResult::err(TunnelError::WrongKey);

    Key ck = to_key(kInitialChainKey);
    Hash h = crypto::blake2s::hash({kInitialHash, p.static_public.as_bytes()});
    const PublicKey peer_ephemeral(init.unencrypted_ephemeral);
    mix_hash(h, peer_ephemeral.as_bytes());
    ck = crypto::kdf1(ck.span(), peer_ephemeral.as_bytes());

    auto dh = p.static_private->diffie_hellman(peer_ephemeral);
    if (!dh) return TunnResult::err(TunnelError::WrongKey);
    auto k1 = crypto::kdf2(ck.span(), dh->span());
    ck = std::move(k1.t1);
    std::array<uint8_t, 32> peer_static{};
    // Opening proves only that the sender knew our public key and its own ephemeral; who it claims
    // to be is compared next.
    if (!crypto::aead_chacha20_open(peer_static, k1.t2.span(), 0, init.encrypted_static, h)) {
      return TunnResult::err(TunnelError::InvalidAeadTag);
    }
    // The tunnel belongs to one configured peer, so any other static key is refused, even though
    // the field opened correctly.
    if (!common::ct_equal(peer_static, p.peer_static_public.as_bytes())) {
      const std::shared_ptr<RateLimiter>& limiter = tunnel.rate_limiter();
      log_mismatch(limiter ? &limiter->mismatch_lines() : nullptr, kNoiseTarget);
      return TunnResult::err(TunnelError::WrongKey);
    }
    mix_hash(h, init.encrypted_static);

    auto k2 = crypto::kdf2(ck.span(), p.static_shared_secret->span());
    ck = std::move(k2.t1);
    std::array<uint8_t, 12> stamp_bytes{};
    if (!crypto::aead_chacha20_open(stamp_bytes, k2.t2.span(), 0, init.encrypted_timestamp, h)) {
      return TunnResult::err(TunnelError::InvalidAeadTag);
    }
    const Tai64N stamp = Tai64N::from_bytes(stamp_bytes);
    // Must be strictly newer: a repeated initiation carries an equal stamp and is refused here.
    if (!(stamp > hs->last_initiation_timestamp)) {
      return TunnResult::err(TunnelError::WrongTai64nTimestamp);
    }
    // Stored only after the tag has been verified, so a forged message cannot push the stamp
    // forward and shut out the real peer. The lock keeps two copies of one initiation from both
    // passing.
    hs->last_initiation_timestamp = stamp;
    mix_hash(h, init.encrypted_timestamp);

    // An empty state is not moved, as it would overwrite an initiation of ours still waiting in
    // previous. If both sides initiate at once, our own moves there and can still be answered.
    if (!std::holds_alternative<HandshakeNone>(hs->state)) hs->previous = std::move(hs->state);
    hs->state =
        HandshakeInitReceivedState{to_key(h), std::move(ck), peer_ephemeral, init.sender_idx};

    auto written = send_handshake_response(*hs, dst, tunnel.random());
    if (!written) return TunnResult::err(written.error());
    answer = std::move(*written);
  }
  // Read now, because the next line moves the session away.
  const uint32_t local_idx = answer.session->receiving_index();
  tunnel.install_session(std::move(answer.session), /*initiator=*/false);
  common::log::debug(kNoiseTarget, "{} Sending classic handshake_response (local_idx {})",
                     tunnel.name(), local_idx);
  return TunnResult::write_to_network(answer.response);
}

// Needs a received initiation in hs.state and takes it out at the start. Every return, success or
// failure, therefore leaves that state empty, and after an error the peer has to initiate again.
common::Result<ResponseAndSession, TunnelError> send_handshake_response(
    Handshake& hs, std::span<uint8_t> dst, common::RandomSource& random) {
  HandshakeState taken = std::exchange(hs.state, HandshakeNone{});
  auto* received = std::get_if<HandshakeInitReceivedState>(&taken);
  if (received == nullptr) return common::fail(TunnelError::UnexpectedPacket);
  // Only a state holding a plain X25519 ephemeral can be answered in this format.
  const auto* peer_ephemeral = std::get_if<PublicKey>(&received->peer_ephemeral_public);
  if (peer_ephemeral == nullptr) return common::fail(TunnelError::UnexpectedPacket);
  if (dst.size() < kHandshakeResponseSize)
    return common::fail(TunnelError::DestinationBufferTooSmall);
  const NoiseParams& p = hs.params;

  PrivateKey ephemeral = PrivateKey::generate(random);
  const PublicKey ephemeral_public = ephemeral.public_key();
  // The new ephemeral is combined with both of the peer's keys, its ephemeral and its static one.
  // The initiator gets the same two secrets from its own private keys and this ephemeral.
  auto dh_ee = ephemeral.diffie_hellman(*peer_ephemeral);
  auto dh_es = ephemeral.diffie_hellman(p.peer_static_public);
  if (!dh_ee || !dh_es) return common::fail(TunnelError::WrongKey);

  const uint32_t idx = hs.next_local_index();
  auto msg = dst.first(kHandshakeResponseSize);
  common::store_u32_le(msg.data(), kHandshakeResponseType);
  common::store_u32_le(msg.data() + 4, idx);
  // Returns the initiator's own index to it, by which it finds the initiation being answered.
  common::store_u32_le(msg.data() + 8, received->peer_index);
  std::copy_n(ephemeral_public.bytes().begin(), 32, msg.begin() + 12);
  // 4 + 4 + 4 + 32 = 44 bytes come before this field. It has no plaintext, so its 16 bytes are the
  // tag alone.
  const auto empty_field = msg.subspan<44, 16>();

  Hash h{};
  std::copy_n(received->hash.data(), 32, h.begin());
  mix_hash(h, ephemeral_public.as_bytes());
  Key ck = crypto::kdf1(received->chaining_key.span(), ephemeral_public.as_bytes());
  ck = crypto::kdf1(ck.span(), dh_ee->span());
  ck = crypto::kdf1(ck.span(), dh_es->span());

  const Key q = response_psk(p);
  // Of the three outputs, t1 carries the chain on to the transport keys, t2 goes into the hash and
  // t3 seals the empty field.
  auto k = crypto::kdf3(ck.span(), q.span());
  mix_hash(h, k.t2.span());
  // The tag opens only if the initiator has reached the same chaining key, hash and q, so it
  // confirms the whole exchange.
  crypto::aead_chacha20_seal(empty_field, k.t3.span(), 0, {}, h);

  auto transport = crypto::kdf2(k.t1.span(), {});
  crypto::blake2s::append_macs(p.mac1_send_key, hs.cookies, idx, msg);
  // The initiator passes the same two keys in the opposite order, so that one side's sending key
  // is the other's receiving key.
  auto session = std::make_shared<Session>(idx, received->peer_index, std::move(transport.t1),
                                           std::move(transport.t2));
  return ResponseAndSession{msg, std::move(session)};
}

// Completes an initiation of ours. Up to and including the tag check, an error return leaves the
// matched initiation pending, so a forged or damaged response does not prevent the real one from
// completing it.
TunnResult accept_handshake_response(Tunn& tunnel, const HandshakeResponse& response,
                                     std::span<uint8_t> dst) {
  common::log::debug(kNoiseTarget, "Received handshake_response (local_idx {}; remote_idx {})",
                     response.receiver_idx, response.sender_idx);
  // Checked before the initiation is used up, because the keepalive written at the end needs this
  // much room.
  if (dst.size() < kDataOverhead) return TunnResult::err(TunnelError::DestinationBufferTooSmall);
  std::shared_ptr<Session> session;
  {
    auto hs = tunnel.handshake().lock();
    const NoiseParams& p = hs->params;
    const auto answers = [&](const HandshakeState& s) {
      const auto* sent = std::get_if<HandshakeInitSentState>(&s);
      return sent != nullptr && sent->local_index == response.receiver_idx;
    };
    // The current state is tried first, then the one before it. If initiation 7 was replaced by 8,
    // a late response naming 7 still matches through previous.
    HandshakeState* matched = answers(hs->state)      ? &hs->state
                              : answers(hs->previous) ? &hs->previous
                                                      : nullptr;
    if (matched == nullptr) return TunnResult::err(TunnelError::UnexpectedPacket);
    auto& sent = std::get<HandshakeInitSentState>(*matched);

    // A classic response can only complete a classic initiation. One naming a
    // post-quantum initiation is refused; that initiation stays pending.
    const auto* ephemeral = std::get_if<EphemeralX25519>(&sent.ephemeral_private);
    if (ephemeral == nullptr) {
      common::log::debug(
          kNoiseTarget,
          "{} classic handshake_response for a post-quantum initiation (local_idx {})",
          tunnel.name(), response.receiver_idx);
      return TunnResult::err(TunnelError::UnexpectedPacket);
    }

    const PublicKey peer_ephemeral(response.unencrypted_ephemeral);
    auto dh_ee = ephemeral->key.diffie_hellman(peer_ephemeral);
    // The responder computes this secret from its ephemeral key and our static public key. The two
    // must enter the chain in the same order as there, ephemeral first.
    auto dh_se = p.static_private->diffie_hellman(peer_ephemeral);
    if (!dh_ee || !dh_se) return TunnResult::err(TunnelError::WrongKey);

    Hash h{};
    std::copy_n(sent.hash.data(), 32, h.begin());
    mix_hash(h, peer_ephemeral.as_bytes());
    Key ck = crypto::kdf1(sent.chaining_key.span(), peer_ephemeral.as_bytes());
    ck = crypto::kdf1(ck.span(), dh_ee->span());
    ck = crypto::kdf1(ck.span(), dh_se->span());
    const Key q = response_psk(p);
    auto k = crypto::kdf3(ck.span(), q.span());
    mix_hash(h, k.t2.span());
    if (!crypto::aead_chacha20_open({}, k.t3.span(), 0, response.encrypted_nothing, h)) {
      return TunnResult::err(TunnelError::InvalidAeadTag);
    }
    auto transport = crypto::kdf2(k.t1.span(), {});

    // Has to come before the reset below, as sent refers into the state that is cleared there.
    hs->record_rtt(sent.time_sent, tunnel.clock().now());

    // Copied out for the same reason: the session needs the index after the state is gone.
    const uint32_t local_index = sent.local_index;
    *matched = HandshakeNone{};
    session = std::make_shared<Session>(local_index, response.sender_idx, std::move(transport.t2),
                                        std::move(transport.t1));
  }
  // The session's first message: an empty data packet with counter 0.
  auto keepalive = session->encrypt_packet({}, dst, kDataType);
  // The initiation is already used up and the session is dropped here, so a new handshake is
  // needed after this error.
  if (!keepalive) return TunnResult::err(keepalive.error());
  // Installed only after the keepalive is encrypted. Until then no other thread can reach the
  // session, so no other packet can take counter 0.
  tunnel.install_session(std::move(session), /*initiator=*/true);
  return TunnResult::write_to_network(*keepalive);
}

}  // namespace glenwick::noise
