/*
 * Rebuilds packets from fragments that may arrive in any order. RecombinerList::accept parses a
 * datagram and checks its checksum before touching the list, then offers it to each recombiner
 * until one claims it, creating a new one if none does. A finished packet is moved out and its
 * recombiner removed.
 */
#include "pq_glenwick/src/noise/recombiner.h"

#include <algorithm>

#include "common/log.h"
#include "pq_glenwick/src/noise/log_targets.h"

namespace glenwick::noise {
// The mask keeps the number within six bits: 0x45 is stored as 0x05.
Recombiner::Recombiner(const common::IpAddress& source, uint8_t sequence)
    : buffer_(kMaxReassembledPacket, 0), sequence_(uint8_t(sequence & 0x3F)), source_(source) {}

RecombinerAnswer recombiner_lookup(Recombiner& r, const common::IpAddress& source,
                                   const Fragment& fragment) {
  const FragmentHeader& h = fragment.header;
  if (r.source_ != source || r.sequence_ != h.sequence()) return {LookupOutcome::kNotMine, {}};
  // A zero count marks a recombiner without pieces. Whichever piece arrives first, not necessarily
  // index 0, fixes the layout for the rest.
  if (r.count_ == 0) {
    r.count_ = h.count();
    r.first_ = h;
  } else if (!h.same_packet_as(r.first_)) {
    return {LookupOutcome::kMismatch, {}};
  }

  const uint32_t i = h.index();
  // The first copy of a piece wins; a repeat does not overwrite the buffer.
  if (r.received_ & (1u << i)) return {LookupOutcome::kStored, {}};

  // parse_fragment guarantees i <= last index and a piece of expected_length()
  // bytes; with at most 8 pieces of at most 1024 bytes this stays in buffer_.
  const uint32_t piece = h.piece_size();
  std::copy(fragment.piece.begin(), fragment.piece.end(), r.buffer_.begin() + i * piece);
  r.received_ = uint8_t(r.received_ | (1u << i));

  // For three pieces the mask is 7. Pieces 0 and 2 give 5, so the packet waits; piece 1 makes it 7
  // and completes it.
  const uint32_t all = (1u << r.count_) - 1;
  if ((r.received_ & all) != all) return {LookupOutcome::kStored, {}};
  const uint32_t length = h.packet_length();
  return {LookupOutcome::kComplete,
          std::vector<uint8_t>(r.buffer_.begin(), r.buffer_.begin() + length)};
}

common::Result<std::optional<std::vector<uint8_t>>, FragmentError> RecombinerList::accept(
    const common::IpAddress& source, std::span<const uint8_t> datagram,
    std::span<const uint8_t, 32> own_key) {
  auto fragment = parse_fragment(datagram);
  if (!fragment) return common::fail(fragment.error());
  // Not logged here: anyone can send such datagrams, so the caller writes
  // "Packet validation error (incorrect checksum?)" through its log throttle.
  if (!fragment_checksum_ok(*fragment, own_key)) return common::fail(FragmentError::kBadChecksum);

  // The default outcome is kNotMine, so an empty list falls through to creating a recombiner.
  RecombinerAnswer answer;
  for (auto& r : list_) {
    answer = recombiner_lookup(r, source, *fragment);
    if (answer.outcome != LookupOutcome::kNotMine) break;
  }
  if (answer.outcome == LookupOutcome::kNotMine) {
    if (list_.size() >= kCapacity) {
      common::log::debug(kFragmentTarget, "Dropping an old recombiner");
      list_.pop_front();
    }
    list_.emplace_back(source, fragment->header.sequence());
    answer = recombiner_lookup(list_.back(), source, *fragment);
  }

  switch (answer.outcome) {
    case LookupOutcome::kMismatch:
      return common::fail(FragmentError::kHeaderMismatch);
    case LookupOutcome::kComplete: {
      const uint8_t sequence = fragment->header.sequence();
      // The packet was copied out of the buffer, so it survives this removal. A repeat arriving
      // later finds no match and starts a new recombiner.
      std::erase_if(list_, [&](const Recombiner& r) {
        return r.source() == source && r.sequence() == sequence;
      });
      return std::optional<std::vector<uint8_t>>(std::move(answer.packet));
    }
    case LookupOutcome::kNotMine:
    case LookupOutcome::kStored:
      break;
  }
  return std::optional<std::vector<uint8_t>>();
}

}  // namespace glenwick::noise
