// The post-quantum exchanges pq35 and post35: initiation writers, initiation
// acceptance, response writers and response acceptance. ck is the running
// chaining key and h the running hash; every field is sealed at counter 0 with
// h as associated data. K, the first value hashed, is the responder's identity
// key: its certificate key (or, without one, its static X25519 key).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/bytes.h"
#include "common/encoding.h"
#include "common/log.h"
#include "oqs/big_stack.h"
#include "oqs/kyber768.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"
#include "pq_glenwick/src/noise/handshake_hash.h"
#include "pq_glenwick/src/noise/initiation_body.h"
#include "pq_glenwick/src/noise/log_targets.h"
#include "pq_glenwick/src/noise/pq_handshake.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::noise {

namespace {

using Hash = std::array<uint8_t, 32>;
using Key = common::SecretArray<32>;
using oqs::kyber768::Compression;

// A Kyber768 ciphertext packs three 256-coefficient polynomials and one more at a coarser width.
// At 9 and 3 bits that is 864 + 96 = 960 bytes, at 10 and 4 bits 960 + 128 = 1088, so the two
// formats differ in length as well as in encoding.
constexpr size_t kMce = pq::kMcElieceCiphertextBytes;
constexpr size_t kPq35KyberCiphertext = oqs::kyber768::kCiphertextBytes9_3;
constexpr size_t kPost35KyberCiphertext = oqs::kyber768::kCiphertextBytes10_4;

// The handshake states keep h in a Key, while the hashing code here works on a plain array. This
// copies it back out so that a later message can go on mixing into it.
Hash to_hash(const Key& k) {
  Hash h{};
  std::copy_n(k.data(), 32, h.begin());
  return h;
}

// K as the initiator sees it: the peer's certificate key, else its static key.
std::span<const uint8_t, 32> initiator_k(const NoiseParams& p) {
  return p.peer_cert_public_key ? p.peer_cert_public_key->as_bytes()
                                : p.peer_static_public.as_bytes();
}

// K as the responder sees it: its own certificate key, else its static key.
std::span<const uint8_t, 32> responder_k(const NoiseParams& p) {
  // Must name the same key as initiator_k does on the other side. If one side uses the certificate
  // key and the other the static key, h differs from the very first step and the first sealed
  // field of the initiation fails to open.
  return p.certificate ? p.certificate->public_key().as_bytes() : p.static_public.as_bytes();
}

// The public half is copied into the initiation. The secret half moves into HandshakeInitSentState
// and waits there for the response.
struct EphemeralPair {
  std::vector<uint8_t> public_key;
  EphemeralSecret secret;
};

// The key pair is a function of the seeds drawn from `random`, so a repeatable source gives
// repeatable Kyber keys. Both buffers are allocated at full size first, because keypair_derand
// takes fixed-size spans built from raw pointers and nothing would catch a shorter buffer.
EphemeralPair make_kyber_pair(common::RandomSource& random) {
  EphemeralPair pair{std::vector<uint8_t>(pq::kKyberPublicKeyBytes),
                     EphemeralKyber768{common::SecretBytes(pq::kKyberSecretKeyBytes)}};
  common::SecretArray<2 * oqs::kyber768::kSeedBytes> seeds;
  random.fill(seeds.span());
  // A reference into `pair`, so the key is written straight into the variant that is returned.
  // std::get cannot throw here, since the variant was just built as EphemeralKyber768.
  auto& secret = std::get<EphemeralKyber768>(pair.secret).key;
  oqs::kyber768::keypair_derand(
      std::span<uint8_t, pq::kKyberPublicKeyBytes>(pair.public_key.data(), pq::kKyberPublicKeyBytes),
      std::span<uint8_t, pq::kKyberSecretKeyBytes>(secret.data(), pq::kKyberSecretKeyBytes),
      seeds.span());
  return pair;
}

// Unlike make_kyber_pair this can fail, and it is given no random source: the tunnel's
// RandomSource has no influence on Varlow keys.
common::Result<EphemeralPair, TunnelError> make_varlow_pair() {
  auto pair = oqs::kem_keypair_on_big_stack(*pq::kem_records().varlow);
  if (!pair) {
    common::log::error(kHandshakeTarget, "Could not generate Varlow keypair");
    return common::fail(TunnelError::Other);
  }
  return EphemeralPair{std::move(pair->public_key), EphemeralVarlow{std::move(pair->secret_key)}};
}

// The McEliece encapsulation to the peer's static key from its file, written
// into `field`; the Error line `invalid_key` when the file gives no usable key.
// `now` paces the repeats of a key file that cannot be used (PeerPqKey).
bool encapsulate_to_peer(const NoiseParams& p, std::span<uint8_t, kMce> field, Key& shared,
                         std::string_view invalid_key, std::string_view cannot_encapsulate,
                         common::MonoTime now) {
  bool repeated = false;
  // Holding the shared_ptr in a local keeps the vector alive for as long as `pk` refers to it.
  const std::shared_ptr<const std::vector<uint8_t>> key = p.peer_pq_key->get(now, &repeated);
  const std::vector<uint8_t>& pk = *key;
  // Also catches the empty vector that read_pq_key_file returns for a file it could not use. With
  // `repeated` set the refusal stays the same and only the log line is dropped.
  if (pk.size() != pq::kMcEliecePublicKeyBytes) {
    if (!repeated) common::log::error(kHandshakeTarget, "{}", invalid_key);
    return false;
  }
  // On success both outputs belong together: the ciphertext in `field` goes on the wire and
  // `shared` goes into ck. After a false return the callers give up the whole message.
  if (!pq::mceliece_encaps(field, shared, pk)) {
    common::log::error(kHandshakeTarget, "{}", cannot_encapsulate);
    return false;
  }
  return true;
}

// Both words are little-endian, so type 1 goes out as 01 00 00 00. The caller must supply at least
// 8 bytes.
void write_header(std::span<uint8_t> msg, uint32_t type, uint32_t sender) {
  common::store_u32_le(msg.data(), type);
  common::store_u32_le(msg.data() + 4, sender);
}

// pq35: [4] type=1 [4] sender [P] ephemeral [188] mce [44] sealed(id || stamp)
// [16] mac1 [16] mac2, P = 1184 (Kyber768, 1456 bytes) or 896 (Varlow, 1168).
common::Result<std::span<uint8_t>, TunnelError> write_pq35_initiation(Tunn& tunnel, Handshake& hs,
                                                                      CpaKem cpa_kem,
                                                                      std::span<uint8_t> dst) {
  const NoiseParams& p = hs.params;
  common::log::debug(kHandshakeTarget, "{} formatting <35 pq handshake init for {}",
                     p.device_name, p.peer_endpoint_id);
  if (cpa_kem == CpaKem::Varlow) {
    common::log::debug(kHandshakeTarget, "Loaded Varlow KEM");
  } else {
    common::log::debug(kHandshakeTarget, "Loaded Kyber768 KEM");
  }
  // Both arms of the conditional need one type, so the Kyber pair, which cannot fail, is wrapped
  // in a Result to match make_varlow_pair.
  auto made = cpa_kem == CpaKem::Varlow
                  ? make_varlow_pair()
                  : common::Result<EphemeralPair, TunnelError>(make_kyber_pair(tunnel.random()));
  if (!made) return common::fail(made.error());
  EphemeralPair& pair = *made;
  // The offsets below follow from the length of the key actually made. With Kyber768 the mce field
  // starts at 8 + 1184 = 1192 and the sealed field at 1380; with Varlow they start at 904 and
  // 1092.
  const size_t key_len = pair.public_key.size();
  const size_t len = key_len == pq::kVarlowPublicKeyBytes ? kHandshakeInitPq35VarlowSize
                                                          : kHandshakeInitPq35Size;
  if (dst.size() < len) return common::fail(TunnelError::DestinationBufferTooSmall);
  auto msg = dst.first(len);

  // The transcript starts from K, which is not sent in the message. A responder with another
  // identity key therefore computes another h and cannot open the sealed field.
  Hash h = crypto::blake2s::hash({kInitialHash, initiator_k(p)});
  common::log::debug(kHandshakeTarget, "Loaded McEliece KEM");
  Key ss_i;
  // The ciphertext is written directly into its place in the message, ahead of the header. A
  // failure can leave dst partly written, but no index has been taken and the handshake state is
  // unchanged.
  if (!encapsulate_to_peer(p, msg.subspan(8 + key_len).first<kMce>(), ss_i,
                           "pqhs init: Invalid McE key, cannot handshake", "Cannot McE.enc",
                           tunnel.clock().now())) {
    return common::fail(TunnelError::WrongKey);
  }

  // Taken only once the encapsulation has succeeded. The failures still possible below use up this
  // index, but hs.state and hs.previous are not replaced until the fields are sealed.
  const uint32_t idx = hs.next_local_index();
  write_header(msg, kHandshakeInitType, idx);
  std::copy(pair.public_key.begin(), pair.public_key.end(), msg.begin() + 8);
  // From here on the order of mix_hash and kdf calls is part of the protocol: accept_pq_initiation
  // repeats it step by step. The ephemeral key enters both h and ck, while the McEliece exchange
  // enters through its shared secret ss_i in ck.
  mix_hash(h, pair.public_key);
  Key ck = crypto::kdf1(kInitialChainKey, pair.public_key);
  // t1 becomes the next chaining key and t2 seals the one encrypted field of this format.
  auto k = crypto::kdf2(ck.span(), ss_i.span());
  ck = std::move(k.t1);

  // The initiator identifies itself by a hash of its own certificate, so without one there is
  // nothing to seal and the initiation is abandoned.
  const auto own = handshake::cert_params(p.certificate);
  if (!own) return common::fail(TunnelError::CertNotSet);
  const auto stamp = hs.clock.stamp();
  auto q = handshake::derive_cert_psk(hs);
  if (!q) return common::fail(q.error());

  // 16 bytes of certificate hash and 12 of timestamp make 28 bytes of plaintext; the 16-byte tag
  // brings the sealed field to 44.
  std::array<uint8_t, 28> plain{};
  const auto id = handshakecert::cert_hash(*own);
  std::copy(id.begin(), id.end(), plain.begin());
  std::copy(stamp.begin(), stamp.end(), plain.begin() + 16);
  const auto sealed = msg.subspan(8 + key_len + kMce, 44);
  // The field is sealed with h as it stands before the field itself is mixed in. The responder has
  // to open it at the same point of the transcript, so the seal must stay ahead of the mix_hash
  // below.
  crypto::aead_chacha20_seal(sealed, k.t2.span(), 0, plain, h);
  mix_hash(h, sealed);
  // q joins ck only after the seal. In this format it plays no part in opening the initiation and
  // first matters for the response.
  ck = crypto::kdf1(ck.span(), q->span());
  // ChaCha20 keeps byte positions, so the stamp at plaintext offset 16 is at ciphertext bytes 16
  // to 27, followed by the tag at 28 to 43. These 12 bytes are thus mixed twice, once within the
  // whole field and once alone, and the responder does the same.
  mix_hash(h, sealed.subspan(16, 12));  // the encrypted stamp only

  // What accept_pq_response needs to finish: the index the peer will echo, the transcript so far,
  // the ephemeral secret and the send time for the round-trip measurement.
  HandshakeInitSentState sent{idx, Key(h), std::move(ck), std::move(pair.secret),
                              tunnel.clock().now()};
  // The old state has to move out before it is overwritten. Keeping it in `previous` lets a late
  // response to the initiation before this one still be matched.
  hs.previous = std::move(hs.state);
  hs.state = std::move(sent);
  // Comes last, when the fields in front of the two macs have their final bytes.
  crypto::blake2s::append_macs(p.mac1_send_key, hs.cookies, idx, msg);
  return msg;
}

// post35: [4] type=141 [4] sender [1184] ephemeral [188] mce [32] identity
// (sealed) [28] timestamp (sealed) [16] mac1 [16] mac2 — 1472 bytes.
common::Result<std::span<uint8_t>, TunnelError> write_post35_initiation(Tunn& tunnel,
                                                                        Handshake& hs,
                                                                        std::span<uint8_t> dst) {
  const NoiseParams& p = hs.params;
  common::log::debug(kHandshakeTarget, "{} formatting post35 pq handshake init for {}",
                     p.device_name, p.peer_endpoint_id);
  common::log::debug(kHandshakeTarget, "Loaded Kyber768 KEM");
  EphemeralPair pair = make_kyber_pair(tunnel.random());
  // Checked before an index is taken or the state is touched, so a short buffer costs only the key
  // pair just made.
  if (dst.size() < kHandshakeInitPost35Size) {
    return common::fail(TunnelError::DestinationBufferTooSmall);
  }
  auto msg = dst.first(kHandshakeInitPost35Size);

  Hash h = crypto::blake2s::hash({kInitialHash, initiator_k(p)});
  common::log::debug(kHandshakeTarget, "Loaded McEliece KEM");
  Key ss_i;
  // The fixed offsets come from the layout: 4 + 4 + 1184 = 1192 for mce, + 188 = 1380 for the
  // identity, + 32 = 1412 for the timestamp and + 28 = 1440 for the macs.
  if (!encapsulate_to_peer(p, msg.subspan<1192, kMce>(), ss_i,
                           "pqhs p35 init: Invalid McE key, cannot handshake", "Cannot McE.enc",
                           tunnel.clock().now())) {
    return common::fail(TunnelError::WrongKey);
  }

  const uint32_t idx = hs.next_local_index();
  write_header(msg, kHandshakeInitPost35Type, idx);
  std::copy(pair.public_key.begin(), pair.public_key.end(), msg.begin() + 8);
  mix_hash(h, pair.public_key);
  Key ck = crypto::kdf1(kInitialChainKey, pair.public_key);
  auto k1 = crypto::kdf2(ck.span(), ss_i.span());
  ck = std::move(k1.t1);

  const auto own = handshake::cert_params(p.certificate);
  if (!own) return common::fail(TunnelError::CertNotSet);
  // Here the identity is sealed on its own, 16 bytes of hash plus a 16-byte tag, under a key that
  // depends on ss_i but not yet on q.
  const auto id = handshakecert::cert_hash(*own);
  const auto identity = msg.subspan<1380, 32>();
  crypto::aead_chacha20_seal(identity, k1.t2.span(), 0, id, h);
  mix_hash(h, identity);

  auto q = handshake::derive_cert_psk(hs);
  if (!q) return common::fail(q.error());
  // A second key is derived because the timestamp is sealed at counter 0 too, and one key must not
  // seal two fields at the same counter. As this key depends on q, a responder with a different q
  // fails at the timestamp, where pq35 would still open its single field.
  auto k2 = crypto::kdf2(ck.span(), q->span());
  ck = std::move(k2.t1);
  const auto timestamp = msg.subspan<1412, 28>();
  // h already covers the sealed identity, so the timestamp opens only together with the identity
  // field it was sent with.
  crypto::aead_chacha20_seal(timestamp, k2.t2.span(), 0, hs.clock.stamp(), h);
  mix_hash(h, timestamp);

  HandshakeInitSentState sent{idx, Key(h), std::move(ck), std::move(pair.secret),
                              tunnel.clock().now()};
  // Same rotation as in write_pq35_initiation: the earlier state must be saved to `previous`
  // before the new one replaces it.
  hs.previous = std::move(hs.state);
  hs.state = std::move(sent);
  crypto::blake2s::append_macs(p.mac1_send_key, hs.cookies, idx, msg);
  return msg;
}

// ------------------------------------------------------------ responder

struct InitFields {
  // Selects the Kyber compression, the field layout, the key schedule and the response size in
  // accept_pq_initiation.
  bool post35 = false;
  uint32_t sender_idx = 0;
  // These members are views, so the parsed packet must outlive the call. Fixed-size spans have no
  // default constructor, which forces whoever builds an InitFields to supply `ephemeral` and
  // `mce`.
  std::span<const uint8_t, pq::kKyberPublicKeyBytes> ephemeral;
  std::span<const uint8_t, kMce> mce;
  std::span<const uint8_t> sealed;     // pq35: 44 bytes; post35: the 32-byte identity field
  std::span<const uint8_t> timestamp;  // post35 only: 28 bytes
};

// Takes an initiation through to its response under a single hold of the handshake lock: both
// encapsulations, decapsulation, opening of the fields, identity and timestamp checks, then the
// state change and the response. Refusals up to and including the timestamp check leave hs->state,
// hs->previous and the last timestamp as they were. `decapsulated` may be null; it only saves
// repeating the McEliece decapsulation.
TunnResult accept_pq_initiation(Tunn& tunnel, const InitFields& f, std::span<uint8_t> dst,
                                const McElieceDecapsulation* decapsulated) {
  const bool post35 = f.post35;
  const std::string_view prefix = post35 ? "p35 " : "";
  // Declared outside the locked block so that the session can be installed after the lock is
  // released.
  ResponseAndSession answer;
  {
    auto hs = tunnel.handshake().lock();
    const NoiseParams& p = hs->params;
    common::log::debug(kHandshakeTarget, "{} Receiving pq handshake init from {}", p.device_name,
                       p.peer_endpoint_id);
    // Missing configuration and a short dst are caught first, before the costly KEM operations.
    if (!p.pq_private_key) {
      common::log::error(kHandshakeTarget, "No pq private key");
      return TunnResult::err(TunnelError::InvalidPacket);
    }
    if (!p.peer_pq_key_file) {
      common::log::error(kHandshakeTarget, "No peer pq public key");
      return TunnResult::err(TunnelError::InvalidPacket);
    }
    const size_t response_len = post35 ? kHandshakeResponsePost35Size : kHandshakeResponsePq35Size;
    if (dst.size() < response_len) return TunnResult::err(TunnelError::DestinationBufferTooSmall);
    common::log::debug(kHandshakeTarget, "Loaded McEliece KEM");

    // Encapsulate to the initiator's ephemeral key. Our Kyber768 refuses a key
    // with a coefficient >= q: that is a bad packet, not a fault.
    common::log::debug(kHandshakeTarget, "Loaded Kyber768 KEM");
    const Compression compression =
        post35 ? oqs::kyber768::kCompression10_4 : oqs::kyber768::kCompression9_3;
    // Sized for the larger post35 ciphertext; `ct_e` narrows it to 960 bytes for pq35, which is
    // the length write_pq_response insists on.
    std::array<uint8_t, kPost35KyberCiphertext> ct_e_buf{};
    const auto ct_e = std::span(ct_e_buf).first(compression.ciphertext_bytes());
    Key ss_e;
    {
      // The encapsulation seed is confined to this inner block, so it is gone before the rest of
      // the handshake runs.
      common::SecretArray<oqs::kyber768::kSeedBytes> m;
      tunnel.random().fill(m.span());
      if (!oqs::kyber768::encaps_derand(compression, ct_e, ss_e.span(), f.ephemeral, m.span())) {
        common::log::error(kHandshakeTarget, "{}pqhs: Cannot Kyber768.enc, dropping handshake packet",
                           prefix);
        return TunnResult::err(TunnelError::InvalidPacket);
      }
    }

    // The responder's own contribution, encapsulated to the initiator's static key. Both
    // ciphertexts stay in local buffers, so dst is not written until the initiation has passed its
    // checks.
    std::array<uint8_t, kMce> ct_r{};
    Key ss_r;
    if (!encapsulate_to_peer(p, ct_r, ss_r,
                             fmt::format("{}pqhs: Invalid McE key, dropping handshake packet", prefix),
                             fmt::format("{}pqhs: Cannot McE.enc, dropping handshake packet", prefix),
                             tunnel.clock().now())) {
      return TunnResult::err(TunnelError::InvalidPacket);
    }

    // Start of the mirrored transcript: K, then the ephemeral key, as in the two initiation
    // writers.
    Hash h = crypto::blake2s::hash({kInitialHash, responder_k(p)});
    mix_hash(h, f.ephemeral);
    Key ck = crypto::kdf1(kInitialChainKey, f.ephemeral);

    // A key of the wrong length can come from the device's settings: refuse
    // the packet rather than hand the KEM a short buffer.
    Key ss_i;
    const bool valid_key = handshake::is_valid_pq_private_key(p.pq_private_key->span());
    // An earlier decapsulation is used only if it was made with this private key and for this
    // ciphertext. Otherwise the work is done here, and an invalid key skips both paths and ends in
    // the error.
    if (valid_key && decapsulated != nullptr && decapsulated->matches(*p.pq_private_key, f.mce)) {
      ss_i = decapsulated->shared_secret.clone();
    } else if (!valid_key || !pq::mceliece_decaps(ss_i, f.mce, p.pq_private_key->span())) {
      common::log::error(kHandshakeTarget, "{}pqhs: Cannot McE.dec, dropping handshake packet",
                         prefix);
      return TunnResult::err(TunnelError::InvalidPacket);
    }
    auto k1 = crypto::kdf2(ck.span(), ss_i.span());
    ck = std::move(k1.t1);

    std::array<uint8_t, 28> opened{};  // id (16) then, in pq35, the stamp (12)
    // post35 opens 32 bytes into the 16-byte id now and fills the other 12 from the timestamp
    // field later; pq35 opens 44 bytes into all 28 at once. Either way the stamp ends up at offset
    // 16.
    const auto plain = std::span(opened).first(post35 ? 16 : 28);
    // The tag fails if the two sides disagree on K, the ephemeral key or ss_i, since these feed
    // the associated data or the key.
    if (!crypto::aead_chacha20_open(plain, k1.t2.span(), 0, f.sealed, h)) {
      return TunnResult::err(TunnelError::InvalidAeadTag);
    }
    if (!p.peer_cert_public_key) {
      common::log::error(kHandshakeTarget, "No peer certificate key, cannot check the initiator");
      return TunnResult::err(TunnelError::CertNotSet);
    }
    const std::shared_ptr<RateLimiter>& limiter = tunnel.rate_limiter();
    // The opened id must be the hash of the one peer certificate configured for this tunnel. The
    // rate limiter is optional, so the throttle for the mismatch lines may be null.
    if (!blocks_equal_16(handshakecert::cert_hash(*p.peer_cert_public_key),
                         std::span(opened).first(16),
                         limiter ? &limiter->mismatch_lines() : nullptr)) {
      return TunnResult::err(TunnelError::WrongKey);
    }
    // Only after opening: the field was sealed with the earlier h as associated data.
    mix_hash(h, f.sealed);

    auto q = handshake::derive_cert_psk(*hs);
    if (!q) return TunnResult::err(q.error());
    if (post35) {
      auto k2 = crypto::kdf2(ck.span(), q->span());
      ck = std::move(k2.t1);
      if (!crypto::aead_chacha20_open(std::span(opened).subspan(16, 12), k2.t2.span(), 0,
                                      f.timestamp, h)) {
        return TunnResult::err(TunnelError::InvalidAeadTag);
      }
    } else {
      ck = crypto::kdf1(ck.span(), q->span());
    }
    // Both formats have filled bytes 16 to 27 of `opened` by now, so the stamp is read in the same
    // way for either.
    const Tai64N stamp = Tai64N::from_bytes(std::span(opened).subspan<16, 12>());
    // Must be strictly newer. If the last accepted stamp is T, a packet with T again is refused,
    // which stops a repeated copy of the same initiation, while T plus the smallest step is
    // accepted.
    if (!(stamp > hs->last_initiation_timestamp)) {
      return TunnResult::err(TunnelError::WrongTai64nTimestamp);
    }
    // Recorded before the response is written, so an initiation whose response fails cannot be
    // accepted a second time.
    hs->last_initiation_timestamp = stamp;
    // Matches the last mix_hash of the corresponding writer: the whole 28-byte field in post35,
    // the 12 encrypted stamp bytes without the tag in pq35.
    mix_hash(h, post35 ? f.timestamp : f.sealed.subspan(16, 12));

    // An initiation of our own that was pending in `state` survives in `previous` and can still be
    // answered.
    hs->previous = std::move(hs->state);
    // Despite its type name, the VarlowPublicKey here holds the initiator's 1184-byte Kyber768
    // ephemeral key. write_pq_response reads only the hash, the chaining key and the peer index
    // from this state.
    hs->state = HandshakeInitReceivedState{
        Key(h), std::move(ck), VarlowPublicKey{{f.ephemeral.begin(), f.ephemeral.end()}},
        f.sender_idx};
    auto written = post35 ? handshake::handshake_response_post35(*hs, dst, ct_e, ss_e, ct_r, ss_r)
                          : handshake::handshake_response_pq35(*hs, dst, ct_e, ss_e, ct_r, ss_r);
    if (!written) return TunnResult::err(written.error());
    answer = std::move(*written);
  }
  // Read before the session is moved away in the next call; the log lines below still need it.
  const uint32_t local_idx = answer.session->receiving_index();
  tunnel.install_session(std::move(answer.session), /*initiator=*/false);
  if (post35) {
    common::log::debug(kNoiseTarget, "{} Sending p35pq handshake_response (local_idx {})",
                       tunnel.name(), local_idx);
  } else {
    common::log::debug(kNoiseTarget, "{} Sending pq handshake_response (local_idx {})",
                       tunnel.name(), local_idx);
  }
  return TunnResult::write_to_network(answer.response);
}

// [4] type [4] sender [4] receiver [C] ct_e [188] ct_r [16] empty [16] mac1
// [16] mac2, C = 960 (pq35, type 2) or 1088 (post35, type 142).
common::Result<ResponseAndSession, TunnelError> write_pq_response(
    Handshake& hs, std::span<uint8_t> dst, bool post35, std::span<const uint8_t> ct_e,
    const Key& ss_e, std::span<const uint8_t> ct_r, const Key& ss_r) {
  const NoiseParams& p = hs.params;
  if (post35) {
    common::log::debug(kHandshakeTarget, "{} formatting post 3.5 pq handshake response for {}",
                       p.device_name, p.peer_endpoint_id);
  } else {
    common::log::debug(kHandshakeTarget, "{} formatting <35 pq handshake response for {}",
                       p.device_name, p.peer_endpoint_id);
  }
  // Takes the state out at once, leaving HandshakeNone, and the failures below do not put it back.
  // `received` points into `taken`, which therefore has to live until the function returns.
  HandshakeState taken = std::exchange(hs.state, HandshakeNone{});
  const auto* received = std::get_if<HandshakeInitReceivedState>(&taken);
  if (received == nullptr) return common::fail(TunnelError::UnexpectedPacket);
  const size_t ct_len = post35 ? kPost35KyberCiphertext : kPq35KyberCiphertext;
  const size_t len = post35 ? kHandshakeResponsePost35Size : kHandshakeResponsePq35Size;
  // The offsets below assume exactly these lengths. The fields add up to 12 + 960 + 188 + 16 + 32
  // = 1208 bytes for pq35 and 1336 for post35.
  if (ct_e.size() != ct_len || ct_r.size() != kMce) return common::fail(TunnelError::InvalidPacket);
  if (dst.size() < len) return common::fail(TunnelError::DestinationBufferTooSmall);

  const uint32_t idx = hs.next_local_index();
  auto msg = dst.first(len);
  write_header(msg, post35 ? kHandshakeResponsePost35Type : kHandshakeResponseType, idx);
  // Echoes the sender index of the initiation, by which accept_pq_response finds the pending
  // state.
  common::store_u32_le(msg.data() + 8, received->peer_index);
  std::copy(ct_e.begin(), ct_e.end(), msg.begin() + 12);
  std::copy(ct_r.begin(), ct_r.end(), msg.begin() + 12 + static_cast<ptrdiff_t>(ct_len));
  const auto empty_field = msg.subspan(12 + ct_len + kMce, 16);

  // Continues from the transcript left by accept_pq_initiation. The order ct_e, ss_e, ss_r, q must
  // stay the same as in accept_pq_response, or the two sides derive different keys.
  Hash h = to_hash(received->hash);
  mix_hash(h, ct_e);
  Key ck = crypto::kdf1(received->chaining_key.span(), ct_e);
  ck = crypto::kdf1(ck.span(), ss_e.span());
  ck = crypto::kdf1(ck.span(), ss_r.span());
  auto q = handshake::derive_cert_psk(hs);
  if (!q) return common::fail(q.error());
  // Three outputs with separate uses: t1 is the root of the transport keys, t2 is mixed into h,
  // and t3 seals the empty field.
  auto k = crypto::kdf3(ck.span(), q->span());
  mix_hash(h, k.t2.span());
  // With no plaintext the 16 bytes are just the tag. It lets the initiator confirm that both sides
  // reached the same ck and h.
  crypto::aead_chacha20_seal(empty_field, k.t3.span(), 0, {}, h);

  auto transport = crypto::kdf2(k.t1.span(), {});
  crypto::blake2s::append_macs(p.mac1_send_key, hs.cookies, idx, msg);
  // The initiator passes the two transport keys to Session in the opposite order, so that the keys
  // used for each direction agree. Changing the order on one side alone would break all traffic.
  auto session = std::make_shared<Session>(idx, received->peer_index, std::move(transport.t1),
                                           std::move(transport.t2));
  return ResponseAndSession{msg, std::move(session)};
}

// ------------------------------------------------------------ initiator

struct ResponseFields {
  bool post35 = false;
  uint32_t sender_idx = 0;
  uint32_t receiver_idx = 0;
  // Length left open because it depends on the format; accept_pq_response checks it before
  // decapsulation.
  std::span<const uint8_t> ciphertext;
  std::span<const uint8_t, kMce> mce;
  std::span<const uint8_t, 16> empty;
};

// ss_e from the pending initiation's ephemeral secret: nothing when the
// secret is of a kind this format cannot use; false when decapsulation fails.
std::optional<bool> decapsulate_ephemeral(const EphemeralSecret& secret, const ResponseFields& f,
                                          Key& ss_e) {
  if (const auto* kyber = std::get_if<EphemeralKyber768>(&secret)) {
    common::log::debug(kHandshakeTarget, "Loaded Kyber768 KEM");
    // The fixed-size span below is built from a raw pointer, so the length has to be checked here.
    if (kyber->key.size() != pq::kKyberSecretKeyBytes) return false;
    const Compression c = f.post35 ? oqs::kyber768::kCompression10_4 : oqs::kyber768::kCompression9_3;
    return oqs::kyber768::decaps(
               c, ss_e.span(), f.ciphertext,
               std::span<const uint8_t, pq::kKyberSecretKeyBytes>(kyber->key.data(),
                                                                  pq::kKyberSecretKeyBytes))
        .has_value();
  }
  // `first` needs at least kVarlowCiphertextBytes in the field, which the length check at the
  // start of accept_pq_response provides for pq35.
  if (const auto* varlow = std::get_if<EphemeralVarlow>(&secret); varlow != nullptr && !f.post35) {
    return pq::varlow_decaps(ss_e, f.ciphertext.first<pq::kVarlowCiphertextBytes>(),
                             varlow->key.span());
  }
  return std::nullopt;
}

// Completes a pending initiation and answers with an empty data packet under the new session.
// Refusals before the empty field has been opened leave the initiation in its slot, so a bad
// response does not prevent a good one from being accepted later.
TunnResult accept_pq_response(Tunn& tunnel, const ResponseFields& f, std::span<uint8_t> dst) {
  // Room for the closing keepalive, which has no payload and needs only the overhead. Checking
  // first keeps a short buffer from using up the pending initiation.
  if (dst.size() < kDataOverhead) return TunnResult::err(TunnelError::DestinationBufferTooSmall);
  std::shared_ptr<Session> session;
  {
    auto hs = tunnel.handshake().lock();
    const NoiseParams& p = hs->params;
    common::log::debug(kHandshakeTarget, "{} Receiving pq handshake response from {}",
                       p.device_name, p.peer_endpoint_id);
    const pq::KemRecords& kems = pq::kem_records();
    // For pq35 the length comes from the Varlow record even when the pending secret is a Kyber768
    // one. This relies on both ciphertexts having the same length, 960 bytes in this format.
    const OQS_KEM* ephemeral_kem = f.post35 ? kems.kyber768 : kems.varlow;
    if (!f.post35) common::log::debug(kHandshakeTarget, "Loaded Varlow KEM");
    common::log::debug(kHandshakeTarget, "Loaded McEliece KEM");
    if (f.ciphertext.size() != ephemeral_kem->length_ciphertext) {
      return TunnResult::err(TunnelError::InvalidPacket);
    }

    const auto answers = [&](const HandshakeState& s) {
      const auto* sent = std::get_if<HandshakeInitSentState>(&s);
      return sent != nullptr && sent->local_index == f.receiver_idx;
    };
    // The newest state is tried first, then the one before it, so either of two overlapping
    // initiations can be completed.
    HandshakeState* matched = answers(hs->state)      ? &hs->state
                              : answers(hs->previous) ? &hs->previous
                                                      : nullptr;
    if (matched == nullptr) {
      common::log::debug(kHandshakeTarget, "self state = {}", debug_string(hs->state));
      common::log::debug(kHandshakeTarget, "self prev = {}", debug_string(hs->previous));
      common::log::debug(kHandshakeTarget, "receiver index={}", f.receiver_idx);
      return TunnResult::err(TunnelError::UnexpectedPacket);
    }
    // A reference into the matched slot, valid only until that slot is reset further down.
    auto& sent = std::get<HandshakeInitSentState>(*matched);

    Key ss_e;
    const std::optional<bool> decapsulated = decapsulate_ephemeral(sent.ephemeral_private, f, ss_e);
    // Three outcomes: no value means the wrong kind of secret, false a failed decapsulation, true
    // a usable ss_e.
    if (!decapsulated) {
      // A classic initiation, or a Varlow one answered in post35: this
      // response cannot complete it. Refuse it and leave the initiation pending.
      common::log::error(kHandshakeTarget,
                         "{} pq handshake_response does not fit the pending initiation (local_idx "
                         "{})",
                         p.device_name, f.receiver_idx);
      return TunnResult::err(TunnelError::UnexpectedPacket);
    }
    if (!*decapsulated) {
      common::log::error(kHandshakeTarget, "pqhs: Cannot decapsulate the ephemeral ciphertext");
      return TunnResult::err(TunnelError::InvalidPacket);
    }
    if (!p.pq_private_key) {
      common::log::error(kHandshakeTarget, "No pq private key");
      return TunnResult::err(TunnelError::InvalidPacket);
    }
    Key ss_r;
    // ct_r was made for our static McEliece key. The length check comes first so that a key of the
    // wrong size never reaches the KEM.
    if (!handshake::is_valid_pq_private_key(p.pq_private_key->span()) ||
        !pq::mceliece_decaps(ss_r, f.mce, p.pq_private_key->span())) {
      common::log::error(kHandshakeTarget, "pqhs: Cannot McE.dec, dropping handshake packet");
      return TunnResult::err(TunnelError::InvalidPacket);
    }

    // Mirrors write_pq_response from the h and ck saved when the initiation was sent.
    Hash h = to_hash(sent.hash);
    mix_hash(h, f.ciphertext);
    Key ck = crypto::kdf1(sent.chaining_key.span(), f.ciphertext);
    ck = crypto::kdf1(ck.span(), ss_e.span());
    ck = crypto::kdf1(ck.span(), ss_r.span());
    auto q = handshake::derive_cert_psk(*hs);
    if (!q) return TunnResult::err(q.error());
    auto k = crypto::kdf3(ck.span(), q->span());
    mix_hash(h, k.t2.span());
    // The first point at which the responder is proven to hold the same secrets. The changes to
    // the handshake follow only after it.
    if (!crypto::aead_chacha20_open({}, k.t3.span(), 0, f.empty, h)) {
      return TunnResult::err(TunnelError::InvalidAeadTag);
    }
    auto transport = crypto::kdf2(k.t1.span(), {});

    // Measured from the send time of the matched initiation, which may be the older one, and only
    // for a response that has been authenticated.
    hs->record_rtt(sent.time_sent, tunnel.clock().now());
    // Copied out because resetting the slot on the next line destroys the object `sent` refers to.
    // The reset also means that a second copy of the response finds nothing to match.
    const uint32_t local_index = sent.local_index;
    *matched = HandshakeNone{};
    // Keys in reverse order compared with the responder's session: t2 first, then t1.
    session = std::make_shared<Session>(local_index, f.sender_idx, std::move(transport.t2),
                                        std::move(transport.t1));
  }
  // Encrypted before the session is moved into the tunnel. If this fails the session is not
  // installed, and the initiation has already been cleared.
  auto keepalive = session->encrypt_packet({}, dst, kDataType);
  if (!keepalive) return TunnResult::err(keepalive.error());
  tunnel.install_session(std::move(session), /*initiator=*/true);
  return TunnResult::write_to_network(*keepalive);
}

}  // namespace

