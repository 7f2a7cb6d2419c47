#pragma once
// The device's tunnel interface on Linux, in one of two modes chosen at
// construction:
//   TUN mode: a TUN device ("/dev/net/tun", IFF_TUN | IFF_MULTI_QUEUE |
//     IFF_NO_PI) attached to the interface of the device's name; one read or
//     write is one IP packet without a packet-information header. The
//     descriptor is non-blocking; a read waits in poll when nothing is there.
//     With offloads (asked for at open, where the kernel takes IFF_VNET_HDR),
//     each read and write carries a virtio-net header, the kernel is told we
//     finish checksums and take TCP (and, from Linux 6.2, UDP) segments of up
//     to 64 KiB (TUNSETOFFLOAD); a read that brings one is cut into packets
//     here (device::offload::split_offloaded) and handed out one per read()
//     without another system call, and write_offloaded takes coalesced TCP
//     segments (and UDP ones where the kernel took USO).
//   injection mode: a UDP socket on 127.0.0.1 that exchanges bare IP packets,
//     one per datagram, with an external process at a configured socket
//     address. The socket is connected to that address, so it reads only what
//     that process sends; without a usable address it reads nothing.
//
// Shared (std::shared_ptr<TunSocket>) by the device, the interface handler and
// the UDP handler threads; no lock. One thread at a time reads (the reader's
// state below is the reading thread's) while others write and wait; each
// call is one system call on a descriptor that never changes. The descriptor
// is closed when the last holder lets go, so a TUN queue never outlives its
// device (a new device of the same name gets the interface to itself).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "common/socket_address.h"
#include "pq_glenwick/src/device/device_error.h"
#include "pq_glenwick/src/datapath/tun_offload.h"
#include "pq_glenwick/src/device/tun_socket.h"

namespace glenwick::device_unix {

class LinuxTunSocket final : public device::TunSocket {
 public:
  // How long a read waits for a packet before it returns IfaceRead(EAGAIN), so
  // that the reader can look at the device's running flag.
  static constexpr int32_t kReadWaitMs = 100;
  static constexpr uint32_t kDefaultMtu = 1500;

  // Opens the interface: TUN mode without `external_path`, injection mode with
  // it (bound to 127.0.0.1:`injection_port`, 0: any free port). The name is
  // checked first in both modes (device::is_valid_interface_name), else
  // InvalidTunnelName. Errors: TUN mode Socket ("/dev/net/tun" cannot be
  // opened, also logged), IOCtl (TUNSETIFF); injection mode Bind with "Could
  // not create sending socket, configured port {} unavailable or none free.",
  // FCntl, SetSockOpt, Connect. Nothing stays open on failure.
  // `offloads`: TUN mode only, the fast path where the kernel has it (else
  // the plain TUN, as without).
  [[nodiscard]] static common::Result<std::shared_ptr<LinuxTunSocket>, device::DeviceError> open(
      const std::string& name, const std::optional<std::string>& external_path,
      uint16_t injection_port, bool offloads = false);

  // The MTU of the interface called `name` (SIOCGIFMTU); kDefaultMtu when it
  // cannot be read (no such interface, a name too long, any error).
  [[nodiscard]] static uint32_t mtu(const std::string& name);

  ~LinuxTunSocket() override;
  LinuxTunSocket(const LinuxTunSocket&) = delete;
  LinuxTunSocket& operator=(const LinuxTunSocket&) = delete;

  // TUN mode: one write of the packet; injection mode: one datagram to the
  // external process. Failures are logged ("Write fail: ", "Cannot send, e = ")
  // and the packet dropped.
  void write(std::span<const uint8_t> packet) override;

  // One packet, waiting at most kReadWaitMs: IfaceRead(EAGAIN) when none came,
  // IfaceRead with the error number when the read failed.
  [[nodiscard]] common::Result<uint32_t, device::DeviceError> read(
      std::span<uint8_t> buffer) override;
  // read() that does not wait (TUN mode; injection mode has nothing ready).
  [[nodiscard]] common::Result<uint32_t, device::DeviceError> try_read(
      std::span<uint8_t> buffer) override;

  // Packets cut from the last read and not handed out yet (the reader's own).
  [[nodiscard]] bool has_buffered() const override { return reads_.has_packet(); }
  // TUN mode: poll on the descriptor, at most kReadWaitMs.
  [[nodiscard]] bool waits_apart() const override { return !injection_; }
  [[nodiscard]] bool wait_readable() override;
  [[nodiscard]] bool takes_offloaded_writes() const override { return vnet_; }
  // With offloads, where the kernel took UDP segments (TUN_F_USO4 and 6).
  [[nodiscard]] bool takes_udp_segments() const override;
  // With offloads: one writev of the header and the packet's parts (else
  // write() of them joined).
  void write_offloaded(std::span<const uint8_t> header,
                       std::span<const std::span<const uint8_t>> parts) override;

  // Whether reads and writes carry a virtio-net header, and the offloads the
  // kernel took (TUN_F_* bits).
  [[nodiscard]] bool offloaded() const { return vnet_; }
  [[nodiscard]] uint32_t offload_flags() const { return offload_flags_; }
  // Reads dropped (and logged, throttled) because the kernel reported more
  // bytes than the buffer held, or their header or segment could not be
  // understood.
  [[nodiscard]] uint64_t offload_drops() const { return reads_.drops(); }

  [[nodiscard]] bool injection() const { return injection_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  // Injection mode: the external process's address (none when the path is not
  // a socket address) and the local address of the socket.
  [[nodiscard]] const std::optional<common::SocketAddress>& peer() const { return peer_; }
  [[nodiscard]] common::Result<common::SocketAddress, device::DeviceError> local_address() const;
  [[nodiscard]] int32_t fd() const { return fd_; }

 private:
  LinuxTunSocket(std::string path, std::string name, std::optional<common::SocketAddress> peer,
                 int32_t fd, bool injection, bool connected)
      : path_(std::move(path)),
        name_(std::move(name)),
        peer_(peer),
        fd_(fd),
        injection_(injection),
        connected_(connected),
        reads_(name_, common::SystemClock::instance()) {}

  static common::Result<std::shared_ptr<LinuxTunSocket>, device::DeviceError> open_tun(
      const std::string& name, bool offloads);
  // One read of the descriptor into the segment list (offloads), waiting at
  // most kReadWaitMs when `wait`.
  common::Result<uint32_t, device::DeviceError> read_packet(std::span<uint8_t> buffer, bool wait);
  common::Result<void, device::DeviceError> fill_segments(bool wait);
  void write_with_header(std::span<const uint8_t> header,
                         std::span<const std::span<const uint8_t>> parts);
  static common::Result<std::shared_ptr<LinuxTunSocket>, device::DeviceError> open_injection(
      const std::string& name, const std::string& external_path, uint16_t injection_port);

  const std::string path_;  // "/dev/net/tun", or the external path
  const std::string name_;
  const std::optional<common::SocketAddress> peer_;
  // The TUN descriptor, or the injection socket (which also sends).
  const int32_t fd_;
  const bool injection_;
  const bool connected_;  // injection socket connected to peer_
  bool vnet_ = false;
  uint32_t offload_flags_ = 0;
  // The reader's own (one thread reads at a time): with offloads, the raw
  // read and the packets cut from it that are not handed out yet (its drop
  // count and log serve the plain interface too).
  device::offload::OffloadedReads reads_;
  bool found_nothing_ = false;  // the last read was a try_read that found nothing
};

}  // namespace glenwick::device_unix
