#pragma once
// The ICMP echo requests and replies (IPv4) that cross one interface of a
// test namespace, each with its sequence number, its direction and the
// kernel's time stamp: a packet socket bound to that interface alone, with a
// receive buffer large enough for bursts of thousands and its own drop
// count, so that a figure built on it can say when it saw less than all.
// On a tunnel's TUN interface it tells what the device delivered (an echo
// coming in: written by the device) from what the applications made of it:
// a pinger's socket may drop what the device delivered, and ping counts
// that as lost. Needs root.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "pq_glenwick/tests/netns/test_namespace.h"

namespace glenwick::testing {

struct EchoSeen {
  bool reply = false;     // an echo reply (type 0), else a request (type 8)
  bool outgoing = false;  // sent by this namespace through the interface
  uint16_t id = 0;
  uint16_t seq = 0;
  common::WallTime at{};  // the kernel's time stamp (system clock)
};

class EchoTap {
 public:
  // Taps `interface` of `ns` (its socket made inside the namespace) and
  // starts reading at once on a thread of its own.
  [[nodiscard]] static common::Result<std::unique_ptr<EchoTap>> open(const TestNamespace& ns,
                                                                    const std::string& interface);
  ~EchoTap();
  EchoTap(const EchoTap&) = delete;
  EchoTap& operator=(const EchoTap&) = delete;

  // Stops reading (after what is waiting has been read) and returns every
  // echo seen, in the order the socket got them.
  [[nodiscard]] std::vector<EchoSeen> stop();
  // Packets the kernel dropped at the tap's socket: a figure built on a tap
  // with drops is incomplete. Valid after stop().
  [[nodiscard]] uint32_t drops() const { return drops_; }

 private:
  explicit EchoTap(common::UniqueFd fd);
  void read_until_stopped();

  common::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::vector<EchoSeen> seen_;  // the reader's until it is joined
  uint32_t drops_ = 0;
};

// Parses an IPv4 packet as an ICMP echo request or reply; false for any
// other packet (or a truncated one). `out.outgoing` and `out.at` are left
// alone.
[[nodiscard]] bool parse_echo(std::span<const uint8_t> packet, EchoSeen& out);

}  // namespace glenwick::testing
