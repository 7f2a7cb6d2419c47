/*
 * Builds outgoing handshake initiations and derives the preshared key that two certificate holders
 * share, along with small helpers for session indices and round-trip times.
 * format_handshake_initiation holds the handshake lock from start to end: it decides whether to
 * send at all, picks the classic or the post-quantum writer, and updates the tunnel's timers and
 * counters once a message is written. derive_cert_psk prefers a configured key and otherwise
 * combines both certificate keys through cert_xor_hash.
 */
#include "pq_glenwick/src/noise/handshake.h"

#include <algorithm>
#include <limits>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/noise/initiation_body.h"
#include "pq_glenwick/src/noise/log_targets.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::noise {

namespace {

// major.minor.patch of a version packed as major << 32 | minor << 16 | patch.
std::string version_text(uint64_t v) {
  // For example, 3 << 32 | 7 << 16 prints as 3.7.0.
  return fmt::format("{}.{}.{}", v >> 32, (v >> 16) & 0xffff, v & 0xffff);
}

}  // namespace

Handshake::Handshake(NoiseParams p, uint32_t tunnel_index, const common::Clock& c)
    : params(std::move(p)), next_index(tunnel_index << 8), clock(c) {}

// Only the low byte counts up, and it wraps without a carry, so the upper 24 bits keep naming the
// tunnel. Tunnel 5 starts from 0x500 and yields 0x501 up to 0x5ff, then 0x500; an index thus comes
// back after 256 calls.
uint32_t Handshake::next_local_index() {
  const uint32_t index = (next_index & ~uint32_t{0xff}) | ((next_index + 1) & 0xff);
  next_index = index;
  return index;
}

// A sent time later than now counts as 0 ms, and a span too long for 32 bits is capped instead of
// wrapping to a small value.
void Handshake::record_rtt(common::MonoTime sent, common::MonoTime now) {
  const int64_t ms =
      std::max<int64_t>(0, std::chrono::duration_cast<common::Millis>(now - sent).count());
  last_rtt_ms = static_cast<uint32_t>(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

bool Handshake::log_in_progress() const {
  const bool in_progress = is_in_progress();
  common::log::debug(kHandshakeTarget, "{} is handshake in progress for {}? {}", params.device_name,
                     params.peer_endpoint_id, in_progress);
  return in_progress;
}

namespace handshake {

TunnResult format_handshake_initiation(Tunn& tunnel, HandshakeMethod method, CpaKem cpa_kem,
                                       std::span<uint8_t> dst, bool force) {
  auto hs = tunnel.handshake().lock();
  const std::string& device = hs->params.device_name;
  // Set ahead of the checks, so this timer is also restarted by a call that ends up sending
  // nothing.
  tunnel.set_timer(TimerName::TimeLastInitiationSent);

  if (hs->log_in_progress() && !force) {
    common::log::debug(kNoiseTarget, "{}: handshake is in progress, not forcing resend.", device);
    return TunnResult::Done{};
  }
  if (hs->is_expired()) {
    tunnel.reset_timers();
    (void)hs->log_in_progress();
  }
  // Sampled before the writer runs, because the timer below must mark the start of a new handshake
  // and not a forced resend within a running one.
  const bool in_progress = hs->is_in_progress();

  common::Result<std::span<uint8_t>, TunnelError> written;
  // Without a post-quantum key file for the peer the classic message is used whatever the method
  // says; with one, the method decides.
  if (!hs->params.peer_pq_key_file) {
    common::log::debug(kNoiseTarget, "{} formatting (nonpq) handshake_initiation", device);
    written = detail::write_classic_initiation(tunnel, *hs, dst);
  } else {
    common::log::debug(kNoiseTarget, "{} formatting pq handshake_initiation, peer version={}",
                       device, version_text(hs->params.peer_protocol_version));
    written = method == HandshakeMethod::ClassicWireGuard
                  ? detail::write_classic_initiation(tunnel, *hs, dst)
                  : detail::write_pq_initiation(tunnel, *hs, cpa_kem, dst);
  }
  if (!written) return TunnResult::err(written.error());

  common::log::debug(kNoiseTarget, "{} Sending handshake_initiation (index {})", device,
                     common::load_u32_le(written->data() + 4));
  // Reached only after a successful write, so a failed one is not counted as an attempt or as a
  // sent packet.
  if (!in_progress) tunnel.set_timer(TimerName::TimeLastHandshakeStarted);
  tunnel.mark_handshake_attempt();
  tunnel.tick_packet_sent();
  return TunnResult::write_to_network(*written);
}

std::optional<handshakecert::CertPublicKey> cert_params(
    const std::shared_ptr<const handshakecert::HandshakeCert>& certificate) {
  if (!certificate) {
    common::log::error(kHandshakeTarget, "Certificate not set in params");
    return std::nullopt;
  }
  return certificate->public_key();
}

common::Result<common::SecretArray<32>, TunnelError> derive_cert_psk(const Handshake& handshake) {
  const NoiseParams& p = handshake.params;
  // A configured key wins outright: the certificates are not looked at, and may be absent.
  if (p.preshared_key) return p.preshared_key->clone();
  const auto own = cert_params(p.certificate);
  if (!own) return common::fail(TunnelError::CertNotSet);
  if (!p.peer_cert_public_key) return common::fail(TunnelError::CertNotSet);
  return cert_xor_hash(p.peer_cert_public_key->as_bytes(), own->as_bytes());
}

// XOR gives the same result in either order, so each side can pass the other's key first and its
// own second and still arrive at the same hash.
common::SecretArray<32> cert_xor_hash(std::span<const uint8_t, 32> a,
                                      std::span<const uint8_t, 32> b) {
  common::SecretArray<32> mixed;
  for (size_t i = 0; i < 32; ++i) mixed[i] = a[i] ^ b[i];
  auto digest = crypto::blake2s::hash(mixed.span());
  common::SecretArray<32> out{std::span<const uint8_t, 32>(digest)};
  // The digest is a plain buffer holding the same secret as the result, so it is wiped once out
  // has been built from it.
  common::secure_wipe(digest.data(), digest.size());
  return out;
}

}  // namespace handshake
}  // namespace glenwick::noise
