/*
 * Sees ICMP echoes through a packet socket and gathers them on a background thread. open() creates
 * and binds the socket inside the namespace, then starts the reader on the finished object. The
 * reader passes each packet to parse_echo, adds the direction and time that came beside the bytes,
 * and appends the result to a vector that has no lock. stop() may take that vector only because it
 * raises an atomic flag and joins the reader first.
 */
#include "pq_glenwick/tests/netns/echo_tap.h"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <optional>
#include <cerrno>
#include <cstring>

#include "common/bytes.h"
#include "common/thread.h"

namespace glenwick::testing {
namespace {

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
// Room for some seconds of a busy interface while the reader is away.
constexpr int kReceiveBuffer = 16 * 1024 * 1024;
constexpr int kPollMs = 50;
constexpr auto kDrainLimit = std::chrono::milliseconds(500);

}  // namespace

bool parse_echo(std::span<const uint8_t> packet, EchoSeen& out) {
  // IPv4: [1] version, header length [8] ... [1] protocol [2] checksum [8]
  // addresses [options]; then ICMP: [1] type [1] code [2] checksum [2] id
  // [2] sequence
  common::ByteReader ip(packet);
  const uint8_t first = ip.u8();
  // The low four bits count 32-bit words: a first byte of 0x45 gives 20 bytes, 0x47 gives 28, that
  // is 8 bytes of options.
  const size_t header = size_t{first & 0x0Fu} * 4;
  ip.skip(8);
  const uint8_t protocol = ip.u8();
  // The size check must come before subspan below, whose offset may not exceed the packet's
  // length.
  if (!ip.ok() || (first >> 4) != 4 || protocol != kIcmp || header < 20 ||
      packet.size() < header) {
    return false;
  }
  common::ByteReader icmp(packet.subspan(header));
  const uint8_t type = icmp.u8();
  icmp.skip(3);
  const uint16_t id = icmp.u16_be();
  const uint16_t seq = icmp.u16_be();
  if (!icmp.ok() || (type != kEchoRequest && type != kEchoReply)) return false;
  out.reply = type == kEchoReply;
  out.id = id;
  out.seq = seq;
  return true;
}

common::Result<std::unique_ptr<EchoTap>> EchoTap::open(const TestNamespace& ns,
                                                       const std::string& interface) {
  std::string error;
  // A socket belongs to the network namespace of the thread that creates it, and interface names
  // resolve there too, so both happen in here. The descriptor then works from any thread.
  common::UniqueFd fd = ns.run([&] {
    // SOCK_DGRAM strips the link-layer header, so the bytes start at the IP header, as parse_echo
    // expects.
    common::UniqueFd s(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    if (s.get() < 0) {
      error = std::string("packet socket: ") + std::strerror(errno);
      return s;
    }
    const unsigned index = ::if_nametoindex(interface.c_str());
    const int size = kReceiveBuffer;
    const int on = 1;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(index);
    // Index 0 must not reach bind, where it would mean every interface.
    if (index == 0) {
      error = "no interface " + interface + " in " + ns.name();
    } else if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0 ||
               ::setsockopt(s.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
      error = std::string("packet socket options: ") + std::strerror(errno);
    } else if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0) {
      error = std::string("packet socket bind: ") + std::strerror(errno);
    }
    return s;
  });
  if (!error.empty()) return common::fail(error);
  // The statistics count from their last read: the drops of this tap's life.
  tpacket_stats stats{};
  socklen_t length = sizeof(stats);
  (void)::getsockopt(fd.get(), SOL_PACKET, PACKET_STATISTICS, &stats, &length);
  std::unique_ptr<EchoTap> tap(new EchoTap(std::move(fd)));
  // The raw pointer stays valid when the unique_ptr moves to the caller, and the destructor joins
  // the thread before the members go.
  auto reader = common::start_thread([t = tap.get()] { t->read_until_stopped(); });
  if (!reader) return common::fail(reader.error());
  tap->reader_ = std::move(*reader);
  return tap;
}

EchoTap::EchoTap(common::UniqueFd fd) : fd_(std::move(fd)) {}

EchoTap::~EchoTap() { (void)stop(); }

void EchoTap::read_until_stopped() {
  std::array<uint8_t, 65536> buffer{};
  std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
  std::optional<std::chrono::steady_clock::time_point> stopped;
  for (;;) {
    // Once stopped, what is waiting is read (for at most kDrainLimit on a
    // busy interface), then the reader ends.
    if (!stopped && stop_.load()) stopped = std::chrono::steady_clock::now();
    if (stopped && std::chrono::steady_clock::now() - *stopped > kDrainLimit) return;
    pollfd p{fd_.get(), POLLIN, 0};
    // While running, the timeout bounds how late a stop is noticed; once stopped, zero makes an
    // empty queue end the loop at once.
    const int ready = ::poll(&p, 1, stopped ? 0 : kPollMs);
    if (ready <= 0) {
      if (stopped) return;
      continue;
    }
    sockaddr_ll from{};
    iovec io{buffer.data(), buffer.size()};
    // Built anew each round, since recvmsg overwrites the name and control lengths.
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd_.get(), &m, MSG_DONTWAIT);
    if (n <= 0) continue;
    EchoSeen seen;
    if (!parse_echo(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), seen)) {
      continue;
    }
    seen.outgoing = from.sll_pkttype == PACKET_OUTGOING;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
        seen.at = common::Seconds(ts.tv_sec) + common::Nanos(ts.tv_nsec);
      }
    }
    seen_.push_back(seen);
  }
}

std::vector<EchoSeen> EchoTap::stop() {
  // Makes a second call, such as the destructor's after an explicit stop(), return empty.
  if (!reader_.joinable()) return {};
  stop_.store(true);
  reader_.join();
  // Read after the join, so drops during the final drain count too.
  tpacket_stats stats{};
  socklen_t length = sizeof(stats);
  if (::getsockopt(fd_.get(), SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0) {
    drops_ = stats.tp_drops;
  }
  return std::move(seen_);
}

}  // namespace glenwick::testing
