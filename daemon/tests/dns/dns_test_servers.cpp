/*
 * Runs two small servers on loopback for DNS tests: one answers DNS over HTTPS, the other plain
 * DNS over UDP and TCP on the same port number. Each owns one thread that polls in short steps,
 * parses a query, records what it saw and passes it to the test's handler, whose result it sends
 * back. The thread serves one client at a time. Recorded strings are shared with the test's thread
 * under a mutex, and the destructors stop and join the thread before releasing what it uses.
 */
#include "daemon/tests/dns/dns_test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace wendral::dns::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a failed setup step into an exception, so a server that cannot be built fails its test
// instead of running half-ready.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test fixture: ") + what);
}

// Port 0 lets the kernel choose a free port. A failed bind returns -1 so that the caller can try
// another port, while other failures throw.
int listen_on_loopback(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) check(::listen(fd, 8) == 0, "listen");
  return fd;
}

uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void set_timeouts(int fd, int ms) {
  // Splits milliseconds into the seconds and microseconds that timeval wants: 2000 becomes 2 s and
  // 0 µs.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout and a poll error both count as not readable, so callers simply go round their loop
  // again.
  return ::poll(&p, 1, ms) > 0;
}

std::optional<std::vector<uint8_t>> base64url_decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    // Anything outside the URL-safe alphabet is refused, including the padding character "=".
    return -1;
  };
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    // Each character adds 6 bits, and a byte is taken from the top as soon as 8 are there. "AQ"
    // gives 12 bits, of which the first 8 form the byte 0x01; the 4 left over are dropped. Old
    // bits shift out of the top of acc and no longer matter.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return out;
}

std::optional<DnsReply> query_of_target(const std::string& target) {
  const auto pos = target.find("?dns=");
  if (pos == std::string::npos) return std::nullopt;
  // Takes all that follows "?dns=", so the query must be the only parameter; a further "&" would
  // fail the decoding.
  auto bytes = base64url_decode(target.substr(pos + 5));
  if (!bytes) return std::nullopt;
  auto msg = parse_dns_message(*bytes);
  if (!msg) return std::nullopt;
  return *msg;
}

}  // namespace

// ---- DohTestServer ----

struct DohTestServer::Tls {
  SSL_CTX* ctx = nullptr;
};

DohTestServer::DohTestServer(const TestPki::Issued& identity, Handler handler)
    : tls_(new Tls), handler_(std::move(handler)) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  check(tls_->ctx != nullptr, "SSL_CTX_new");
  BIO* cb = BIO_new_mem_buf(identity.cert_pem.data(), int(identity.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(identity.key_pem.data(), int(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  check(cert && key, "reading the server identity");
  check(SSL_CTX_use_certificate(tls_->ctx, cert) == 1, "use certificate");
  check(SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1, "use key");
  // The context holds its own references to the certificate and the key, so the local ones are
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);

  listen_fd_ = listen_on_loopback(SOCK_STREAM, 0);
  check(listen_fd_ >= 0, "bind");
  port_ = local_port(listen_fd_);
  // Started last, because run() uses the listening socket and the TLS context at once.
  thread_ = std::thread([this] { run(); });
}

// The thread polls in steps of 50 ms and sees the flag soon, even while holding a hanging
// connection. Joining comes first because it still uses the socket and the context.
DohTestServer::~DohTestServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(tls_->ctx);
  delete tls_;
}

std::string DohTestServer::last_target() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_target_;
}

std::string DohTestServer::last_server_name() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_server_name_;
}

