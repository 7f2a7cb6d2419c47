// The runtime and the socket of the TURN client. Ownership: the runtime
// handle given out (TurnRuntime) wraps the io core; the client holds the core
// too, so the io_context outlives the client's socket and timer whoever lets
// go last, while shutdown_background() stops the thread at once. Handlers
// hold the client only weakly: a dropped client ends its loops.

#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/device_unix/turn_client_unix.h"

#include <sys/socket.h>

#include <asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/thread.h"
#include "pq_glenwick/src/device_unix/system_address.h"

namespace glenwick::device_unix {
namespace {

constexpr auto kTick = std::chrono::milliseconds(50);
constexpr size_t kReceiveQueue = 512;
constexpr size_t kMaxDatagram = 65535 + 64;

// The io_context and its one thread.
class IoCore {
 public:
  // A core whose thread runs; the system's reason when the thread cannot start.
  static common::Result<std::shared_ptr<IoCore>> start() {
    std::shared_ptr<IoCore> core(new IoCore());
    IoCore* self = core.get();  // the thread ends before the core: stop() joins it
    auto thread = common::start_thread([self] {
      common::set_current_thread_name("turn_rt");
      try {
        self->io_.run();
      } catch (...) {
        common::log::error(device::kTurnRelayTarget, "turn_rt ended by an exception");
      }
    });
    if (!thread) return common::fail(thread.error());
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

class Client final : public device::RelayConnection,
                     public device::TurnClient,
                     public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<IoCore> core, asio::ip::udp::socket socket,
         const common::SocketAddress& server, const std::string& username,
         const common::SecretBytes& password, const device::TurnTimings& timings)
      : core_(std::move(core)),
        socket_(std::move(socket)),
        timer_(core_->io()),
        server_(server),
        state_(server, username, password.clone(), clock_, common::SystemRandom::instance(),
               timings) {}

  ~Client() override {
    asio::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  void start() {
    device::TurnOutbox out;
    {
      std::lock_guard l(mu_);
      state_.start_allocate(out);
    }
    flush(out);
    std::weak_ptr<Client> weak = weak_from_this();
    asio::post(core_->io(), [weak] {
      if (auto self = weak.lock()) {
        self->wait_readable();
        self->arm_timer();
      }
    });
  }

  // Until the allocation succeeded or failed, at most `bound`.
  [[nodiscard]] device::TurnClientCore::Phase wait_allocated(common::Millis bound,
                                                             std::string& failure) {
    std::unique_lock l(mu_);
    changed_.wait_for(l, bound, [&] {
      return state_.phase() != device::TurnClientCore::Phase::Allocating;
    });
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

  common::Result<device::UDPSocket::Received, device::RelayError> recv_from(
      std::span<uint8_t> buffer, common::Millis timeout) override {
    std::unique_lock l(mu_);
    changed_.wait_for(l, timeout, [&] { return !inbound_.empty() || closed_; });
    if (inbound_.empty()) {
      return common::fail(device::RelayError{device::RelayError::Kind::Other, {}, "timed out"});
    }
    Inbound packet = std::move(inbound_.front());
    inbound_.pop_front();
    const size_t n = std::min(packet.bytes.size(), buffer.size());
    std::copy_n(packet.bytes.begin(), n, buffer.begin());
    return device::UDPSocket::Received{static_cast<uint32_t>(n), packet.source};
  }

  common::Result<void, device::RelayError> close() override {
    device::TurnOutbox out;
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      closed_ = true;
      state_.close(out);
    }
    changed_.notify_all();
    flush(out);
    return {};
  }

 private:
  common::Result<void, int32_t> send_raw(const std::vector<uint8_t>& bytes) {
    sockaddr_storage to{};
    const socklen_t len = to_system(server_, to);
    const ssize_t n = ::sendto(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), len);
    if (n < 0) return common::fail(static_cast<int32_t>(errno));
    return {};
  }
  void flush(const device::TurnOutbox& out) {
    for (const auto& d : out) (void)send_raw(d);
  }

  void wait_readable() {
    std::weak_ptr<Client> weak = weak_from_this();
    socket_.async_wait(asio::ip::udp::socket::wait_read, [weak](const asio::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->read_all();
        self->wait_readable();
      }
    });
  }

  void read_all() {
    std::vector<uint8_t> buffer(kMaxDatagram);
    for (uint32_t i = 0; i < 256; ++i) {
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(socket_.native_handle(), buffer.data(), buffer.size(),
                                   MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      if (from_system(from) != server_) continue;  // only the server speaks here
      device::TurnOutbox out;
      bool notify = false;
      {
        std::lock_guard l(mu_);
        const auto before = state_.phase();
        auto data = state_.handle(std::span<const uint8_t>(buffer.data(), size_t(n)), out);
        if (data && !closed_) {
          if (inbound_.size() >= kReceiveQueue) inbound_.pop_front();
          inbound_.push_back({data->peer, {data->payload.begin(), data->payload.end()}});
          notify = true;
        }
        notify = notify || before != state_.phase();
      }
      flush(out);
      if (notify) changed_.notify_all();
    }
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

  void tick() {
    device::TurnOutbox out;
    bool notify = false;
    {
      std::lock_guard l(mu_);
      const auto before = state_.phase();
      if (state_.next_deadline() <= clock_.now()) state_.poll(out);
      notify = before != state_.phase();
    }
    flush(out);
    if (notify) changed_.notify_all();
  }

  std::shared_ptr<IoCore> core_;  // first: outlives socket_ and timer_
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  const common::SocketAddress server_;
  common::SystemClock clock_;
  // Guards state_, inbound_ and closed_ (a condition variable needs the
  // standard mutex).
  std::mutex mu_;
  std::condition_variable changed_;
  device::TurnClientCore state_;
  std::deque<Inbound> inbound_;
  bool closed_ = false;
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
  asio::ip::udp::socket socket(core->io());
  asio::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    core->stop();
    return common::fail(ec.message());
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
