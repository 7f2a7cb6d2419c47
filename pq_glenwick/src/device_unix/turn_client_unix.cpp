// The runtime and the socket of the TURN client. Ownership: the runtime
// handle given out (TurnRuntime) wraps the io core; the client holds the core
// too, so the io_context outlives the client's timer whoever lets go last,
// while shutdown_background() stops the thread at once. Handlers hold the
// client only weakly: a dropped client ends its loops.

#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/device_unix/turn_client_unix.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/thread.h"
#include "common/unique_fd.h"
#include "pq_glenwick/src/device_unix/socket_options.h"
#include "pq_glenwick/src/device_unix/system_address.h"

namespace glenwick::device_unix {
namespace {

constexpr auto kTick = std::chrono::milliseconds(50);
constexpr size_t kReceiveQueue = 512;
constexpr size_t kMaxDatagram = 65535 + 64;
// Datagrams turn_rt takes off the socket at most in one tick.
constexpr uint32_t kReadBatch = 256;
// Datagrams the receiving thread takes off the socket in one system call
// (recvmmsg) at most.
constexpr uint32_t kReceiveBatch = 32;

// The io_context and its one thread.
class IoCore {
 public:
  // A core whose thread runs; the system's reason when the thread cannot start.
  static common::Result<std::shared_ptr<IoCore>> start() {
    std::shared_ptr<IoCore> core(new IoCore());
    IoCore* self = core.get();  // the thread ends before the core: stop() joins it
    auto thread = common::start_thread([self] {
      try {
        self->io_.run();
      } catch (...) {
        common::log::error(device::kTurnRelayTarget, "turn_rt ended by an exception");
      }
    });
    if (!thread) return common::fail(thread.error());
    // Named here, not by the thread itself: the allocation reads its answers
    // on the calling thread and may be done before this one ever ran.
    (void)::pthread_setname_np(thread->native_handle(), "turn_rt");
    core->thread_ = std::move(*thread);
    return core;
  }
  ~IoCore() { stop(); }
  IoCore(const IoCore&) = delete;
  IoCore& operator=(const IoCore&) = delete;

  void stop() {
    std::lock_guard l(stop_mu_);
    io_.stop();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  asio::io_context& io() { return io_; }

 private:
  IoCore() : guard_(asio::make_work_guard(io_)) {}

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex stop_mu_;
  std::thread thread_;
};

class Runtime final : public device::TurnRuntime {
 public:
  explicit Runtime(std::shared_ptr<IoCore> core) : core_(std::move(core)) {}
  // The last handle stops the thread, from outside it: no handler runs on
  // afterwards, so the client is never destroyed on its own thread.
  ~Runtime() override { core_->stop(); }
  void shutdown_background() override { core_->stop(); }

 private:
  std::shared_ptr<IoCore> core_;
};

struct Inbound {
  common::SocketAddress source;
  std::vector<uint8_t> bytes;
};

// What the receiving thread's last read took off the socket: the server's
// datagrams in slots of their own, and the peer datagrams among them, handed
// out in order. Each slot takes the largest datagram; the memory is left
// uninitialised, so only the pages that datagrams reach are used.
struct ReceiveBatch {
  std::unique_ptr<uint8_t[]> data{new uint8_t[kReceiveBatch * kMaxDatagram]};
  std::array<mmsghdr, kReceiveBatch> messages{};
  std::array<iovec, kReceiveBatch> vectors{};
  std::array<sockaddr_storage, kReceiveBatch> sources{};
  struct Ready {
    common::SocketAddress peer;
    std::span<const uint8_t> payload;  // in `data`
  };
  std::vector<Ready> ready;
  size_t next = 0;  // the next of `ready` to hand out
};

// Waits until `fd` is readable (or shut down), at most `wait`.
void wait_readable(int fd, std::chrono::steady_clock::duration wait) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  if (ns <= 0) return;
  const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd p{fd, POLLIN, 0};
  (void)::ppoll(&p, 1, &t, nullptr);
}

class Client final : public device::RelayConnection,
                     public device::TurnClient,
                     public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<IoCore> core, common::UniqueFd socket,
         const common::SocketAddress& server, const std::string& username,
         const common::SecretBytes& password, const device::TurnTimings& timings)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        timer_(core_->io()),
        server_(server),
        state_(server, username, password.clone(), clock_, common::SystemRandom::instance(),
               timings) {}

