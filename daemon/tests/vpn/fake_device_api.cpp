/*
 * Serves one connection at a time on a background thread: it accepts, reads a command up to its
 * empty line, records it, then picks and sends a reply. The test thread shares the script, the
 * status and the recorded exchanges with it under one mutex, and ends it through an atomic flag
 * that the accept loop checks between 20 ms polls.
 */
#include "daemon/tests/vpn/fake_device_api.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace wendral::vpn::testing {
namespace {

// Waits up to `ms` for the descriptor to be readable.
bool readable(int fd, int ms) {
  // A hang-up also counts as readable, since poll reports it unasked; the read that follows then
  // returns 0 or less and ends the caller's loop.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

FakeDeviceApi::FakeDeviceApi(std::filesystem::path dir, std::string name,
                             std::chrono::milliseconds appear_after)
    : path_(dir / (name + ".sock")) {
  // Binding here, before the thread starts, lets a client connect as soon as the constructor
  // returns, and a failure is thrown to the test.
  if (appear_after.count() == 0) listen_now();
  thread_ = std::thread([this, appear_after] { run(appear_after); });
}

FakeDeviceApi::~FakeDeviceApi() {
  stop_ = true;
  // Join before closing: the thread may still be polling or accepting on the descriptor.
  thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void FakeDeviceApi::listen_now() {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path_.string();
  if (listen_fd_ < 0 || p.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("bind " + p);
  }
}

void FakeDeviceApi::script(Reply reply) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(reply));
}

void FakeDeviceApi::set_status(std::string text) {
  std::lock_guard lock(mu_);
  status_ = std::move(text);
}

std::vector<FakeDeviceApi::Exchange> FakeDeviceApi::exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}

std::vector<FakeDeviceApi::Exchange> FakeDeviceApi::wait_for(
    size_t count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto seen = exchanges();
  while (seen.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = exchanges();
  }
  return seen;
}

void FakeDeviceApi::run(std::chrono::milliseconds appear_after) {
  if (appear_after.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + appear_after;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (stop_) return;
    listen_now();
  }
  while (!stop_) {
    if (!readable(listen_fd_, 20)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void FakeDeviceApi::serve(int fd) {
  Exchange exchange;
  char buf[4096];
  // The command ends at the first empty line; bytes written right behind it
  // (a body's own final line feed) are collected too.
  for (int rounds = 0; rounds < 1000 && exchange.raw.find("\n\n") == std::string::npos; ++rounds) {
    if (!readable(fd, 5000)) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    exchange.raw.append(buf, size_t(n));
  }
  while (readable(fd, trailing_wait_ms_)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    exchange.raw.append(buf, size_t(n));
  }
  const size_t first = exchange.raw.find('\n');
  exchange.command = exchange.raw.substr(0, first);
  if (first != std::string::npos) {
    // For "set=1\na=b\n\n" first is 5 and end is 9, so the body is the 3 characters from 6, "a=b".
    // For "get=1\n\n" both are 5 and the body stays empty.
    const size_t end = exchange.raw.find("\n\n", first);
    if (end != std::string::npos && end > first) {
      exchange.body = exchange.raw.substr(first + 1, end - first - 1);
    }
  }
  Reply reply;
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply goes out, so a client that has its answer finds the exchange in
    // exchanges().
    exchanges_.push_back(exchange);
    if (!script_.empty()) {
      reply = script_.front();
      script_.pop_front();
    } else if (exchange.command == "get=1") {
      reply.text = status_;
    }
  }
  // A scripted reply is used up by now even when the command is "shutdown=1", which gets no
  // answer.
  if (exchange.command == "shutdown=1" || reply.close_silently) return;
  if (reply.hang) {
    for (int i = 0; i < 1000 && !stop_; ++i) {
      if (readable(fd, 20) && ::read(fd, buf, sizeof buf) <= 0) return;
    }
    return;
  }
  (void)::send(fd, reply.text.data(), reply.text.size(), MSG_NOSIGNAL);
}

}  // namespace wendral::vpn::testing
