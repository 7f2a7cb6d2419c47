/*
 * Carries IP packets between the program and either a Linux TUN interface or, in injection mode, a
 * UDP socket bound to loopback. open picks the mode from external_path; open_tun also negotiates
 * the virtio-net header and the offload flags, and the resulting vnet_ decides how later reads and
 * writes are framed. With vnet_, reads pass through reads_, which is filled by a raw read and then
 * hands out packets, and writes put a header in front. try_read and read share found_nothing_, so
 * that a read following an empty try_read polls straight away.
 */
#include "pq_glenwick/src/device_unix/linux_tun_socket.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstring>

#include "common/clock.h"
#include "common/log.h"
#include "common/log_throttle.h"
#include "pq_glenwick/src/device_unix/log_targets.h"
#include "pq_glenwick/src/device_unix/system_address.h"

namespace glenwick::device_unix {
namespace {

using device::DeviceError;

constexpr const char* kTunPath = "/dev/net/tun";
// TUN_F_USO4 and TUN_F_USO6 (<linux/if_tun.h> from Linux 6.2).
constexpr uint32_t kTunUso4 = 0x20;
constexpr uint32_t kTunUso6 = 0x40;

// A write fails for every packet while the interface is down or the external
// process is gone: its error lines share one budget.
common::log::Throttle& write_log_throttle() {
  // A function-local static, so all sockets of the process draw on the same budget.
  static common::log::Throttle throttle(common::SystemClock::instance());
  return throttle;
}

// Clears O_NONBLOCK.
common::Result<void, DeviceError> set_blocking(int fd) {
  // F_SETFL replaces the status flags as a whole, so the current ones are fetched first and only
  // O_NONBLOCK is taken out.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    const std::string text = device::errno_string();
    common::log::error(kTunTarget, "set non-blocking, error_str={}", text);
    return common::fail(DeviceError::fcntl(text));
  }
  if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return common::fail(DeviceError::fcntl(device::errno_string()));
  }
  return {};
}

// Closes `fd` and passes `error` on.
common::Result<std::shared_ptr<LinuxTunSocket>, DeviceError> close_with(int fd, DeviceError error) {
  ::close(fd);
  return common::fail(std::move(error));
}

// The request's 16-byte name field: the name, zero-filled (names are at most
// 15 bytes).
ifreq request_for(const std::string& name) {
  ifreq request{};
  // Copying at most 15 bytes into the zeroed structure keeps a terminating zero. A longer name
  // would be cut and could then match another interface, which is why mtu() turns such names away
  // first.
  std::memcpy(request.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  return request;
}

}  // namespace

common::Result<std::shared_ptr<LinuxTunSocket>, DeviceError> LinuxTunSocket::open(
    const std::string& name, const std::optional<std::string>& external_path,
    uint16_t injection_port, bool offloads) {
  common::log::trace(kTunTarget, "New tun {} requested, ", name);
  if (!device::is_valid_interface_name(name)) {
    return common::fail(DeviceError::invalid_tunnel_name());
  }
  // With an external path the TUN device is not opened at all, and offloads has no effect.
  return external_path ? open_injection(name, *external_path, injection_port)
                       : open_tun(name, offloads);
}

