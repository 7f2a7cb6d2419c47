#pragma once
// A received datagram recognised as a tunnel message by its 32-bit type and
// exact length; the fields are views into the datagram (or into the buffer
// that holds a reassembled one), valid as long as those bytes are.
//
// The table below is the complete list of datagrams the engine accepts:
//   kind variant                   type  length
//   0    HandshakeInit              1     148
//   1    HandshakeInitPq35          1     1456
//   2    HandshakeInitPost35        141   1472
//   3    HandshakeResponse          2     92
//   4    HandshakeResponsePq35      2     1208
//   5    HandshakeResponsePost35    142   1336
//   6    CookieReply                3     64
//   7    Data                       4     at least 32
//   8    ProtocolData               5     at least 32
//   9    MembershipAnonymous        128   212
//   10   MembershipSigned           129   177
// Anything else is not a tunnel message (a 1168-byte pq35 initiation with a
// Varlow-KEM key among them: it is never answered).

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "pq_glenwick/src/noise/messages.h"

namespace glenwick::noise {

class ParsedPacket {
 public:
  struct Data {
    DataPacket packet;
  };
  struct ProtocolData {
    DataPacket packet;
  };
  struct MembershipAnonymous {
    MembershipMessage message;
  };
  struct MembershipSigned {
    MembershipMessage message;
  };

  enum class Kind : uint8_t {
    HandshakeInit = 0,
    HandshakeInitPq35 = 1,
    HandshakeInitPost35 = 2,
    HandshakeResponse = 3,
    HandshakeResponsePq35 = 4,
    HandshakeResponsePost35 = 5,
    CookieReply = 6,
    Data = 7,
    ProtocolData = 8,
    MembershipAnonymous = 9,
    MembershipSigned = 10,
  };

  // Alternatives in Kind order.
  using Value = std::variant<HandshakeInit, HandshakeInitPq35, HandshakeInitPost35,
                             HandshakeResponse, HandshakeResponsePq35, HandshakeResponsePost35,
                             CookieReply, Data, ProtocolData, MembershipAnonymous,
                             MembershipSigned>;

  template <class V>
  requires std::is_constructible_v<Value, V&&> ParsedPacket(V&& v)  // NOLINT: implicit
      : value_(std::forward<V>(v)) {}

  // The datagram's kind by the table, or nothing when it is no tunnel message.
  [[nodiscard]] static std::optional<ParsedPacket> parse(std::span<const uint8_t> datagram);

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
  // Kinds 0 to 5, which carry mac1 and mac2 and pass the load check.
  [[nodiscard]] bool is_handshake() const { return kind() <= Kind::HandshakeResponsePost35; }

  template <class V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(&value_);
  }
  [[nodiscard]] const Value& value() const { return value_; }

 private:
  Value value_;
};

static_assert(std::variant_size_v<ParsedPacket::Value> == 11);

}  // namespace glenwick::noise
