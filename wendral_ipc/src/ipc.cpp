/*
 * Turns Message values into length-prefixed frames and back over the transport the channel owns.
 * Sending encodes the message, checks its size, puts the header in front and hands over one
 * buffer; receiving reads and checks the header, then reads exactly the announced body and decodes
 * it. Each call holds the transport's lock from start to finish, so frames of two threads cannot
 * interleave. A failure that may leave the stream between frame boundaries closes the connection,
 * while a body that was read whole but cannot be decoded leaves it open.
 */
#include "wendral_ipc/src/ipc.h"

#include <bit>
#include <string>

#include "common/bytes.h"
#include "common/log.h"
#include "common/debug_text.h"
#include "common/unicode.h"

namespace wendral::ipc {
namespace {

constexpr std::string_view kIpcTarget = "wendral_ipc::ipc";

// The order is picked at compile time to match store_native, so a number comes back as the other
// end stored it. p must have four readable bytes.
uint32_t load_native(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    return common::load_u32_le(p);
  } else {
    return common::load_u32_be(p);
  }
}

void store_native(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    common::store_u32_le(p, v);
  } else {
    common::store_u32_be(p, v);
  }
}

// A view of the same memory, not a copy: it is good only while the string behind s lives
// unchanged.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// On a little-endian host a body of 300 bytes (0x12C) gives 43 50 49 57 2C 01 00 00. The limit is
// not checked here; send does that first.
std::array<uint8_t, kFrameHeaderSize> encode_frame_header(uint32_t body_length) {
  std::array<uint8_t, kFrameHeaderSize> h{};
  store_native(h.data(), kFrameMagic);
  store_native(h.data() + 4, body_length);
  return h;
}

common::Result<uint32_t, FrameHeaderError> parse_frame_header(
    std::span<const uint8_t, kFrameHeaderSize> header) {
  // The magic goes first: in a stream out of step the next four bytes are no length at all.
  if (load_native(header.data()) != kFrameMagic) return common::fail(FrameHeaderError::BadMagic);
  const uint32_t length = load_native(header.data() + 4);
  // The limit itself passes: 1048576 is accepted, 1048577 refused. Zero passes too.
  if (length > kMaxFrameBody) return common::fail(FrameHeaderError::TooLarge);
  return length;
}

IpcResult<std::unique_ptr<IpcChannel>> IpcChannel::open(IpcSide side,
                                                        const UnixSocketSettings& settings) {
  // A front end connects at its first send or receive, so a daemon that is not running shows up
  // there and not here.
  if (side == IpcSide::UI) {
    return std::make_unique<IpcChannel>(side, UnixTransport::connector(settings));
  }
  auto transport = UnixTransport::listen(settings);
  if (!transport) return common::fail(transport.error());
  return std::make_unique<IpcChannel>(side, std::move(*transport));
}

// The transport must not be null: close, send and receive dereference it unchecked.
IpcChannel::IpcChannel(IpcSide side, std::unique_ptr<IpcTransport> transport)
    : side_(side), transport_(std::move(transport)) {}

void IpcChannel::close() {
  auto t = transport_.lock();
  (*t)->close();
}

IpcResult<void> IpcChannel::send(const Message& message) {
  auto t = transport_.lock();
  IpcTransport& transport = **t;
  const std::string_view name = side_name(side_);
  auto body = message.serialize();
  if (!body) {
    common::log::error(kIpcTarget, "{} failed to encode message {} to JSON: {}", name, message.fmt(),
                       body.error().message);
    return common::fail(IpcErrorCode::SerializeFailed);
  }
  // Checked before the cast to 32 bits below, so the cast cannot cut the length. Nothing has been
  // written yet, so the connection stays usable.
  if (body->size() > kMaxFrameBody) {
    common::log::error(kIpcTarget,
                       "{} failed to encode message {} to JSON: {} bytes exceed the frame "
                       "limit of {}",
                       name, message.fmt(), body->size(), kMaxFrameBody);
    return common::fail(IpcErrorCode::SerializeFailed);
  }
  // Header and body in one write, so a reader seldom sees half a frame.
  const auto header = encode_frame_header(static_cast<uint32_t>(body->size()));
  // From here on body->size() includes the eight header bytes, which is why the header is encoded
  // beforehand.
  body->insert(body->begin(), header.begin(), header.end());
  auto sent = transport.send(bytes_of(*body));
  if (!sent) {
    transport.close();
    return common::fail(sent.error());
  }
  return {};
}

IpcResult<std::optional<ReceivedMessage>> IpcChannel::receive(common::Millis budget) {
  auto t = transport_.lock();
  IpcTransport& transport = **t;
  const std::string_view name = side_name(side_);

  std::array<uint8_t, kFrameHeaderSize> header{};
  auto got = transport.receive(header, budget);
  if (!got) return common::fail(got.error());
  // No byte was taken, so the stream still stands at a frame boundary and the caller may simply
  // try again.
  if (!*got) return std::optional<ReceivedMessage>();

  auto length = parse_frame_header(header);
  if (!length) {
    if (length.error() == FrameHeaderError::BadMagic) {
      common::log::error(kIpcTarget, "Found header with incorrect magic!");
    } else {
      // The error carries only the reason, so the announced length is read from the header again.
      common::log::error(kIpcTarget, "{} refused a frame announcing {} bytes (limit {})", name,
                         load_native(header.data() + 4), kMaxFrameBody);
    }
    transport.close();
    return common::fail(IpcErrorCode::ReceiveFailed);
  }

  // The length has passed the limit by now, so a peer can cause an allocation of at most 1 MiB.
  std::string body(*length, '\0');
  if (*length > 0) {
    // The body was written with its header: it is waited for at least
    // kFrameRestWait, even when the caller's budget is spent.
    auto body_got = transport.receive(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size()),
        std::max(budget, kFrameRestWait));
    // The header is consumed: without its body the stream is out of step.
    if (!body_got || !*body_got) {
      transport.close();
      // A plain timeout arrives here as false, without an error code, and becomes ReceiveFailed.
      return common::fail(body_got ? IpcErrorCode::ReceiveFailed : body_got.error());
    }
  }

  // The whole frame has been consumed, so this failure and the next one return without closing:
  // the next receive starts at a header.
  if (!common::is_valid_utf8(body)) {
    common::log::error(kIpcTarget, "{} failed to decode message JSON: the body is not UTF-8 text",
                       name);
    return common::fail(IpcErrorCode::DeserializeFailed);
  }
  auto message = Message::deserialize(body);
  if (!message) {
    common::log::error(kIpcTarget, "{} failed to decode message JSON: {}", name,
                       message.error().message);
    return common::fail(IpcErrorCode::DeserializeFailed);
  }
  common::log::debug(kIpcTarget, "{} received {}", name, message->fmt());
  // The peer is asked for under the same lock as the read, so the credentials belong to the
  // connection that brought this message.
  return std::optional<ReceivedMessage>(ReceivedMessage{std::move(*message), transport.peer()});
}

}  // namespace wendral::ipc
