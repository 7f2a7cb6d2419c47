#pragma once
// Shared by the two membership-reader fuzz targets: a fixed receiving device
// (its certificate key is K) that knows one sender. The seeds are constants so
// that corpus files made with them stay valid.
//
// Each input is tried twice: as a received datagram, and as
// [4] sender_idx [32] randomstring [..] plaintext, sealed here into a frame
// (the body key is public). The second form gets past the AEAD, so the fuzzer
// reaches the lookup, unmasking and signature code.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "pq_glenwick/src/crypto/chacha20poly1305.h"
#include "pq_glenwick/src/handshakecert/handshake_cert.h"
#include "pq_glenwick/src/noise/membership_key_chain.h"
#include "pq_glenwick/src/noise/multicast_membership.h"

namespace membership_fuzz {

inline constexpr std::array<uint8_t, 32> kReceiverSeed = {
    0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
    0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
inline constexpr std::array<uint8_t, 32> kSenderSeed = {
    0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
    0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};

struct Fixture {
  std::shared_ptr<const glenwick::handshakecert::HandshakeCert> receiver;
  std::shared_ptr<const glenwick::handshakecert::HandshakeCert> sender;
  std::array<uint8_t, 16> sender_hash{};
  // Finds the sender; a hash starting with 0 names a peer without a
  // certificate key; anything else is unknown.
  glenwick::noise::PeerCertFinder finder;

  static const Fixture& get() {
    static const Fixture f = [] {
      using glenwick::handshakecert::HandshakeCert;
      // Per-input logs would drown the run; the formatting is still compiled in.
      common::log::set_max_level(common::log::Level::Off);
      Fixture x;
      x.receiver =
          *HandshakeCert::open(kReceiverSeed, HandshakeCert::derive_public_key(kReceiverSeed));
      x.sender = *HandshakeCert::open(kSenderSeed, HandshakeCert::derive_public_key(kSenderSeed));
      x.sender_hash = glenwick::handshakecert::cert_hash(x.sender->public_key());
      const auto hash = x.sender_hash;
      const auto key = x.sender->public_key().as_bytes();
      x.finder = [hash, key](const std::array<uint8_t, 16>& h) {
        using Outcome = glenwick::noise::PeerCertLookup::Outcome;
        if (h == hash) return glenwick::noise::PeerCertLookup{Outcome::Found, key};
        if (h[0] == 0) return glenwick::noise::PeerCertLookup{Outcome::NoCert, {}};
        return glenwick::noise::PeerCertLookup{Outcome::NoPeer, {}};
      };
      return x;
    }();
    return f;
  }

  std::span<const uint8_t, 32> receiver_key() const { return receiver->public_key().as_bytes(); }
};

// The second form of an input: a frame of the given type and size whose body
// seals the input's plaintext part (zero-padded or cut to fit) for K.
inline std::vector<uint8_t> sealed_frame(const uint8_t* data, size_t size, uint32_t type,
                                         size_t frame_size, std::span<const uint8_t, 32> k) {
  std::vector<uint8_t> input(data, data + size);
  input.resize(std::max<size_t>(input.size(), 36), 0);
  std::vector<uint8_t> frame(frame_size, 0);
  common::store_u32_le(frame.data(), type);
  std::copy_n(input.begin(), 36, frame.begin() + 4);  // sender_idx, randomstring
  const size_t body = frame_size - glenwick::noise::kMembershipBodyOffset - 32;
  std::vector<uint8_t> plaintext(body - glenwick::crypto::kAeadTagBytes, 0);
  std::copy_n(input.begin() + 36, std::min(plaintext.size(), input.size() - 36), plaintext.begin());
  namespace hs = glenwick::noise::handshake;
  const auto h3 = hs::hash_h3(hs::hash_h2(k), std::span<const uint8_t, 32>(frame.data() + 8, 32));
  glenwick::crypto::aead_chacha20_seal(
      std::span<uint8_t>(frame).subspan(glenwick::noise::kMembershipBodyOffset, body), hs::key_k3(),
      0, plaintext, h3);
  return frame;
}

}  // namespace membership_fuzz
