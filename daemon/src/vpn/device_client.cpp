/*
 * Talks to the device process over its Unix socket, one fresh connection per command. wg_send
 * builds the request text, connects with retries, writes it and, except for a shutdown, reads
 * until the other side closes; the remaining senders are built on it. SetBody assembles key=value
 * lines and remembers a refused value until the text is asked for, and get_status_value picks one
 * value out of a reply. Calls block the calling thread while connecting and during I/O.
 */
#include "daemon/src/vpn/device_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "common/unicode.h"
#include "common/unique_fd.h"
#include "daemon/src/host/dirpath.h"
#include "daemon/src/log/panic.h"
#include "daemon/src/vpn/config_values.h"

namespace wendral::vpn {
namespace {

constexpr const char* kUtilsTarget = "quillfern_libwendral::utils_unix";

// One connection attempt: the descriptor, or the errno of the failure.
std::pair<int, int> connect_once(const std::string& path, std::chrono::milliseconds io_timeout) {
  // Close-on-exec keeps the descriptor out of programs the daemon starts.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit together with its terminating NUL, so a length equal to the array size is
  // already too long. The copy below takes that NUL along.
  if (path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return {-1, ENAMETOOLONG};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return {-1, err};
  }
  // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 us. The limits
  // are set after connecting, so they bound single reads and writes and not the connect. On Linux
  // a zero value means no limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(io_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(io_timeout.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return {fd, 0};
}

// Retries every retry_pause; one warning per warn_interval with the count of
// attempts that failed since the last one.
ExResult<int> connect_with_retry(const DeviceClient& client) {
  const std::string path = client.socket_path();
  const DeviceClientSettings& s = client.settings;
  // The steady clock keeps the limit and the warning interval right when the wall clock is
  // changed.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  uint64_t failed = 0;
  for (;;) {
    const auto [fd, err] = connect_once(path, s.io_timeout);
    if (fd >= 0) return fd;
    ++failed;
    const auto now = std::chrono::steady_clock::now();
    // Tested after a failed attempt, so at least one attempt is made even with a limit of zero.
    // Since the test comes before the sleep, the total wait can run past the limit by about one
    // pause.
    if (now - start >= s.connect_limit) {
      return ex(static_cast<ExceptionType>(0),
                fmt::format("wg_send connect failed: {}: {}", path, dirpath::system_error_text(err)));
    }
    // The first failure warns at once with a count of 1. Later counts include the attempt just
    // made and start again from zero after each warning.
    if (!last_warning || now - *last_warning >= s.warn_interval) {
      common::log::warn(kUtilsTarget, "Cannot connect to socket {}: {}, will retry ({} failed)",
                        path, dirpath::system_error_text(err), failed);
      last_warning = now;
      failed = 0;
    }
    std::this_thread::sleep_for(s.retry_pause);  // resumes after a signal
  }
}

// errno of the failure, or 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A stream socket may take part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a closed peer into an EPIPE error where SIGPIPE could end the whole process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(size_t(n));
  }
  return 0;
}

// Reads into a buffer each thread keeps (ReplyBuffer).
ExResult<std::string> read_reply(int fd) {
  thread_local ReplyBuffer scratch;
  size_t used = 0;
  for (;;) {
    // The room must not be empty: a read of zero bytes returns 0 and would look like the end of
    // the reply.
    const std::span<char> room = scratch.room(used);
    const ssize_t n = ::read(fd, room.data(), room.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // An expired receive timeout also ends here, as EAGAIN, and the part already read is
      // dropped.
      return ex(ExceptionType::VpnSocketWriteError,
                "Socket write error: " + dirpath::system_error_text(errno));
    }
    // The end of the reply is the other side closing the connection; no length or end mark is
    // looked for.
    if (n == 0) break;
    used += size_t(n);
  }
  std::string reply = scratch.take(used);
  // Checked on the whole text because a multi-byte character can be split between two reads.
  if (!common::is_valid_utf8(reply)) {
    return ex(ExceptionType::VpnSocketWriteError,
              "Socket write error: stream did not contain valid UTF-8");
  }
  return reply;
}

}  // namespace

