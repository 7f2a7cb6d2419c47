// The packet work of a TUN with offloads: the coalescer that merges decrypted
// packets into segments for the interface, and the split of a segment the
// interface hands us. Traffic of up to sixteen TCP and UDP flows (valid runs,
// and what breaks them: sizes, flags, gaps, changed headers, fragments,
// extension headers, other protocols, damage) goes into a TunCoalescer, with
// or without UDP segments, flushed when full, when the input says, and at the
// end. What must hold, checked against the kernel's rules as
// fuzz/virtio_reference writes them (not against the device code):
//   - every write is one the kernel takes (virtio-net header, checksum
//     offsets, lengths, segment counts);
//   - the packets the kernel makes of the writes are the packets that went
//     in, each once, byte for byte (RFC 6864 lets an atomic datagram's
//     identification change), and packets that may be of one flow keep
//     their order;
//   - split_offloaded gives back the same packets from every write;
//   - a segment as the kernel hands one to a reader (a flow's large packet
//     with its checksum left, damaged or not) is split by split_offloaded
//     into the packets the kernel's own cut makes, whenever the kernel's
//     rules take it; its packets then go into the coalescer too.
//
// Input: [1] setup (bit 0: the interface takes UDP segments), then steps of
// [1] op: 0-5 a traffic step (packet_flows.h), 6 flush, 7 a read: a segment
// (packet_flows.h) with [1] n patches over its 10-byte header and its bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/packet_flows.h"
#include "fuzz/virtio_reference.h"
#include "pq_glenwick/src/datapath/tun_offload.h"

namespace {

namespace offload = glenwick::device::offload;
namespace ref = virtio_reference;
using Bytes = std::vector<uint8_t>;

constexpr int kMaxSteps = 512;
constexpr size_t kMaxReadPackets = 256;

using fuzz::fail;

ref::Header header_of(const offload::VirtioNetHeader& h) {
  return {h.flags, h.gso_type, h.hdr_len, h.gso_size, h.csum_start, h.csum_offset};
}

class Run {
 public:
  explicit Run(bool udp) : udp_(udp), coalescer_(udp), traffic_(packet_flows::kAddresses, 2) {}

  void step(fuzz::Input& in) {
    const uint8_t op = in.byte() % 8;
    if (op == 6) {
      flush();
    } else if (op == 7) {
      read(in);
    } else {
      fresh_.clear();
      traffic_.step(in, fresh_);
      for (const Bytes& p : fresh_) add(p);
    }
  }

  void flush() {
    std::vector<Bytes> out;
    coalescer_.flush([&](const offload::OffloadedWrite& w) {
      const ref::Header h = header_of(w.header);
      const Bytes packet = offload::joined(w);
      ref::Verdict v = ref::kernel_view(h, packet, udp_);
      if (v.broken != nullptr) fail("a write the kernel does not take", v.broken);
      if (h.gso_type != ref::kGsoNone) {
        offload::PacketList again;
        if (!offload::split_offloaded(w.header, packet, again)) fail("write not split");
        if (again.packets.size() != v.packets.size()) fail("split gives other packets", "count");
        for (size_t i = 0; i < v.packets.size(); ++i) {
          if (!ref::same_packet(v.packets[i], again.packet(i))) {
            fail("split gives other packets", "bytes");
          }
        }
      }
      for (Bytes& p : v.packets) out.push_back(std::move(p));
    });
    if (!coalescer_.empty()) fuzz::fail("coalescer not empty after a flush");
    if (const char* broken = ref::check_delivery(held_, out)) fail("delivery", broken);
    held_.clear();
  }

 private:
  void add(const Bytes& p) {
    held_.push_back(p);
    if (coalescer_.add(p)) flush();
  }

  void read(fuzz::Input& in) {
    ref::Header h;
    Bytes packet = traffic_.segment(in, h);
    std::array<uint8_t, 10> image{};
    offload::write_virtio_net_header(
        {h.flags, h.gso_type, h.hdr_len, h.gso_size, h.csum_start, h.csum_offset}, image);
    const int patches = in.byte() % 4;
    for (int i = 0; i < patches; ++i) {
      if ((in.byte() & 1) != 0) {
        fuzz::apply_patches(in, image, 1);
      } else {
        fuzz::apply_patches(in, packet, 1);
      }
    }
    const auto parsed = offload::parse_virtio_net_header(image);
    if (!parsed) fuzz::fail("10-byte header refused");
    h = ref::parse_header(image);
    const ref::Header got = header_of(*parsed);
    if (got.flags != h.flags || got.gso_type != h.gso_type || got.hdr_len != h.hdr_len ||
        got.gso_size != h.gso_size || got.csum_start != h.csum_start ||
        got.csum_offset != h.csum_offset) {
      fuzz::fail("header read wrong");
    }
    split_.clear();
    const bool split = offload::split_offloaded(*parsed, packet, split_).has_value();
    const ref::Verdict v = ref::kernel_view(h, packet, true, true);
    if (v.broken == nullptr) {
      if (!split) fail("a segment the kernel cuts is refused");
      if (split_.packets.size() != v.packets.size()) fail("segment cut wrong", "count");
      for (size_t i = 0; i < v.packets.size(); ++i) {
        if (!ref::same_packet(v.packets[i], split_.packet(i))) fail("segment cut wrong", "bytes");
      }
    }
    // The first of them (a tiny gso_size makes thousands).
    for (size_t i = 0; i < split_.packets.size() && i < kMaxReadPackets; ++i) {
      const std::span<const uint8_t> p = split_.packet(i);
      add(Bytes(p.begin(), p.end()));
    }
  }

  const bool udp_;
  offload::TunCoalescer coalescer_;
  packet_flows::Traffic traffic_;
  std::vector<Bytes> held_;   // what went in since the last flush
  std::vector<Bytes> fresh_;
  offload::PacketList split_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  Run run((in.byte() & 1) != 0);
  for (int i = 0; i < kMaxSteps && !in.empty(); ++i) run.step(in);
  run.flush();
  return 0;
}
