/*
 * Drives the framed message channel over real Unix domain sockets and checks what it returns, what
 * it logs and what it leaves on disk. The fixture gives a test a private socket path and a log
 * capture, then opens the daemon side there. The other end is a raw byte client, or a UI-side
 * channel in a thread or child process. The daemon takes a waiting connection from inside
 * receive() or send(), so a client may connect and write first and its bytes wait in the kernel.
 * The path, access and header tests at the start need no socket.
 */
#include "wendral_ipc/src/ipc.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/testing/testing.h"
#include "wendral_ipc/tests/alloc_probe.h"

namespace wendral::ipc {
namespace {

using M = Message;
using namespace std::chrono_literals;

// A front end that speaks raw bytes, to put arbitrary frames on the stream.
class RawClient {
 public:
  // Connects at once, without retrying, so the daemon must already be listening. The address
  // starts zeroed and the copy stops one byte short of the array, which keeps the path terminated.
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // After a refused connect fd_ holds -1: connected() reports it and the destructor has nothing
    // to close.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice. With no move either, tests that need a later
  // start or an early end hold the client in an optional or a unique_ptr.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Loops because send() may take fewer bytes than offered. The ASSERT returns from this helper
  // alone; the calling test runs on, already marked as failed.
  void write_bytes(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      // With MSG_NOSIGNAL a write to a closed connection fails with an error instead of raising
      // SIGPIPE, which would end the whole test program.
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      ASSERT_GT(w, 0) << std::strerror(errno);
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  // The length is sent as given and is not tied to what follows, so a test can announce 10 bytes
  // and send 4.
  void write_header(uint32_t magic, uint32_t length) {
    uint32_t h[2] = {magic, length};  // host byte order, as the frame defines
    write_bytes(h, sizeof(h));
  }
  void write_frame(std::string_view body) {
    write_header(kFrameMagic, static_cast<uint32_t>(body.size()));
    write_bytes(body.data(), body.size());
  }

  // Exactly n bytes within two seconds, or nothing.
  std::optional<std::vector<uint8_t>> read_exact(size_t n) {
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      // Data, a timeout, end of stream and a read error are told apart here and below; a partial
      // result is dropped, so a caller gets n bytes or none.
      if (::poll(&p, 1, 2000) != 1) return std::nullopt;
      const ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r <= 0) return std::nullopt;
      got += static_cast<size_t>(r);
    }
    return out;
  }