std::span<char> ReplyBuffer::room(size_t used) {
  // Grows when the buffer is full: from empty to kFirst, then by doubling. Bytes already read
  // stay, but resizing may move them, so a span from an earlier call must not be used again.
  if (used == bytes_.size()) bytes_.resize(std::max(kFirst, bytes_.size() * 2));
  return std::span<char>(bytes_).subspan(used);
}

std::string ReplyBuffer::take(size_t used) {
  std::string reply(bytes_.data(), used);
  // Swapping with an empty string gives the memory back, which clear would not promise. With a
  // buffer of 1 MiB that is above kKeep, a 200 KiB reply releases it and a 300 KiB reply keeps it,
  // the border being a quarter.
  if (bytes_.size() > kKeep && used < bytes_.size() / 4) std::string().swap(bytes_);
  return reply;
}

std::string DeviceClient::socket_path() const {
  return socket_dir.value_or(kDefaultSocketDir) + "/" + interface_name + ".sock";
}

SetBody& SetBody::add(std::string_view key, std::string_view value) {
  // A line break would let a value add a line of its own to the request. The explicit length 3 is
  // needed because the NUL would otherwise end the character set early.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    // The first refusal is kept and names its key; later calls may still add lines, but lines()
    // and joined() then return the error and no partial body.
    if (!refused_) {
      refused_ = Exception(ExceptionType::InvalidValue,
                           fmt::format("Refusing device API value for {}: it holds a line break "
                                       "or NUL",
                                       key));
    }
    return *this;
  }
  lines_.push_back(fmt::format("{}={}", key, value));
  return *this;
}

ExResult<std::string> SetBody::lines() const {
  if (refused_) return common::Unexpected<Exception>(*refused_);
  std::string out;
  for (const auto& line : lines_) out += line + "\n";
  return out;
}

ExResult<std::string> SetBody::joined() const {
  auto text = lines();
  // Drops the last line break for callers that want the bare lines; an empty body stays empty.
  if (text && !text->empty()) text->pop_back();
  return text;
}

ExResult<std::string> wg_send(const DeviceClient& client, std::string_view command,
                              std::string_view body) {
  std::string request;
  if (command == "get=1") {
    request = "get=1\n\n";
  } else if (command == "set=1") {
    request = fmt::format("set=1\n{}\n\n", body);
  } else if (command == "shutdown=1") {
    request = "shutdown=1\n\n";
  } else {
    // An unknown command is a programming error and stops before a connection is opened.
    panic(fmt::format("_wg_send: Unknown command {},{}", command, body));
  }
  auto fd = connect_with_retry(client);
  if (!fd) return common::Unexpected<Exception>(fd.error());
  // Owns the descriptor from here on, so the early returns below close it too.
  const common::UniqueFd connection(*fd);
  if (const int err = write_all(connection.get(), request); err != 0) {
    const std::string_view verb =
        command == "get=1" ? "get" : command == "set=1" ? "set" : "shutdown";
    return ex(static_cast<ExceptionType>(0),
              fmt::format("wg_send {} failed: {}", verb, dirpath::system_error_text(err)));
  }
  // A shutdown counts as done once it is written; no answer is awaited.
  if (command == "shutdown=1") return std::string();
  // The text is returned as received. Success here means that a reply was read; the errno line
  // inside it is left to the caller.
  return read_reply(connection.get());
}

std::string wg_get(const DeviceClient& client) {
  auto reply = wg_send(client, "get=1");
  if (!reply) {
    common::log::warn(kDeviceClientTarget, "wg_get returned error: {}", reply.error().debug());
    // An empty text makes get_status_value return empty as well, so a failed query and an absent
    // key look the same to its callers.
    return {};
  }
  return std::move(*reply);
}

