#pragma once
// The IPC byte stream over a local stream socket: the socket path of each
// side, the daemon's listening socket with its access rule, one front end at a
// time, and exact byte counts moved with time limits (poll, so descriptor
// numbers are not limited to 1024).
//
// Access: the socket file gets mode 0660 with the front-end group (a setting,
// "wendral" by default), or 0600 when that group does not exist; the process
// umask is never touched. Each accepted connection is checked against the
// credentials the kernel recorded for it: root, the daemon's own user and
// members of the front-end group are served, anyone else is disconnected with
// a log line. The peer's credentials stay with the connection (peer()).
//
// The daemon side removes its socket file when the transport is destroyed,
// unless the path holds another file by then: a stopped daemon leaves no
// socket behind for a front end to try.
//
// Not shared between threads: the channel that owns a transport serializes
// every call (ipc.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/result.h"
#include "wendral_ipc/src/ipc_transport.h"

namespace wendral::ipc {

inline constexpr std::string_view kRootSocketPath = "/var/run/wendral-ipc";
inline constexpr std::string_view kSocketName = "wendral-ipc";
inline constexpr std::string_view kDefaultFrontendGroup = "wendral";
inline constexpr common::Millis kDefaultSendTimeout{2000};
inline constexpr int kListenBacklog = 32;
// Reads and writes move at most this many bytes per system call.
inline constexpr size_t kMaxIoChunk = 65536;

struct UnixSocketSettings {
  // The socket path; empty means ipc_socket_path(side). Tests point it into a
  // temporary directory.
  std::string path;
  // Besides root and the daemon's own user, members of this group may connect.
  // Empty, or a group that does not exist: nobody else (socket mode 0600).
  std::string frontend_group{kDefaultFrontendGroup};
  // A send that cannot hand all its bytes to the kernel within this time
  // fails (the connection is closed: the peer would see half a frame).
  common::Millis send_timeout = kDefaultSendTimeout;
};

// What the socket path depends on, gathered from the process and its
// environment by ipc_socket_path().
struct SocketPathInputs {
  bool root_socket_exists = false;  // something exists at kRootSocketPath
  uint32_t euid = 0;
  std::optional<std::string> home = std::nullopt;            // $HOME
  std::optional<std::string> xdg_cache_home = std::nullopt;  // $XDG_CACHE_HOME
  // The real user's home in the password database.
  std::optional<std::string> passwd_home = std::nullopt;
  std::optional<std::string> current_dir = std::nullopt;
};

// The front end uses kRootSocketPath whenever it exists; the daemon uses it
// when running as root. Otherwise "wendral-ipc" in the user's cache directory
// ($XDG_CACHE_HOME when absolute, else $HOME/.cache, the home coming from
// $HOME or the password database), or in the current directory without a
// home. Error "No current directory" when none of these can be had.
[[nodiscard]] common::Result<std::string> socket_path_for(IpcSide side,
                                                          const SocketPathInputs& inputs);
[[nodiscard]] common::Result<std::string> ipc_socket_path(IpcSide side);

// The access rule applied to each accepted connection: root, `own_uid`, or a
// member of `group` (primary group or one of `peer_groups`).
[[nodiscard]] bool peer_may_connect(const PeerCredentials& peer, uint32_t own_uid,
                                    std::optional<uint32_t> group,
                                    std::span<const uint32_t> peer_groups);

class UnixTransport final : public IpcTransport {
 public:
  // Daemon side: creates the socket, removes a stale socket file, binds, sets
  // the access mode and listens. CreateFailed (with a log line) on failure.
  [[nodiscard]] static IpcResult<std::unique_ptr<UnixTransport>> listen(
      const UnixSocketSettings& settings);
  // Front-end side: connects on first use.
  [[nodiscard]] static std::unique_ptr<UnixTransport> connector(const UnixSocketSettings& settings);

  ~UnixTransport() override;
  UnixTransport(const UnixTransport&) = delete;
  UnixTransport& operator=(const UnixTransport&) = delete;

  [[nodiscard]] IpcResult<void> open(common::Millis wait) override;
  [[nodiscard]] bool is_open() const override;
  void close() override;
  [[nodiscard]] IpcResult<bool> receive(std::span<uint8_t> out, common::Millis wait) override;
  [[nodiscard]] IpcResult<void> send(std::span<const uint8_t> bytes) override;
  [[nodiscard]] std::optional<PeerCredentials> peer() const override { return peer_; }

  // The daemon side's socket path (empty on the front-end side).
  [[nodiscard]] const std::string& path() const { return path_; }
  // The front-end group's id when the socket was given to it.
  [[nodiscard]] std::optional<uint32_t> frontend_gid() const { return group_; }

 private:
  UnixTransport(IpcSide side, UnixSocketSettings settings);

  [[nodiscard]] IpcResult<void> accept_client(common::Millis wait);
  [[nodiscard]] IpcResult<void> connect_to_daemon();
  [[nodiscard]] IpcResult<void> ensure_open(common::Millis wait);
  // Closes after a transfer that stopped part-way; maps the error number.
  [[nodiscard]] IpcErrorCode transfer_failed(int err, bool partial, IpcErrorCode otherwise);

  IpcSide side_;
  UnixSocketSettings settings_;
  std::string path_;
  int stream_fd_ = -1;  // the connection, or -1
  int listen_fd_ = -1;  // the daemon's listening socket, or -1
  uint32_t own_uid_ = 0;
  std::optional<uint32_t> group_;
  std::optional<PeerCredentials> peer_;
  // The socket file this transport bound (device and inode), removed with it.
  std::optional<std::pair<uint64_t, uint64_t>> bound_file_;
};

}  // namespace wendral::ipc
