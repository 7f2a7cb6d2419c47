#pragma once
// The byte stream under the IPC frame: which end an endpoint is, the IPC
// layer's error codes, and the interface the channel uses to move exact byte
// counts with time limits. The Unix-socket transport (ipc_unix.h) is the one
// implementation.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"

namespace wendral::ipc {

enum class IpcSide : uint8_t {
  Wendral = 0,  // the daemon: creates the socket, accepts one front end at a time
  UI = 1,       // the front end: connects to the daemon's socket
};

// "Wendral" or "UI"; starts most of the channel's log lines.
std::string_view side_name(IpcSide side);

enum class IpcErrorCode : uint8_t {
  NoError = 0,
  CreateFailed = 1,
  ConnectFailed = 2,
  NotConnected = 3,
  ReceiveFailed = 4,
  SendFailed = 5,
  SerializeFailed = 6,
  DeserializeFailed = 7,
  InvalidMessage = 8,
};

// The code's name alone ("NotConnected").
std::string_view error_code_name(IpcErrorCode code);

template <class T>
using IpcResult = common::Result<T, IpcErrorCode>;

// Who is at the other end of a connection, as the kernel recorded it when the
// connection was made (SO_PEERCRED). Decisions about the caller's rights use
// these, never an identity a message names.
struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
  bool operator==(const PeerCredentials&) const = default;
};

// Once the first byte of a frame has arrived, the rest of it is waited for
// at least this long, whatever the caller's own budget: a writer descheduled
// between two writes is not a broken frame.
inline constexpr common::Millis kFrameRestWait{1000};

class IpcTransport {
 public:
  virtual ~IpcTransport() = default;

  // Makes a connection (daemon side: accepts a waiting front end within
  // `wait`; front end: connects). Only called while !is_open().
  [[nodiscard]] virtual IpcResult<void> open(common::Millis wait) = 0;
  [[nodiscard]] virtual bool is_open() const = 0;
  // Ends the current connection; the daemon's listening socket stays.
  virtual void close() = 0;
  // Fills `out` completely: true; nothing arrived within `wait`: false. Opens
  // a connection first when there is none. Once a byte has arrived, the rest
  // is waited for until `wait` or kFrameRestWait after that byte, whichever
  // is later; a transfer that stops part-way closes the connection (the
  // stream would be out of step).
  [[nodiscard]] virtual IpcResult<bool> receive(std::span<uint8_t> out, common::Millis wait) = 0;
  // Writes all bytes within the transport's send time limit.
  [[nodiscard]] virtual IpcResult<void> send(std::span<const uint8_t> bytes) = 0;
  // The current connection's peer, when connected.
  [[nodiscard]] virtual std::optional<PeerCredentials> peer() const = 0;
};

}  // namespace wendral::ipc
