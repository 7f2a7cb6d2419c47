#pragma once
// Handshake fragments. Post-quantum handshake messages (up to 1472 bytes) do not
// cross every path in one UDP datagram, so the sender cuts a handshake message
// that exceeds the peer's maximum datagram size into at most eight fragments;
// the receiver rebuilds it in a Recombiner (recombiner.h) and verifies the result
// like any other received datagram. Data packets are never fragmented.
//
// Fragment datagram (checksum big-endian; every other field is bit-packed bytes):
//   [1] 6
//   [4] checksum: fragment_checksum(bytes 5.., receiver's certificate key)
//   [1] size code:2 (piece = (code + 1) * 256) | count - 1:3 | index:3
//   [1] last length bits 9-8:2 | sequence:6
//   [1] last length bits 7-0
//   [n] piece: the full piece size, except the last fragment, which carries the
//       last length (packet length mod piece), or a full piece when that is 0
//
// No I/O here: the device supplies the peer's version, its own
// fragmentation setting, the peer's datagram size and the keys, and sends the
// datagrams that come out.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "common/sync.h"
#include "pq_glenwick/src/noise/version.h"

namespace glenwick::noise {

inline constexpr uint8_t kFragmentMarker = 6;
inline constexpr uint32_t kFragmentHeaderSize = 8;
// Bytes 5 to 7 of the header; the checksum covers them and the piece.
inline constexpr uint32_t kFragmentChecksumOffset = 5;
inline constexpr uint32_t kMaxFragmentCount = 8;
// Largest piece (1024) times the largest count (8): a Recombiner's buffer.
inline constexpr uint32_t kMaxReassembledPacket = 8192;
// The receive path refuses longer fragment datagrams before reassembly.
inline constexpr uint32_t kMaxFragmentDatagram = 1500;
// The smallest `max` that has a piece size (256-byte pieces).
inline constexpr uint32_t kSmallestFragmentMax = 357;
// Peers older than this cannot reassemble: they get whole messages up to this size.
inline constexpr ProtocolVersion kFirstFragmentingVersion{3, 7, 0};
inline constexpr uint32_t kMaxForNonFragmentingPeer = 1472;
// `max` when the device's fragment_size is set to 0 (fragmentation off).
inline constexpr uint32_t kMaxWhenFragmentationOff = 65535;

// The 32-byte key the checksum is keyed with: the receiver's certificate public
// key. A side without a certificate uses kNoCertificateFragmentKey.
using FragmentKey = std::array<uint8_t, 32>;
inline constexpr FragmentKey kNoCertificateFragmentKey = [] {
  FragmentKey k{};
  for (auto& b : k) b = 0xFF;
  return k;
}();

// Appended after the key inside every fragment checksum. Any fixed value serves;
// it only has to be the same in every engine of this system, so that foreign
// datagrams starting with byte 6 do not pass as fragments by accident.
inline constexpr std::array<uint8_t, 8> kFragmentChecksumSuffix = {'q', 'f', 'w', 'n',
                                                                   'f', 'r', 'a', 'g'};

// CRC-32 (IEEE 802.3) of data || key || kFragmentChecksumSuffix.
[[nodiscard]] uint32_t fragment_checksum(std::span<const uint8_t> data,
                                         std::span<const uint8_t, 32> key);

// The piece size for a maximum datagram size: 1024 from 1125 up, 768 from 869,
// 512 from 613, 256 from 357; none below 357.
[[nodiscard]] std::optional<uint32_t> fragment_piece_size(uint32_t max);

// The maximum datagram size that applies to a peer (the first step of
// send_fragmented): 1472 for a peer below 3.7.0; else the device's fragment_size
// when set (65535 when it is set to 0), else the peer's var_packet_size.
[[nodiscard]] uint32_t fragment_max_for_peer(ProtocolVersion peer_version,
                                             std::optional<uint32_t> fragment_size,
                                             uint32_t var_packet_size);

// Header bytes 5, 6 and 7, with their fields decoded.
struct FragmentHeader {
  uint8_t byte5 = 0;  // size code, count - 1, index
  uint8_t byte6 = 0;  // last length bits 9-8, sequence
  uint8_t byte7 = 0;  // last length bits 7-0