  ~Client() override { timer_.cancel(); }

  void start() {
    device::TurnOutbox out;
    {
      std::lock_guard l(mu_);
      state_.start_allocate(out);
    }
    flush(out);
    std::weak_ptr<Client> weak = weak_from_this();
    asio::post(core_->io(), [weak] {
      if (auto self = weak.lock()) self->arm_timer();
    });
  }

  // Until the allocation succeeded or failed, at most `bound`. The caller
  // reads the server's answers itself.
  [[nodiscard]] device::TurnClientCore::Phase wait_allocated(common::Millis bound,
                                                             std::string& failure) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock l(mu_);
    ++readers_;
    while (state_.phase() == device::TurnClientCore::Phase::Allocating) {
      device::TurnOutbox out;
      read_locked(out);
      if (!out.empty()) {
        l.unlock();
        flush(out);
        l.lock();
        continue;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (state_.phase() != device::TurnClientCore::Phase::Allocating || left.count() <= 0) break;
      l.unlock();
      wait_readable(socket_.get(), std::min<std::chrono::steady_clock::duration>(left, kTick));
      l.lock();
    }
    --readers_;
    failure = state_.failure();
    return state_.phase();
  }
  [[nodiscard]] std::optional<common::SocketAddress> relayed() {
    std::lock_guard l(mu_);
    return state_.relayed();
  }

  common::Result<uint32_t, device::RelayError> send_to(
      std::span<const uint8_t> datagram, const common::SocketAddress& destination) override {
    device::TurnOutbox out;
    common::Result<void> queued;
    {
      std::lock_guard l(mu_);
      queued = state_.send(destination, datagram, out);
    }
    // Requests the state queued (a permission) go out in any case; the Send
    // indication, when the send was accepted, is the last entry.
    const size_t requests = queued && !out.empty() ? out.size() - 1 : out.size();
    for (size_t i = 0; i < requests; ++i) (void)send_raw(out[i]);
    if (!queued) {
      const std::string& why = queued.error().message;
      // A permission on its way is not a fault of the relay: nothing went out.
      if (why == "no permission") return 0u;
      if (why == "closed" || why == "no allocation") {
        return common::fail(device::RelayError{device::RelayError::Kind::Other, {}, why});
      }
      return common::fail(device::RelayError{device::RelayError::Kind::Io, {}, why});
    }
    if (auto sent = send_raw(out.back()); !sent) {
      return common::fail(device::RelayError{device::RelayError::Kind::Io, sent.error(),
                                             std::strerror(sent.error())});
    }
    return static_cast<uint32_t>(datagram.size());
  }

  // The receiving thread reads the socket itself: a relayed datagram wakes
  // only the thread that carries it on, as a direct one does. (Handed from
  // turn_rt through a queue, every relayed packet cost one more thread
  // wake-up on its way in.) It takes up to kReceiveBatch datagrams with one
  // system call and hands their peer datagrams out one per call, in the
  // order they came; what turn_rt read while no receiver waited comes after
  // them (it read later), and before the socket. After a read that filled
  // the batch, the next call that finds nothing returns at once instead of
  // waiting: the caller was told more might wait (has_buffered).
  common::Result<device::UDPSocket::Received, device::RelayError> recv_from(
      std::span<uint8_t> buffer, common::Millis timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock l(mu_);
    ++readers_;
    const bool look_only = std::exchange(more_, false);
    std::optional<device::UDPSocket::Received> got;
    for (;;) {
      if (batch_ && batch_->next < batch_->ready.size()) {
        const ReceiveBatch::Ready& ready = batch_->ready[batch_->next++];
        const size_t n = std::min(ready.payload.size(), buffer.size());
        std::copy_n(ready.payload.begin(), n, buffer.begin());
        got = device::UDPSocket::Received{static_cast<uint32_t>(n), ready.peer};
        break;
      }
      if (!inbound_.empty()) {
        Inbound packet = std::move(inbound_.front());
        inbound_.pop_front();
        const size_t n = std::min(packet.bytes.size(), buffer.size());
        std::copy_n(packet.bytes.begin(), n, buffer.begin());
        got = device::UDPSocket::Received{static_cast<uint32_t>(n), packet.source};
        break;
      }
      if (closed_) break;
      device::TurnOutbox out;
      const bool read = read_batch_locked(out);
      if (!out.empty()) {
        l.unlock();
        flush(out);
        l.lock();
      }
      if (read) continue;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (look_only || left.count() <= 0) break;
      l.unlock();
      wait_readable(socket_.get(), left);
      l.lock();
    }
    --readers_;
    count_buffered();
    if (!got) {
      return common::fail(device::RelayError{device::RelayError::Kind::Other, {},
                                             closed_ ? "closed" : "timed out"});
    }
    return *got;
  }