common::Result<std::shared_ptr<LinuxTunSocket>, DeviceError> LinuxTunSocket::open_tun(
    const std::string& name, bool offloads) {
  // Non-blocking: a busy interface is read with one system call per packet,
  // an idle one waits in poll (read()).
  const int fd = ::open(kTunPath, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const std::string text = device::errno_string();
    common::log::error(kTunTarget, "Opening tunnel failed, socket err={}", text);
    return common::fail(DeviceError::socket(text));
  }
  ifreq request = request_for(name);
  // IFF_NO_PI leaves out the four-byte prefix, so without a virtio-net header a read begins
  // directly with the IP header. IFF_MULTI_QUEUE lets more than one descriptor attach to the same
  // interface.
  request.ifr_flags = IFF_TUN | IFF_MULTI_QUEUE | IFF_NO_PI;
  // With offloads: a virtio-net header on every packet, where the kernel
  // (and an interface that already exists with other flags) allows it.
  bool vnet = false;
  if (offloads) {
    // The attempt uses a copy, so that the plain request keeps its original flags for the second
    // try.
    ifreq with_header = request;
    with_header.ifr_flags = static_cast<short>(with_header.ifr_flags | IFF_VNET_HDR);
    vnet = ::ioctl(fd, TUNSETIFF, &with_header) == 0;
  }
  // Skipped when the first attempt succeeded, because a descriptor that is already attached
  // refuses another TUNSETIFF.
  if (!vnet && ::ioctl(fd, TUNSETIFF, &request) < 0) {
    // The error is built as an argument, before close_with closes fd, so close cannot change errno
    // first.
    return close_with(fd, DeviceError::ioctl(device::errno_string()));
  }
  uint32_t flags = 0;
  if (vnet) {
    // The most the kernel takes: checksums and TCP segments, and UDP
    // segments from Linux 6.2; an older kernel refuses bits it lacks.
    const uint32_t tries[] = {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | kTunUso4 | kTunUso6,
                              TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6, TUN_F_CSUM, 0};
    // Goes from the richest set to none and stops at the first one accepted. A kernel without UDP
    // segmentation refuses the first entry and normally takes the second. The last entry, 0, turns
    // the offloads off but keeps the header on every packet, so vnet_ stays true even when flags
    // is 0.
    for (const uint32_t t : tries) {
      if (::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(t)) == 0) {
        flags = t;
        break;
      }
    }
  }
  auto socket = std::shared_ptr<LinuxTunSocket>(
      new LinuxTunSocket(kTunPath, name, std::nullopt, fd, false, false));
  // Set before the pointer is returned, so no other thread can see the socket with its framing
  // undecided.
  socket->vnet_ = vnet;
  socket->offload_flags_ = flags;
  common::log::debug(kTunTarget, "{}: offloads {} (flags {:#x})", name, vnet ? "on" : "off",
                     flags);
  return socket;
}

common::Result<std::shared_ptr<LinuxTunSocket>, DeviceError> LinuxTunSocket::open_injection(
    const std::string& name, const std::string& external_path, uint16_t injection_port) {
  common::log::trace(kTunTarget, "Tunnel interface path for tun set as {}", external_path);
  const std::optional<common::SocketAddress> peer = common::SocketAddress::parse(external_path);

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage local{};
  const socklen_t local_length =
      to_system({common::IpAddress::v4({127, 0, 0, 1}), injection_port}, local);
  // A failed socket call and a failed bind share one error; fd is closed only if it was opened.
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), local_length) != 0) {
    if (fd >= 0) ::close(fd);
    return common::fail(DeviceError::bind(fmt::format(
        "Could not create sending socket, configured port {} unavailable or none free.",
        injection_port)));
  }
  // SO_RCVTIMEO bounds only blocking reads. On a non-blocking descriptor the time-out set below
  // would have no effect.
  if (auto blocking = set_blocking(fd); !blocking) return close_with(fd, blocking.error());
  timeval timeout{};
  timeout.tv_usec = kReadWaitMs * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    return close_with(fd, DeviceError::set_sock_opt(device::errno_string()));
  }
  // Connected, the socket takes datagrams from the external process only.
  bool connected = false;
  if (peer && peer->is_v4()) {
    sockaddr_storage remote{};
    const socklen_t remote_length = to_system(*peer, remote);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), remote_length) != 0) {
      return close_with(fd, DeviceError::connect(device::errno_string()));
    }
    connected = true;
  }
  return std::shared_ptr<LinuxTunSocket>(
      new LinuxTunSocket(external_path, name, peer, fd, true, connected));
}

// Asks the kernel by interface name through a short-lived socket, since SIOCGIFMTU needs just some
// socket and not the TUN descriptor. A name of 16 bytes or more, a failed call or a negative
// answer gives kDefaultMtu, so the caller cannot tell a default from a real value.
uint32_t LinuxTunSocket::mtu(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return kDefaultMtu;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kDefaultMtu;
  ifreq request = request_for(name);
  const int result = ::ioctl(fd, SIOCGIFMTU, &request);
  ::close(fd);
  if (result < 0 || request.ifr_mtu < 0) return kDefaultMtu;
  return static_cast<uint32_t>(request.ifr_mtu);
}

LinuxTunSocket::~LinuxTunSocket() { ::close(fd_); }

common::Result<common::SocketAddress, DeviceError> LinuxTunSocket::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return common::fail(DeviceError::get_sock_name(device::errno_string()));
  }
  return from_system(storage);
}

