/*
 * Turns STUN datagrams into messages and back, and computes the HMAC and CRC that protect them.
 * Decoding starts with a cheap header test, then parse_stun_message copies out the attributes with
 * their offsets and keeps the raw bytes. The verify functions rebuild from those the exact prefix
 * that was signed. The writer goes the other way: it appends padded attributes to one buffer,
 * patches the length field before each checksum, and gives up the bytes in finish. Order matters
 * there, since a checksum covers just what was added before it.
 */
#include "pq_glenwick/src/noise/stun_message.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include "common/crc32.h"
#include "common/debug_text.h"

namespace glenwick::noise {
namespace {

constexpr uint8_t kFamilyV4 = 0x01;
constexpr uint8_t kFamilyV6 = 0x02;
constexpr uint32_t kAttributeHeaderSize = 4;
constexpr uint32_t kIntegritySize = 20;  // HMAC-SHA1
constexpr uint32_t kFingerprintSize = 4;

// Rounds up to a multiple of 4: 5 gives 8, while 0 and 8 stay as they are.
uint32_t padded(uint32_t n) { return (n + 3) & ~uint32_t{3}; }

// A copy of the message's first `prefix` bytes whose length field says the body
// is `body_length` bytes long.
std::vector<uint8_t> with_length(std::span<const uint8_t> message, uint32_t prefix,
                                 uint32_t body_length) {
  // prefix must be at least 4, because bytes 2 and 3 are overwritten below, and at most
  // message.size(). Working on a copy leaves the received bytes intact for further checks.
  std::vector<uint8_t> copy(message.begin(), message.begin() + prefix);
  copy[2] = uint8_t(body_length >> 8);
  copy[3] = uint8_t(body_length);
  return copy;
}

// The size check on len guards the fixed 20-byte result, which both signing and verifying use.
std::array<uint8_t, kIntegritySize> hmac_sha1(std::span<const uint8_t> key,
                                              std::span<const uint8_t> data) {
  std::array<uint8_t, kIntegritySize> mac{};
  unsigned int len = 0;
  // Fails only on allocation failure inside OpenSSL; the all-zero result then
  // matches no real HMAC, so the message is refused.
  if (HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), mac.data(), &len) ==
          nullptr ||
      len != kIntegritySize) {
    mac.fill(0);
  }
  return mac;
}

uint32_t fingerprint_of(std::span<const uint8_t> data) {
  return common::crc32(data) ^ kStunFingerprintXor;
}

// The 16-byte XOR pad: cookie in bytes 0 to 3, transaction id in 4 to 15. An IPv4 address uses
// just the first 4 bytes, so its encoding does not depend on the id.
std::array<uint8_t, 16> xor_mask(const StunTransactionId& id) {
  std::array<uint8_t, 16> mask{};
  common::store_u32_be(mask.data(), kStunMagicCookie);
  for (size_t i = 0; i < id.size(); ++i) mask[4 + i] = id[i];
  return mask;
}

}  // namespace

// Spreads the method around the two class bits, at bits 4 and 8. Method 0x001 with ErrorResponse
// (3) gives 0x0001 | 0x0010 | 0x0100 = 0x0111. Method bits above the twelfth are dropped.
uint16_t stun_message_type(uint16_t method, StunClass cls) {
  const uint16_t m = method & 0x0FFF;
  const uint16_t c = uint16_t(cls);
  return uint16_t((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) | ((c & 1) << 4) |
                  ((c & 2) << 7));
}

