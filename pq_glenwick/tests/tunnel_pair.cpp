#include "pq_glenwick/tests/tunnel_pair.h"

#include <array>
#include <cstdlib>
#include <cstdio>

#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/noise/messages.h"

namespace glenwick::noise::testing {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tunnel_pair: %s\n", what);
  std::abort();
}

TunnelEnd make_end(common::RandomSource& random) {
  TunnelEnd end;
  end.static_private = std::make_shared<const handshakecert::PrivateKey>(
      handshakecert::PrivateKey::generate(random));
  std::array<uint8_t, 32> cert_private{};
  std::array<uint8_t, 32> cert_public{};
  random.fill(cert_private);
  random.fill(cert_public);
  end.certificate = std::make_shared<const handshakecert::HandshakeCert>(cert_private, cert_public);
  return end;
}

}  // namespace

TunnelPair::TunnelPair(uint64_t seed) : random(seed) {
  a = make_end(random);
  b = make_end(random);
  auto ta = Tunn::open(config(a, b, 1), clock, random);
  auto tb = Tunn::open(config(b, a, 2), clock, random);
  if (!ta || !tb) die("Tunn::open failed");
  a.tunnel = *ta;
  b.tunnel = *tb;
}

TunnConfig TunnelPair::config(const TunnelEnd& self, const TunnelEnd& peer, uint32_t index) const {
  TunnConfig c;
  c.device_name = &self == &a ? "wg-a" : "wg-b";
  c.static_private = self.static_private;
  c.peer_static_public = peer.static_private->public_key();
  c.index = index;
  c.certificate = self.certificate;
  c.peer_cert_public_key =
      std::make_shared<const handshakecert::CertPublicKey>(peer.certificate->public_key());
  c.handshake_method = HandshakeMethod::ClassicWireGuard;
  c.peer_endpoint_id = &peer == &a ? "endpoint-a" : "endpoint-b";
  return c;
}

TunnResult deliver_handshake(Tunn& to, std::span<const uint8_t> datagram, std::span<uint8_t> dst) {
  const size_t n = datagram.size();
  if (n < 32) die("short handshake datagram");
  const auto mac1_key = to.rate_limiter()->mac1_key();
  const auto mac1 = crypto::blake2s::mac(mac1_key, datagram.first(n - 32));
  if (!std::equal(mac1.begin(), mac1.end(), datagram.begin() + static_cast<ptrdiff_t>(n - 32))) {
    return TunnResult::err(TunnelError::InvalidMac);
  }
  if (auto init = parse_handshake_init(datagram))
    return accept_handshake_initiation(to, *init, dst);
  if (auto resp = parse_handshake_response(datagram)) {
    return accept_handshake_response(to, *resp, dst);
  }
  return TunnResult::err(TunnelError::InvalidPacket);
}

common::Result<std::span<uint8_t>, TunnelError> deliver_data(Tunn& to,
                                                             std::span<const uint8_t> datagram,
                                                             std::span<uint8_t> dst) {
  auto packet = parse_data_packet(datagram);
  if (!packet) return common::fail(packet.error());
  std::shared_ptr<Session> session = *to.session(packet->receiver_idx & 7)->read();
  if (!session) return common::fail(TunnelError::NoCurrentSession);
  auto plain = session->decrypt_packet(*packet, dst);
  if (!plain) return plain;
  to.set_current_session(packet->receiver_idx);
  to.tick_packet_received();
  return plain;
}

std::vector<uint8_t> single_datagram(const TunnResult& r) {
  const auto* w = r.get_if<TunnResult::WriteToNetwork>();
  if (w == nullptr) die(("expected WriteToNetwork, got " + r.debug_string()).c_str());
  return {w->packet.begin(), w->packet.end()};
}

size_t complete_handshake(Tunn& initiator, Tunn& responder) {
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> buf2(65535);
  const auto init = single_datagram(handshake::format_handshake_initiation(
      initiator, HandshakeMethod::ClassicWireGuard, CpaKem::Kyber768, buf, true));
  const auto response = single_datagram(deliver_handshake(responder, init, buf2));
  const auto keepalive = single_datagram(deliver_handshake(initiator, response, buf));
  auto opened = deliver_data(responder, keepalive, buf2);
  if (!opened || !opened->empty()) die("keepalive did not open");
  return keepalive.size();
}

}  // namespace glenwick::noise::testing