  [[nodiscard]] uint32_t piece_size() const { return ((uint32_t(byte5) >> 6) + 1) * 256; }
  [[nodiscard]] uint32_t last_index() const { return (byte5 >> 3) & 7; }
  [[nodiscard]] uint32_t count() const { return last_index() + 1; }
  [[nodiscard]] uint32_t index() const { return byte5 & 7; }
  [[nodiscard]] uint8_t sequence() const { return byte6 & 0x3F; }
  // The last length field L (packet length mod piece size; 0 for whole pieces).
  [[nodiscard]] uint32_t last_length_field() const {
    return (uint32_t(byte6) >> 6) * 256 + byte7;
  }
  // Bytes the last fragment carries: L, or a full piece when L is 0.
  [[nodiscard]] uint32_t last_piece_length() const {
    return (last_length_field() + piece_size() - 1) % piece_size() + 1;
  }
  // Bytes this fragment carries.
  [[nodiscard]] uint32_t expected_length() const {
    return index() == last_index() ? last_piece_length() : piece_size();
  }
  // Length of the whole packet the fragment belongs to.
  [[nodiscard]] uint32_t packet_length() const {
    return last_index() * piece_size() + last_piece_length();
  }
  // True when both describe the same packet layout (piece size, count, last
  // length and sequence); the index may differ.
  [[nodiscard]] bool same_packet_as(const FragmentHeader& o) const {
    return (byte5 & 0xF8) == (o.byte5 & 0xF8) && byte6 == o.byte6 && byte7 == o.byte7;
  }

  friend bool operator==(const FragmentHeader&, const FragmentHeader&) = default;
};

// Why a fragment datagram was dropped.
enum class FragmentError : uint8_t {
  kTooShort = 1,         // shorter than the 8-byte header, or not starting with 6
  kIndexOutOfRange = 2,  // index above the last index
  kPieceTooShort = 3,    // fewer piece bytes than the header declares
  kBadChecksum = 4,      // made with another key, or damaged
  kHeaderMismatch = 5,   // disagrees with the first fragment of its packet
};

// A received fragment: views into the datagram it was parsed from.
struct Fragment {
  uint32_t checksum = 0;
  FragmentHeader header;
  // Bytes 5 to the end: what the checksum covers.
  std::span<const uint8_t> checked;
  // The piece cut to header.expected_length(); longer datagrams carry ignored
  // bytes after it (they are still covered by the checksum).
  std::span<const uint8_t> piece;
};

// Decodes a fragment datagram and checks that it is self-consistent (length,
// index, piece length). The checksum is checked apart (fragment_checksum_ok),
// since it needs the receiver's key.
[[nodiscard]] common::Result<Fragment, FragmentError> parse_fragment(
    std::span<const uint8_t> datagram);

[[nodiscard]] bool fragment_checksum_ok(const Fragment& fragment,
                                        std::span<const uint8_t, 32> key);

// How a packet is cut: `count` pieces of `piece_size` bytes, the last one
// `last_length` bytes long (0: a full piece).
struct FragmentLayout {
  uint32_t piece_size = 0;
  uint32_t count = 0;
  uint32_t last_length = 0;
  friend bool operator==(const FragmentLayout&, const FragmentLayout&) = default;
};

// The layout for a packet under `max`, or none when the packet goes whole: it
// fits, it is not a handshake message (first byte 1, 2, 141 or 142), `max` is
// below kSmallestFragmentMax (logged), or it would need more than eight
// fragments (logged at error level "Packet is too big to fragment").
[[nodiscard]] std::optional<FragmentLayout> plan_fragments(std::span<const uint8_t> packet,
                                                           uint32_t max);

// The fragment datagrams of a packet for a layout from plan_fragments, with the
// packet's 6-bit sequence number, each checksummed with the receiver's key.
[[nodiscard]] std::vector<std::vector<uint8_t>> build_fragments(
    std::span<const uint8_t> packet, const FragmentLayout& layout, uint8_t sequence,
    std::span<const uint8_t, 32> peer_key);

// The device's 6-bit fragment sequence counter: starts at 0, and each
// fragmented packet takes the current value and advances it modulo 64.
// Thread-safe: any sending thread may call take(); its own mutex guards the value.
class FragmentSequence {
 public:
  [[nodiscard]] uint8_t take();
  [[nodiscard]] uint8_t peek();

 private:
  common::Mutex<uint8_t> next_;
};

// What send_fragmented puts on the wire for one packet to a peer whose maximum
// datagram size is `max` (from fragment_max_for_peer): the packet whole, as the
// only element, or its fragments in index order. Takes a sequence number only
// when it fragments.
[[nodiscard]] std::vector<std::vector<uint8_t>> split_for_sending(
    std::span<const uint8_t> packet, uint32_t max, FragmentSequence& sequence,
    std::span<const uint8_t, 32> peer_key);

}  // namespace glenwick::noise