  // True once the other end has read everything written so far (within
  // ten seconds).
  bool drained() {
    for (int i = 0; i < 10000; ++i) {
      int unread = 0;
      // On a Unix stream socket this counts what was sent and not yet consumed by the peer, so
      // zero means the peer has taken it, not merely that the kernel has.
      if (::ioctl(fd_, SIOCOUTQ, &unread) != 0) return false;
      if (unread == 0) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // True when nothing is readable within `ms`.
  bool quiet_for(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // A hang-up also makes poll() return 1, so a closed connection does not count as quiet. Tests
    // use this to show that the connection is still open.
    return ::poll(&p, 1, ms) == 0;
  }

  // True when the other end closes the connection within two seconds (any
  // bytes still queued are skipped).
  bool closed_by_peer() {
    std::vector<uint8_t> sink(65536);
    // The bound keeps a peer that goes on sending from holding the test forever: 1000 reads of up
    // to 65536 bytes are about 65 MB.
    for (int i = 0; i < 1000; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return false;
      const ssize_t r = ::read(fd_, sink.data(), sink.size());
      // Linux reports a reset instead of a plain end of stream when the peer closed with unread
      // bytes in its queue, as happens when the daemon refuses a frame before reading its body.
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
      if (r < 0) return false;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// The iterator's own descriptor is part of the count. It is there on both calls, so a comparison
// of two counts holds, while a single count is one too high.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Test bodies keep their channels in local variables, which are destroyed before these members, so
// a channel can still log and remove its socket file while the capture and the directory exist.
class IpcChannelTest : public ::testing::Test {
 protected:
  // Returns a new value on every call, so a test can change the timeout or the group for one
  // channel without affecting another.
  UnixSocketSettings settings() const {
    UnixSocketSettings s;
    s.path = path_;
    s.frontend_group = "";
    return s;
  }
  // EXPECT is used because a gtest ASSERT can return only from a void function. A failed open
  // therefore gives a null pointer, which some tests check with ASSERT_TRUE before going on.
  std::unique_ptr<IpcChannel> daemon(UnixSocketSettings s) {
    auto c = IpcChannel::open(IpcSide::Wendral, s);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<IpcChannel> daemon() { return daemon(settings()); }

  // Receives one message within `wait` (two seconds unless said).
  static std::optional<ReceivedMessage> receive_one(IpcChannel& channel,
                                                    common::Millis wait = 2000ms) {
    auto r = channel.receive(wait);
    // An error and an idle wait both become nullopt here. Tests that need to tell them apart call
    // receive() directly.
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }

  std::shared_ptr<common::log::CaptureSink> log_ = std::make_shared<common::log::CaptureSink>();
  // Declared after log_, which it is built from, and so destroyed before it.
  common::log::ScopedSink scope_{log_, common::log::Level::Debug};
  common::testing::TempDir dir_;
  // Built from dir_, so it must stay below it. gtest makes a new fixture for each test, which
  // keeps one test's socket file out of the next one's way.
  std::string path_ = (dir_ / "wendral-ipc").string();
};

TEST(SocketPath, FollowsTheUserAndTheEnvironment) {
  struct Case {
    IpcSide side;
    SocketPathInputs in;
    std::string expected;
  };
  // For a daemon that is not root the sources rank as absolute xdg_cache_home, home, passwd_home,
  // current_dir. With "rel/c" and "/home/a" the relative value is passed over and the path is
  // /home/a/.cache/wendral-ipc. The UI side goes by whether the root socket exists, not by its own
  // uid: as root without that socket it looks under /root/.cache. A trailing slash is not doubled.
  const Case cases[] = {
      {IpcSide::Wendral, {.euid = 0, .home = "/root"}, "/var/run/wendral-ipc"},
      {IpcSide::Wendral,
       {.euid = 1000, .home = "/home/a", .xdg_cache_home = "/run/c"},
       "/run/c/wendral-ipc"},
      {IpcSide::Wendral,
       {.euid = 1000, .home = "/home/a", .xdg_cache_home = "rel/c"},
       "/home/a/.cache/wendral-ipc"},
      {IpcSide::Wendral,
       {.euid = 1000, .home = "/home/a/", .xdg_cache_home = ""},
       "/home/a/.cache/wendral-ipc"},
      {IpcSide::Wendral, {.euid = 1000, .home = "/h", .xdg_cache_home = "/x/"}, "/x/wendral-ipc"},
      {IpcSide::Wendral, {.euid = 1000, .passwd_home = "/home/p"}, "/home/p/.cache/wendral-ipc"},
      {IpcSide::Wendral,
       {.euid = 1000, .home = "", .passwd_home = "/home/p"},
       "/home/p/.cache/wendral-ipc"},
      {IpcSide::Wendral, {.euid = 1000, .current_dir = "/srv"}, "/srv/wendral-ipc"},
      {IpcSide::UI,
       {.root_socket_exists = true, .euid = 1000, .home = "/home/a"},
       "/var/run/wendral-ipc"},
      {IpcSide::UI, {.euid = 0, .home = "/root"}, "/root/.cache/wendral-ipc"},
  };
  for (const auto& c : cases) {
    auto path = socket_path_for(c.side, c.in);
    ASSERT_TRUE(path) << c.expected;
    EXPECT_EQ(*path, c.expected);
  }
  // With no directory to build on, the result is an error and not a bare file name.
  EXPECT_EQ(socket_path_for(IpcSide::Wendral, {.euid = 1000}).error().message,
            "No current directory");
}

TEST(SocketAccess, ServesRootTheDaemonUserAndTheGroup) {
  const uint32_t own = 1000;
  const uint32_t group = 990;
  const std::vector<uint32_t> member_of = {20, 990};
  const std::vector<uint32_t> other_groups = {20, 27};
  // The last two arguments are the configured group, if there is one, and the peer's supplementary
  // groups. Root and the daemon's own uid pass before groups matter.
  EXPECT_TRUE(peer_may_connect({.uid = 0, .gid = 0}, own, std::nullopt, {}));
  EXPECT_TRUE(peer_may_connect({.uid = own, .gid = 5}, own, std::nullopt, {}));
  // The peer is in group 990 twice over, yet it is refused because no group was configured.
  EXPECT_FALSE(peer_may_connect({.uid = 1001, .gid = 990}, own, std::nullopt, member_of));
  // Either kind of membership is enough: gid 990 as the primary group here, or 990 in the
  // supplementary list on the next line. With groups 20 and 27 and gid 1001 neither matches.
  EXPECT_TRUE(peer_may_connect({.uid = 1001, .gid = 990}, own, group, {}));
  EXPECT_TRUE(peer_may_connect({.uid = 1001, .gid = 1001}, own, group, member_of));
  EXPECT_FALSE(peer_may_connect({.uid = 1001, .gid = 1001}, own, group, other_groups));
}

TEST(FrameHeader, CarriesMagicAndLengthAndRefusesOversizedBodies) {
  const auto h = encode_frame_header(5);
  // Reads the eight bytes back as two host-order words without going through the parser, so a
  // mistake shared by encoder and parser would still show.
  uint32_t raw[2];
  std::memcpy(raw, h.data(), sizeof(raw));
  EXPECT_EQ(raw[0], kFrameMagic);
  EXPECT_EQ(raw[1], 5u);
  EXPECT_EQ(*parse_frame_header(h), 5u);
  // The limit itself is allowed: a body of 1048576 bytes passes and 1048577 is refused.
  EXPECT_EQ(*parse_frame_header(encode_frame_header(kMaxFrameBody)), kMaxFrameBody);
  EXPECT_EQ(parse_frame_header(encode_frame_header(kMaxFrameBody + 1)).error(),
            FrameHeaderError::TooLarge);
  EXPECT_EQ(parse_frame_header(encode_frame_header(0xFFFFFFFFu)).error(),
            FrameHeaderError::TooLarge);
  auto bad = h;
  // Flips one bit in the first byte, which belongs to the magic. The length is still 5, so the
  // magic is the sole reason for the refusal.
  bad[0] ^= 1;
  EXPECT_EQ(parse_frame_header(bad).error(), FrameHeaderError::BadMagic);
}

TEST_F(IpcChannelTest, FrameIsHeaderAndCompactJsonBothWays) {
  auto d = daemon();
  RawClient client(path_);
  ASSERT_TRUE(client.connected());

  // Nothing has called receive() yet, so this send must itself take the waiting client off the
  // listen queue.
  const Message reply = M::State{VpnState::VPNRunning, ResponseCode::StartVpnSuccess};
  ASSERT_TRUE(d->send(reply));
  const std::string body = *reply.serialize();
  auto bytes = client.read_exact(kFrameHeaderSize + body.size());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*parse_frame_header(std::span<const uint8_t, 8>(bytes->data(), 8)), body.size());
  EXPECT_EQ(std::string(bytes->begin() + 8, bytes->end()), body);
  // Nothing follows the body, not even a line end; a reader has to rely on the length.
  EXPECT_TRUE(client.quiet_for(20));

  client.write_frame("{\"type\":\"GetState\"}");
  auto got = receive_one(*d);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, Message(M::GetState{}));
  ASSERT_TRUE(got->sender);
  // Both ends live in this process, so the sender's ids must equal our own.
  EXPECT_EQ(got->sender->uid, ::geteuid());
  EXPECT_EQ(got->sender->pid, ::getpid());
  EXPECT_TRUE(log_->contains("Wendral received GetState"));
}

TEST_F(IpcChannelTest, IdleWaitsReturnNothingOrNotConnected) {
  auto d = daemon();
  // With no client, both a zero wait and a timed one report NotConnected. Once a client is there
  // but silent, the wait succeeds with an empty optional, so callers can tell "nobody there" from
  // "nothing said".
  EXPECT_EQ(d->receive(0ms).error(), IpcErrorCode::NotConnected);
  EXPECT_EQ(d->receive(20ms).error(), IpcErrorCode::NotConnected);
  EXPECT_EQ(d->send(M::GetState{}).error(), IpcErrorCode::NotConnected);

  RawClient client(path_);
  auto idle = d->receive(20ms);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->has_value());
}

// The stop signal ends the daemon's wait for a front end or for its next
// message: the wait returns as if its time had run out, and the log has no
// error (the signal is the daemon's normal way to stop).
TEST_F(IpcChannelTest, ASignalEndsAWaitWithoutAnError) {
  struct sigaction quiet {}, before {};
  // The handler has to exist even though it does nothing: the default action of SIGUSR2 ends the
  // process, and an ignored signal would not interrupt a wait.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);  // no SA_RESTART, as for the daemon's stop signals
  ASSERT_EQ(::sigaction(SIGUSR2, &quiet, &before), 0);
  auto d = daemon();
  std::optional<RawClient> client;
  // The order matters: once a client has been accepted, the channel waits for messages and no
  // longer for a connection.
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "waiting for a message" : "waiting for a front end");
    if (connected) {
      client.emplace(path_);
      ASSERT_TRUE(d->receive(100ms).has_value());  // accepts it; nothing sent
    }
    // Drops the first pass's lines, so the checks below see this pass alone.
    log_->clear();
    std::promise<IpcResult<std::optional<ReceivedMessage>>> done;
    auto result = done.get_future();
    // The wait is much longer than the signalling loop, which gives up after about 2000 x 5 ms =
    // 10 s. If signals did not end the wait, it would run its 30 s and fail the log check below
    // instead of hanging. The signal is aimed at this thread, since one sent to the process could
    // land on another.
    std::thread waiter([&] { done.set_value(d->receive(30s)); });
    // Signals until the wait ends (one that comes before the wait starts is
    // simply repeated).
    for (int i = 0; i < 2000 && result.wait_for(5ms) != std::future_status::ready; ++i) {
      ::pthread_kill(waiter.native_handle(), SIGUSR2);
    }
    waiter.join();
    const auto r = result.get();
    if (connected) {
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), IpcErrorCode::NotConnected);
    }
    // The return values are the same as for a wait that ran out of time, so this log line is what
    // proves the signal ended it.
    EXPECT_TRUE(log_->contains(connected ? "Wendral: A signal ended the wait to read"
                                         : "Wendral: A signal ended the wait to accept"));
    EXPECT_EQ(log_->messages_at(common::log::Level::Error), std::vector<std::string>{});
  }
  ASSERT_EQ(::sigaction(SIGUSR2, &before, nullptr), 0);
}