// Delivers one packet and returns nothing: a failure is logged within the shared budget and the
// packet is lost. Injection with a peer sends a datagram, vnet_ puts a header in front, and
// otherwise the bytes go to the descriptor as they are.
void LinuxTunSocket::write(std::span<const uint8_t> packet) {
  common::log::trace(kTunTarget, "Make decrypted packet available to interface for reading");
  if (injection_ && peer_) {
    // Checked up front because local_address() costs a system call per packet, which is wasted
    // when tracing is off.
    if (common::log::enabled(common::log::Level::Trace, kTunTarget)) {
      common::log::trace(kTunTarget, "Interface path={}", path_);
      common::log::trace(kTunTarget, "Injection socket={}", *peer_);
      if (auto local = local_address()) {
        common::log::trace(kTunTarget, "we are sending from socket with address {}", *local);
      }
    }
    ssize_t sent = 0;
    if (connected_) {
      sent = ::send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL);
    } else {
      sockaddr_storage remote{};
      const socklen_t length = to_system(*peer_, remote);
      sent = ::sendto(fd_, packet.data(), packet.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&remote), length);
    }
    if (sent < 0) {
      // Saved at once, so the text and the number in the log line describe the same error whatever
      // the calls in between do to errno.
      const int err = errno;
      common::log::throttled(write_log_throttle(), common::log::Level::Error, kTunTarget,
                             "Cannot send, e = {} (os error {})", device::errno_string(err), err);
      return;
    }
    common::log::trace(kTunTarget, "reply to inject socket appears to have worked");
    return;
  }
  if (vnet_) {
    // In this mode the kernel expects the header on every write. All zeros asks for neither
    // checksum completion nor segmentation, so the packet passes unchanged.
    const std::array<uint8_t, device::offload::kVirtioNetHeaderSize> plain{};
    write_with_header(plain, std::span<const std::span<const uint8_t>>(&packet, 1));
    return;
  }
  const ssize_t written = ::write(fd_, packet.data(), packet.size());
  if (written < 0) {
    common::log::throttled(write_log_throttle(), common::log::Level::Error, kTunTarget,
                           "Write fail: {}", device::errno_string());
    return;
  }
  common::log::trace(kTunTarget, "Wrote {}", written);
}

bool LinuxTunSocket::takes_udp_segments() const {
  // Comparing with the full mask demands both the IPv4 and the IPv6 bit; a plain non-zero test
  // would accept just one of them.
  return vnet_ && (offload_flags_ & (kTunUso4 | kTunUso6)) == (kTunUso4 | kTunUso6);
}

void LinuxTunSocket::write_offloaded(std::span<const uint8_t> header,
                                     std::span<const std::span<const uint8_t>> parts) {
  // A descriptor set up without the header would take the header bytes for the start of the
  // packet, so the base class handles this case.
  if (!vnet_) {
    TunSocket::write_offloaded(header, parts);
    return;
  }
  write_with_header(header, parts);
}

// Puts the header and all parts into one writev, because a TUN descriptor treats each write call
// as one packet; separate writes would produce several broken ones.
void LinuxTunSocket::write_with_header(std::span<const uint8_t> header,
                                       std::span<const std::span<const uint8_t>> parts) {
  // A coalesced segment has a part per packet it holds and one for its
  // headers; beyond what fits here (more than any coalescer holds) the
  // parts are joined.
  constexpr size_t kMaxParts = 256;
  // The header needs one entry of its own, so 255 parts still fit the 256 vectors and 256 are
  // joined. The nested call passes a single part and therefore cannot nest again.
  if (parts.size() >= kMaxParts) {
    std::vector<uint8_t> packet;
    for (const std::span<const uint8_t> part : parts) packet.insert(packet.end(), part.begin(), part.end());
    const std::span<const uint8_t> whole(packet);
    write_with_header(header, std::span<const std::span<const uint8_t>>(&whole, 1));
    return;
  }
  std::array<iovec, kMaxParts> vectors{};
  vectors[0] = {const_cast<uint8_t*>(header.data()), header.size()};
  for (size_t i = 0; i < parts.size(); ++i) {
    vectors[i + 1] = {const_cast<uint8_t*>(parts[i].data()), parts[i].size()};
  }
  const ssize_t written = ::writev(fd_, vectors.data(), static_cast<int>(parts.size() + 1));
  if (written < 0) {
    common::log::throttled(write_log_throttle(), common::log::Level::Error, kTunTarget,
                           "Write fail: {}", device::errno_string());
    return;
  }
  common::log::trace(kTunTarget, "Wrote {}", written);
}

// Looks at the descriptor only, not at packets already held in reads_. poll counts error
// conditions as ready, so true does not promise a packet; a time-out and a failed poll both give
// false.
bool LinuxTunSocket::wait_readable() {
  if (injection_) return false;
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, kReadWaitMs) > 0;
}