void DohTestServer::run() {
  while (!stop_) {
    if (!readable(listen_fd_, 50)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    set_timeouts(fd, 30000);  // generous: under emulation the client takes seconds to set up TLS
    serve(fd);
    ::close(fd);
  }
}

void DohTestServer::serve(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {  // e.g. the client refused our certificate
    SSL_free(ssl);
    // OpenSSL keeps errors in a queue per thread; leftovers from this client could be taken for
    // errors of the next one.
    ERR_clear_error();
    return;
  }
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::string head;
  char buf[2048];
  // Reads up to the blank line that ends the request headers, and gives up at 16384 bytes. A body
  // is not read, as the query travels in the target.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, size_t(n));
  }
  if (head.find("\r\n\r\n") == std::string::npos) {  // the client left without asking
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  // The target is the text between the first two spaces of the request line, as in "GET
  // /path?dns=... HTTP/1.1". With fewer than two spaces it is empty, and the handler gets no
  // query.
  const std::string target =
      sp1 != std::string::npos && sp2 != std::string::npos ? head.substr(sp1 + 1, sp2 - sp1 - 1)
                                                           : std::string();
  {
    // Stored before the response goes out, so a test that has received its answer can read both.
    // The server name is copied because the pointer belongs to the connection freed below.
    std::lock_guard<std::mutex> g(mu_);
    last_target_ = target;
    last_server_name_ = sni ? sni : "";
  }
  ++requests_;
  const DohResponse response = handler_(query_of_target(target));
  if (response.hang) {
    // Hold the connection until the client gives up (bounded).
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!stop_ && Clock::now() < until) {
      if (readable(fd, 50)) {
        // Input is read and thrown away; a result of zero or less means that the client has closed
        // or failed, which ends the wait early.
        if (SSL_read(ssl, buf, sizeof buf) <= 0) break;
      }
    }
  } else {
    // Each connection carries one exchange, which the Connection header tells the client.
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " X\r\nContent-Type: " +
                      response.content_type +
                      "\r\nContent-Length: " + std::to_string(response.body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    out.append(response.body.begin(), response.body.end());
    SSL_write(ssl, out.data(), int(out.size()));
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
}

DnsReply reply_to(const DnsReply& query, std::vector<DnsRecord> answers) {
  DnsReply r;
  r.id = query.id;
  // No answers means that the name does not exist. The emptiness is tested here, before the vector
  // is moved into the reply.
  r.flags = uint16_t(flag::kResponse | flag::kRecursionDesired | flag::kRecursionAvailable |
                     (answers.empty() ? rcode::kNxDomain : rcode::kNoError));
  r.questions = query.questions;
  r.answers = std::move(answers);
  return r;
}

// ---- DnsTestServer ----

DnsTestServer::DnsTestServer(Handler handler) : handler_(std::move(handler)) {
  // UDP takes a port chosen by the kernel, and TCP must then get the same number. If another
  // socket holds it, the UDP socket is closed and a new port is tried, up to 20 times.
  for (int i = 0; i < 20 && tcp_fd_ < 0; ++i) {
    udp_fd_ = listen_on_loopback(SOCK_DGRAM, 0);
    check(udp_fd_ >= 0, "bind udp");
    port_ = local_port(udp_fd_);
    tcp_fd_ = listen_on_loopback(SOCK_STREAM, port_);
    if (tcp_fd_ < 0) ::close(udp_fd_);
  }
  check(tcp_fd_ >= 0, "bind tcp");
  thread_ = std::thread([this] { run(); });
}

DnsTestServer::~DnsTestServer() {
  stop_ = true;
  // The thread still polls both sockets, so they are closed only after it has ended.
  thread_.join();
  ::close(udp_fd_);
  ::close(tcp_fd_);
}

std::vector<std::string> DnsTestServer::names() const {
  std::lock_guard<std::mutex> g(mu_);
  return names_;
}

void DnsTestServer::run() {
  std::vector<uint8_t> buf(65535);
  while (!stop_) {
    pollfd p[2] = {{udp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    if (p[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(udp_fd_, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      // Skipping the rest of the round loses no TCP client: a waiting connection is reported again
      // by the next poll.
      if (n <= 0) continue;
      auto query = parse_dns_message(std::span<const uint8_t>(buf.data(), size_t(n)));
      // Input that does not parse or asks nothing is dropped without being counted or recorded.
      if (!query || query->questions.empty()) continue;
      ++udp_queries_;
      {
        std::lock_guard<std::mutex> g(mu_);
        names_.push_back(query->questions[0].name);
      }
      // The second argument tells the handler whether the query came over TCP. When it returns
      // nothing, no reply is sent, and the client sees silence.
      if (auto reply = handler_(*query, false)) {
        const auto out = encode_message(*reply);
        ::sendto(udp_fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
    if (p[1].revents & POLLIN) {
      const int fd = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        set_timeouts(fd, 2000);
        serve_tcp(fd);
        ::close(fd);
      }
    }
  }
}

void DnsTestServer::serve_tcp(int fd) {
  uint8_t prefix[2];
  if (::recv(fd, prefix, 2, MSG_WAITALL) != 2) return;
  // DNS over TCP puts a two-byte length before each message, high byte first: 0x01 0x02 announces
  // 258 bytes.
  std::vector<uint8_t> body(size_t(prefix[0]) << 8 | prefix[1]);
  // Waits for the whole message; a client that closes early or exceeds the socket timeout gives a
  // short count and is dropped.
  if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != ssize_t(body.size())) return;
  auto query = parse_dns_message(body);
  if (!query || query->questions.empty()) return;
  ++tcp_queries_;
  {
    std::lock_guard<std::mutex> g(mu_);
    names_.push_back(query->questions[0].name);
  }
  auto reply = handler_(*query, true);
  if (!reply) return;
  const auto msg = encode_message(*reply);
  // The reply gets the same length prefix, placed in one buffer with the message so that both go
  // out in a single send.
  std::vector<uint8_t> out{uint8_t(msg.size() >> 8), uint8_t(msg.size())};
  out.insert(out.end(), msg.begin(), msg.end());
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

uint16_t closed_port() {
  // Bound without listening and never closed: a TCP connect is refused, and
  // no server of this or another process can be given the port meanwhile (a
  // port merely released could become the very server a test expects to be
  // the live one).
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  // The port stays zero, so the kernel picks a free one, which local_port reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  return local_port(fd);
}

}  // namespace wendral::dns::testing
