#pragma once
// Test doubles and builders for the device tests: an in-memory datagram network
// with UDPSocket ends, a tunnel interface that keeps what is written to it, and
// devices with real Ed25519 certificates and X25519 keys.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "common/socket_address.h"
#include "common/sync.h"
#include "pq_glenwick/src/api/api_command.h"
#include "pq_glenwick/src/api/api_host.h"
#include "pq_glenwick/src/api/api_stream.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/tun_socket.h"
#include "pq_glenwick/src/device/udp_socket.h"

namespace glenwick::device::testing {

// Datagrams in flight between fake sockets, one inbox per socket address, and a
// record of every datagram ever sent. Thread-safe (one mutex).
class MemoryNetwork {
 public:
  struct Datagram {
    std::vector<uint8_t> bytes;
    common::SocketAddress source;
    common::SocketAddress destination;
  };

  // Recorded in sent(); delivered unless its two ends are blocked.
  void send(Datagram d);
  // Datagrams between `x` and `y`, either way, are lost from now on (until
  // unblocked).
  void block(const common::SocketAddress& x, const common::SocketAddress& y);
  // Datagrams from `x` to `y` are lost from now on (until unblocked); those
  // from `y` to `x` still arrive.
  void block_one_way(const common::SocketAddress& x, const common::SocketAddress& y);
  // Ends a block of `x` and `y` made by either call with these arguments.
  void unblock(const common::SocketAddress& x, const common::SocketAddress& y);
  [[nodiscard]] std::optional<Datagram> receive(const common::SocketAddress& at);
  [[nodiscard]] size_t waiting(const common::SocketAddress& at) const;
  [[nodiscard]] std::vector<Datagram> sent() const;
  // sent().size(), without the copy.
  [[nodiscard]] size_t sent_count() const;

 private:
  mutable std::mutex mu_;
  std::map<common::SocketAddress, std::deque<Datagram>> inboxes_;
  std::vector<Datagram> sent_;
  struct Block {
    common::SocketAddress x;
    common::SocketAddress y;
    bool both_ways = true;
  };
  std::vector<Block> blocked_;
};

// A transport bound to `local` on a MemoryNetwork: by default a direct socket
// of `local`'s family, which sends only to that family; a relayed one sends to
// any address.
class FakeUdpSocket final : public UDPSocket {
 public:
  FakeUdpSocket(std::shared_ptr<MemoryNetwork> network, common::SocketAddress local,
                Kind kind = Kind::Direct)
      : network_(std::move(network)), local_(local), kind_(kind) {}

  Kind kind() const override { return kind_; }
  uint8_t family() const override {
    if (kind_ == Kind::Relayed) return 0;
    return local_.is_v6() ? 6 : 4;
  }
  uint32_t send_to(std::span<const uint8_t> datagram,
                   const common::SocketAddress& destination) override;
  // EAGAIN (11) as the error number when nothing waits.
  common::Result<Received, DeviceError> recv_from(std::span<uint8_t> buffer) override;
  // Whether a datagram waits (a receive then returns it at once).
  [[nodiscard]] bool has_buffered() const override {
    return !stopped_.load() && network_->waiting(local_) > 0;
  }
  // Sends nothing and receives nothing from then on.
  void stop() override { stopped_.store(true); }
  [[nodiscard]] bool stopped() const { return stopped_.load(); }

  [[nodiscard]] const common::SocketAddress& local() const { return local_; }

 private:
  std::shared_ptr<MemoryNetwork> network_;
  common::SocketAddress local_;
  Kind kind_;
  std::atomic<bool> stopped_{false};
};

// A direct IPv4 socket for STUN requests that sees what a reply racing its
// send would see: as each datagram goes out, it notes the request time the
// device has kept for the destination by then (none when there is none), and
// then lets `send_takes` pass on the fake clock. Sends fail (0 bytes) while
// `fail` is set.
class StunWatchingSocket final : public UDPSocket {
 public:
  StunWatchingSocket(const StunBook& stun, common::FakeClock& clock) : stun_(stun), clock_(clock) {}

  Kind kind() const override { return Kind::Direct; }
  uint8_t family() const override { return 4; }
  uint32_t send_to(std::span<const uint8_t> datagram,
                   const common::SocketAddress& destination) override;
  common::Result<Received, DeviceError> recv_from(std::span<uint8_t>) override {
    return common::fail(DeviceError::udp_read(11));
  }
  void stop() override {}

  bool fail = false;
  common::Nanos send_takes = common::Millis(3);
  // Per send: the destination's time in stun_servers_requested and its IP's
  // in stun_requests_by_ip as the datagram left.
  struct Seen {
    std::optional<common::WallTime> requested;
    std::optional<common::WallTime> by_ip;
  };
  std::vector<Seen> seen;

