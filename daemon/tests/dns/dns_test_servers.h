#pragma once
// Loopback servers for the resolver tests: a DNS-over-HTTPS server (TLS with
// certificates of the test CA) and a plain DNS server on UDP and TCP.
// Both listen on 127.0.0.1 only, serve on one thread each, and stop within about
// 50 ms of destruction. Every wait is bounded.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/src/dns/dns_message.h"
#include "tests/fixtures/pki/test_pki.h"

namespace wendral::dns::testing {

// The test CA, shared with the control-service fixture.
using fixtures::TestPki;

// How the DoH server answers one request.
struct DohResponse {
  int status = 200;
  std::string content_type = "application/dns-message";
  std::vector<uint8_t> body;
  bool hang = false;  // send nothing and hold the connection until the client leaves
};

class DohTestServer {
 public:
  // Gets the parsed query (nullopt when the request carried none).
  using Handler = std::function<DohResponse(const std::optional<DnsReply>& query)>;

  DohTestServer(const TestPki::Issued& identity, Handler handler);
  ~DohTestServer();
  DohTestServer(const DohTestServer&) = delete;
  DohTestServer& operator=(const DohTestServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] int requests() const { return requests_.load(); }
  [[nodiscard]] std::string last_target() const;       // request target of the last request
  [[nodiscard]] std::string last_server_name() const;  // SNI of the last handshake

 private:
  void run();
  void serve(int fd);

  struct Tls;
  Tls* tls_;
  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;  // guards last_target_, last_server_name_
  std::string last_target_;
  std::string last_server_name_;
  std::thread thread_;
};

// Answers `query` with the given answer records (NOERROR; NXDOMAIN when none).
[[nodiscard]] DnsReply reply_to(const DnsReply& query, std::vector<DnsRecord> answers);

// A plain DNS server on 127.0.0.1, the same port on UDP and TCP.
class DnsTestServer {
 public:
  // Returns the reply to send; nullopt sends nothing.
  using Handler = std::function<std::optional<DnsReply>(const DnsReply& query, bool over_tcp)>;

  explicit DnsTestServer(Handler handler);
  ~DnsTestServer();
  DnsTestServer(const DnsTestServer&) = delete;
  DnsTestServer& operator=(const DnsTestServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] int udp_queries() const { return udp_queries_.load(); }
  [[nodiscard]] int tcp_queries() const { return tcp_queries_.load(); }
  // The query names in arrival order.
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  void run();
  void serve_tcp(int fd);

  Handler handler_;
  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> udp_queries_{0};
  std::atomic<int> tcp_queries_{0};
  mutable std::mutex mu_;  // guards names_
  std::vector<std::string> names_;
  std::thread thread_;
};

// A loopback TCP port that refuses connections for the life of the process
// (held bound, never listening), and a UDP port nothing listens on.
[[nodiscard]] uint16_t closed_port();

}  // namespace wendral::dns::testing
