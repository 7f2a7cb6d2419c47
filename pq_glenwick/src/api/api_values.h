#pragma once
// Value texts of the device's text API: the parsers of set values and the
// formats of get values. Parser errors are short fixed texts that never quote
// the value (a refused value may be a key).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/secret.h"
#include "common/socket_address.h"

namespace glenwick::device::api {

// An optional "+" and decimal digits only, within the type's range. Errors:
// "invalid digit found in string", "number too large to fit in target type",
// "cannot parse integer from empty string".
[[nodiscard]] common::Result<uint16_t> parse_u16(std::string_view text);
[[nodiscard]] common::Result<uint32_t> parse_u32(std::string_view text);

// Exactly "true" or "false". Error: "provided string was not `true` or `false`".
[[nodiscard]] common::Result<bool> parse_bool(std::string_view text);

// "a.b.c.d:port" or "[ipv6]:port". Error: "invalid socket address syntax".
[[nodiscard]] common::Result<common::SocketAddress> parse_socket_address(std::string_view text);

// An even number of hexadecimal digits (either case), into a holder that wipes
// them. Errors: "Odd number of digits", "Invalid character".
[[nodiscard]] common::Result<common::SecretBytes> parse_hex(std::string_view text);

// "0", "1", "0.25": the shortest decimal text that reads back as the same
// float, never with an exponent.
[[nodiscard]] std::string format_float(float value);

}  // namespace glenwick::device::api