TEST_F(IpcChannelTest, BadMagicClosesTheConnection) {
  auto d = daemon();
  RawClient client(path_);
  // The length matches the two bytes that follow, which leaves the magic as the one thing wrong.
  // Without a valid header the start of the next frame is unknown, so the connection cannot go on.
  client.write_header(0x12345678, 2);
  client.write_bytes("{}", 2);
  EXPECT_EQ(d->receive(2000ms).error(), IpcErrorCode::ReceiveFailed);
  EXPECT_TRUE(log_->contains("Found header with incorrect magic!"));
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(IpcChannelTest, OversizedHeaderIsRefusedWithoutAllocating) {
  {  // the probe does see allocations in this binary
    testing::AllocationProbe probe;
    std::vector<uint8_t> big(kMaxFrameBody);
    // Makes the buffer look used, so the compiler may not remove the allocation that the probe is
    // meant to see.
    asm volatile("" : : "r"(big.data()) : "memory");
    EXPECT_GE(probe.largest(), size_t{kMaxFrameBody});
  }
  auto d = daemon();
  // One past the limit and the largest 32-bit value. The client is made anew for each, because a
  // refusal closes its connection.
  for (uint32_t length : {kMaxFrameBody + 1, 0xFFFFFFFFu}) {
    RawClient client(path_);
    client.write_header(kFrameMagic, length);
    // A readable 19-byte body follows, so the refusal has to come from the announced length alone.
    client.write_bytes("{\"type\":\"GetState\"}", 19);
    size_t largest = 0;
    {
      testing::AllocationProbe probe;
      EXPECT_EQ(d->receive(2000ms).error(), IpcErrorCode::ReceiveFailed);
      // Read before the probe's scope ends, so the allocations of the checks below are not
      // counted.
      largest = probe.largest();
    }
    // 64 KiB leaves room for log text and small buffers, yet a buffer for the announced body, over
    // 1 MiB, would exceed it.
    EXPECT_LT(largest, size_t{64 * 1024}) << length;
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_TRUE(log_->contains("Wendral refused a frame announcing " + std::to_string(length) +
                               " bytes (limit 1048576)"));
  }
}

TEST_F(IpcChannelTest, UnreadableBodiesAreRefusedAndTheStreamStaysInStep) {
  auto d = daemon();
  RawClient client(path_);
  const char* bodies[] = {"", "{\"type\":\"GetState\"}{}", "{\"type\":\"GetState\"} x",
                          "{\"type\":\"\xff\"}", "{\"type\":\"Nope\"}"};
  // The headers here are correct, so each body is consumed whole and the next frame starts where
  // expected. That is why these failures keep the connection, unlike a bad magic or length.
  for (const char* body : bodies) {
    client.write_frame(body);
    EXPECT_EQ(d->receive(2000ms).error(), IpcErrorCode::DeserializeFailed) << body;
  }
  EXPECT_TRUE(log_->contains("Wendral failed to decode message JSON: unknown variant `Nope`"));
  // White space after the value is accepted, while a second value or a stray letter, as in the
  // list above, is not.
  client.write_frame("{\"type\":\"GetConfig\"} \r\n\t");
  auto got = receive_one(*d);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, Message(M::GetConfig{}));
}

