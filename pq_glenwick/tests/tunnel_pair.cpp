/*
 * Builds two tunnel ends that are each other's peer and carries datagrams between them in memory.
 * The TunnelPair constructor makes both ends, adds post-quantum keys if given, and only then opens
 * the tunnels, because each config reads fields of both ends. Every datagram passes the receiving
 * end's limiter before its tunnel. The packet helpers copy bytes out of results, so callers can
 * reuse their buffers, and an unexpected result aborts the process.
 */
#include "pq_glenwick/tests/tunnel_pair.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "common/encoding.h"

namespace glenwick::noise::testing {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tunnel_pair: %s\n", what.c_str());
  std::abort();
}

// The name must start with a three-character prefix: "wg-a" gives the limiter its full name and
// leaves "a" as the end's name. Draws from `random` happen in a fixed order, so reordering these
// steps changes the keys a given seed yields.
TunnelEnd make_end(const std::string& name, uint8_t host, common::Clock& clock,
                   common::RandomSource& random) {
  TunnelEnd end;
  end.name = name.substr(3);
  end.static_private = std::make_shared<const handshakecert::PrivateKey>(
      handshakecert::PrivateKey::generate(random));
  std::array<uint8_t, 32> cert_private{};
  std::array<uint8_t, 32> cert_public{};
  random.fill(cert_private);
  random.fill(cert_public);
  end.certificate = std::make_shared<const handshakecert::HandshakeCert>(cert_private, cert_public);
  end.device_limiter =
      RateLimiter::create(name, end.certificate, end.static_private->public_key(),
                          RateLimiter::kDeviceLimit, clock, random);
  end.stun = std::make_shared<StunRequestInfo>(random);
  end.address = common::SocketAddress(common::IpAddress::v4({192, 0, 2, host}), 51820);
  return end;
}

}  // namespace

TunnelPair::TunnelPair(uint64_t seed, const PqSetup* pq) : random(seed) {
  a = make_end("wg-a", 1, clock, random);
  b = make_end("wg-b", 2, clock, random);
  // Without `pq`, the method keeps its classic default and both ends' post-quantum fields stay
  // empty. This block has to run before config(), which copies these members.
  if (pq != nullptr) {
    method = HandshakeMethod::QuillfernPQ;
    cpa_kem = pq->cpa_kem;
    peer_version = pq->peer_version.value();
    a.pq_private_key = std::make_shared<const common::SecretBytes>(pq->a_keys.secret_key);
    b.pq_private_key = std::make_shared<const common::SecretBytes>(pq->b_keys.secret_key);
    // The files are crossed: a is pointed at b.pq, which holds b's public key, and b at a.pq. Both
    // are written before either tunnel opens.
    a.peer_pq_key_file = (pq->key_dir / "b.pq").string();
    b.peer_pq_key_file = (pq->key_dir / "a.pq").string();
    write_pq_key_file(*a.peer_pq_key_file, pq->b_keys.public_key);
    write_pq_key_file(*b.peer_pq_key_file, pq->a_keys.public_key);
  }
  auto ta = Tunn::open(config(a, b, 1), clock, random);
  auto tb = Tunn::open(config(b, a, 2), clock, random);
  if (!ta || !tb) die("Tunn::open failed");
  a.tunnel = *ta;
  b.tunnel = *tb;
}

TunnConfig TunnelPair::config(const TunnelEnd& self, const TunnelEnd& peer, uint32_t index) const {
  return tunnel_config(self, peer, index, method, cpa_kem, peer_version);
}

TunnResult TunnelPair::deliver(Tunn& to, std::span<const uint8_t> datagram,
                               std::span<uint8_t> dst) {
  // The namespace is spelled out because a plain `deliver` would find this member instead of the
  // free function.
  return testing::deliver(end_of(to), other_than(to), to, datagram, dst);
}

