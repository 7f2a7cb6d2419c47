/*
 * Turns the operator's text into a table of pinned addresses, starting from the initial pins and
 * adding one address per name. The text is split at commas, each piece at its colon, and the first
 * bad piece ends the parse with an error, so no partial table is returned.
 */
#include "daemon/src/control/pinned_addresses.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/debug_text.h"

namespace wendral::network {
namespace {

// The pieces are views into `text`, which must outlive them. Empty pieces are kept: "a,,b" gives
// three, and an empty text gives one.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(at, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string without_space(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out.push_back(c);
  }
  return out;
}

}  // namespace

common::Result<dns::AddressPins> parse_pinned_addresses(std::string_view text) {
  dns::AddressPins pins = dns::initial_address_pins();
  for (const std::string_view piece : split(text, ',')) {
    if (without_space(piece).empty()) continue;
    const std::string quoted = common::debug_quoted(piece);
    const auto parts = split(piece, ':');
    // "a:b:c" has three parts and is refused like a piece without a colon, by way of the empty
    // name.
    const std::string name = parts.size() == 2 ? without_space(parts[0]) : std::string();
    if (name.empty()) return common::fail(quoted + " is not name:address");
    if (name == "localhost") {
      return common::fail(quoted + " names localhost, which stays 127.0.0.1");
    }
    const std::string address = without_space(parts[1]);
    const auto ip = address.size() < 16 ? dns::parse_ipv4_literal(address) : std::nullopt;
    if (!ip) {
      return common::fail(
          fmt::format("{}: {} is no IPv4 address", quoted, common::debug_quoted(address)));
    }
    pins.insert_or_assign(name, std::vector<dns::Ipv4>{*ip});
  }
  return pins;
}

}  // namespace wendral::network