common::Result<uint32_t, DeviceError> LinuxTunSocket::read(std::span<uint8_t> buffer) {
  return read_packet(buffer, true);
}

common::Result<uint32_t, DeviceError> LinuxTunSocket::try_read(std::span<uint8_t> buffer) {
  // The injection socket is blocking, so a read could last the whole time-out; the call reports
  // nothing waiting instead.
  if (injection_) return common::fail(DeviceError::iface_read(EAGAIN));
  return read_packet(buffer, false);
}

// Gives reads_ a callback that performs the raw read. With wait set it polls once for at most
// kReadWaitMs and then reads once more, so the call stays bounded. The callback passes errno back
// as a number, which becomes an iface_read error out here.
common::Result<void, DeviceError> LinuxTunSocket::fill_segments(bool wait) {
  auto filled = reads_.fill([&](std::span<uint8_t> raw) -> common::Result<size_t, int32_t> {
    // A try_read just found nothing: wait first rather than read again.
    ssize_t n = -1;
    // Preset so that skipping the read below looks exactly like a read that found nothing.
    errno = EAGAIN;
    if (!(wait && found_nothing_)) n = ::read(fd_, raw.data(), raw.size());
    // Only a call without wait that met EAGAIN sets this; any other outcome clears it, so one
    // empty try_read saves at most one later read attempt.
    found_nothing_ = n < 0 && errno == EAGAIN && !wait;
    if (n < 0 && errno == EAGAIN && wait) {
      pollfd ready{fd_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, kReadWaitMs);
      if (polled < 0) return common::fail(int32_t{errno});
      // A poll time-out does not set errno, so the code is supplied explicitly.
      if (polled == 0) return common::fail(int32_t{EAGAIN});
      n = ::read(fd_, raw.data(), raw.size());
    }
    if (n < 0) return common::fail(int32_t{errno});
    return static_cast<size_t>(n);
  });
  if (!filled) return common::fail(DeviceError::iface_read(filled.error()));
  common::log::trace(kTunTarget, "{} socket read OK", name_);
  return {};
}

common::Result<uint32_t, DeviceError> LinuxTunSocket::read_packet(std::span<uint8_t> buffer,
                                                                  bool wait) {
  if (vnet_) {
    // The descriptor is read only when reads_ has no packet left, so one fill can serve several
    // calls.
    if (!reads_.has_packet()) {
      if (auto filled = fill_segments(wait); !filled) return common::fail(filled.error());
    }
    const std::span<const uint8_t> packet = reads_.next_packet();
    // On this path a packet longer than the buffer is cut to fit, whereas the plain path below
    // drops it.
    const size_t n = std::min(packet.size(), buffer.size());
    std::memcpy(buffer.data(), packet.data(), n);
    return static_cast<uint32_t>(n);
  }
  if (injection_ && !connected_) {
    // Nobody to read from: wait as a read would, then report nothing.
    (void)::poll(nullptr, 0, kReadWaitMs);
    return common::fail(DeviceError::iface_read(EAGAIN));
  }
  // A try_read just found nothing: wait first rather than read again.
  ssize_t n = -1;
  errno = EAGAIN;
  // An injection socket always takes the direct read, because its waiting comes from SO_RCVTIMEO
  // and not from the poll below.
  if (!(wait && found_nothing_ && !injection_)) n = ::read(fd_, buffer.data(), buffer.size());
  found_nothing_ = n < 0 && errno == EAGAIN && !wait;
  if (n < 0 && errno == EAGAIN && !injection_ && wait) {
    // Nothing waiting on the TUN descriptor: wait a bounded time for a packet.
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kReadWaitMs);
    if (polled < 0) return common::fail(DeviceError::iface_read(errno));
    if (polled == 0) return common::fail(DeviceError::iface_read(EAGAIN));
    n = ::read(fd_, buffer.data(), buffer.size());
  }
  if (n < 0) return common::fail(DeviceError::iface_read(errno));
  // The kernel reports a packet's whole length even when it cut the copy
  // short: such a packet is not in the buffer.
  if (static_cast<size_t>(n) > buffer.size()) {
    reads_.drop("longer than the buffer");
    // A 1500-byte packet read into a 1400-byte buffer gives n = 1500 and ends here. EAGAIN makes
    // it look like an empty read instead of a failed interface.
    return common::fail(DeviceError::iface_read(EAGAIN));
  }
  common::log::trace(kTunTarget, "{} socket read OK", name_);
  return static_cast<uint32_t>(n);
}

}  // namespace glenwick::device_unix