namespace detail {

common::Result<std::span<uint8_t>, TunnelError> write_pq_initiation(Tunn& tunnel, Handshake& hs,
                                                                    CpaKem cpa_kem,
                                                                    std::span<uint8_t> dst) {
  (void)pq::kem_records();
  // A peer at exactly kPost35Version already gets the newer format. That format always uses
  // Kyber768, so `cpa_kem` matters only for older peers.
  if (hs.params.peer_protocol_version >= kPost35Version) {
    return write_post35_initiation(tunnel, hs, dst);
  }
  return write_pq35_initiation(tunnel, hs, cpa_kem, dst);
}

}  // namespace detail

namespace handshake {

namespace {

// What reading the key file found, for the Warn line: the system's text, or
// ours for a file that is refused before it is read.
struct KeyFileText {
  // Empty whenever `error` is set; a partly read file is never passed on.
  std::string text;
  std::string error;  // empty: read
  PeerPqKey::FileStamp stamp;  // of the file read
};

KeyFileText read_key_file_text(const std::string& path) {
  // Callers hold the tunnel and handshake locks: a FIFO or a device at the path
  // must not block (O_NONBLOCK), a link is not followed, and nothing larger
  // than a key file can be is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // Besides a missing file, a symbolic link as the last part of the path ends here because of
  // O_NOFOLLOW. The stamp keeps its default value.
  if (fd < 0) return {{}, std::strerror(errno), {}};
  KeyFileText out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.error = std::strerror(errno);
  } else if ((out.stamp = PqKeyFileStamp::of(st), !S_ISREG(st.st_mode))) {
    // The stamp was already taken in the condition, ahead of the type test, so a file refused for
    // its type or size still has one.
    out.error = "not a regular file";
  } else if (uint64_t(st.st_size) > kMaxPqKeyFileBytes) {
    out.error = fmt::format("{} bytes, more than a key file holds", st.st_size);
  } else {
    // fstat's size is only a hint for the allocation; the loop reads to the end of the file
    // whatever that size said.
    out.text.reserve(size_t(st.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out.text.append(buf, static_cast<size_t>(n));
        // Tested after each chunk, so the text can exceed the limit by at most one 64 KiB buffer
        // before reading stops.
        if (out.text.size() > kMaxPqKeyFileBytes) {  // it grew after fstat
          out.error = "more bytes than a key file holds";
          break;
        }
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        // Reached for errors other than an interrupted read, which is simply retried. The text is
        // copied now, before close can change errno.
        out.error = std::strerror(errno);
        break;
      }
    }
  }
  ::close(fd);
  if (!out.error.empty()) out.text.clear();
  return out;
}

}  // namespace