// A frame that has begun and then stalls is ReceiveFailed, not the empty success of a silent
// client. Closing is needed because the late bytes would otherwise be taken for a new header.
TEST_F(IpcChannelTest, FrameThatStopsPartWayClosesTheConnection) {
  auto d = daemon();
  {
    RawClient client(path_);
    client.write_bytes("WIP", 3);  // three header bytes, then nothing
    EXPECT_EQ(d->receive(50ms).error(), IpcErrorCode::ReceiveFailed);
    EXPECT_TRUE(client.closed_by_peer());
  }
  {
    RawClient client(path_);
    client.write_header(kFrameMagic, 10);  // a header, then no body
    EXPECT_EQ(d->receive(50ms).error(), IpcErrorCode::ReceiveFailed);
    EXPECT_TRUE(client.closed_by_peer());
  }
  {
    RawClient client(path_);
    client.write_header(kFrameMagic, 10);
    // Four of the ten announced bytes arrive, so the daemon is left waiting for six.
    client.write_bytes("{\"ty", 4);  // part of the body
    EXPECT_EQ(d->receive(50ms).error(), IpcErrorCode::ReceiveFailed);
    EXPECT_TRUE(client.closed_by_peer());
  }
}

// A writer descheduled between a frame's header and its body: the daemon's
// pass had no budget left, yet it waits for the rest of the frame instead of
// closing the connection.
TEST_F(IpcChannelTest, ABodyThatFollowsItsHeaderLateIsWaitedFor) {
  auto d = daemon();
  RawClient client(path_);
  client.write_frame("{\"type\":\"GetState\"}");
  ASSERT_TRUE(receive_one(*d));  // the connection is taken

  const std::string body = "{\"type\":\"GetConfig\"}";
  // Sent before the thread starts, so receive(0ms) below finds a header ready and does not return
  // as idle.
  client.write_header(kFrameMagic, static_cast<uint32_t>(body.size()));
  std::thread late([&] {
    // Only once the daemon has read the header does the body go.
    if (client.drained()) client.write_bytes(body.data(), body.size());
  });
  auto got = d->receive(0ms);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  late.join();
  ASSERT_TRUE(got.has_value()) << error_code_name(got.error());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->message, Message(M::GetConfig{}));
  EXPECT_TRUE(client.quiet_for(0));  // still connected: nothing, not an end of stream
}

