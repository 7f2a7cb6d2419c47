// Plain http carries the token in clear, so it may only go to a loopback
// address. In a test-made namespace whose loopback also holds 10.201.0.1, a
// control-service URL naming that address is refused before any connection
// opens, while the same URL over https, or plain http to 127.0.0.1, connects.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "common/clock.h"
#include "common/testing/testing.h"
#include "common/unique_fd.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/tests/control/control_test_support.h"
#include "pq_glenwick/src/device_unix/system_address.h"
#include "pq_glenwick/tests/netns/test_namespace.h"

namespace wendral::network {
namespace {

using glenwick::testing::TestNamespace;

// A TCP listener on `ip` (any port) that never answers; its port.
common::UniqueFd listen_on(const char* ip, uint16_t& port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_storage storage{};
  socklen_t length = glenwick::device_unix::to_system(
      common::SocketAddress(*common::IpAddress::parse(ip), 0), storage);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    return {};
  }
  length = sizeof storage;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length);
  port = glenwick::device_unix::from_system(storage).port();
  return fd;
}

// Whether a connection is waiting on the listener.
bool connected(const common::UniqueFd& listener) {
  common::UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return c.get() >= 0;
}

TEST(PlainHttp, RefusedExceptTowardsLoopback) {
  if (!TestNamespace::available()) GTEST_SKIP() << "needs root";
  TestNamespace ns("i41-http");
  ASSERT_TRUE(ns.ip("addr add 10.201.0.1/32 dev lo"));
  common::testing::TempDir dir;
  testing::unset_proxy_environment();
  const auto certificate = testing::signing_certificate(dir / "keys");
  ns.run([&] {
    const struct {
      const char* scheme;
      const char* ip;
      bool refused;
    } cases[] = {{"http", "10.201.0.1", true}, {"https", "10.201.0.1", false},
                 {"http", "127.0.0.1", false}};
    for (const auto& c : cases) {
      uint16_t port = 0;
      const common::UniqueFd listener = listen_on(c.ip, port);
      ASSERT_GE(listener.get(), 0);
      common::FakeClock clock;
      ClientSession session("network", clock);
      session.resolver_settings = testing::isolated_resolvers(dir.path());
      session.http_settings.request_timeout = std::chrono::milliseconds(500);
      testing::set_identity(session, fmt::format("{}://{}:{}", c.scheme, c.ip, port),
                            certificate.clone());
      auto reply = get_json(session, "/api/client/probe/");
      ASSERT_FALSE(reply) << c.scheme << " " << c.ip;
      const std::string refusal =
          "Server connection error: plain http refused towards 10.201.0.1: only https, or "
          "http to a loopback address";
      EXPECT_EQ(reply.error().message == refusal, c.refused) << reply.error().message;
      EXPECT_EQ(connected(listener), !c.refused) << c.scheme << " " << c.ip;
    }
  });
}

}  // namespace
}  // namespace wendral::network
