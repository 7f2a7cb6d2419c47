#pragma once
// IpcChannel: the endpoint through which the daemon (or a front end) exchanges
// Message values, one per frame, over an owned transport.
//
// Frame: [4] magic 0x57495043  [4] body length  [length] compact JSON body
// (both numbers in the host's byte order: the two ends share one host). A
// header announcing more than kMaxFrameBody bytes is refused before anything
// is allocated, and so is a header with the wrong magic; either way the
// connection is closed, since the stream can no longer be trusted to be in step.
//
// Threads: any thread may call; one lock serializes every call (a receive
// holds it for up to its budget), so opening and closing the connection never
// race. The daemon drives its channel from its main loop only.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/clock.h"
#include "common/result.h"
#include "common/sync.h"
#include "wendral_ipc/src/ipc_transport.h"
#include "wendral_ipc/src/ipc_unix.h"
#include "wendral_ipc/src/message.h"

namespace wendral::ipc {

inline constexpr uint32_t kFrameMagic = 0x57495043;  // "WIPC"
inline constexpr size_t kFrameHeaderSize = 8;
// Ample for every message of the set; bounds what a peer can make us allocate.
inline constexpr uint32_t kMaxFrameBody = 1u << 20;

enum class FrameHeaderError : uint8_t { BadMagic, TooLarge };

std::array<uint8_t, kFrameHeaderSize> encode_frame_header(uint32_t body_length);
// The body length, or why the header is refused. Allocates nothing.
[[nodiscard]] common::Result<uint32_t, FrameHeaderError> parse_frame_header(
    std::span<const uint8_t, kFrameHeaderSize> header);

// A message with the credentials of the connection it came on. Rights (such
// as who owns a saved log file) follow `sender`, never what the message says.
struct ReceivedMessage {
  Message message;
  std::optional<PeerCredentials> sender;
};

class IpcChannel {
 public:
  // Daemon side: creates, binds and listens (CreateFailed on failure). Front
  // end: opens nothing yet and does not fail.
  [[nodiscard]] static IpcResult<std::unique_ptr<IpcChannel>> open(
      IpcSide side, const UnixSocketSettings& settings = {});

  IpcChannel(IpcSide side, std::unique_ptr<IpcTransport> transport);

  // Writes one frame. SerializeFailed when the message cannot be encoded or
  // is larger than a frame may be; otherwise what the transport reports. A
  // failed send closes the connection (the peer may hold half a frame).
  [[nodiscard]] IpcResult<void> send(const Message& message);

  // Reads one frame, waiting at most `budget` for its first byte; the rest
  // of the frame is waited for at least kFrameRestWait, so a frame whose
  // writer was descheduled part-way is not taken for a broken one. std::nullopt: nothing arrived. On the daemon
  // side with no front end connected, first waits up to `budget` for one
  // (NotConnected when none comes). ReceiveFailed for a broken or refused
  // frame, DeserializeFailed for a body that is not a message (the stream
  // stays in step and the connection open).
  [[nodiscard]] IpcResult<std::optional<ReceivedMessage>> receive(common::Millis budget);

  // Ends the current connection; the daemon keeps listening.
  void close();

  [[nodiscard]] IpcSide side() const { return side_; }

 private:
  IpcSide side_;
  common::Mutex<std::unique_ptr<IpcTransport>> transport_;
};

}  // namespace wendral::ipc