const StunAttribute* StunMessage::find(uint16_t type) const {
  for (const auto& a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

const StunAttribute* StunMessage::find_before_integrity(uint16_t type) const {
  for (const auto& a : attributes) {
    // The type is compared before the break, so a search for MESSAGE-INTEGRITY itself still finds
    // it.
    if (a.type == type) return &a;
    if (a.type == stun_attr::kMessageIntegrity) break;
  }
  return nullptr;
}

std::string StunMessage::attributes_debug() const {
  std::string out = "[";
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("StunAttribute {{ type: {:#06x}, value: {} }}", attributes[i].type,
                       common::debug_bytes(attributes[i].value));
  }
  out += "]";
  return out;
}

bool looks_like_stun(std::span<const uint8_t> datagram) {
  // The size test must come first: it keeps the reads of byte 0 and bytes 4 to 7 inside the
  // datagram.
  return datagram.size() >= kStunHeaderSize && (datagram[0] & 0xC0) == 0 &&
         common::load_u32_be(datagram.data() + 4) == kStunMagicCookie;
}

common::Result<StunMessage, StunError> parse_stun_message(std::span<const uint8_t> datagram) {
  if (!looks_like_stun(datagram)) return common::fail(StunError::kMalformed);
  common::ByteReader r(datagram);
  const uint16_t type = r.u16_be();
  const uint16_t length = r.u16_be();
  (void)r.u32_be();  // cookie, checked above
  // The length excludes the 20-byte header, so a datagram of 68 bytes must state 48. Trailing
  // bytes are refused as well as missing ones.
  if (length % 4 != 0 || kStunHeaderSize + length != datagram.size()) {
    return common::fail(StunError::kMalformed);
  }
  StunMessage m;
  // Undoes stun_message_type by closing the gaps left by the class bits: 0x0111 gives method
  // 0x001, and class bits 1 and 2 make 3, ErrorResponse.
  m.method = uint16_t((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = StunClass(((type >> 4) & 1) | ((type >> 7) & 2));
  r.read(m.transaction_id);
  while (r.ok() && !r.at_end()) {
    StunAttribute a;
    // Taken before the header is read, so it points at the type field. The verify functions cut
    // the message at this offset.
    a.offset = r.position();
    a.type = r.u16_be();
    const uint16_t value_length = r.u16_be();
    // The padding must be present too, even after the last attribute. Checking before view and
    // skip means a stated length beyond the datagram ends the parse instead of giving a short
    // value.
    if (!r.ok() || r.remaining() < padded(value_length)) return common::fail(StunError::kMalformed);
    const auto value = r.view(value_length);
    a.value.assign(value.begin(), value.end());
    // The stated length excludes padding, so a 5-byte value is followed by 3 bytes to skip.
    // Without this the next header would be read from the wrong place.
    r.skip(padded(value_length) - value_length);
    m.attributes.push_back(std::move(a));
  }
  if (!r.ok()) return common::fail(StunError::kMalformed);
  m.raw.assign(datagram.begin(), datagram.end());
  return m;
}

common::Result<common::SocketAddress, StunError> decode_stun_address(
    std::span<const uint8_t> value) {
  common::ByteReader r(value);
  (void)r.u8();  // reserved; receivers ignore it
  const uint8_t family = r.u8();
  const uint16_t port = r.u16_be();
  // Family and size must agree: 4 leading bytes plus 4 or 16 of address. An IPv4 value with extra
  // bytes is therefore an error, not a longer address.
  if (family == kFamilyV4 && value.size() == 8) {
    return common::SocketAddress(common::IpAddress::v4(r.array<4>()), port);
  }
  if (family == kFamilyV6 && value.size() == 20) {
    return common::SocketAddress(common::IpAddress::v6(r.array<16>()), port, 0, 0);
  }
  return common::fail(StunError::kBadAttribute);
}

std::vector<uint8_t> encode_stun_address(const common::SocketAddress& address) {
  common::ByteWriter w(20);
  w.u8(0);
  w.u8(address.is_v4() ? kFamilyV4 : kFamilyV6);
  w.u16_be(address.port());
  w.bytes(address.ip().bytes());
  return w.take();
}

common::Result<common::SocketAddress, StunError> decode_stun_xor_address(
    std::span<const uint8_t> value, const StunTransactionId& transaction_id) {
  // Reserved byte and family are not masked, so the plain decoder can check the layout first; its
  // port and address are still masked at this point.
  auto plain = decode_stun_address(value);
  if (!plain) return plain;
  const auto mask = xor_mask(transaction_id);
  // The port is masked with the cookie's upper half, 0x2112: a wire value of 0xA147 becomes
  // 0x8055, port 32853.
  const uint16_t port = uint16_t(plain->port() ^ (kStunMagicCookie >> 16));
  if (plain->is_v4()) {
    std::array<uint8_t, 4> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(plain->ip().bytes()[i] ^ mask[i]);
    return common::SocketAddress(common::IpAddress::v4(a), port);
  }
  std::array<uint8_t, 16> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(plain->ip().bytes()[i] ^ mask[i]);
  return common::SocketAddress(common::IpAddress::v6(a), port, 0, 0);
}

std::vector<uint8_t> encode_stun_xor_address(const common::SocketAddress& address,
                                             const StunTransactionId& transaction_id) {
  std::vector<uint8_t> value = encode_stun_address(address);
  const auto mask = xor_mask(transaction_id);
  // Bytes 0 and 1 stay plain so that a reader can tell the family. The port uses the start of the
  // mask, and the address below starts again at mask[0].
  value[2] = uint8_t(value[2] ^ mask[0]);
  value[3] = uint8_t(value[3] ^ mask[1]);
  for (size_t i = 4; i < value.size(); ++i) value[i] = uint8_t(value[i] ^ mask[i - 4]);
  return value;
}

common::Result<StunErrorCode, StunError> decode_stun_error_code(std::span<const uint8_t> value) {
  if (value.size() < 4) return common::fail(StunError::kBadAttribute);
  StunErrorCode e;
  // The hundreds digit sits in the low 3 bits of byte 2: bytes 4 and 38 give 4 * 100 + 38 = 438.
  // The upper bits are ignored.
  e.code = uint16_t((value[2] & 0x07) * 100 + value[3]);
  e.reason.assign(value.begin() + 4, value.end());
  return e;
}

std::vector<uint8_t> encode_stun_error_code(const StunErrorCode& error) {
  common::ByteWriter w(4 + error.reason.size());
  w.u16_be(0);
  w.u8(uint8_t(error.code / 100 & 0x07));
  w.u8(uint8_t(error.code % 100));
  w.text(error.reason);
  return w.take();
}

common::SecretArray<16> stun_long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password) {
  // The 2 extra bytes are for the two colons, so the writes below fill the buffer exactly. The
  // joined text holds the password, hence a secret buffer.
  common::SecretBytes input(username.size() + realm.size() + password.size() + 2);
  common::SpanWriter w(input.span());
  w.bytes(common::as_bytes(username));
  w.u8(':');
  w.bytes(common::as_bytes(realm));
  w.u8(':');
  w.bytes(common::as_bytes(password));

  common::SecretArray<16> key;
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), key.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != 16) {
    key.wipe();  // see hmac_sha1: a failed digest leaves a key that verifies nothing real
  }
  return key;
}

