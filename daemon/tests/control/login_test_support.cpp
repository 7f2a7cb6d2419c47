/*
 * Plays the two outside parties of a login test: a front end and a browser. A thread drains one
 * session's message slot into a locked list, which the tests poll by prefix. The "/open " text
 * found there gives the listener's port and path, which browser_start uses to fetch the login
 * cookie and the redirect. Raw HTTP goes through browser_call on blocking loopback sockets, which
 * throws when it cannot connect.
 */
#include "daemon/tests/control/login_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "daemon/tests/session/session_test_support.h"

namespace wendral::network::testing {

namespace {

session::Registry::Settings quick_settings() {
  session::Registry::Settings s;
  s.message_poll = std::chrono::milliseconds(5);
  return s;
}

}  // namespace

FrontEndRig::FrontEndRig(std::unique_ptr<session::Session> record)
    : registry_(session::Registry::create(quick_settings())) {
  handle_ = record ? registry_->make_session_static(record)
                   : session::testing::add_session(*registry_);
  // Started last, because the thread reads registry_ and handle_ without a lock.
  reader_ = std::thread([this] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      if (auto text = registry_->take_session_message(handle_)) texts_.lock()->push_back(*text);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
}

// The flag must be set before the join, or the join would wait out the reader's two minutes.
// Destroying a thread that is still joinable would end the process.
FrontEndRig::~FrontEndRig() {
  stop_ = true;
  reader_.join();
}

// Scans from the oldest text each time and removes none, so a text that came before the call
// counts, and a second call with the same prefix returns the same text. Even a zero limit gets one
// look.
std::optional<std::string> FrontEndRig::wait_for_text(const std::string& prefix,
                                                      std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    {
      // A named guard: in a range-for the lock() temporary would end before the loop.
      auto texts = texts_.lock();
      for (const auto& t : *texts) {
        if (t.starts_with(prefix)) return t;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

uint16_t callback_port(const std::string& open_text) {
  constexpr std::string_view kHost = "http://127.0.0.1:";
  const size_t at = open_text.find(kHost);
  if (at == std::string::npos) return 0;
  return uint16_t(std::stoul(open_text.substr(at + kHost.size())));
}

LoginStart browser_start(const std::string& open_text) {
  const size_t path = open_text.find("/login/");
  if (path == std::string::npos) return {};
  const auto reply = browser_call(callback_port(open_text),
                                  "GET " + open_text.substr(path) +
                                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto header = [&](std::string_view name) {
    const size_t at = reply.bytes.find(std::string("\r\n") + std::string(name) + ": ");
    if (at == std::string::npos) return std::string();
    // Skips the leading CR LF and the ": ", two characters each; for "Location" the value starts
    // 12 after the match.
    const size_t from = at + name.size() + 4;
    return reply.bytes.substr(from, reply.bytes.find("\r\n", from) - from);
  };
  if (!reply.bytes.starts_with("HTTP/1.1 302 Found\r\n")) return {};
  const std::string cookie = header("Set-Cookie");
  // Keeps only the name=value pair: "a=1; Path=/" becomes "a=1".
  return {cookie.substr(0, cookie.find(';')), header("Location")};
}

BrowserReply browser_call(uint16_t port, const std::string& request, bool half_close,
                          std::chrono::milliseconds pause) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  BrowserReply reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  std::this_thread::sleep_for(pause);
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
    // otherwise kill the test process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener may close on a head that is too large
    sent += size_t(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char block[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The short poll lets the loop look at its deadline again while the listener is silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, block, sizeof block, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both count as
    // closed. On a timeout closed stays false and the bytes so far are returned.
    if (n <= 0) {
      reply.closed = true;
      break;
    }
    reply.bytes.append(block, size_t(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace wendral::network::testing
