#pragma once
// The device's TURN allocation record (TurnRelay), the slot that holds it
// (TurnAdmin), and the relayed transport built from a finished allocation
// (RelayTransport). The TURN client itself (protocol: turn_client.h; socket and
// runtime "turn_rt": device_unix/turn_client_unix.h) sits behind the small
// interfaces below, so the engine does no I/O and tests can fake the relay.
//
// Lock order: the device lock, then the slot's lock (TurnAdmin), then the
// record's own lock. Inside a RelayTransport: connection lock, then main
// lock, then state lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/socket_address.h"
#include "common/sync.h"
#include "pq_glenwick/src/device/turn_client.h"
#include "pq_glenwick/src/device/udp_socket.h"

namespace glenwick::device {

// What a relay operation failed with: an I/O error (with the system's error
// number when there is one) or another error; `text` never holds a secret.
struct RelayError {
  enum class Kind : uint8_t { Io, Other };
  Kind kind = Kind::Io;
  std::optional<int32_t> errno_value;
  std::string text;
};

// The private runtime ("turn_rt") on which a TURN client's background work
// runs: retransmissions and refreshes, and reading the server's datagrams
// while no device thread waits in RelayConnection::recv_from (a receiving
// thread reads them itself).
class TurnRuntime {
 public:
  virtual ~TurnRuntime() = default;
  // Stops the runtime's thread without waiting for its pending work.
  virtual void shutdown_background() = 0;
};

// The allocation's datagram connection. Thread-safe; each call blocks only
// for its own work (a send never waits on the server).
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  [[nodiscard]] virtual common::Result<uint32_t, RelayError> send_to(
      std::span<const uint8_t> datagram, const common::SocketAddress& destination) = 0;
  // Waits at most `timeout`; a time-out is an error too.
  [[nodiscard]] virtual common::Result<UDPSocket::Received, RelayError> recv_from(
      std::span<uint8_t> buffer, common::Millis timeout) = 0;
  // Whether the next recv_from returns at once (UDPSocket::has_buffered).
  [[nodiscard]] virtual bool has_buffered() const { return false; }
  // Releases the allocation (LIFETIME 0).
  [[nodiscard]] virtual common::Result<void, RelayError> close() = 0;
};

// The client that made the allocation.
class TurnClient {
 public:
  virtual ~TurnClient() = default;
  [[nodiscard]] virtual common::Result<void, RelayError> close() = 0;
};

// A finished allocation as the TURN platform hands it over.
struct TurnAllocation {
  std::shared_ptr<TurnRuntime> runtime;
  std::shared_ptr<TurnClient> client;
  std::shared_ptr<RelayConnection> relay_conn;
  std::optional<common::SocketAddress> relayed_addr;
};

// The TURN platform: makes one allocation (a new runtime, a socket bound to
// 0.0.0.0:0, the Allocate exchange), blocking the caller until it succeeds or
// gives up (within timings.allocate_bound). The error is a text without
// secrets.
// The error code of TurnAllocator::allocate when the allocation's runtime (its
// thread "turn_rt") cannot start.
inline constexpr int kTurnRuntimeNotStarted = 1;

class TurnAllocator {
 public:
  virtual ~TurnAllocator() = default;
  [[nodiscard]] virtual common::Result<TurnAllocation> allocate(const common::SocketAddress& server,
                                                                const std::string& username,
                                                                const common::SecretBytes& password,
                                                                const TurnTimings& timings) = 0;
};

// One TURN allocation, shared, behind its own lock (common::RwLock<TurnRelay>).
// All fields absent in a new record.
struct TurnRelay {
  std::shared_ptr<TurnRuntime> runtime;
  std::optional<std::string> username;
  std::optional<common::SecretBytes> password;
  std::optional<common::SocketAddress> server;
  std::optional<common::SocketAddress> relayed_addr;
  std::shared_ptr<TurnClient> client;
  std::shared_ptr<RelayConnection> relay_conn;

  TurnRelay() = default;
  TurnRelay(const TurnRelay&) = delete;
  TurnRelay& operator=(const TurnRelay&) = delete;
  // Shuts a runtime still held down.
  ~TurnRelay();

  using Shared = std::shared_ptr<common::RwLock<TurnRelay>>;
  [[nodiscard]] static Shared make() { return std::make_shared<common::RwLock<TurnRelay>>(); }

  // Each takes the record's write lock for the copy.
  static void set_username(common::RwLock<TurnRelay>& record, std::string_view username);
  static void set_password(common::RwLock<TurnRelay>& record, std::string_view password);
  static void set_server(common::RwLock<TurnRelay>& record, const common::SocketAddress& server);

  // Allocates through `allocator` with the record's credentials and server,
  // blocking the caller; stores the result. Errors: "TURN username must be
  // set.", "TURN password must be set.", "TURN server must be set.", "turn:
  // Allocate failed." (the record untouched), "turn: No relay socket", "turn:
  // Allocate error, No relay addr". Must not be called with the record locked.
  [[nodiscard]] static common::Result<void> allocate_blocking(common::RwLock<TurnRelay>& record,
                                                              TurnAllocator& allocator,
                                                              const TurnTimings& timings = {});
};

// The device's `turn_admin`: the current allocation record behind its lock.
using TurnAdmin = common::RwLock<TurnRelay::Shared>;

// Health of a relayed transport as sends see it; the text is what the get
// reply's "relay_state" shows.
enum class TurnRelayState : uint8_t { Invalid = 0, Valid = 1, AllocFailed = 2, Disabled = 3 };
[[nodiscard]] std::string_view to_string(TurnRelayState state);

// The relayed UDPSocket. Thread-safe: sends and receives hold the connection
// and main locks shared while they run (any number at once); close() takes
// them exclusively and so waits for running sends and receives.
class RelayTransport final : public UDPSocket {
 public:
  // Built from an allocation: state Valid, receive time-out 100 ms.
  RelayTransport(TurnAllocation allocation);

  [[nodiscard]] Kind kind() const override { return Kind::Relayed; }
  [[nodiscard]] uint8_t family() const override { return 0; }
  uint32_t send_to(std::span<const uint8_t> datagram,
                   const common::SocketAddress& destination) override;
  [[nodiscard]] common::Result<Received, DeviceError> recv_from(
      std::span<uint8_t> buffer) override;
  [[nodiscard]] bool has_buffered() const override;
  void stop() override { close(); }
  [[nodiscard]] std::string_view relay_state() const override { return to_string(state()); }

  // Closes client and connection and shuts the runtime down when this was its
  // last holder; state Invalid. Safe to call again (then only the state).
  void close();

  [[nodiscard]] TurnRelayState state() const { return *state_.read(); }
  [[nodiscard]] std::optional<common::SocketAddress> relayed_addr() const {
    return main_.read()->relayed_addr;
  }

 private:
  struct Main {
    std::optional<common::SocketAddress> relayed_addr;
    std::shared_ptr<TurnClient> client;
    std::shared_ptr<TurnRuntime> runtime;
    common::Millis recv_timeout{100};
  };
  common::RwLock<std::shared_ptr<RelayConnection>> conn_;
  common::RwLock<Main> main_;
  common::RwLock<TurnRelayState> state_{TurnRelayState::Valid};
};

}  // namespace glenwick::device
