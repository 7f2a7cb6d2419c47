/*
 * Carries the byte stream over a Unix stream socket, with both ends in one class: the daemon binds
 * a socket file and accepts front ends, a front end connects to it. Receiving and sending first
 * open a connection if there is none, then move an exact number of bytes with non-blocking calls
 * and poll. The stream descriptor and the peer's credentials are set together and cleared
 * together, so they describe the same connection. The listening socket is separate and outlasts
 * each connection. The free functions work out the socket's path and address and decide who may
 * connect.
 */
#include "wendral_ipc/src/ipc_unix.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/log.h"
#include "common/debug_text.h"
#include "common/unicode.h"

#ifndef SO_PEERGROUPS
// Headers older than the option lack the name. On a kernel without it getsockopt fails, and
// peer_groups turns to the databases.
#define SO_PEERGROUPS 59  // Linux 4.13
#endif

namespace wendral::ipc {
namespace {

constexpr std::string_view kUnixTarget = "wendral_ipc::ipc_unix";

common::MonoTime now() { return common::SystemClock::instance().now(); }

// What is left of the time until `deadline`, rounded up, as poll's argument.
int poll_timeout(common::MonoTime deadline) {
  const auto left = deadline - now();
  // A negative timeout would make poll wait without limit. With 0 it still reports data that is
  // already there.
  if (left <= common::Nanos::zero()) return 0;
  // With 0.3 ms left this gives 1. Rounded down it would be 0, and poll would report a timeout
  // before the deadline.
  const auto ms = std::chrono::ceil<common::Millis>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// A negative wait becomes 0 here as well, for the same reason as above.
int poll_timeout(common::Millis wait) {
  return static_cast<int>(std::clamp<int64_t>(wait.count(), 0, INT_MAX));
}

// The caller hands over errno, since calls made while the line is put together could change it.
void log_socket_error(IpcSide side, std::string_view action, int err) {
  common::log::error(kUnixTarget, "{}: Failed to {}: {} ({})", side_name(side), action,
                     std::strerror(err), err);
}

// Adds a slash only where one is missing: "/home/a" and "/home/a/" both give "/home/a/.cache". An
// empty left side gives the right side alone, a relative path.
std::string join(std::string_view left, std::string_view right) {
  std::string out(left);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += right;
  return out;
}

// Tells an unset variable (nullopt) from an empty one; socket_path_for treats both as missing.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// sysconf gives -1 when the system names no limit. The result is only a starting size, which the
// callers double on ERANGE.
size_t lookup_buffer_size(int sysconf_name) {
  const long n = ::sysconf(sysconf_name);
  return n > 0 ? static_cast<size_t>(n) : 1024;
}

// The buffer doubles until the entry fits or it has reached 1 MiB. An unknown user and a failed
// lookup both leave found null. The entry's strings lie inside buf, so the directory is copied out
// before buf goes away.
std::optional<std::string> passwd_home(uid_t uid) {
  std::vector<char> buf(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

// The error_code form returns nullopt for a directory that has been removed, where the plain form
// would throw.
std::optional<std::string> current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return p.string();
}

// An empty name means no group was asked for. It gives nullopt just as an unknown group does, so
// listen looks at the setting itself to tell the two apart.
std::optional<uint32_t> group_id(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buf(lookup_buffer_size(_SC_GETGR_R_SIZE_MAX));
  group gr{};
  group* found = nullptr;
  while (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  return static_cast<uint32_t>(found->gr_gid);
}

// The peer's supplementary groups as recorded at connect time (SO_PEERGROUPS);
// where the kernel (or an emulator) lacks it, the groups the password and
// group databases give the peer's user.
std::vector<uint32_t> peer_groups(int fd, const PeerCredentials& peer) {
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return {groups.begin(), groups.end()};
    }
    if (errno != ERANGE) break;
    // On ERANGE the kernel puts the size it needs into len. A peer in 40 groups fails the first
    // try with len at 160, the list grows to 41 entries, and the second try fits. The groups were
    // fixed at connect time, so two tries are enough.
    groups.resize(len / sizeof(gid_t) + 1);
  }
  std::vector<char> buf(lookup_buffer_size(_SC_GETPW_R_SIZE_MAX));
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(peer.uid, &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // A user the database does not know has no groups here, so only its uid or primary gid can let
  // it in.
  if (found == nullptr) return {};
  // getgrouplist takes count as the room available and gives back the number of groups: for a user
  // in 100 groups the first call fails with count at 100, and the second one fits.
  int count = 64;
  groups.resize(static_cast<size_t>(count));
  while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0 &&
         count > static_cast<int>(groups.size()) && count < 65536) {
    groups.resize(static_cast<size_t>(count));
  }
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  return {groups.begin(), groups.end()};
}

// The address of a socket file; false when the path does not fit.
bool make_address(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  // An empty path is refused because a sun_path that starts with a zero byte names an abstract
  // socket, not a file. With Linux's 108-byte sun_path the longest path accepted is 106 bytes,
  // which leaves room for the closing zero.
  if (path.empty() || path.size() >= sizeof(addr.sun_path) - 1) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Counts the family field, the path and its closing zero, which the memset supplied: 2 + 20 + 1
  // = 23 for a path of 20 bytes.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// An answer of another size counts as a failure, so a half-filled struct is never taken for an
// identity. accept_client turns such a connection away.
std::optional<PeerCredentials> credentials_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return std::nullopt;
  }
  return PeerCredentials{static_cast<uint32_t>(cred.uid), static_cast<uint32_t>(cred.gid),
                         static_cast<int32_t>(cred.pid)};
}

}  // namespace

// Decides from its inputs alone, without touching the system; ipc_socket_path gathers them. Both
// ends have to arrive at the same path or they never meet. With HOME at /home/a, no usable
// XDG_CACHE_HOME and no root socket, a user's daemon and front end both get the socket name under
// /home/a/.cache.
common::Result<std::string> socket_path_for(IpcSide side, const SocketPathInputs& in) {
  // A front end prefers the root daemon's socket whenever that file exists, and otherwise looks
  // where a daemon of its own user would put one.
  if (side == IpcSide::UI && in.root_socket_exists) return std::string(kRootSocketPath);
  if (side == IpcSide::Wendral && in.euid == 0) return std::string(kRootSocketPath);
  std::optional<std::string> home;
  if (in.home && !in.home->empty()) {
    home = in.home;
  } else if (in.passwd_home && !in.passwd_home->empty()) {
    home = in.passwd_home;
  }
  if (home) {
    // A relative XDG_CACHE_HOME is ignored: it would lead two processes with different current
    // directories to different sockets. The variable counts only when a home was found.
    const bool xdg_usable =
        in.xdg_cache_home && !in.xdg_cache_home->empty() && in.xdg_cache_home->front() == '/';
    const std::string cache = xdg_usable ? *in.xdg_cache_home : join(*home, ".cache");
    return join(cache, kSocketName);
  }
  // The last resort, which brings the two ends together only if they run in the same directory.
  if (in.current_dir) return join(*in.current_dir, kSocketName);
  return common::fail(std::string("No current directory"));
}

common::Result<std::string> ipc_socket_path(IpcSide side) {
  SocketPathInputs in;
  struct stat st {};
  in.root_socket_exists = ::stat(std::string(kRootSocketPath).c_str(), &st) == 0;
  in.euid = ::geteuid();
  in.home = env("HOME");
  in.xdg_cache_home = env("XDG_CACHE_HOME");
  // The password entry matters only when HOME gives nothing, so the lookup is skipped otherwise.
  if (!in.home || in.home->empty()) in.passwd_home = passwd_home(::getuid());
  in.current_dir = current_dir();
  return socket_path_for(side, in);
}

// Root and the daemon's own user pass whatever the group. With own_uid 1000 and group 27, a peer
// with uid 1001 and gid 1001 passes only if 27 is among its supplementary groups. The primary gid
// is compared separately, so a call with an empty list gives a yes that can be relied on, while a
// no may still change once the groups are known.
bool peer_may_connect(const PeerCredentials& peer, uint32_t own_uid, std::optional<uint32_t> group,
                      std::span<const uint32_t> peer_groups) {
  if (peer.uid == 0 || peer.uid == own_uid) return true;
  if (!group) return false;
  if (peer.gid == *group) return true;
  return std::find(peer_groups.begin(), peer_groups.end(), *group) != peer_groups.end();
}

// The effective uid is taken once, so a later change of the process's user does not alter whom
// accept_client lets in.
UnixTransport::UnixTransport(IpcSide side, UnixSocketSettings settings)
    : side_(side), settings_(std::move(settings)), own_uid_(::geteuid()) {}

UnixTransport::~UnixTransport() {
  close();
  if (listen_fd_ != -1) ::close(listen_fd_);
  // Only the file this transport made: a later daemon's socket stays.
  struct stat st {};
  // A daemon started later may have replaced the file at this path, so device and inode must match
  // what listen recorded. lstat looks at the path itself and does not follow a link. A front end
  // never records a file and so removes none.
  if (bound_file_ && ::lstat(path_.c_str(), &st) == 0 &&
      *bound_file_ == std::pair<uint64_t, uint64_t>(st.st_dev, st.st_ino)) {
    ::unlink(path_.c_str());
  }
}

// Touches no socket yet; ensure_open makes the connection at the first send or receive.
std::unique_ptr<UnixTransport> UnixTransport::connector(const UnixSocketSettings& settings) {
  return std::unique_ptr<UnixTransport>(new UnixTransport(IpcSide::UI, settings));
}

// Everything is built up inside t, so each early return destroys it, and its destructor closes the
// socket and removes the file if one was recorded. The order matters: the old file goes before
// bind, the rights are settled after it, and listening comes last.
IpcResult<std::unique_ptr<UnixTransport>> UnixTransport::listen(
    const UnixSocketSettings& settings) {
  const IpcSide side = IpcSide::Wendral;
  const std::string_view name = side_name(side);
  std::unique_ptr<UnixTransport> t(new UnixTransport(side, settings));

  t->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (t->listen_fd_ < 0) {
    log_socket_error(side, "create wendral-side socket", errno);
    return common::fail(IpcErrorCode::CreateFailed);
  }

  // A path from the settings is used as it is; only an empty one is worked out from the user and
  // the environment.
  if (!settings.path.empty()) {
    t->path_ = settings.path;
  } else {
    auto path = ipc_socket_path(side);
    if (!path) {
      common::log::error(kUnixTarget, "{}: {}", name, path.error().message);
      return common::fail(IpcErrorCode::CreateFailed);
    }
    t->path_ = *path;
  }
  const std::string quoted = common::debug_quoted(t->path_);
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  if (!make_address(t->path_, addr, addr_len)) {
    common::log::error(kUnixTarget, "{}: Socket path {} does not fit a socket address", name, quoted);
    return common::fail(IpcErrorCode::CreateFailed);
  }

  const std::filesystem::path parent = std::filesystem::path(t->path_).parent_path();
  std::error_code ec;
  // A bare file name has an empty parent and needs no directory.
  if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      common::log::error(kUnixTarget, "Failed to create socket parent directory {}",
                         common::debug_quoted(parent.string()));
      return common::fail(IpcErrorCode::CreateFailed);
    }
  }

  struct stat st {};
  // bind refuses a path that already exists, even when the daemon that made the file is long gone.
  // lstat also sees a link whose target is missing, and unlink removes the link and not its
  // target.
  if (::lstat(t->path_.c_str(), &st) == 0 && ::unlink(t->path_.c_str()) != 0) {
    common::log::error(kUnixTarget, "Failed to remove previous socket {}", quoted);
    return common::fail(IpcErrorCode::CreateFailed);
  }

  // On Linux the socket file takes its mode from the socket's own inode (less
  // the umask), so narrowing it first means the file never exists with a mode
  // wider than 0600, even for an instant, without touching the process umask.
  (void)::fchmod(t->listen_fd_, 0600);
  if (::bind(t->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    log_socket_error(side, "bind wendral-side socket", errno);
    return common::fail(IpcErrorCode::CreateFailed);
  }
  // Recorded straight after bind for the destructor to compare with. The chown and chmod below
  // change neither device nor inode.
  if (::lstat(t->path_.c_str(), &st) == 0) t->bound_file_.emplace(st.st_dev, st.st_ino);

  mode_t mode = 0600;
  // The group changes while the mode is still 0600, and only then does the mode widen to 0660; the
  // other way round, the file's first group would have access for a moment. An owner of -1 leaves
  // the owner alone. group_ is set only when the chown worked, so accept_client applies the same
  // rule as the file's mode.
  if (auto gid = group_id(settings.frontend_group)) {
    if (::chown(t->path_.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(*gid)) == 0) {
      t->group_ = gid;
      mode = 0660;
    } else {
      common::log::warn(kUnixTarget,
                        "{}: Could not give socket {} to group {}: {}; only root and the "
                        "daemon's user may connect",
                        name, quoted, common::debug_quoted(settings.frontend_group), std::strerror(errno));
    }
  } else if (!settings.frontend_group.empty()) {
    common::log::info(kUnixTarget,
                      "{}: Front-end group {} does not exist; only root and the daemon's user "
                      "may connect",
                      name, common::debug_quoted(settings.frontend_group));
  }
  if (::chmod(t->path_.c_str(), mode) != 0) {
    common::log::error(kUnixTarget, "{}: Failed to set the mode of socket {}: {}", name, quoted,
                       std::strerror(errno));
    ::unlink(t->path_.c_str());
    return common::fail(IpcErrorCode::CreateFailed);
  }

  // Until this call connecting is refused, so no front end gets in before the group and mode are
  // settled.
  if (::listen(t->listen_fd_, kListenBacklog) != 0) {
    log_socket_error(side, "listen on wendral-side socket", errno);
    ::unlink(t->path_.c_str());
    return common::fail(IpcErrorCode::CreateFailed);
  }
  common::log::debug(kUnixTarget, "{}: Listening on {}", name, quoted);
  return t;
}

