/*
 * Listens on a raw IGMP socket and announces the joins and leaves seen on the tunnel interface to
 * the peers. The thread first runs the set-up, which waits for the interface while the device
 * runs, and then loops over receiving, checking the arrival interface, parsing and
 * process_igmp_request. It looks at the running flag once per round. The device lock is taken
 * afresh for each of these checks and requests instead of being held by the thread, so other
 * threads can get it in between.
 */
#include "pq_glenwick/src/net_utils/igmp_snoop.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "common/log.h"
#include "common/log_throttle.h"
#include "pq_glenwick/src/device/device_error.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/net_utils/igmp_parse.h"
#include "pq_glenwick/src/net_utils/log_targets.h"
#include "pq_glenwick/src/noise/multicast_membership.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::net_utils {
namespace {

constexpr auto kInterfaceWait = std::chrono::milliseconds(500);
// A missing interface (injection mode has none) is retried every 500 ms for
// as long as the device runs: its Error lines are written once, then at most
// once a minute with the count of those held back.
constexpr auto kInterfaceErrorWindow = std::chrono::minutes(1);
// The last failed attempt returns without waiting, so 19 attempts have 18 waits of 500 ms between
// them, about 9 seconds.
constexpr uint32_t kJoinAttempts = 19;
// A longer datagram is cut to this size on receipt. After a 20-byte IP header and the 8-byte
// report header, 228 bytes remain, enough for 28 v3 records without sources.
constexpr size_t kReceiveBuffer = 256;

bool running(const SharedDevice& device) { return device->read()->running(); }

// Sleeps `total` in short steps; false when the device stopped meanwhile.
bool wait_running(const SharedDevice& device, std::chrono::milliseconds total) {
  constexpr auto kStep = std::chrono::milliseconds(100);
  // The flag is read before each step, so a 500 ms wait is five steps and a stop is noticed after
  // about 100 ms.
  for (auto waited = std::chrono::milliseconds(0); waited < total; waited += kStep) {
    if (!running(device)) return false;
    std::this_thread::sleep_for(kStep);
  }
  return running(device);
}

// Closes the descriptor on whichever path the thread ends. Pass it by reference: a copy would
// close the same descriptor a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The interface's IPv4 address and index once it is up; none (logged through
// `errors`) until then.
std::optional<std::pair<in_addr, int>> ovl_address(int fd, const std::string& name,
                                                   common::log::Throttle& errors) {
  using common::log::Level;
  common::log::debug(kIgmpSnoopTarget,
                     "create_igmp_recv_socket waiting for OVL interface to be available..");
  // One byte of ifr_name is kept for the terminating zero, which the zeroed request below
  // supplies.
  if (name.size() > IFNAMSIZ - 1) {
    common::log::throttled(errors, Level::Error, kIgmpSnoopTarget,
                           "Interface name too long for OS ifr_name");
    return std::nullopt;
  }
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    common::log::throttled(errors, Level::Error, kIgmpSnoopTarget,
                           "get_ovl_address SIOCGIFFLAGS ioctl error {}", device::errno_string());
    return std::nullopt;
  }
  // An interface that exists but is down is a normal state while waiting, so it is not logged as
  // an error.
  if ((request.ifr_flags & IFF_UP) == 0) return std::nullopt;
  // The request is reused: the name is still in ifr_name, and the address now replaces the flags
  // in the union behind it.
  if (::ioctl(fd, SIOCGIFADDR, &request) != 0) {
    common::log::throttled(errors, Level::Error, kIgmpSnoopTarget,
                           "get_ovl_address SIOCGIFADDR ioctl error {}", device::errno_string());
    return std::nullopt;
  }
  sockaddr_in address{};
  std::memcpy(&address, &request.ifr_addr, sizeof(address));
  const int index = static_cast<int>(::if_nametoindex(name.c_str()));
  // Zero is no valid index; the interface can have gone away since the calls above, and the caller
  // then tries again.
  if (index == 0) return std::nullopt;
  return std::make_pair(address.sin_addr, index);
}

bool join(int fd, const char* group, in_addr local) {
  ip_mreq membership{};
  ::inet_pton(AF_INET, group, &membership.imr_multiaddr);
  // The local address picks the interface on which the group is joined; left at zero, the system
  // would choose one.
  membership.imr_interface = local;
  return ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0;
}

