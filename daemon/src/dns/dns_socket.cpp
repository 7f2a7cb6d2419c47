/*
 * Sends one DNS query to one server, over UDP or TCP, and returns the reply that matches it. Both
 * exchanges parse the caller's query back into an Expected, open and connect a non-blocking
 * socket, and compare the parsed reply with that Expected through answers. Waiting goes through
 * wait_for, which turns the caller's absolute deadline into poll time-outs, so the steps of one
 * exchange share one time budget. Each call owns its socket and buffers and keeps nothing
 * afterwards.
 */
#include "daemon/src/dns/dns_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace wendral::dns {
namespace {

// Bounds the receive rounds in udp_exchange: a stream of unrelated datagrams ends as a timeout
// after 64 rounds, even with time left.
constexpr int kMaxStrayDatagrams = 64;

common::Unexpected<common::Error> fail_code(ExchangeError code, std::string text) {
  return common::fail(std::move(text), int(code));
}

// Reads errno when called, so nothing that may change errno can stand between the failed call and
// this one.
common::Unexpected<common::Error> fail_errno(const NameServer& server, const char* what) {
  return fail_code(ExchangeError::kNetwork, fmt::format("{} {}:{}: {}", what,
                                                        server.address.to_string(), server.port,
                                                        std::strerror(errno)));
}

common::Unexpected<common::Error> fail_timeout(const NameServer& server) {
  return fail_code(ExchangeError::kTimeout,
                   fmt::format("no reply from {}:{} in time", server.address.to_string(),
                               server.port));
}

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The address bytes come from to_bytes in network order and are copied as they are; only the port
// needs htons. length tells connect how much of the storage belongs to the chosen family.
SocketAddress socket_address(const NameServer& server) {
  SocketAddress sa;
  if (server.address.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(server.port);
    const auto b = server.address.to_v4().to_bytes();
    std::memcpy(&in.sin_addr, b.data(), b.size());
    std::memcpy(&sa.storage, &in, sizeof in);
    sa.length = sizeof in;
  } else {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(server.port);
    const auto v6 = server.address.to_v6();
    const auto b = v6.to_bytes();
    std::memcpy(&in6.sin6_addr, b.data(), b.size());
    // A link-local IPv6 address is ambiguous without its interface, which the scope id names.
    in6.sin6_scope_id = uint32_t(v6.scope_id());
    std::memcpy(&sa.storage, &in6, sizeof in6);
    sa.length = sizeof in6;
  }
  return sa;
}

// Rounds down to whole milliseconds, so 0.4 ms left counts as expired. The cap keeps the value
// within int: with 90 s left the result is 60000, and wait_for then polls again for the other 30
// s.
int remaining_ms(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return int(std::min<int64_t>(left.count(), 60'000));
}

// Waits for `events`; false at the deadline.
bool wait_for(int fd, short events, Deadline deadline) {
  // Each round computes the time anew, so an interrupted poll does not push the deadline back.
  while (true) {
    const int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the next call report the error
  }
}

// The question of our own query, to match replies against.
struct Expected {
  uint16_t id;
  DnsQuestion question;
};

// The bytes to be sent decide what will be accepted. A query without exactly one question fails
// here, before a socket is opened.
common::Result<Expected> expected_of(std::span<const uint8_t> query) {
  auto q = parse_dns_message(query);
  if (!q || q->questions.size() != 1) return common::fail("malformed query");
  return Expected{q->id, q->questions[0]};
}

// A reply without a question section is refused even when its id fits.
bool answers(const DnsReply& reply, const Expected& e) {
  return reply.id == e.id && reply.is_response() && reply.questions.size() == 1 &&
         dns_names_equal(reply.questions[0].name, e.question.name) &&
         reply.questions[0].record_type == e.question.record_type &&
         reply.questions[0].dns_class == e.question.dns_class;
}

// Non-blocking mode moves the waiting to poll, where the deadline applies; a blocking connect or
// recv could outlast it. Callers must test for a negative descriptor.
common::UniqueFd open_socket(const NameServer& server, int type) {
  const int family = server.address.is_v4() ? AF_INET : AF_INET6;
  return common::UniqueFd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

// Moves all of `data` in one direction before the deadline.
common::Status transfer_all(int fd, std::span<uint8_t> data, bool sending, const NameServer& server,
                            Deadline deadline) {
  size_t done = 0;
  while (done < data.size()) {
    // Tries the call first and waits only when it would block. MSG_NOSIGNAL turns a closed peer
    // into an EPIPE error instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = sending ? ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                              : ::recv(fd, data.data() + done, data.size() - done, 0);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    // The peer closed before all bytes had arrived; a partial message is of no use, so this is a
    // failure.
    if (n == 0) {
      return fail_code(ExchangeError::kNetwork,
                       fmt::format("{}:{} closed the connection", server.address.to_string(),
                                   server.port));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail_errno(server, sending ? "sending to" : "receiving from");
    }
    if (!wait_for(fd, sending ? POLLOUT : POLLIN, deadline)) return fail_timeout(server);
  }
  return common::ok();
}

}  // namespace

common::Result<DnsReply> udp_exchange(const NameServer& server, std::span<const uint8_t> query,
                                      Deadline deadline) {
  auto expected = expected_of(query);
  if (!expected) return common::fail(expected.error());
  common::UniqueFd fd = open_socket(server, SOCK_DGRAM);
  if (fd.get() < 0) return fail_errno(server, "socket for");
  const auto sa = socket_address(server);
  // Connecting a UDP socket sends nothing. It makes the kernel drop datagrams from other addresses
  // and lets an unreachable port show up as a receive error.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa.storage), sa.length) != 0) {
    return fail_errno(server, "connecting to");
  }
  if (::send(fd.get(), query.data(), query.size(), MSG_NOSIGNAL) < 0) {
    return fail_errno(server, "sending to");
  }
  // No UDP payload is larger, so recv cannot cut a reply short.
  std::vector<uint8_t> buf(65535);
  for (int i = 0; i < kMaxStrayDatagrams; ++i) {
    if (!wait_for(fd.get(), POLLIN, deadline)) return fail_timeout(server);
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail_errno(server, "receiving from");
    }
    auto reply = parse_dns_message(std::span<const uint8_t>(buf.data(), size_t(n)));
    // Unparsable or unrelated datagrams lead to the next round. A matching reply with the
    // truncated flag is returned like any other; checking truncated() is left to the caller.
    if (reply && answers(*reply, *expected)) return reply;
  }
  return fail_timeout(server);
}

common::Result<DnsReply> tcp_exchange(const NameServer& server, std::span<const uint8_t> query,
                                      Deadline deadline) {
  auto expected = expected_of(query);
  if (!expected) return common::fail(expected.error());
  common::UniqueFd fd = open_socket(server, SOCK_STREAM);
  if (fd.get() < 0) return fail_errno(server, "socket for");
  const auto sa = socket_address(server);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa.storage), sa.length) != 0) {
    if (errno != EINPROGRESS) return fail_errno(server, "connecting to");
    // Writable only means that the connection attempt has ended; SO_ERROR tells whether it
    // succeeded.
    if (!wait_for(fd.get(), POLLOUT, deadline)) return fail_timeout(server);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      errno = err;
      return fail_errno(server, "connecting to");
    }
  }
  std::vector<uint8_t> out;
  out.reserve(query.size() + 2);
  // The length prefix is big-endian: a query of 300 bytes gives 1 and 44. Two bytes hold at most
  // 65535, so the query must not be longer.
  out.push_back(uint8_t(query.size() >> 8));
  out.push_back(uint8_t(query.size()));
  out.insert(out.end(), query.begin(), query.end());
  if (auto st = transfer_all(fd.get(), out, true, server, deadline); !st) return common::fail(st.error());

  uint8_t prefix[2];
  if (auto st = transfer_all(fd.get(), prefix, false, server, deadline); !st) {
    return common::fail(st.error());
  }
  // The prefix bytes 1 and 44 give 256 + 44 = 300. A length of 0 skips the read and fails in the
  // parser.
  std::vector<uint8_t> body(size_t(prefix[0]) << 8 | prefix[1]);
  if (auto st = transfer_all(fd.get(), body, false, server, deadline); !st) {
    return common::fail(st.error());
  }
  auto reply = parse_dns_message(body);
  if (!reply) {
    return fail_code(ExchangeError::kNetwork, "malformed reply: " + reply.error().message);
  }
  // Unlike over UDP, a reply that does not match ends the exchange at once.
  if (!answers(*reply, *expected)) {
    return fail_code(ExchangeError::kNetwork, "reply does not answer the query");
  }
  return reply;
}

}  // namespace wendral::dns