  bool has_buffered() const override { return buffered_.load(std::memory_order_relaxed); }

  common::Result<void, device::RelayError> close() override {
    device::TurnOutbox out;
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      closed_ = true;
      state_.close(out);
    }
    flush(out);
    // Wakes the threads waiting in recv_from (sends still go out).
    (void)::shutdown(socket_.get(), SHUT_RD);
    return {};
  }

 private:
  common::Result<void, int32_t> send_raw(const std::vector<uint8_t>& bytes) {
    sockaddr_storage to{};
    const socklen_t len = to_system(server_, to);
    const ssize_t n = ::sendto(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), len);
    if (n < 0) return common::fail(static_cast<int32_t>(errno));
    return {};
  }
  void flush(const device::TurnOutbox& out) {
    for (const auto& d : out) (void)send_raw(d);
  }

  // Reads what waits on the socket (without waiting) and hands each of the
  // server's datagrams to the state; what that queues for the server goes to
  // `out`, the peer datagrams (Data indications, ChannelData) to inbound_.
  // Called with mu_ held.
  void read_locked(device::TurnOutbox& out) {
    for (uint32_t i = 0; i < kReadBatch; ++i) {
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(socket_.get(), read_buffer_.data(), read_buffer_.size(),
                                   MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      if (from_system(from) != server_) continue;  // only the server speaks here
      auto data = state_.handle(std::span<const uint8_t>(read_buffer_.data(), size_t(n)), out);
      if (!data || closed_) continue;
      if (inbound_.size() >= kReceiveQueue) inbound_.pop_front();
      inbound_.push_back({data->peer, {data->payload.begin(), data->payload.end()}});
    }
  }

  // The receiving thread's read: one recvmmsg (without waiting) into a new
  // batch, each of the server's datagrams handed to the state as
  // read_locked does; the peer datagrams stay in the batch. Whether it read
  // anything. Called with mu_ held and the last batch handed out.
  bool read_batch_locked(device::TurnOutbox& out) {
    if (!batch_) batch_ = std::make_unique<ReceiveBatch>();
    ReceiveBatch& b = *batch_;
    for (uint32_t i = 0; i < kReceiveBatch; ++i) {
      b.vectors[i] = {b.data.get() + i * kMaxDatagram, kMaxDatagram};
      b.messages[i] = {};
      b.messages[i].msg_hdr.msg_iov = &b.vectors[i];
      b.messages[i].msg_hdr.msg_iovlen = 1;
      b.messages[i].msg_hdr.msg_name = &b.sources[i];
      b.messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    const int n = ::recvmmsg(socket_.get(), b.messages.data(), kReceiveBatch, MSG_DONTWAIT,
                             nullptr);
    b.ready.clear();
    b.next = 0;
    if (n <= 0) return false;
    more_ = static_cast<uint32_t>(n) == kReceiveBatch;
    for (uint32_t i = 0; i < static_cast<uint32_t>(n); ++i) {
      if (from_system(b.sources[i]) != server_) continue;  // only the server speaks here
      const std::span<const uint8_t> datagram(b.data.get() + i * kMaxDatagram,
                                              b.messages[i].msg_len);
      auto data = state_.handle(datagram, out);
      if (!data || closed_) continue;
      b.ready.push_back({data->peer, data->payload});
    }
    return true;
  }

  // What the next recv_from hands out at once, for has_buffered. Called with
  // mu_ held after each change.
  void count_buffered() {
    const size_t ready = batch_ ? batch_->ready.size() - batch_->next : 0;
    buffered_.store(ready > 0 || !inbound_.empty() || more_, std::memory_order_relaxed);
  }

  void arm_timer() {
    timer_.expires_after(kTick);
    std::weak_ptr<Client> weak = weak_from_this();
    timer_.async_wait([weak](const asio::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->tick();
        self->arm_timer();
      }
    });
  }

  // Retransmissions, refreshes and permission renewals that are due; and,
  // while no thread waits in recv_from or wait_allocated, what the server
  // sent meanwhile (answers to those requests, peer datagrams for the
  // queue).
  void tick() {
    device::TurnOutbox out;
    {
      std::lock_guard l(mu_);
      if (readers_ == 0) {
        read_locked(out);
        count_buffered();
      }
      if (state_.next_deadline() <= clock_.now()) state_.poll(out);
    }
    flush(out);
  }

  std::shared_ptr<IoCore> core_;  // first: outlives timer_
  const common::UniqueFd socket_;  // non-blocking
  asio::steady_timer timer_;
  const common::SocketAddress server_;
  common::SystemClock clock_;
  // Guards state_, inbound_, batch_, more_, readers_, closed_ and
  // read_buffer_; the socket is read only with it held, so datagrams are
  // handled in the order they came.
  std::mutex mu_;
  device::TurnClientCore state_;
  std::deque<Inbound> inbound_;
  std::unique_ptr<ReceiveBatch> batch_;  // made at the first receive
  bool more_ = false;  // the last batch read came full
  uint32_t readers_ = 0;  // threads in recv_from or wait_allocated
  bool closed_ = false;
  std::vector<uint8_t> read_buffer_ = std::vector<uint8_t>(kMaxDatagram);
  // Whether recv_from would hand a datagram out at once (or look without
  // waiting): written under mu_, read without it.
  std::atomic<bool> buffered_{false};
};

}  // namespace