// Only the daemon side uses wait; a front end's connect does not wait.
IpcResult<void> UnixTransport::open(common::Millis wait) {
  return side_ == IpcSide::Wendral ? accept_client(wait) : connect_to_daemon();
}

// Each failure comes back as NotConnected, whether time ran out, a signal came or the peer was
// refused, so the caller can simply call again. A refused peer ends the call even if part of the
// wait is left.
IpcResult<void> UnixTransport::accept_client(common::Millis wait) {
  const std::string_view name = side_name(side_);
  pollfd p{listen_fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, poll_timeout(wait));
  if (ready < 0) {
    const int err = errno;
    // A signal (the stop signal, as a rule) ended the wait: no failure, the
    // caller looks at why before it waits again.
    if (err == EINTR) {
      common::log::debug(kUnixTarget, "{}: A signal ended the wait to accept", name);
      return common::fail(IpcErrorCode::NotConnected);
    }
    common::log::error(kUnixTarget, "{}: poll() failed while waiting to accept: {} ({})", name,
                       std::strerror(err), err);
    return common::fail(IpcErrorCode::NotConnected);
  }
  if (ready == 0) return common::fail(IpcErrorCode::NotConnected);

  // On Linux an accepted socket does not inherit the listener's flags, so both are given again;
  // receive and send count on it not blocking. The listener does not block either, so a client
  // that vanished after poll cannot hold up this call.
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    log_socket_error(side_, "accept on wendral-side socket", errno);
    return common::fail(IpcErrorCode::NotConnected);
  }
  const auto cred = credentials_of(fd);
  if (!cred) {
    common::log::error(kUnixTarget, "{}: Failed to read the credentials of a connection: {}", name,
                       std::strerror(errno));
    ::close(fd);
    return common::fail(IpcErrorCode::NotConnected);
  }
  // The first check goes without the supplementary groups, which saves fetching them for root, the
  // daemon's user and peers whose primary group matches. They are fetched only if that fails and a
  // group is set.
  bool allowed = peer_may_connect(*cred, own_uid_, group_, {});
  if (!allowed && group_)
    allowed = peer_may_connect(*cred, own_uid_, group_, peer_groups(fd, *cred));
  if (!allowed) {
    if (group_) {
      common::log::warn(kUnixTarget,
                        "{}: Refused connection from uid {} (gid {}, pid {}): not root, the "
                        "daemon's user or a member of group {}",
                        name, cred->uid, cred->gid, cred->pid,
                        common::debug_quoted(settings_.frontend_group));
    } else {
      common::log::warn(kUnixTarget,
                        "{}: Refused connection from uid {} (gid {}, pid {}): not root or the "
                        "daemon's user",
                        name, cred->uid, cred->gid, cred->pid);
    }
    ::close(fd);
    return common::fail(IpcErrorCode::NotConnected);
  }
  // Stored only once the peer has passed, so a refused connection never becomes the current one.
  stream_fd_ = fd;
  peer_ = cred;
  common::log::debug(kUnixTarget, "{}: Accepted connection successfully", name);
  return {};
}

