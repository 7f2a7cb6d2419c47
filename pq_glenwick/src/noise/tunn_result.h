#pragma once
// What a tunnel operation asks its caller to do. The tag order is fixed (the
// device and its logs rely on it). WritePackets owns its buffers and RotateKey
// its keys; the other variants borrow the caller's destination buffer, so a
// result is valid only as long as that buffer is.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/ip_address.h"
#include "common/socket_address.h"
#include "pq_glenwick/src/handshakecert/cert_public_key.h"
#include "pq_glenwick/src/handshakecert/public_key.h"
#include "pq_glenwick/src/noise/probe_message.h"
#include "pq_glenwick/src/noise/tunnel_error.h"

namespace glenwick::noise {

class TunnResult {
 public:
  struct Done {};
  struct Err {
    TunnelError error;
  };
  struct WriteToNetwork {
    std::span<uint8_t> packet;
  };
  struct WriteToTunnelV4 {
    std::span<uint8_t> packet;
    common::IpAddress source;
  };
  struct WriteToTunnelV6 {
    std::span<uint8_t> packet;
    common::IpAddress source;
  };
  struct RotateKey {
    handshakecert::CertPublicKey cert_public_key;
    handshakecert::PublicKey public_key;
  };
  struct StunPacket {
    std::optional<common::IpAddress> server;
    common::SocketAddress mapped_address;
  };
  struct SendEchoReply {
    ProtocolMessageEchoRequest request;
  };
  struct ReceiveEchoReply {
    ProtocolMessageEchoReply reply;
  };
  struct SendLatencyPollReply {
    ProtocolMessageEchoRequest request;
  };
  struct ReceiveLatencyPollReply {
    ProtocolMessageEchoReply reply;
  };
  struct SendFailoverCheckReply {
    ProtocolMessageEchoRequest request;
  };
  struct ReceiveFailoverCheckReply {
    ProtocolMessageEchoReply reply;
  };
  // Datagrams to send to the peer, in order.
  struct WritePackets {
    std::vector<std::vector<uint8_t>> packets;
  };

  enum class Tag : uint8_t {
    Done = 0,
    Err = 1,
    WriteToNetwork = 2,
    WriteToTunnelV4 = 3,
    WriteToTunnelV6 = 4,
    RotateKey = 5,
    StunPacket = 6,
    SendEchoReply = 7,
    ReceiveEchoReply = 8,
    SendLatencyPollReply = 9,
    ReceiveLatencyPollReply = 10,
    SendFailoverCheckReply = 11,
    ReceiveFailoverCheckReply = 12,
    WritePackets = 13,
  };

  // Alternatives in Tag order.
  using Value = std::variant<Done, Err, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6, RotateKey,
                             StunPacket, SendEchoReply, ReceiveEchoReply, SendLatencyPollReply,
                             ReceiveLatencyPollReply, SendFailoverCheckReply,
                             ReceiveFailoverCheckReply, WritePackets>;

  TunnResult() = default;  // Done
  template <class V>
  requires std::is_constructible_v<Value, V&&> TunnResult(V&& v)
      : value_(std::forward<V>(v)) {}  // NOLINT: implicit from any variant

  static TunnResult err(TunnelError e) { return TunnResult(Err{e}); }
  static TunnResult write_to_network(std::span<uint8_t> packet) {
    return TunnResult(WriteToNetwork{packet});
  }

  [[nodiscard]] Tag tag() const { return static_cast<Tag>(value_.index()); }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  template <class V>
  [[nodiscard]] V* get_if() {
    return std::get_if<V>(&value_);
  }
  [[nodiscard]] const Value& value() const { return value_; }
  [[nodiscard]] Value& value() { return value_; }

  // The error of an Err result, else nothing.
  [[nodiscard]] std::optional<TunnelError> error() const {
    if (const auto* e = get_if<Err>()) return e->error;
    return std::nullopt;
  }

  // "Done", or the variant name with its payload in parentheses, e.g.
  // "Err(InvalidAeadTag)", "WriteToNetwork([4, 0, 0, 0, ...])".
  [[nodiscard]] std::string debug_string() const;

 private:
  Value value_;
};

std::string_view to_string(TunnResult::Tag tag);

// The variant order is the tag order.
static_assert(std::variant_size_v<TunnResult::Value> == 14);
static_assert(std::is_same_v<std::variant_alternative_t<1, TunnResult::Value>, TunnResult::Err>);
static_assert(
    std::is_same_v<std::variant_alternative_t<5, TunnResult::Value>, TunnResult::RotateKey>);
static_assert(std::is_same_v<std::variant_alternative_t<12, TunnResult::Value>,
                             TunnResult::ReceiveFailoverCheckReply>);
static_assert(
    std::is_same_v<std::variant_alternative_t<13, TunnResult::Value>, TunnResult::WritePackets>);

}  // namespace glenwick::noise