 private:
  const StunBook& stun_;
  common::FakeClock& clock_;
};

// Keeps every packet written to it.
class FakeTun final : public TunSocket {
 public:
  void write(std::span<const uint8_t> packet) override;
  common::Result<uint32_t, DeviceError> read(std::span<uint8_t> buffer) override;
  [[nodiscard]] std::vector<std::vector<uint8_t>> written() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> written_;
};

// One datagram from a real socket, trying a few receive time-outs (about 2 s)
// before giving up; `source`, when given, gets the sender.
[[nodiscard]] std::optional<std::vector<uint8_t>> receive_datagram(
    UDPSocket& socket, common::SocketAddress* source = nullptr);

// An Ed25519 key pair as a handshake certificate.
[[nodiscard]] std::shared_ptr<const handshakecert::HandshakeCert> make_cert(
    common::RandomSource& random);

using SharedDevice = std::shared_ptr<common::RwLock<Device>>;

// A device with its certificate and a private key installed.
struct Node {
  SharedDevice device;
  std::shared_ptr<const handshakecert::HandshakeCert> cert;
  std::array<uint8_t, 32> private_key{};
  handshakecert::PublicKey public_key;

  [[nodiscard]] std::shared_ptr<const handshakecert::CertPublicKey> cert_public_key() const {
    return std::make_shared<const handshakecert::CertPublicKey>(cert->public_key());
  }
  // Installs a new random private key (recreate_peer_tunnels); must succeed.
  void rekey(common::RandomSource& random);
};

[[nodiscard]] Node make_node(const std::string& name, const common::Clock& clock,
                             common::RandomSource& random);

// An update that adds `peer` to `self` with one range per text ("10.0.0.2/32").
[[nodiscard]] PeerUpdate add_update(const Node& self, const Node& peer, const std::string& name,
                                    const std::vector<std::string>& ranges = {});

[[nodiscard]] AllowedIp range(const std::string& text);

// The type-128 message a post-quantum tunnel of `from` writes ahead of an
// initiation to `to`: from's current static key, stamped now, signed with
// from's certificate and sealed to to's.
[[nodiscard]] std::vector<uint8_t> key_rotation_message(const Node& from, const Node& to,
                                                        const common::Clock& clock,
                                                        common::RandomSource& random);

// One text API connection in memory: the client's request, handed out at most
// `chunk` bytes per read, then the end of the stream or, with `fail_at_end`,
// a read error (as a time-out gives). Keeps what the server writes.
class MemoryStream final : public ApiStream {
 public:
  explicit MemoryStream(std::string request, size_t chunk = 7, bool fail_at_end = false)
      : request_(std::move(request)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  common::Result<uint32_t, int32_t> read(std::span<uint8_t> buffer) override;
  bool write_all(std::span<const uint8_t> bytes) override;
  [[nodiscard]] const std::string& written() const { return written_; }

 private:
  std::string request_;
  size_t offset_ = 0;
  size_t chunk_;
  bool fail_at_end_;
  std::string written_;
};

// The host side of the set command, recording what it is asked.
class FakeApiHost final : public ApiHost {
 public:
  common::Result<void, DeviceError> open_listen_socket(Device& device, uint16_t port) override;
  common::Result<void, DeviceError> set_mark(UDPSocket& socket, uint32_t mark) override;
  // The TURN threads are only recorded (no thread runs); refuse_threads makes
  // the handler fail to start.
  common::Result<Device::ExitFlag, DeviceError> start_turn_handler(
      std::shared_ptr<UDPSocket> transport) override;
  common::Result<void, DeviceError> start_turn_heartbeat(
      Device::ExitFlag exit_flag, std::shared_ptr<UDPSocket> transport) override;
  common::Result<void, DeviceError> start_turn_close(std::shared_ptr<UDPSocket> transport) override;

  bool refuse_threads = false;
  uint32_t turn_handlers = 0;
  uint32_t heartbeats = 0;
  std::vector<std::shared_ptr<UDPSocket>> closed;
  bool refuse_listen = false;  // open_listen_socket fails (a taken port)
  bool refuse_mark = false;
  std::vector<uint16_t> opened_ports;
  std::vector<uint32_t> marks;
};

struct ApiReply {
  api::Served served;
  std::string text;  // everything the server wrote
};

// Serves `request` as one connection to `device`.
[[nodiscard]] ApiReply api_call(common::RwLock<Device>& device, std::string request,
                                ApiHost* host = nullptr, bool fail_at_end = false);

}  // namespace glenwick::device::testing
