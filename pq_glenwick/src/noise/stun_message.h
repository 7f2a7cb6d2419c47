#pragma once
// A STUN message codec (RFC 5389), general enough for the Binding requests of
// the tunnel engine and for a TURN client (RFC 5766 methods and attributes are
// the same message format).
//
// Message (all integers big-endian):
//   [2] type: 00 | M11..M7 C1 M6..M4 C0 M3..M0 (method M, class C)
//   [2] length of the attributes, padding included (a multiple of 4)
//   [4] magic cookie 0x2112A442
//   [12] transaction id
//   attributes: [2] type [2] value length [n] value [0-3] padding to 4 bytes
//
// MESSAGE-INTEGRITY is HMAC-SHA1 over the message up to (not including) that
// attribute, with the length field set as if the message ended right after it
// (RFC 5389 section 15.4). FINGERPRINT is CRC-32 XOR 0x5354554E over the message
// up to it, the length field counting it (section 15.5). Attributes after
// MESSAGE-INTEGRITY other than FINGERPRINT are not covered by the HMAC; readers
// must ignore them (find() returns the first occurrence of a type, and callers
// that care use attributes_before_integrity()).
//
// Credentials are taken as given (no SASLprep): the control service issues them
// in ASCII.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "common/secret.h"
#include "common/socket_address.h"

namespace glenwick::noise {

// RFC 5389 section 6.
inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr uint32_t kStunHeaderSize = 20;
// The length field is 16 bits and a multiple of 4.
inline constexpr uint32_t kStunMaxBodySize = 65532;
// RFC 5389 section 15.5.
inline constexpr uint32_t kStunFingerprintXor = 0x5354554E;

using StunTransactionId = std::array<uint8_t, 12>;

enum class StunClass : uint8_t {
  Request = 0,
  Indication = 1,
  SuccessResponse = 2,
  ErrorResponse = 3,
};

// Methods: RFC 5389 (Binding), RFC 5766 (TURN).
namespace stun_method {
inline constexpr uint16_t kBinding = 0x001;
inline constexpr uint16_t kAllocate = 0x003;
inline constexpr uint16_t kRefresh = 0x004;
inline constexpr uint16_t kSend = 0x006;
inline constexpr uint16_t kData = 0x007;
inline constexpr uint16_t kCreatePermission = 0x008;
inline constexpr uint16_t kChannelBind = 0x009;
}  // namespace stun_method

// Attribute types: RFC 5389 section 18.2, RFC 5766 section 14, RFC 8489
// (MESSAGE-INTEGRITY-SHA256).
namespace stun_attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kDontFragment = 0x001A;
inline constexpr uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kAlternateServer = 0x8023;
inline constexpr uint16_t kFingerprint = 0x8028;
}  // namespace stun_attr

// The 16-bit message type of a method (12 bits) and class.
[[nodiscard]] uint16_t stun_message_type(uint16_t method, StunClass cls);

enum class StunError : uint8_t {
  kMalformed = 1,         // not a well-formed RFC 5389 message
  kBadAttribute = 2,      // an attribute value that does not decode
  kTooLong = 3,           // an encoded message would exceed the 16-bit length
  kNoIntegrity = 4,       // MESSAGE-INTEGRITY (or FINGERPRINT) missing
  kIntegrityMismatch = 5, // HMAC (or CRC) does not match
};

struct StunAttribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
  // Offset of the attribute's 4-byte header within the message.
  uint32_t offset = 0;

  friend bool operator==(const StunAttribute&, const StunAttribute&) = default;
};

// A decoded message. `raw` keeps the bytes it was decoded from, which the
// integrity and fingerprint checks need.
struct StunMessage {
  uint16_t method = 0;
  StunClass cls = StunClass::Request;
  StunTransactionId transaction_id{};
  std::vector<StunAttribute> attributes;
  std::vector<uint8_t> raw;

  // The first attribute of the type, or nullptr.
  [[nodiscard]] const StunAttribute* find(uint16_t type) const;
  // The first attribute of the type that MESSAGE-INTEGRITY covers (or any, when
  // the message has no MESSAGE-INTEGRITY), or nullptr.
  [[nodiscard]] const StunAttribute* find_before_integrity(uint16_t type) const;
  // "[StunAttribute { type: 0x0020, value: [0, 1, ...] }, ...]"
  [[nodiscard]] std::string attributes_debug() const;
};