common::Result<void, StunError> stun_verify_integrity(const StunMessage& message,
                                                      std::span<const uint8_t> key) {
  const StunAttribute* mi = message.find(stun_attr::kMessageIntegrity);
  if (mi == nullptr) return common::fail(StunError::kNoIntegrity);
  // The offset test keeps the prefix copy in bounds for a StunMessage whose raw bytes do not match
  // its attributes.
  if (mi->value.size() != kIntegritySize || message.raw.size() < mi->offset) {
    return common::fail(StunError::kIntegrityMismatch);
  }
  // The body length the sender signed with, ending right after this attribute. With
  // MESSAGE-INTEGRITY at offset 44 it is 44 - 20 + 4 + 20 = 48, whatever follows, such as a
  // FINGERPRINT.
  const uint32_t body = mi->offset - kStunHeaderSize + kAttributeHeaderSize + kIntegritySize;
  const auto covered = with_length(message.raw, mi->offset, body);
  const auto mac = hmac_sha1(key, covered);
  if (!common::ct_equal(mac, mi->value)) return common::fail(StunError::kIntegrityMismatch);
  return {};
}

common::Result<void, StunError> stun_verify_fingerprint(const StunMessage& message) {
  // The empty test must stay first, since back() on an empty vector is undefined.
  if (message.attributes.empty() ||
      message.attributes.back().type != stun_attr::kFingerprint) {
    return common::fail(StunError::kNoIntegrity);
  }
  const StunAttribute& fp = message.attributes.back();
  // Needed before load_u32_be reads 4 bytes of the value.
  if (fp.value.size() != kFingerprintSize) return common::fail(StunError::kIntegrityMismatch);
  const uint32_t body = fp.offset - kStunHeaderSize + kAttributeHeaderSize + kFingerprintSize;
  const auto covered = with_length(message.raw, fp.offset, body);
  if (fingerprint_of(covered) != common::load_u32_be(fp.value.data())) {
    return common::fail(StunError::kIntegrityMismatch);
  }
  return {};
}