// The set-up; the interface index on success, none when the thread must end
// (logged; the device stopped or a step failed).
std::optional<int> create_igmp_recv_socket(const SharedDevice& device, Fd& socket) {
  std::string name;
  const common::Clock* clock = nullptr;
  {
    // Held only for this block: the waits below take the device lock again and again through
    // running(), and a writer must be able to get in.
    auto d = device->read();
    name = d->name();
    clock = &d->clock();
  }
  // Reads errno, so it has to be called directly after the failing call, before anything else can
  // change it.
  const auto error_exit = [] {
    common::log::error(kIgmpSnoopTarget, "create_igmp_recv_socket returned error {}",
                       device::errno_string());
    return std::nullopt;
  };
  // A raw IPv4 socket delivers the datagram with its IP header, which is what parse_igmp_datagram
  // expects. The descriptor goes straight into the caller's Fd, so the error returns below need no
  // close.
  socket.fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_IGMP);
  if (socket.fd < 0) return error_exit();
  std::optional<std::pair<in_addr, int>> ovl;
  // One throttle serves all rounds of the loop; a new one in each round would forget what was
  // already logged.
  common::log::Throttle interface_errors(*clock, 1, kInterfaceErrorWindow);
  while (!(ovl = ovl_address(socket.fd, name, interface_errors))) {
    if (!wait_running(device, kInterfaceWait)) return std::nullopt;
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &ovl->first, text, sizeof(text));
  common::log::debug(kIgmpSnoopTarget, "OVL address is {}", text);
  common::log::debug(kIgmpSnoopTarget, "create_igmp_recv_socket OVL interface {} is up", name);
  common::log::debug(kIgmpSnoopTarget, "create_igmp_recv_socket binding socket...");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    return error_exit();
  }
  for (uint32_t attempt = 1;; ++attempt) {
    common::log::debug(kIgmpSnoopTarget, "create_igmp_recv_socket joining igmp v2 mcast...");
    if (join(socket.fd, "224.0.0.2", ovl->first)) break;
    if (attempt == kJoinAttempts) return error_exit();
    if (!wait_running(device, kInterfaceWait)) return std::nullopt;
  }
  common::log::debug(kIgmpSnoopTarget, "create_igmp_recv_socket joining igmp v3 mcast...");
  if (!join(socket.fd, "224.0.0.22", ovl->first)) return error_exit();
  const int on = 1;
  (void)::setsockopt(socket.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  // 100000 microseconds: receive() returns at least this often, which lets the thread see that the
  // device stopped.
  timeval timeout{0, 100000};
  (void)::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return ovl->second;
}

// One datagram and the interface it arrived on; none on a time-out or error.
std::optional<size_t> receive(int fd, std::array<uint8_t, kReceiveBuffer>& buffer,
                              int& arrived_on) {
  sockaddr_storage from{};
  iovec io{buffer.data(), buffer.size()};
  std::array<uint8_t, CMSG_SPACE(sizeof(in_pktinfo))> control{};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof(from);
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(fd, &message, 0);
  if (n < 0) {
    // A time-out is the usual outcome on a quiet interface and a signal is harmless, so neither is
    // logged.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ETIMEDOUT && errno != EINTR) {
      common::log::error(kIgmpSnoopTarget, "igmp recv_from error {}!", device::errno_string());
    }
    return std::nullopt;
  }
  // Stays 0 if no packet info came along. Interface indexes start at 1, so the caller then drops
  // the datagram.
  arrived_on = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      arrived_on = info.ipi_ifindex;
    }
  }
  return static_cast<size_t>(n);
}

}  // namespace

void igmp_snoop_thread(const SharedDevice& device) {
  Fd socket;
  const auto ovl_index = create_igmp_recv_socket(device, socket);
  if (!ovl_index) {
    common::log::debug(kIgmpSnoopTarget, "Shutting down IGMP snooping thread");
    return;
  }
  std::array<uint8_t, kReceiveBuffer> buffer{};
  while (true) {
    int arrived_on = 0;
    // The socket is bound to no particular address and also sees IGMP from other interfaces; those
    // datagrams are dropped before parsing.
    if (auto n = receive(socket.fd, buffer, arrived_on); n && arrived_on == *ovl_index) {
      for (const IgmpRequest& r : parse_igmp_datagram(std::span(buffer.data(), *n))) {
        process_igmp_request(*device, r.listener, r.group, r.join);
      }
    }
    if (!running(device)) break;
  }
  common::log::debug(kIgmpSnoopTarget, "Shutting down IGMP snooping thread");
}

void process_igmp_request(const common::RwLock<device::Device>& device,
                          const common::IpAddress& listener, const common::IpAddress& group,
                          bool join) {
  auto d = device.read();
  if (!d->multicast_forwarding()) return;
  if (!group.is_v4() || (group.bytes()[0] & 0xf0) != 0xe0) return;
  const auto g = group.bytes();
  if (g[0] == 224 && g[1] == 0 && g[2] == 0) {
    common::log::debug(kIgmpSnoopTarget, "IGMP snooping: Dropping join/leave request for {}",
                       group);
    return;
  }
  common::log::debug(kIgmpSnoopTarget,
                     "process_igmp_request listener_lan_addr {} multicast_addr {} join {}",
                     listener, group, join);
  auto walk = d->update_lock().lock();
  auto peers = d->peers().read();
  for (const auto& [key, peer] : *peers) {
    auto p = peer->read();
    auto slot = p->tunnel.write();
    std::array<uint8_t, noise::kMembershipSignedSize> message{};
    bool built = false;
    {
      // This inner scope releases the tunnel and handshake locks before the send. The peer and its
      // slot stay locked until the end of the round.
      auto tunnel = (*slot)->write();
      auto handshake = tunnel->handshake().lock();
      // No timer moves: an announcement is no packet of the peer's session,
      // and counting it as one would put off a due keep-alive and arm the
      // re-handshake rule on every join or leave on the LAN.
      built = noise::format_multicast_membership_message(*tunnel, *handshake, group, listener,
                                                         join, message)
                  .has_value();
    }
    if (built) {
      device::fallback_connectivity::send_to_endpoint(*d, *p, message);
    } else {
      // One peer's failure does not end the walk; the remaining peers still get their
      // announcement.
      common::log::error(kIgmpSnoopTarget,
                         "format_multicast_membership_message returned bad status: dropping "
                         "message");
    }
  }
}

}  // namespace glenwick::net_utils