// Decodes one message: the first two bits zero, the length a multiple of 4 that
// matches the datagram exactly, the magic cookie, and attributes that fit with
// their padding (padding bytes are not inspected: RFC 5769's samples pad with
// spaces).
[[nodiscard]] common::Result<StunMessage, StunError> parse_stun_message(
    std::span<const uint8_t> datagram);

// True when the bytes look like an RFC 5389 message (cookie at 4..7, first two
// bits zero, at least a header): the quick test before parsing.
[[nodiscard]] bool looks_like_stun(std::span<const uint8_t> datagram);

// --- Attribute values ------------------------------------------------------

// MAPPED-ADDRESS style: [1] reserved [1] family (1 IPv4, 2 IPv6) [2] port
// [4 or 16] address.
[[nodiscard]] common::Result<common::SocketAddress, StunError> decode_stun_address(
    std::span<const uint8_t> value);
[[nodiscard]] std::vector<uint8_t> encode_stun_address(const common::SocketAddress& address);

// XOR-MAPPED-ADDRESS style (also XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS): port
// XOR the cookie's top 16 bits, IPv4 XOR the cookie, IPv6 XOR cookie || id.
[[nodiscard]] common::Result<common::SocketAddress, StunError> decode_stun_xor_address(
    std::span<const uint8_t> value, const StunTransactionId& transaction_id);
[[nodiscard]] std::vector<uint8_t> encode_stun_xor_address(
    const common::SocketAddress& address, const StunTransactionId& transaction_id);

// ERROR-CODE: [2] zero [1] class (hundreds, 3..6) [1] number (0..99) [n] reason.
struct StunErrorCode {
  uint16_t code = 0;  // class * 100 + number, e.g. 401, 438
  std::string reason;
  friend bool operator==(const StunErrorCode&, const StunErrorCode&) = default;
};
[[nodiscard]] common::Result<StunErrorCode, StunError> decode_stun_error_code(
    std::span<const uint8_t> value);
[[nodiscard]] std::vector<uint8_t> encode_stun_error_code(const StunErrorCode& error);

// --- Credentials -----------------------------------------------------------

// The long-term credential key: MD5(username ":" realm ":" password).
[[nodiscard]] common::SecretArray<16> stun_long_term_key(std::string_view username,
                                                         std::string_view realm,
                                                         std::string_view password);

// Checks the first MESSAGE-INTEGRITY with the key (the long-term key, or the
// password itself for short-term credentials); compares in constant time.
[[nodiscard]] common::Result<void, StunError> stun_verify_integrity(
    const StunMessage& message, std::span<const uint8_t> key);

// Checks FINGERPRINT, which must be the last attribute.
[[nodiscard]] common::Result<void, StunError> stun_verify_fingerprint(const StunMessage& message);

// --- Encoding --------------------------------------------------------------

// Builds one message attribute by attribute. Failures (an encoded message over
// the 16-bit length) are sticky and reported by finish().
//
//   StunMessageWriter w(stun_method::kBinding, StunClass::Request, id);
//   w.add_text(stun_attr::kUsername, user);
//   w.add_message_integrity(key.span());
//   auto bytes = w.finish();
class StunMessageWriter {
 public:
  StunMessageWriter(uint16_t method, StunClass cls, const StunTransactionId& transaction_id);

  // Appends an attribute; padding is zero bytes.
  void add(uint16_t type, std::span<const uint8_t> value);
  void add_text(uint16_t type, std::string_view text) { add(type, common::as_bytes(text)); }
  void add_u32(uint16_t type, uint32_t value);
  void add_address(uint16_t type, const common::SocketAddress& address);
  void add_xor_address(uint16_t type, const common::SocketAddress& address);
  void add_error_code(const StunErrorCode& error);
  // HMAC-SHA1 over everything so far; add it after every covered attribute.
  void add_message_integrity(std::span<const uint8_t> key);
  // CRC-32 over everything so far; add it last.
  void add_fingerprint();

  [[nodiscard]] common::Result<std::vector<uint8_t>, StunError> finish();

 private:
  // Writes the length field as if the body were `body_length` bytes long.
  void set_length(uint32_t body_length);
  [[nodiscard]] uint32_t body_length() const { return uint32_t(out_.size()) - kStunHeaderSize; }

  const StunTransactionId transaction_id_;
  common::ByteWriter out_;
  bool failed_ = false;
};

}  // namespace glenwick::noise