IpcResult<void> UnixTransport::connect_to_daemon() {
  const std::string_view name = side_name(side_);
  std::string path = settings_.path;
  // Worked out afresh for each connection, so a root daemon that started in the meantime is found
  // at the next attempt.
  if (path.empty()) {
    auto found = ipc_socket_path(side_);
    if (!found) {
      common::log::error(kUnixTarget, "{}: {}", name, found.error().message);
      return common::fail(IpcErrorCode::ConnectFailed);
    }
    path = *found;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    log_socket_error(side_, "create ui-side socket", errno);
    return common::fail(IpcErrorCode::ConnectFailed);
  }
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  if (!make_address(path, addr, addr_len)) {
    common::log::error(kUnixTarget, "{}: Socket path {} does not fit a socket address", name,
                       common::debug_quoted(path));
    ::close(fd);
    return common::fail(IpcErrorCode::ConnectFailed);
  }
  // A local connect completes at once or fails (EAGAIN: the backlog is full).
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    log_socket_error(side_, "connect ui-side socket", errno);
    ::close(fd);
    return common::fail(IpcErrorCode::ConnectFailed);
  }
  stream_fd_ = fd;
  // Unlike on the daemon side, a failure to read the credentials does not end the connection;
  // peer_ just stays empty.
  peer_ = credentials_of(fd);
  common::log::debug(kUnixTarget, "{}: Connected to socket successfully", name);
  return {};
}