TunnConfig tunnel_config(const TunnelEnd& self, const TunnelEnd& peer, uint32_t index,
                         HandshakeMethod method, CpaKem cpa_kem, uint64_t peer_version) {
  TunnConfig c;
  c.device_name = "wg-" + self.name;
  c.static_private = self.static_private;
  c.peer_static_public = peer.static_private->public_key();
  c.index = index;
  c.certificate = self.certificate;
  c.peer_cert_public_key =
      std::make_shared<const handshakecert::CertPublicKey>(peer.certificate->public_key());
  c.handshake_method = method;
  c.cpa_kem = cpa_kem;
  c.peer_protocol_version = peer_version;
  c.pq_private_key = self.pq_private_key;
  c.peer_pq_key_file = self.peer_pq_key_file;
  c.peer_endpoint_id = "endpoint-" + peer.name;
  return c;
}

TunnResult deliver(TunnelEnd& to, const TunnelEnd& from, Tunn& tunnel,
                   std::span<const uint8_t> datagram, std::span<uint8_t> dst) {
  const std::array<uint8_t, 32> fragment_key = to.certificate->public_key().as_bytes();
  VerifiedPacket verified = to.device_limiter->verify_packet(from.address, datagram, dst,
                                                             fragment_key, true, *to.stun);
  // A TunnResult here means the limiter settled the datagram itself, so the tunnel never sees it;
  // otherwise the variant holds the parsed packet.
  if (auto* result = std::get_if<TunnResult>(&verified)) return std::move(*result);
  return tunnel.handle_verified_packet(std::get<ParsedPacket>(verified), dst);
}

std::vector<uint8_t> single_datagram(const TunnResult& r) {
  const auto* w = r.get_if<TunnResult::WriteToNetwork>();
  // The debug text lists packet bytes one by one, so it is cut to 200 characters.
  if (w == nullptr) die("expected WriteToNetwork, got " + r.debug_string().substr(0, 200));
  return {w->packet.begin(), w->packet.end()};
}

std::vector<uint8_t> delivered_packet(const TunnResult& r) {
  if (r.is<TunnResult::Done>()) return {};
  if (const auto* v4 = r.get_if<TunnResult::WriteToTunnelV4>()) {
    return {v4->packet.begin(), v4->packet.end()};
  }
  if (const auto* v6 = r.get_if<TunnResult::WriteToTunnelV6>()) {
    return {v6->packet.begin(), v6->packet.end()};
  }
  die("expected a delivered packet, got " + r.debug_string().substr(0, 200));
}

std::vector<uint8_t> ip_packet(uint8_t fill, size_t n) {
  if (n < 20 || n > 0xffff) die("bad IPv4 test packet length");
  std::vector<uint8_t> p(n, fill);
  // 0x45 is version 4 with a header of five 32-bit words, 20 bytes, hence the minimum length. The
  // total length is big-endian: n = 1400 (0x0578) stores 0x05, then 0x78. The checksum and
  // destination keep the fill byte.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(n >> 8);
  p[3] = static_cast<uint8_t>(n);
  p[12] = 10;
  p[13] = 0;
  p[14] = 0;
  p[15] = fill;
  return p;
}

// The keepalive is part of the exchange: the responder does not make the new session current until
// a data packet arrives on it. Done from the last delivery shows that the keepalive opened.
ExchangeSizes complete_handshake(TunnelPair& pair, Tunn& initiator, Tunn& responder) {
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> buf2(65535);
  const auto init = single_datagram(handshake::format_handshake_initiation(
      initiator, initiator.handshake_method(), initiator.cpa_kem(), buf, true));
  const auto response = single_datagram(pair.deliver(responder, init, buf2));
  const auto keepalive = single_datagram(pair.deliver(initiator, response, buf));
  const TunnResult opened = pair.deliver(responder, keepalive, buf2);
  if (!opened.is<TunnResult::Done>()) die("keepalive did not open: " + opened.debug_string());
  return {init.size(), response.size()};
}

void write_pq_key_file(const std::filesystem::path& path, std::span<const uint8_t> key) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string text = common::base64_encode(key);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed open is caught here too, since it leaves the stream in a failed state.
  if (!out) die("cannot write " + path.string());
}

}  // namespace glenwick::noise::testing
