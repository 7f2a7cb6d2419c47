/*
 * Sends one text command over a fresh Unix socket connection and returns the raw reply.
 * api_request joins the steps: connect_api opens the socket, read_to_end collects bytes until the
 * server closes, and api_set and api_get_value wrap the two common commands. No connection
 * outlives its request, and value_of works on the reply text alone.
 */
#include "pq_glenwick/tests/netns/api_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace glenwick::testing {

int connect_api(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

std::optional<std::string> api_request(const std::string& path, const std::string& request) {
  const int fd = connect_api(path);
  if (fd < 0) return std::nullopt;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply = read_to_end(fd);
  ::close(fd);
  return reply;
}

std::optional<std::string> value_of(const std::string& reply, const std::string& key) {
  // The leading newline keeps "port" from matching inside "listen_port"; a key on the very first
  // line is found only when the caller prepends a newline.
  const size_t at = reply.find("\n" + key + "=");
  if (at == std::string::npos) return std::nullopt;
  // For "\nfwmark=5\n" at is 0, so start is 0 + 6 + 2 = 8, the digit.
  const size_t start = at + key.size() + 2;
  return reply.substr(start, reply.find('\n', start) - start);
}

std::optional<std::string> api_set(const std::string& path, const std::string& lines) {
  const auto reply = api_request(path, "set=1\n" + lines + "\n");
  if (reply == "errno=0\n\n") return std::nullopt;
  return reply.value_or("(no reply)");
}

std::string api_get_value(const std::string& path, const std::string& key) {
  const auto reply = api_request(path, "get=1\n");
  if (!reply) return "(no reply)";
  return value_of(*reply, key).value_or("(absent)");
}

}  // namespace glenwick::testing
