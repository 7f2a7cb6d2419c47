// The TURN allocation record and the relayed transport. Send failures never
// reach the caller except as 0 bytes; their kind is kept as the relay state,
// which the get reply shows ("valid" after ENETUNREACH, "alloc_failed" once
// the server has forgotten the allocation, "invalid" after anything else).

#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/device/turn_relay.h"

#include <cerrno>
#include <thread>

#include "common/log.h"

namespace glenwick::device {
namespace {

// Bounds the spin rate of loops that keep calling a transport without relay.
constexpr common::Millis kNoRelayPause{10};

}  // namespace

// The switch has no default, so compilers that check enum switches can flag a newly added state. A
// value outside the enumerators, such as one cast from 7, falls through to the last return and
// reads "invalid".
std::string_view to_string(TurnRelayState state) {
  switch (state) {
    case TurnRelayState::Invalid: return "invalid";
    case TurnRelayState::Valid: return "valid";
    case TurnRelayState::AllocFailed: return "alloc_failed";
    case TurnRelayState::Disabled: return "disabled";
  }
  return "invalid";
}

// The runtime is null in a record that never had an allocation stored, hence the check.
TurnRelay::~TurnRelay() {
  if (runtime) runtime->shutdown_background();
}

// The text is copied, so the caller's buffer may go away afterwards. An empty name still counts as
// set, because allocate_blocking tests only whether the optional holds a value.
void TurnRelay::set_username(common::RwLock<TurnRelay>& record, std::string_view username) {
  record.write()->username = std::string(username);
}

void TurnRelay::set_password(common::RwLock<TurnRelay>& record, std::string_view password) {
  record.write()->password = common::SecretBytes(common::as_bytes(password));
}

// Only the next allocate_blocking uses the new address; an allocation already stored in the record
// stays as it is.
void TurnRelay::set_server(common::RwLock<TurnRelay>& record, const common::SocketAddress& server) {
  record.write()->server = server;
}

// Works in three steps: copy the inputs under the lock, run the exchange unlocked, then lock again
// to store the result. A setter that runs during the exchange changes the record but not this
// attempt, which keeps its own copies. Inputs are checked in the order username, password, server,
// so a new record reports the username first.
common::Result<void> TurnRelay::allocate_blocking(common::RwLock<TurnRelay>& record,
                                                  TurnAllocator& allocator,
                                                  const TurnTimings& timings) {
  common::log::trace(kTurnRelayTarget, "turn: Allocate called");
  std::string username;
  common::SecretBytes password;
  common::SocketAddress server;
  {
    // This guard must end with the block: the exchange below can take long, and holding the lock
    // would stall everyone else who needs the record.
    auto r = record.write();
    if (!r->username) return common::fail("TURN username must be set.");
    username = *r->username;
    if (!r->password) return common::fail("TURN password must be set.");
    password = r->password->clone();
    if (!r->server) return common::fail("TURN server must be set.");
    server = *r->server;
  }
  auto allocation = allocator.allocate(server, username, password, timings);
  if (!allocation) {
    return common::fail(allocation.error().code == kTurnRuntimeNotStarted
                            ? "turn: Cannot start RT."
                            : "turn: Allocate failed.");
  }

  auto r = record.write();
  // The pointers are compared because an allocator may hand back the runtime already stored;
  // shutting that one down would stop the new allocation's background work.
  if (r->runtime && r->runtime != allocation->runtime) r->runtime->shutdown_background();
  r->runtime = std::move(allocation->runtime);
  r->client = std::move(allocation->client);
  r->relay_conn = std::move(allocation->relay_conn);
  r->relayed_addr = allocation->relayed_addr;
  // These checks come after the store, so on either error the record already holds the new runtime
  // and client, and the previous ones are gone.
  if (!r->relay_conn) return common::fail("turn: No relay socket");
  if (!r->relayed_addr) return common::fail("turn: Allocate error, No relay addr");
  common::log::debug(kTurnRelayTarget, "turn: Allocate successful, relayed_addr={}",
                     *r->relayed_addr);
  return {};
}

// Nothing is validated here: an allocation without a connection or runtime is accepted, and
// send_to and recv_from then report it on each call.
RelayTransport::RelayTransport(TurnAllocation allocation) {
  *conn_.write() = std::move(allocation.relay_conn);
  auto m = main_.write();
  m->relayed_addr = allocation.relayed_addr;
  m->client = std::move(allocation.client);
  m->runtime = std::move(allocation.runtime);
}

uint32_t RelayTransport::send_to(std::span<const uint8_t> datagram,
                                 const common::SocketAddress& destination) {
  if (common::log::enabled(common::log::Level::Debug, kTurnRelayTarget) && !datagram.empty()) {
    common::log::debug(kTurnRelayTarget, "turn: sendto: dst={} content={}...", destination,
                       datagram[0]);
  }
  auto conn = conn_.read();
  if (!*conn) {
    common::log::debug(kTurnRelayTarget, "No relay socket, zero bytes sent");
    std::this_thread::sleep_for(kNoRelayPause);
    return 0;
  }
  auto main = main_.read();
  if (!main->runtime) {
    common::log::debug(kTurnRelayTarget, "No runtime, zero bytes sent");
    return 0;
  }
  // An error number decides first: ENETUNREACH keeps the state Valid, any other number gives
  // Invalid. The text is searched for the 437 reply only when an I/O error carries no number.
  auto sent = (*conn)->send_to(datagram, destination);
  if (sent) return *sent;
  const RelayError& e = sent.error();
  TurnRelayState next = TurnRelayState::Invalid;
  if (e.kind == RelayError::Kind::Io && e.errno_value) {
    if (*e.errno_value == ENETUNREACH) {
      common::log::debug(kTurnRelayTarget, "Received TURN IO error: {}", e.text);
      next = TurnRelayState::Valid;
    } else {
      common::log::error(kTurnRelayTarget, "Received TURN IO error: {}", *e.errno_value);
    }
  } else if (e.kind == RelayError::Kind::Io) {
    const std::string text = "io error: " + e.text;
    common::log::error(kTurnRelayTarget, "Received TURN IO error: {}", e.text);
    if (text.find("437: Allocation Mismatch") != std::string::npos) {
      next = TurnRelayState::AllocFailed;
    }
  } else {
    common::log::error(kTurnRelayTarget, "Received TURN other error: {}", e.text);
  }
  *state_.write() = next;
  return 0;
}

common::Result<UDPSocket::Received, DeviceError> RelayTransport::recv_from(
    std::span<uint8_t> buffer) {
  auto conn = conn_.read();
  if (!*conn) {
    common::log::error(kTurnRelayTarget, "TURN recvfrom, no relay socket, could not receive");
    std::this_thread::sleep_for(kNoRelayPause);
    return common::fail(DeviceError::udp_read(0));
  }
  auto main = main_.read();
  if (!main->runtime) {
    common::log::error(kTurnRelayTarget, "TURN recvfrom, no runtime, could not receive");
    return common::fail(DeviceError::udp_read(0));
  }
  // The view is capped at 65535 bytes, the most a UDP length field can express: a 70000-byte
  // buffer is offered as 65535, a 2048-byte one whole. The time-out also bounds how long this call
  // holds the shared locks that close() waits for.
  auto got = (*conn)->recv_from(buffer.first(std::min<size_t>(buffer.size(), 65535)),
                                main->recv_timeout);
  if (!got) return common::fail(DeviceError::udp_read(0));
  return *got;
}

bool RelayTransport::has_buffered() const {
  auto conn = conn_.read();
  return *conn && (*conn)->has_buffered();
}

// Takes the locks in the same order as send_to and recv_from, connection before main, so they
// cannot deadlock each other.
void RelayTransport::close() {
  auto conn = conn_.write();
  auto main = main_.write();
  *state_.write() = TurnRelayState::Invalid;
  // Held in a local so that the runtime outlives the closing of client and connection below.
  std::shared_ptr<TurnRuntime> runtime = std::move(main->runtime);
  main->runtime.reset();
  if (!runtime) return;
  if (auto client = std::move(main->client)) {
    main->client.reset();
    common::log::debug(kTurnRelayTarget, "TURN calling client.close()");
    if (!client->close()) common::log::error(kTurnRelayTarget, "Unable to close TURN client");
  }
  if (auto relay = std::move(*conn)) {
    conn->reset();
    common::log::debug(kTurnRelayTarget, "TURN calling socket.close()");
    if (!relay->close()) common::log::error(kTurnRelayTarget, "Unable to close TURN socket");
  }
  // Client and connection left scope above, so references released with them no longer count. A
  // count of 1 means only this local is left; at 2 another holder still uses the runtime and it
  // keeps running.
  if (runtime.use_count() == 1) {
    common::log::debug(kTurnRelayTarget, "TURN calling runtime.shutdown_background()");
    runtime->shutdown_background();
  }
}

}  // namespace glenwick::device