common::Result<device::TurnAllocation> UnixTurnAllocator::allocate(
    const common::SocketAddress& server, const std::string& username,
    const common::SecretBytes& password, const device::TurnTimings& timings) {
  auto started = IoCore::start();
  if (!started) {
    common::log::error(device::kTurnRelayTarget, "Cannot start the thread turn_rt: {}",
                       started.error().message);
    return common::fail("no runtime", device::kTurnRuntimeNotStarted);
  }
  std::shared_ptr<IoCore> core = std::move(*started);
  common::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // The relay's datagrams come in bursts as a peer's do: the same room as
  // the listen sockets'.
  if (socket.get() >= 0) enlarge_receive_buffer(socket.get());
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (socket.get() < 0 ||
      ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    const int error = errno;
    core->stop();
    return common::fail(std::strerror(error));
  }
  auto client = std::make_shared<Client>(core, std::move(socket), server, username, password,
                                         timings);
  client->start();
  std::string failure;
  const auto phase = client->wait_allocated(timings.allocate_bound + common::Millis(500), failure);
  if (phase != device::TurnClientCore::Phase::Allocated) {
    if (phase == device::TurnClientCore::Phase::Allocating) failure = "timed out";
    common::log::error(device::kTurnRelayTarget, "Alloc failed: {}", failure);
    core->stop();
    client.reset();
    return common::fail(fmt::format("Alloc Failed: {}", failure));
  }
  device::TurnAllocation allocation;
  allocation.relayed_addr = client->relayed();
  if (!allocation.relayed_addr) {
    core->stop();
    return common::fail("No relay address");
  }
  allocation.runtime = std::make_shared<Runtime>(core);
  allocation.client = client;
  allocation.relay_conn = client;
  return allocation;
}

}  // namespace glenwick::device_unix