TEST_F(IpcChannelTest, ServesOneFrontEndAtATime) {
  auto d = daemon();
  // Held by pointer so that the test can close this connection before the end of its scope.
  auto first = std::make_unique<RawClient>(path_);
  // The connect succeeds although the daemon serves someone else: the connection sits in the
  // listen queue and the kernel keeps its frame until it is accepted.
  RawClient second(path_);
  second.write_frame("{\"type\":\"GetVersion\"}");
  auto idle = d->receive(20ms);  // accepts the first, which says nothing
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->has_value());

  first->write_frame("{\"type\":\"GetState\"}");
  EXPECT_EQ(receive_one(*d)->message, Message(M::GetState{}));
  first.reset();
  // The disconnect uses up one call, reported as NotConnected. The next receive() accepts the
  // second client and finds the GetVersion sent long before.
  EXPECT_EQ(d->receive(2000ms).error(), IpcErrorCode::NotConnected);
  EXPECT_TRUE(log_->contains("Wendral: Detected other side has disconnected"));
  EXPECT_EQ(receive_one(*d)->message, Message(M::GetVersion{}));
}

TEST_F(IpcChannelTest, LargeMessagesCrossInManyReadsBothWays) {
  // Each side's send and receive wait for the other thread to drain or fill
  // the socket: their deadlines are not what this test is about, so they are
  // long enough for a starved thread on a busy machine.
  constexpr auto kPatient = 60000ms;
  UnixSocketSettings daemon_settings = settings();
  daemon_settings.send_timeout = kPatient;
  auto d = daemon(daemon_settings);
  const Message big = M::NetworkInfo{std::string(300000, 'n')};
  const Message bigger = M::WendralMessage{MessageType::Info, std::string(500000, 'w')};
  std::optional<ReceivedMessage> at_front_end;
  // The front end needs its own thread: a message larger than the socket buffer can be sent only
  // while the other end reads, so one thread doing both would block.
  std::thread front_end([&] {
    UnixSocketSettings s;
    s.path = path_;
    s.send_timeout = kPatient;
    auto ui = IpcChannel::open(IpcSide::UI, s);
    // A failure here leaves at_front_end empty, and the ASSERT after the join reports it.
    if (!ui || !(*ui)->send(big)) return;
    at_front_end = receive_one(**ui, kPatient);
  });
  auto got = receive_one(*d, kPatient);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, big);
  EXPECT_TRUE(d->send(bigger));
  // The join also makes the thread's write to at_front_end visible, so the variable may not be
  // read before it.
  front_end.join();
  ASSERT_TRUE(at_front_end);
  EXPECT_EQ(at_front_end->message, bigger);
  EXPECT_EQ(at_front_end->sender->uid, ::geteuid());
  EXPECT_TRUE(
      log_->contains("Wendral received NetworkInfo { network_info: <very-large-message> }"));
}

