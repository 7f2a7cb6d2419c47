#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "pq_glenwick/src/crypto/blake2s.h"
#include "pq_glenwick/src/noise/rate_limiter.h"
#include "pq_glenwick/src/noise/stunlib.h"

namespace noise = glenwick::noise;

// Any datagram from anyone: verification must classify it or refuse it, and a
// recognised one must be exactly one of the table's kinds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static common::FakeClock clock;
  static common::DeterministicRandom random(1);
  // A small limit so that the cookie branch runs too.
  static std::shared_ptr<noise::RateLimiter> limiter = noise::RateLimiter::create(
      "fuzz", nullptr, glenwick::handshakecert::PublicKey(), 2, clock, random);
  static std::vector<uint8_t> dst(65535);
  std::array<uint8_t, 32> key{};
  key.fill(0xff);
  // An odd last byte asks for a valid mac1, so that handshake messages reach
  // the load check and the cookie replies.
  std::vector<uint8_t> bytes(data, data + size);
  if (size >= 32 && (data[size - 1] & 1) != 0) {
    const auto mac1 = glenwick::crypto::blake2s::mac(limiter->mac1_key(),
                                                     std::span(bytes).first(size - 32));
    std::copy(mac1.begin(), mac1.end(), bytes.end() - 32);
  }
  const std::span<const uint8_t> datagram(bytes);
  const common::SocketAddress source(common::IpAddress::v4({192, 0, 2, 1}), 51820);
  static noise::StunRequestInfo stun(random);
  const auto verified = limiter->verify_packet(source, datagram, dst, key, true, stun);
  if (const auto* parsed = std::get_if<noise::ParsedPacket>(&verified)) {
    const auto again = noise::ParsedPacket::parse(datagram);
    if (!again || again->kind() != parsed->kind()) __builtin_trap();
  } else if (const auto* result = std::get_if<noise::TunnResult>(&verified)) {
    const auto* reply = result->get_if<noise::TunnResult::WriteToNetwork>();
    if (reply != nullptr && reply->packet.size() != noise::kCookieReplySize) __builtin_trap();
  }
  return 0;
}
