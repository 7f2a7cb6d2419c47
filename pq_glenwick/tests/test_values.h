#pragma once
// The literal addresses and hex strings the engine's tests are written with,
// parsed by one set of helpers. Test files are compiled together in unity
// batches, so a file-local helper of the same name in two files would clash.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/ip_address.h"
#include "common/socket_address.h"

namespace glenwick::test_values {

inline common::SocketAddress sa(const char* text) { return *common::SocketAddress::parse(text); }
inline common::IpAddress ip(const char* text) { return *common::IpAddress::parse(text); }

// Hex digits, optionally grouped by spaces, colons or line breaks.
inline std::vector<uint8_t> unhex(std::string_view text) {
  std::string digits;
  for (const char c : text)
    if (c != ' ' && c != '\n' && c != ':') digits += c;
  return common::hex_decode(digits).value();
}

// A device's own endpoints and a peer's candidates, for the endpoint choice.
inline const common::SocketAddress kOwn4 = sa("192.0.2.1:51820");
inline const common::SocketAddress kOwn6 = sa("[2001:db8::1]:51820");
inline const common::SocketAddress kOwnRelay = sa("198.51.100.1:3478");
inline const common::SocketAddress kLan = sa("192.168.1.20:51820");
inline const common::SocketAddress kPublic = sa("203.0.113.5:40000");
inline const common::SocketAddress kRelay = sa("198.51.100.7:49152");

// A multicast group.
inline const common::IpAddress kGroup = ip("239.1.2.3");

}  // namespace glenwick::test_values