TEST_F(IpcChannelTest, SendsTimeOutAndOversizedMessagesAreNotSent) {
  UnixSocketSettings s = settings();
  s.send_timeout = 100ms;
  auto d = daemon(s);
  RawClient client(path_);  // connects, never reads

  // The text alone is one byte over the limit, before the JSON around it. The message is refused
  // before a byte is written, so the connection stays usable for the next send.
  EXPECT_EQ(d->send(M::NetworkInfo{std::string(kMaxFrameBody + 1, 'x')}).error(),
            IpcErrorCode::SerializeFailed);
  EXPECT_TRUE(client.quiet_for(20));

  // 900000 bytes are within the frame limit but more than the socket takes from a sender whose
  // peer does not read, so the write stalls until the 100 ms are over.
  EXPECT_EQ(d->send(M::NetworkInfo{std::string(900000, 'x')}).error(), IpcErrorCode::SendFailed);
  EXPECT_TRUE(log_->contains("Wendral: Timed out writing socket after 100 ms"));
  // Part of the frame is already on the stream and a further message would be read as its
  // remainder, so the channel has to give up the connection. The queued part is skipped here.
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(d->send(M::GetState{}).error(), IpcErrorCode::NotConnected);
}

TEST_F(IpcChannelTest, FrontEndWithoutDaemonFailsToConnectAndLeaksNothing) {
  UnixSocketSettings s;
  s.path = path_;
  // Opening the UI side succeeds without a daemon; the connection is attempted on send() and again
  // on receive().
  auto ui = IpcChannel::open(IpcSide::UI, s);
  ASSERT_TRUE(ui);
  // Counted after the open, so a difference can come only from the two failed attempts.
  const size_t before = open_descriptors();
  EXPECT_EQ((*ui)->send(M::GetState{}).error(), IpcErrorCode::ConnectFailed);
  EXPECT_EQ((*ui)->receive(10ms).error(), IpcErrorCode::ConnectFailed);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(log_->contains("UI: Failed to connect ui-side socket: "));
}