std::string get_status_value(std::string_view reply, std::string_view key) {
  // Values are taken from a complete, successful reply alone; a cut-off one or one with another
  // errno gives an empty text.
  if (!reply.ends_with("errno=0\n\n")) return {};
  std::string search(key);
  // The equals sign keeps a key from matching a longer one that starts the same way. With
  // "listen_port", the line "listen_port=51820" gives "51820". The first matching line wins.
  if (!search.ends_with('=')) search += '=';
  size_t start = 0;
  while (start < reply.size()) {
    // A last line without a line break ends at the end of the text; start then moves past the size
    // and the loop stops.
    const size_t end = std::min(reply.find('\n', start), reply.size());
    const std::string_view line = reply.substr(start, end - start);
    if (line.starts_with(search)) {
      std::string out(line);
      for (size_t at = out.find(search); at != std::string::npos; at = out.find(search, at)) {
        out.erase(at, search.size());
      }
      return out;
    }
    start = end + 1;
  }
  return {};
}

ExResult<std::string> set_interface_private_key(const DeviceClient& client,
                                                const key::WgKey& private_key) {
  // The log gets a fixed text so that the key stays out of it. The errors wg_send returns for a
  // set do not hold the body either.
  common::log::debug(kDeviceClientTarget, "Set interface private key to {}",
                     "private_key=<redacted>");
  auto reply = wg_send(client, "set=1", "private_key=" + private_key.hex_text);
  if (!reply) {
    common::log::error(kDeviceClientTarget, "Could not set interface private key: {}",
                       reply.error().debug());
  }
  return reply;
}

ExResult<void> set_relay_protocol(const DeviceClient& client, const nlohmann::json& config,
                                  std::string& relay_protocol) {
  std::string wanted = connection_relay_protocol(config);
  // Words outside the three known ones become "auto", so "tcp" is sent as "auto". A missing
  // setting has already become "none".
  if (wanted != "udp" && wanted != "auto" && wanted != "none") wanted = "auto";
  if (wanted == relay_protocol) return {};
  auto reply = wg_send(client, "set=1", "relay_protocol=" + wanted);
  if (!reply) {
    common::log::error(kDeviceClientTarget, "Could not set relay protocol: {}",
                       reply.error().debug());
    return common::Unexpected<Exception>(reply.error());
  }
  // Stored after a successful send, so a failure leaves the old value and the next call tries
  // again.
  relay_protocol = std::move(wanted);
  return {};
}

void send_peer_to_poll(const DeviceClient& client, const EndpointId& id) {
  (void)wg_send(client, "set=1", "peer_to_poll=" + id.to_string() + "\n");
}

bool set_aliveness_polling(const DeviceClient& client, const ConfigPeers& peers,
                           const EndpointId& id, bool enable) {
  const auto it = peers.find(id);
  if (it == peers.end()) {
    common::log::warn(kVpnTarget, "Peer {} not found (could not {} aliveness polling)", id,
                      enable ? "enable" : "disable");
    return false;
  }
  common::log::info(kVpnTarget, "{} aliveness polling for peer {}",
                    enable ? "Enabling" : "Disabling", id);
  const ConfigPeer& peer = it->second;
  // Without the certificate key the request cannot name the peer fully, so nothing is sent and the
  // caller gets false, although the line above is already logged.
  if (!peer.cert_public_key) return false;
  const auto body = SetBody()
                        .add("public_key", peer.public_key.hex_text)
                        .add("peer_cert_public_key", peer.cert_public_key->as_hex())
                        .add("exposes_matching_subnet", enable ? "true" : "false")
                        .lines();
  // A value refused by SetBody is turned into the same kind of result as a failed send, so both
  // take the one error path below.
  auto reply = body ? wg_send(client, "set=1", *body)
                    : ExResult<std::string>(common::Unexpected<Exception>(body.error()));
  if (!reply) {
    common::log::warn(kVpnTarget, "Could not set matching subnet field to {} for peer {}: {}",
                      enable ? "true" : "false", peer.name, reply.error().debug());
    return false;
  }
  return true;
}

ExResult<std::string> check_hex_text(std::string_view text) {
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  // An odd length cannot be whole bytes: "ab1" is refused, "aB10" is returned with its case kept,
  // and an empty text passes.
  bool ok = text.size() % 2 == 0;
  for (char c : text) ok = ok && is_hex(c);
  if (!ok) return ex(ExceptionType::InvalidHexString, "Invalid hex string");
  return std::string(text);
}

}  // namespace wendral::vpn