// Returns the decoded key bytes, or an empty vector for a file that cannot be read or decoded. The
// length of the key is not checked here; encapsulate_to_peer does that.
std::vector<uint8_t> read_pq_key_file(const std::string& path, PeerPqKey::FileStamp* stamp) {
  const KeyFileText read = read_key_file_text(path);
  // Set on failure too, so the caller can tell which file was refused. It stays at its default if
  // the file could not be opened or examined.
  if (stamp != nullptr) *stamp = read.stamp;
  // There is no return after the warning. The text has been cleared, so decoding yields nothing
  // and the error branch below gives the empty result, logging a second line.
  if (!read.error.empty()) {
    common::log::warn(kHandshakeTarget,
                      "Cannot read {}: {} (if not found, it was either deleted or simply not "
                      "generated yet)",
                      path, read.error);
  }
  auto decoded = common::base64_decode(read.text);
  if (!decoded || decoded->empty()) {
    common::log::error(kHandshakeTarget,
                       "PQ key file content is not valid - you will need to register again.");
    return {};
  }
  return std::move(*decoded);
}

common::Result<ResponseAndSession, TunnelError> handshake_response_pq35(
    Handshake& handshake, std::span<uint8_t> dst, std::span<const uint8_t> ephemeral_ciphertext,
    const common::SecretArray<32>& ephemeral_secret, std::span<const uint8_t> mce_ciphertext,
    const common::SecretArray<32>& mce_secret) {
  // `handshake` must hold the state left by an accepted initiation, and the ephemeral ciphertext
  // must be the 960-byte form.
  return write_pq_response(handshake, dst, false, ephemeral_ciphertext, ephemeral_secret,
                           mce_ciphertext, mce_secret);
}