TEST_F(IpcChannelTest, SocketFileIsReplacedAndGivenARestrictedMode) {
  // A plain file already sits at the path; the daemon has to remove it before it can bind there.
  common::testing::write_text(path_, "stale");
  auto d = daemon();
  ASSERT_TRUE(d);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // st_mode also carries the file type; the mask keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The old channel must go before the next is opened. Plain assignment would create the new
  // socket first and then destroy the old channel, whose clean-up works on the same path.
  d.reset();

  // A group that does not exist leaves the socket to root and the daemon's user.
  UnixSocketSettings s = settings();
  s.frontend_group = "wendral-no-such-group";
  d = daemon(s);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(log_->contains("Front-end group \"wendral-no-such-group\" does not exist"));
  d.reset();

  // The daemon's own group is one it may hand the socket to.
  const group* own = ::getgrgid(::getegid());
  // A gid without an entry in the group database gives null, and the group case cannot be set up.
  // The checks above have already run by then.
  if (own == nullptr) GTEST_SKIP() << "own group has no name";
  s.frontend_group = own->gr_name;
  d = daemon(s);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The group gains read and write, 0600 becoming 0660. Linux asks for write permission on the
  // socket file to connect.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, ::getegid());
}

// A clean stop leaves no socket file behind; a file that took its place
// meanwhile is not the daemon's to remove.
TEST_F(IpcChannelTest, DaemonSideRemovesItsOwnSocketFileOnly) {
  auto d = daemon();
  ASSERT_TRUE(d);
  ASSERT_TRUE(std::filesystem::exists(path_));
  d.reset();
  EXPECT_FALSE(std::filesystem::exists(path_));

  d = daemon();
  ASSERT_TRUE(d);
  // The socket has to be unlinked first, since a socket file cannot be opened for writing. The
  // text then lands in a new file under the same name.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  common::testing::write_text(path_, "someone else's");
  d.reset();
  EXPECT_EQ(common::testing::read_text(path_), "someone else's");
}

