#pragma once
// DNS messages (RFC 1035) as the daemon's resolvers send and receive them: a query
// for one name and record type, and replies kept whole with their answer records.
//
// Wire layout (all integers big-endian):
//   header   [2] id [2] flags [2] qdcount [2] ancount [2] nscount [2] arcount
//   question name [2] type [2] class
//   record   name [2] type [2] class [4] ttl [2] rdlength [rdlength] rdata
// Names are length-prefixed labels ending in a zero byte; replies may point back
// to an earlier name with a two-byte pointer (top bits 11).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "common/result.h"

namespace wendral::dns {

using Ipv4 = asio::ip::address_v4;

// Record types and the class the daemon uses (RFC 1035, RFC 3596).
namespace record_type {
inline constexpr uint16_t kA = 1;
inline constexpr uint16_t kCname = 5;
inline constexpr uint16_t kAaaa = 28;
}  // namespace record_type
inline constexpr uint16_t kClassIn = 1;

// Response codes (RFC 1035 4.1.1).
namespace rcode {
inline constexpr uint8_t kNoError = 0;
inline constexpr uint8_t kServFail = 2;
inline constexpr uint8_t kNxDomain = 3;
}  // namespace rcode

// Header flag bits.
namespace flag {
inline constexpr uint16_t kResponse = 0x8000;
inline constexpr uint16_t kTruncated = 0x0200;
inline constexpr uint16_t kRecursionDesired = 0x0100;
inline constexpr uint16_t kRecursionAvailable = 0x0080;
}  // namespace flag

struct DnsQuestion {
  std::string name;  // dotted text, no trailing dot
  uint16_t record_type = record_type::kA;
  uint16_t dns_class = kClassIn;
  bool operator==(const DnsQuestion&) const = default;
};

// One resource record. `data` is the record data as received; names inside it
// (CNAME targets) may be compressed against the whole message.
struct DnsRecord {
  std::string name;
  uint16_t record_type = record_type::kA;
  uint16_t dns_class = kClassIn;
  uint32_t ttl = 0;  // seconds, as received
  std::vector<uint8_t> data;

  // The address of an A record of class IN with four data bytes.
  [[nodiscard]] std::optional<Ipv4> ipv4() const;
  // The address of an AAAA record of class IN with sixteen data bytes.
  [[nodiscard]] std::optional<asio::ip::address_v6> ipv6() const;

  static DnsRecord a(std::string name, uint32_t ttl, Ipv4 address);
  static DnsRecord aaaa(std::string name, uint32_t ttl, const asio::ip::address_v6& address);

  bool operator==(const DnsRecord&) const = default;
};

// A whole DNS message. `raw` holds the bytes as received; a reply made from
// another source (the hosts file) has none.
struct DnsReply {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authorities;
  std::vector<DnsRecord> additionals;
  std::vector<uint8_t> raw;

  [[nodiscard]] uint8_t response_code() const { return uint8_t(flags & 0x000f); }
  [[nodiscard]] bool truncated() const { return (flags & flag::kTruncated) != 0; }
  [[nodiscard]] bool is_response() const { return (flags & flag::kResponse) != 0; }

  bool operator==(const DnsReply&) const = default;
};

// Checks a host name for use as a query name and returns it without a trailing
// dot. Accepted: labels of 1 to 63 letters, digits, '-' or '_', at most 253
// characters in all. The error text says what is wrong.
[[nodiscard]] common::Result<std::string> to_dns_name(std::string_view host);

// A recursive query for one name (already checked by to_dns_name).
[[nodiscard]] std::vector<uint8_t> encode_query(std::string_view name, uint16_t type, uint16_t id);

// Writes a message without name compression (the test servers' replies and the
// codec's round trip). Names must be valid dotted text.
[[nodiscard]] std::vector<uint8_t> encode_message(const DnsReply& message);

// Reads a whole message; fails on truncation, trailing bytes, bad or looping
// name pointers and names longer than 255 bytes. The result keeps `bytes` as raw.
[[nodiscard]] common::Result<DnsReply> parse_dns_message(std::span<const uint8_t> bytes);

// True when the names are equal ignoring ASCII case (RFC 4343).
[[nodiscard]] bool dns_names_equal(std::string_view a, std::string_view b);

}  // namespace wendral::dns