common::Result<ResponseAndSession, TunnelError> handshake_response_post35(
    Handshake& handshake, std::span<uint8_t> dst, std::span<const uint8_t> ephemeral_ciphertext,
    const common::SecretArray<32>& ephemeral_secret, std::span<const uint8_t> mce_ciphertext,
    const common::SecretArray<32>& mce_secret) {
  // As for pq35, but the ephemeral ciphertext must be the 1088-byte form.
  return write_pq_response(handshake, dst, true, ephemeral_ciphertext, ephemeral_secret,
                           mce_ciphertext, mce_secret);
}

}  // namespace handshake

// A string of another length is reported and counts as unequal, so ct_equal sees only equal
// lengths. Its comparison does not reveal through timing where the first difference lies.
bool blocks_equal_16(std::span<const uint8_t, 16> block, std::span<const uint8_t> string,
                     common::log::Throttle* mismatch_lines) {
  if (string.size() != 16) {
    common::log::error(kNoiseTarget, "Block lengths unequal: {} vs {}", 16, string.size());
    return false;
  }
  if (!common::ct_equal(block, string)) {
    log_mismatch(mismatch_lines, kNoiseTarget);
    return false;
  }
  return true;
}

// False when no decapsulation is stored. The ciphertext is public and can be compared with an
// ordinary early-exit loop; the private key needs the constant-time one.
bool McElieceDecapsulation::matches(const common::SecretBytes& key,
                                    std::span<const uint8_t, kMce> ct) const {
  if (!secret_key || !std::equal(ct.begin(), ct.end(), ciphertext.begin())) return false;
  // The same key object needs no comparison of contents. A separate copy with equal bytes is
  // accepted as well.
  return secret_key.get() == &key || common::ct_equal(secret_key->span(), key.span());
}

