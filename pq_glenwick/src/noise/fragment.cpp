/*
 * Cuts handshake messages that are too long for a peer's path into checksummed datagrams, and
 * decodes and checks such datagrams on arrival. On the way out, split_for_sending asks
 * plan_fragments for a layout; given one, it takes a sequence number and hands both to
 * build_fragments, otherwise it returns the packet whole. On the way in, parse_fragment only
 * proves the header and lengths consistent, so fragment_checksum_ok has to follow before the piece
 * is relied on. The only shared state is the counter in FragmentSequence, behind its own mutex.
 */
#include "pq_glenwick/src/noise/fragment.h"

#include <algorithm>

#include "common/bytes.h"
#include "common/crc32.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "pq_glenwick/src/noise/log_targets.h"

namespace glenwick::noise {
namespace {

// First bytes of the handshake messages (classic/pq35 initiation and response,
// post35 initiation and response): the only packets that are ever fragmented.
bool is_handshake_message(uint8_t first) {
  return first == 1 || first == 2 || first == 141 || first == 142;
}

}  // namespace

uint32_t fragment_checksum(std::span<const uint8_t> data, std::span<const uint8_t, 32> key) {
  // The level test avoids formatting the bytes when debug output is off. The min keeps first()
  // within the span when data is shorter than 10 bytes.
  if (common::log::enabled(common::log::Level::Debug, kFragmentTarget)) {
    common::log::debug(kFragmentTarget, "Calc checksum for data={}..., key={}",
                       common::debug_bytes(data.first(std::min<size_t>(data.size(), 10))),
                       common::debug_bytes(key));
  }
  // The three parts are summed as one stream, so their order belongs to the wire format: both ends
  // must feed data, key and suffix alike or no checksum matches.
  common::Crc32 crc;
  crc.update(data);
  crc.update(key);
  crc.update(kFragmentChecksumSuffix);
  return crc.value();
}

// Each threshold is its piece size plus 101, so the 8 header bytes and a full piece stay at least
// 93 bytes below max. For max = 900 the piece is 768 and a full datagram 776 bytes.
std::optional<uint32_t> fragment_piece_size(uint32_t max) {
  if (max >= 1125) return 1024;
  if (max >= 869) return 768;
  if (max >= 613) return 512;
  if (max >= kSmallestFragmentMax) return 256;
  return std::nullopt;
}

uint32_t fragment_max_for_peer(ProtocolVersion peer_version, std::optional<uint32_t> fragment_size,
                               uint32_t var_packet_size) {
  // The version is tested before the device's own setting, so a configured size cannot cause
  // fragments for a peer that is unable to rebuild them.
  if (peer_version < kFirstFragmentingVersion) return kMaxForNonFragmentingPeer;
  if (!fragment_size) return var_packet_size;
  return *fragment_size == 0 ? kMaxWhenFragmentationOff : *fragment_size;
}

common::Result<Fragment, FragmentError> parse_fragment(std::span<const uint8_t> datagram) {
  common::ByteReader r(datagram);
  const uint8_t marker = r.u8();
  Fragment f;
  f.checksum = r.u32_be();
  f.header.byte5 = r.u8();
  f.header.byte6 = r.u8();
  f.header.byte7 = r.u8();
  // One test covers all the reads above, so no header field is used before the header is known to
  // be complete.
  if (!r.ok() || marker != kFragmentMarker) return common::fail(FragmentError::kTooShort);
  // Must come before expected_length(), which only compares the index with the last index for
  // equality and would take an index past the end for a full middle piece.
  if (f.header.index() > f.header.last_index()) {
    return common::fail(FragmentError::kIndexOutOfRange);
  }
  const uint32_t expected = f.header.expected_length();
  if (r.remaining() < expected) return common::fail(FragmentError::kPieceTooShort);
  f.checked = datagram.subspan(kFragmentChecksumOffset);
  f.piece = r.view(expected);
  return f;
}

bool fragment_checksum_ok(const Fragment& fragment, std::span<const uint8_t, 32> key) {
  return fragment_checksum(fragment.checked, key) == fragment.checksum;
}

std::optional<FragmentLayout> plan_fragments(std::span<const uint8_t> packet, uint32_t max) {
  // The size test comes first: a packet longer than max has at least one byte, so packet[0]
  // exists.
  if (packet.size() <= max || !is_handshake_message(packet[0])) return std::nullopt;
  const auto piece = fragment_piece_size(max);
  if (!piece) {
    // No piece size fits such a small path; the whole message at least has a
    // chance where the configured size is too pessimistic.
    common::log::warn(kFragmentTarget,
                      "No fragment size fits max={}; sending packet of len={} whole", max,
                      packet.size());
    return std::nullopt;
  }
  // For 1472 bytes and max = 900 the piece is 768, so full = 1, rest = 704 and count = 2. For
  // exactly 1536 bytes rest is 0 and count stays 2; the 0 then stands for a full last piece.
  const size_t full = packet.size() / *piece;
  const uint32_t rest = uint32_t(packet.size() % *piece);
  const size_t count = full + (rest != 0 ? 1 : 0);
  // The header has three bits for count - 1, so a ninth fragment could not be expressed. With
  // 256-byte pieces the longest packet that passes is 2048 bytes.
  if (count > kMaxFragmentCount) {
    common::log::error(kFragmentTarget, "Packet is too big to fragment");
    return std::nullopt;
  }
  return FragmentLayout{*piece, uint32_t(count), rest};
}

std::vector<std::vector<uint8_t>> build_fragments(std::span<const uint8_t> packet,
                                                  const FragmentLayout& layout, uint8_t sequence,
                                                  std::span<const uint8_t, 32> peer_key) {
  common::log::debug(kFragmentTarget, "We have fragmented handshake packet");
  std::vector<std::vector<uint8_t>> out;
  out.reserve(layout.count);
  // These bytes are the same in all fragments of the packet, apart from the index added in the
  // loop. Two pieces of 768 with a last length of 704 and sequence 5 give byte5_base = 2 << 6 | 1
  // << 3 = 136, byte6 = 2 << 6 | 5 = 133 and byte7 = 192.
  const uint8_t byte5_base =
      uint8_t((layout.piece_size / 256 - 1) << 6 | (layout.count - 1) << 3);
  const uint8_t byte6 = uint8_t((layout.last_length >> 8) << 6 | (sequence & 0x3F));
  const uint8_t byte7 = uint8_t(layout.last_length & 0xFF);
  for (uint32_t i = 0; i < layout.count; ++i) {
    common::log::debug(kFragmentTarget, "create wg fragment");
    const size_t begin = size_t(i) * layout.piece_size;
    const size_t end = std::min(packet.size(), begin + layout.piece_size);
    const auto piece = packet.subspan(begin, end - begin);

    common::ByteWriter w(kFragmentHeaderSize + piece.size());
    w.u8(kFragmentMarker);
    w.u32_be(0);  // checksum, filled in below
    // The index fits the three low bits that byte5_base leaves clear, because plan_fragments
    // allows at most eight fragments.
    w.u8(uint8_t(byte5_base | i));
    w.u8(byte6);
    w.u8(byte7);
    w.bytes(piece);
    if (common::log::enabled(common::log::Level::Debug, kFragmentTarget)) {
      common::log::debug(kFragmentTarget, "sign wg fragment with peer key {}",
                         common::debug_bytes(peer_key));
      common::log::debug(kFragmentTarget, "Wrap with key {}", common::debug_bytes(peer_key));
    }
    std::vector<uint8_t> datagram = w.take();
    // Computed last, since it covers header bytes 5 to 7 and the piece, which must be final by
    // now; the checksum field itself lies outside the range. It is stored just after the marker
    // byte.
    const uint32_t sum = fragment_checksum(
        std::span<const uint8_t>(datagram).subspan(kFragmentChecksumOffset), peer_key);
    common::store_u32_be(datagram.data() + 1, sum);
    out.push_back(std::move(datagram));
  }
  return out;
}

uint8_t FragmentSequence::take() {
  // The lock is held across the read and the write, so two threads cannot take the same value.
  // After 63 the counter wraps to 0.
  auto g = next_.lock();
  const uint8_t value = *g;
  *g = uint8_t((value + 1) & 0x3F);
  return value;
}

uint8_t FragmentSequence::peek() { return *next_.lock(); }

std::vector<std::vector<uint8_t>> split_for_sending(std::span<const uint8_t> packet, uint32_t max,
                                                    FragmentSequence& sequence,
                                                    std::span<const uint8_t, 32> peer_key) {
  common::log::trace(kFragmentTarget, "Manfrag = {} len={} max={} packet0={}", true, packet.size(),
                     max, packet.empty() ? 0 : packet[0]);
  std::optional<FragmentLayout> layout;
  if (!packet.empty()) layout = plan_fragments(packet, max);
  if (!layout) return {std::vector<uint8_t>(packet.begin(), packet.end())};
  return build_fragments(packet, *layout, sequence.take(), peer_key);
}

}  // namespace glenwick::noise