TEST_F(IpcChannelTest, SetUpFailuresAreCreateFailed) {
  // A plain file in the way is replaced, but a directory cannot be unlinked like a file, so set-up
  // stops with an error.
  std::filesystem::create_directory(path_);
  EXPECT_EQ(IpcChannel::open(IpcSide::Wendral, settings()).error(), IpcErrorCode::CreateFailed);
  EXPECT_TRUE(log_->contains("Failed to remove previous socket \"" + path_ + "\""));

  UnixSocketSettings s = settings();
  // sun_path holds 108 bytes on Linux and this path has 5 + 120 = 125.
  s.path = "/tmp/" + std::string(120, 'p');
  EXPECT_EQ(IpcChannel::open(IpcSide::Wendral, s).error(), IpcErrorCode::CreateFailed);

  s.path = (dir_ / "a" / "b" / "wendral-ipc").string();
  EXPECT_TRUE(IpcChannel::open(IpcSide::Wendral, s));  // parents are created
}

// The front end runs in a child process and reports through its exit status.
// Each reply is awaited for up to a minute: the daemon's side, a thread of a
// process the machine may be slow to schedule, answers when it runs.
int front_end_process(const std::string& path, const Config& config) {
  UnixSocketSettings s;
  s.path = path;
  auto ui = IpcChannel::open(IpcSide::UI, s);
  // Each step has its own exit code, so the status the parent prints tells which one failed.
  if (!ui) return 10;
  if (!(*ui)->send(M::GetState{})) return 11;
  auto reply = (*ui)->receive(60'000ms);
  // An error, a wait without a message and a wrong reply share one code.
  if (!reply || !*reply ||
      (**reply).message != Message(M::State{VpnState::VPNIdle, ResponseCode::Ok})) {
    return 12;
  }
  if (!(*ui)->send(M::SetConfig{config})) return 13;
  reply = (*ui)->receive(60'000ms);
  if (!reply || !*reply ||
      (**reply).message != Message(M::State{VpnState::VPNIdle, ResponseCode::ConfigSetSuccess})) {
    return 14;
  }
  return 0;
}

TEST_F(IpcChannelTest, FrontEndInAnotherProcessGetsStateAndSetsConfig) {
  auto d = daemon();
  Config config = Config::defaults_for(std::string("child-host"));
  config.username = "bob@example.org";
  // Forty equal letters make a token that is easy to find if it turns up in a log line.
  config.auth_token = std::string(40, 'd');
  config.interface_name = "wq0";

  // The daemon side is already listening at this point, so the child can connect as soon as it
  // runs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit() skips destructors and exit handlers. Otherwise the child could clean up its copy of
  // the channel, removing the socket file the parent still serves, and go on to run tests.
  if (child == 0) ::_exit(front_end_process(path_, config));

  // Serves until both questions are answered (at most two minutes).
  int answered = 0;
  const auto until = std::chrono::steady_clock::now() + 2min;
  while (answered < 2 && std::chrono::steady_clock::now() < until) {
    // Short waits let the loop look at its deadline again even if the child stays silent.
    auto r = d->receive(100ms);
    if (!r || !*r) continue;  // the child may not have connected yet
    const ReceivedMessage& got = **r;
    ASSERT_TRUE(got.sender);
    EXPECT_EQ(got.sender->pid, child);
    EXPECT_EQ(got.sender->uid, ::geteuid());
    if (got.message.is<M::GetState>()) {
      EXPECT_TRUE(d->send(M::State{VpnState::VPNIdle, ResponseCode::Ok}));
      ++answered;
    } else if (const auto* set = got.message.get_if<M::SetConfig>()) {
      EXPECT_EQ(set->config, config);
      EXPECT_TRUE(d->send(M::State{VpnState::VPNIdle, ResponseCode::ConfigSetSuccess}));
      ++answered;
    }
  }
  int status = 0;
  // Blocks until the child ends. Its waits for replies are limited to a minute, so it exits with a
  // code even when it got no answer.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(answered, 2);
  // The token travelled but never reached the log.
  for (const auto& line : log_->lines()) {
    EXPECT_EQ(line.message.find(config.auth_token), std::string::npos) << line.message;
  }
}

}  // namespace
}  // namespace wendral::ipc
