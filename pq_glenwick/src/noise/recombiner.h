#pragma once
// Reassembly of handshake fragments (see fragment.h for the datagram). One
// Recombiner rebuilds one packet, identified by the sender's IP address (not
// its port) and the packet's 6-bit sequence number; the device-wide rate
// limiter keeps a RecombinerList of at most 30 of them, oldest first.
//
// Every fragment comes from the network: parse_fragment checks its length,
// index and piece length, the checksum proves it was made for our key, and a
// fragment whose layout (piece size, count, last length) disagrees with the
// first fragment of its packet is dropped, so no fragment can write outside its
// slot of the 8192-byte buffer or change the length of the rebuilt packet.
//
// Incomplete recombiners have no timeout; they leave only by completion or by
// eviction when a new packet arrives while 30 are held.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "common/ip_address.h"
#include "common/result.h"
#include "pq_glenwick/src/noise/fragment.h"

namespace glenwick::noise {

// What recombiner_lookup did with a fragment.
enum class LookupOutcome : uint8_t {
  kNotMine,   // another source or sequence: nothing changed
  kStored,    // kept (or a duplicate index, ignored); the packet is incomplete
  kComplete,  // this fragment completed the packet
  kMismatch,  // same source and sequence, but the layout disagrees: dropped
};

struct RecombinerAnswer {
  LookupOutcome outcome = LookupOutcome::kNotMine;
  std::vector<uint8_t> packet;  // the rebuilt packet, for kComplete only
};

class Recombiner;

// Offers one fragment, already checked by parse_fragment, to a recombiner.
[[nodiscard]] RecombinerAnswer recombiner_lookup(Recombiner& recombiner,
                                                 const common::IpAddress& source,
                                                 const Fragment& fragment);

class Recombiner {
 public:
  Recombiner(const common::IpAddress& source, uint8_t sequence);

  [[nodiscard]] const common::IpAddress& source() const { return source_; }
  [[nodiscard]] uint8_t sequence() const { return sequence_; }
  // Number of fragments of the packet; 0 until the first fragment is added.
  [[nodiscard]] uint32_t count() const { return count_; }
  // Bit i set: fragment i is stored.
  [[nodiscard]] uint8_t received() const { return received_; }

 private:
  friend RecombinerAnswer recombiner_lookup(Recombiner&, const common::IpAddress&,
                                            const Fragment&);

  std::vector<uint8_t> buffer_;  // kMaxReassembledPacket bytes, zero at creation
  uint32_t count_ = 0;
  uint8_t sequence_ = 0;
  uint8_t received_ = 0;
  common::IpAddress source_;
  FragmentHeader first_;  // header of the first fragment added
};

// The device-wide rate limiter's `recombiners`. Not thread-safe: the limiter
// holds it under its `recombiners` mutex for the whole of accept().
class RecombinerList {
 public:
  static constexpr size_t kCapacity = 30;

  // One received fragment datagram (the receive path has already checked that
  // it starts with byte 6, is at most kMaxFragmentDatagram long and has a
  // source). `own_key` is this device's certificate public key, or
  // kNoCertificateFragmentKey. Result: the rebuilt packet when this fragment
  // completed it; none when the packet is still incomplete (or the fragment
  // was a duplicate); an error when the fragment was dropped, with the list
  // unchanged.
  [[nodiscard]] common::Result<std::optional<std::vector<uint8_t>>, FragmentError> accept(
      const common::IpAddress& source, std::span<const uint8_t> datagram,
      std::span<const uint8_t, 32> own_key);

  [[nodiscard]] size_t size() const { return list_.size(); }
  // Oldest first.
  [[nodiscard]] const std::deque<Recombiner>& recombiners() const { return list_; }

 private:
  std::deque<Recombiner> list_;
};

}  // namespace glenwick::noise