// Asks only whether the descriptor is still valid in this process. A peer that has hung up goes
// unnoticed here and shows up in the next read or send.
bool UnixTransport::is_open() const {
  return stream_fd_ != -1 && ::fcntl(stream_fd_, F_GETFD) != -1;
}

// May be called again at no cost: the descriptor is then -1. The listening socket is left alone.
void UnixTransport::close() {
  if (stream_fd_ != -1) ::close(stream_fd_);
  stream_fd_ = -1;
  peer_.reset();
}

IpcResult<void> UnixTransport::ensure_open(common::Millis wait) {
  if (is_open()) return {};
  // Clears what an invalid descriptor left behind, the old peer's credentials above all, before
  // open sets new ones.
  close();
  return open(wait);
}

// Decides whether the connection survives a failed call. A peer that is gone closes it and gives
// NotConnected. Any other error closes it only if part of the data has moved: after 0 of 8 bytes
// the stream is still in step, after 3 of 8 it is not. err is passed in because logging may have
// changed errno.
IpcErrorCode UnixTransport::transfer_failed(int err, bool partial, IpcErrorCode otherwise) {
  if (err == EPIPE || err == ECONNRESET) {
    close();
    return IpcErrorCode::NotConnected;
  }
  if (partial) close();
  return otherwise;
}