// Writes the 20-byte header at once; body_length subtracts that size, so it relies on the header
// being in the buffer.
StunMessageWriter::StunMessageWriter(uint16_t method, StunClass cls,
                                     const StunTransactionId& transaction_id)
    : transaction_id_(transaction_id), out_(128) {
  out_.u16_be(stun_message_type(method, cls));
  out_.u16_be(0);  // length, kept current by set_length
  out_.u32_be(kStunMagicCookie);
  out_.bytes(transaction_id);
}

void StunMessageWriter::set_length(uint32_t body_length) {
  auto& buf = out_.buffer();
  buf[2] = uint8_t(body_length >> 8);
  buf[3] = uint8_t(body_length);
}

void StunMessageWriter::add(uint16_t type, std::span<const uint8_t> value) {
  if (failed_) return;
  // The raw size is tested first so that the narrowing to 32 bits and the padding sum cannot wrap.
  // An attribute that does not fit is left out whole, and later adds do nothing.
  if (value.size() > kStunMaxBodySize ||
      body_length() + kAttributeHeaderSize + padded(uint32_t(value.size())) > kStunMaxBodySize) {
    failed_ = true;
    return;
  }
  out_.u16_be(type);
  // States the size without padding: a 5-byte value writes 5 here but takes 4 + 5 + 3 = 12 bytes
  // of the body.
  out_.u16_be(uint16_t(value.size()));
  out_.bytes(value);
  out_.zeros(padded(uint32_t(value.size())) - value.size());
}

void StunMessageWriter::add_u32(uint16_t type, uint32_t value) {
  std::array<uint8_t, 4> v{};
  common::store_u32_be(v.data(), value);
  add(type, v);
}

void StunMessageWriter::add_address(uint16_t type, const common::SocketAddress& address) {
  add(type, encode_stun_address(address));
}

void StunMessageWriter::add_xor_address(uint16_t type, const common::SocketAddress& address) {
  add(type, encode_stun_xor_address(address, transaction_id_));
}

void StunMessageWriter::add_error_code(const StunErrorCode& error) {
  add(stun_attr::kErrorCode, encode_stun_error_code(error));
}

void StunMessageWriter::add_message_integrity(std::span<const uint8_t> key) {
  const uint32_t body = body_length() + kAttributeHeaderSize + kIntegritySize;
  if (failed_ || body > kStunMaxBodySize) {
    failed_ = true;
    return;
  }
  // The length lies inside the signed bytes, so it must already count this attribute's 24 bytes
  // before the HMAC runs. After an empty body it is 24.
  set_length(body);
  const auto mac = hmac_sha1(key, out_.view());
  add(stun_attr::kMessageIntegrity, mac);
}

void StunMessageWriter::add_fingerprint() {
  const uint32_t body = body_length() + kAttributeHeaderSize + kFingerprintSize;
  if (failed_ || body > kStunMaxBodySize) {
    failed_ = true;
    return;
  }
  set_length(body);
  // The CRC is computed as an argument, before add_u32 appends anything, so it covers the message
  // up to this attribute, with the length already counting its 8 bytes.
  add_u32(stun_attr::kFingerprint, fingerprint_of(out_.view()));
}

common::Result<std::vector<uint8_t>, StunError> StunMessageWriter::finish() {
  if (failed_) return common::fail(StunError::kTooLong);
  if (out_.size() < kStunHeaderSize) return common::fail(StunError::kMalformed);  // finished twice
  // add does not touch the length field, so it may still be 0 or the value from a checksum step.
  // For a message ending in a checksum this writes the same number again.
  set_length(body_length());
  return out_.take();
}

}  // namespace glenwick::noise
