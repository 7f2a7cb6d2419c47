// The pure steps of the direct socket's offloaded paths: the cut of a receive
// slot the kernel coalesced (UDP_GRO) into its datagrams, and the plan that
// sends a burst as sendmmsg messages, runs of one size going as one UDP GSO
// message (UDP_SEGMENT). What must hold, from the kernel's rules (udp(7),
// udp_send_skb, udp_gro_complete):
//   - a slot comes out as back-to-back datagrams from its start to its end,
//     each of the segment size but the last (shorter, never empty), or whole
//     when there is no segment size or it is not below the slot's length;
//   - every non-empty datagram of a burst is sent by exactly one message, in
//     the burst's order, and no empty one is;
//   - a message of several datagrams is one piece of memory that the
//     kernel's cut (segment size: its first datagram's) gives back as exactly
//     those datagrams, with at most 64 segments and 65000 bytes; without GSO
//     every message carries one datagram.
//
// Input: [2] slot length [2] segment size, [1] bit 0 GSO, then runs of
// [1] count [2] size [1] flags (bit 0: a gap in memory before the run, bit 1:
// its last datagram shorter by [1] bytes, bit 2: an empty datagram after it).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"

namespace {

namespace device_unix = glenwick::device_unix;

constexpr size_t kMaxDatagrams = 400;

void check_gro(uint32_t length, uint32_t segment) {
  uint32_t next = 0;
  uint32_t pieces = 0;
  bool short_seen = false;
  device_unix::split_gro_slot(length, segment, [&](uint32_t offset, uint32_t size) {
    ++pieces;
    if (offset != next) fuzz::fail("GRO pieces are not back to back");
    if (short_seen) fuzz::fail("GRO piece after a short one");
    const bool cut = segment != 0 && segment < length;
    if (cut && (size == 0 || size > segment)) fuzz::fail("GRO piece of a wrong size");
    if (size < segment) short_seen = true;
    next = offset + size;
  });
  if (next != length) fuzz::fail("GRO pieces do not end at the slot's end");
  if ((segment == 0 || segment >= length) && pieces != 1) fuzz::fail("uncut slot not whole");
}

void check_plan(const std::vector<std::span<const uint8_t>>& datagrams, bool gso) {
  const std::vector<device_unix::SendMessage> plan = device_unix::plan_sends(datagrams, gso);
  size_t next = 0;  // the first datagram no message has sent yet
  for (const device_unix::SendMessage& m : plan) {
    if (m.count == 0) fuzz::fail("empty message");
    if (m.count > 1 && !gso) fuzz::fail("several datagrams in one message without GSO");
    if (m.first < next) fuzz::fail("message out of order");
    for (size_t i = next; i < m.first; ++i) {
      if (!datagrams[i].empty()) fuzz::fail("datagram not sent");
    }
    if (m.first + m.count > datagrams.size()) fuzz::fail("message past the burst");
    if (m.count > device_unix::kMaxGsoSegments) fuzz::fail("more segments than the kernel takes");
    if (m.count > 1 && m.bytes > device_unix::kMaxGsoBytes) fuzz::fail("message too long");
    // The kernel's cut of the message's memory.
    const uint8_t* base = datagrams[m.first].data();
    const size_t segment = datagrams[m.first].size();
    size_t offset = 0;
    for (size_t k = 0; k < m.count; ++k) {
      const std::span<const uint8_t> d = datagrams[m.first + k];
      const size_t expected = std::min(segment, m.bytes - offset);
      if (d.empty() || d.data() != base + offset || d.size() != expected) {
        fuzz::fail("the kernel's cut does not give the datagrams back");
      }
      offset += d.size();
    }
    if (offset != m.bytes) fuzz::fail("message length is not its datagrams'");
    next = m.first + m.count;
  }
  for (size_t i = next; i < datagrams.size(); ++i) {
    if (!datagrams[i].empty()) fuzz::fail("datagram not sent");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint32_t length = in.u16();
  check_gro(length, in.u16());
  const bool gso = (in.byte() & 1) != 0;

  // The burst's memory first, then the spans into it.
  struct Place {
    size_t offset;
    size_t size;
  };
  std::vector<Place> places;
  size_t end = 0;
  while (!in.empty() && places.size() < kMaxDatagrams) {
    const size_t count = in.byte() % 80 + 1;
    const size_t each = in.u16() % 2048;
    const uint8_t flags = in.byte();
    const size_t shorter = (flags & 2) != 0 ? in.byte() : 0;
    if ((flags & 1) != 0) end += 3;
    for (size_t k = 0; k < count && places.size() < kMaxDatagrams; ++k) {
      const size_t n = k + 1 == count ? each - std::min(each, shorter) : each;
      places.push_back({end, n});
      end += n;
    }
    if ((flags & 4) != 0) places.push_back({end, 0});
  }
  std::vector<uint8_t> memory(end + 1);
  std::vector<std::span<const uint8_t>> datagrams;
  datagrams.reserve(places.size());
  for (const Place& p : places) datagrams.emplace_back(memory.data() + p.offset, p.size);
  check_plan(datagrams, gso);
  return 0;
}