IpcResult<bool> UnixTransport::receive(std::span<uint8_t> out, common::Millis wait) {
  if (auto opened = ensure_open(wait); !opened) return common::fail(opened.error());
  if (out.empty()) return true;
  const std::string_view name = side_name(side_);
  // The clock starts after the connection is made, so opening and reading each get the full wait:
  // with 100 ms, a front end accepted after 80 ms still has 100 ms to send its first byte.
  common::MonoTime deadline = now() + wait;
  size_t got = 0;
  while (got < out.size()) {
    pollfd p{stream_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_timeout(deadline));
    if (ready < 0) {
      const int err = errno;
      // A signal part-way through must not leave the stream out of step;
      // before the first byte it ends the wait as if its time had run out.
      if (err == EINTR && got > 0) continue;
      if (err == EINTR) {
        common::log::debug(kUnixTarget, "{}: A signal ended the wait to read", name);
        return false;
      }
      common::log::error(kUnixTarget, "{}: poll() failed while reading socket: {} ({})", name,
                         std::strerror(err), err);
      return common::fail(transfer_failed(err, got > 0, IpcErrorCode::ReceiveFailed));
    }
    if (ready == 0) {
      // Nothing was read, so the stream is still in step and the connection stays open.
      if (got == 0) return false;
      common::log::error(kUnixTarget, "{}: Timed out after {} of {} bytes; closing the connection",
                         name, got, out.size());
      close();
      return common::fail(IpcErrorCode::ReceiveFailed);
    }
    // Never asks for more than out still lacks, so bytes of a following frame stay in the socket
    // for the next call.
    const size_t want = std::min(kMaxIoChunk, out.size() - got);
    const ssize_t n = ::read(stream_fd_, out.data() + got, want);
    // want is at least 1 here, so 0 can only mean the end of the stream, even part-way through a
    // frame.
    if (n == 0) {
      common::log::debug(kUnixTarget, "{}: Detected other side has disconnected", name);
      close();
      return common::fail(IpcErrorCode::NotConnected);
    }
    if (n < 0) {
      const int err = errno;
      // poll may report data that read then does not find; the loop waits again under the same
      // deadline.
      if (err == EAGAIN || err == EWOULDBLOCK || (err == EINTR && got > 0)) continue;
      common::log::error(kUnixTarget, "{}: Error reading socket: {} ({})", name, std::strerror(err),
                         err);
      return common::fail(transfer_failed(err, got > 0, IpcErrorCode::ReceiveFailed));
    }
    // Done once, at the first bytes, so a peer that trickles cannot push the deadline on. With a
    // wait of 50 ms and a first byte after 40 ms the deadline moves to 1040 ms; with a wait of
    // 5000 ms it stays where it was.
    if (got == 0) deadline = std::max(deadline, now() + kFrameRestWait);
    got += static_cast<size_t>(n);
  }
  return true;
}