TunnResult accept_pq35_initiation(Tunn& tunnel, const HandshakeInitPq35& init,
                                  std::span<uint8_t> dst,
                                  const McElieceDecapsulation* decapsulated) {
  // The timestamp span stays empty because pq35 carries the stamp inside `sealed`.
  return accept_pq_initiation(
      tunnel, InitFields{false, init.sender_idx, init.ephemeral, init.mce, init.sealed, {}}, dst,
      decapsulated);
}

TunnResult accept_post35_initiation(Tunn& tunnel, const HandshakeInitPost35& init,
                                    std::span<uint8_t> dst,
                                    const McElieceDecapsulation* decapsulated) {
  // The identity field takes the place of `sealed`, and the timestamp is passed as a field of its
  // own.
  return accept_pq_initiation(
      tunnel,
      InitFields{true, init.sender_idx, init.ephemeral, init.mce, init.identity, init.timestamp},
      dst, decapsulated);
}

TunnResult accept_pq35_response(Tunn& tunnel, const HandshakeResponsePq35& response,
                                std::span<uint8_t> dst) {
  return accept_pq_response(tunnel,
                            ResponseFields{false, response.sender_idx, response.receiver_idx,
                                           response.ciphertext, response.mce, response.empty},
                            dst);
}

TunnResult accept_post35_response(Tunn& tunnel, const HandshakeResponsePost35& response,
                                  std::span<uint8_t> dst) {
  return accept_pq_response(tunnel,
                            ResponseFields{true, response.sender_idx, response.receiver_idx,
                                           response.ciphertext, response.mce, response.empty},
                            dst);
}

}  // namespace glenwick::noise
