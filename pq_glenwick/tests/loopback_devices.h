#pragma once
// Two (or more) complete devices in one process, each on its own UDP socket on
// 127.0.0.1 and a recording tunnel interface, with the real UDP receive threads
// running. The test plays the interface handler: send() encapsulates an IP
// packet with the peer's tunnel and sends the result to the peer's endpoint,
// as the interface handler does. Shared by the end-to-end tests and the
// data-path benchmark.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "common/socket_address.h"
#include "common/testing/testing.h"
#include "pq_glenwick/src/device/tun_socket.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"
#include "pq_glenwick/src/noise/handshake_method.h"
#include "pq_glenwick/src/noise/tunn_result.h"
#include "pq_glenwick/src/noise/version.h"
#include "pq_glenwick/tests/device_fakes.h"

namespace glenwick::device::testing {

// Counts what is written to it and, unless told otherwise, keeps a copy.
class RecordingTun final : public TunSocket {
 public:
  explicit RecordingTun(bool keep = true) : keep_(keep) {}
  void write(std::span<const uint8_t> packet) override;
  common::Result<uint32_t, DeviceError> read(std::span<uint8_t> buffer) override;

  [[nodiscard]] uint64_t count() const { return count_.load(); }
  [[nodiscard]] std::vector<std::vector<uint8_t>> written() const;

 private:
  const bool keep_;
  std::atomic<uint64_t> count_{0};
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> written_;
};

// One device with its socket, interface and receive thread.
struct LoopbackNode {
  Node node;
  std::shared_ptr<device_unix::DirectUdpSocket> udp;
  common::SocketAddress address;  // where udp is bound
  std::shared_ptr<RecordingTun> tun;
  std::shared_ptr<std::atomic<bool>> exit_flag = std::make_shared<std::atomic<bool>>(false);
  std::thread receiver;
};

// How two nodes know each other.
struct Link {
  noise::HandshakeMethod method = noise::HandshakeMethod::QuillfernPQ;
  noise::ProtocolVersion version{3, 7, 0};  // what each end knows of the other
  // Post-quantum keys (cached McEliece pairs 0 and 1, key files in key_dir).
  bool post_quantum = true;
  // The devices' fragmentation setting (unset: by the peer's datagram size).
  std::optional<uint32_t> fragment_size;
};

class LoopbackDevices {
 public:
  // `keep_packets` false: the interfaces only count (for benchmarks).
  explicit LoopbackDevices(bool keep_packets = true);
  ~LoopbackDevices();  // stops and joins every receive thread
  LoopbackDevices(const LoopbackDevices&) = delete;
  LoopbackDevices& operator=(const LoopbackDevices&) = delete;

  // Makes a and b peers of each other (a's packets come from 10.0.0.1, b's from
  // 10.0.0.2) and starts both receive threads.
  void connect(const Link& link);

  // A further device that knows `target` as its peer (but is not known there);
  // no receive thread.
  LoopbackNode& stranger_of(LoopbackNode& target);

  // The interface handler's step for one outgoing IP packet from `from` to
  // `to`: encapsulate with the peer's tunnel, send what comes out to the
  // peer's endpoint. Returns the tunnel's result tag.
  noise::TunnResult::Tag send(LoopbackNode& from, const LoopbackNode& to,
                              std::span<const uint8_t> packet);
  // A new handshake initiation from `from`'s tunnel to `to` (forced, as a
  // timer retry would), sent to the peer's endpoint.
  void initiate(LoopbackNode& from, const LoopbackNode& to);

  [[nodiscard]] SharedPeer peer_of(const LoopbackNode& at, const LoopbackNode& peer) const;

  common::SystemClock clock;
  common::SystemRandom random;
  LoopbackNode a;
  LoopbackNode b;

 private:
  LoopbackNode make(const std::string& name);
  void start(LoopbackNode& n);

  const bool keep_packets_;
  common::testing::TempDir key_dir_;
  std::vector<std::unique_ptr<LoopbackNode>> strangers_;
  std::vector<uint8_t> out_ = std::vector<uint8_t>(65535);
};

// A direct socket bound to `at`; throws (failing the test) when it cannot be
// opened.
[[nodiscard]] std::shared_ptr<device_unix::DirectUdpSocket> open_udp(const common::SocketAddress& at);

// Threads of this process named `name` (/proc/self/task/*/comm).
[[nodiscard]] size_t threads_named(const std::string& name);

// Polls `done` every millisecond until it holds or `limit` passes (what it
// awaits may be held up by a machine slow to schedule the device's threads).
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace glenwick::device::testing