IpcResult<void> UnixTransport::send(std::span<const uint8_t> bytes) {
  // A zero wait means the daemon takes only a front end that is already waiting to be accepted,
  // and otherwise fails at once with NotConnected.
  if (auto opened = ensure_open(common::Millis(0)); !opened) return common::fail(opened.error());
  const std::string_view name = side_name(side_);
  const common::MonoTime deadline = now() + settings_.send_timeout;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const size_t want = std::min(kMaxIoChunk, bytes.size() - sent);
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which ends the
    // process by default. With it the call fails with EPIPE, and transfer_failed closes the
    // connection.
    const ssize_t n = ::send(stream_fd_, bytes.data() + sent, want, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // The socket's buffer is full. Waiting happens only here, so a message that fits goes out
    // without a poll.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd p{stream_fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, poll_timeout(deadline));
      if (ready == 0) {
        common::log::error(kUnixTarget,
                           "{}: Timed out writing socket after {} ms; closing the "
                           "connection",
                           name, settings_.send_timeout.count());
        // Closes even if no byte went out, unlike a receive that times out before its first byte.
        close();
        return common::fail(IpcErrorCode::SendFailed);
      }
      // A signal during the wait is no failure: the loop tries to send again, with the deadline
      // unchanged.
      if (ready < 0 && errno != EINTR) {
        const int perr = errno;
        common::log::error(kUnixTarget, "{}: poll() failed while writing socket: {} ({})", name,
                           std::strerror(perr), perr);
        return common::fail(transfer_failed(perr, sent > 0, IpcErrorCode::SendFailed));
      }
      continue;
    }
    common::log::error(kUnixTarget, "{}: Error writing socket: {} ({})", name, std::strerror(err), err);
    return common::fail(transfer_failed(err, sent > 0, IpcErrorCode::SendFailed));
  }
  return {};
}

}  // namespace wendral::ipc
