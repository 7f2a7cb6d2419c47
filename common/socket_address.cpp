/*
 * Converts addresses with ports to and from text. Parsing works from the outside in: the last
 * colon splits off the port, a bracket decides the family, and a percent sign splits off the scope
 * before the IP parser sees the rest. Formatting has no place for flow information, so a round
 * trip through text resets it to zero.
 */
#include "common/socket_address.h"

#include "common/encoding.h"

namespace common {
namespace {

// One or more decimal digits, no sign, value at most `max`.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
    if (value > max) return std::nullopt;  // also stops overflow on long texts
  }
  return value;
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // Searched from the end because an IPv6 host has colons of its own. A bare "::1" becomes host
  // ":" with port 1 and then fails as IPv4.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal(text.substr(colon + 1), 0xFFFF);
  if (!port) return std::nullopt;
  const std::string_view host = text.substr(0, colon);

  if (host.empty() || host.front() != '[') {
    const auto ip = IpAddress::parse_v4(host);
    if (!ip) return std::nullopt;
    return SocketAddress(*ip, uint16_t(*port));
  }
  // A lone "[" is both front and back, so the size check keeps host.size() - 2 from wrapping.
  if (host.size() < 2 || host.back() != ']') return std::nullopt;
  std::string_view inner = host.substr(1, host.size() - 2);
  uint32_t scope = 0;
  if (const size_t percent = inner.find('%'); percent != std::string_view::npos) {
    const auto parsed = parse_decimal(inner.substr(percent + 1), 0xFFFFFFFFu);
    if (!parsed) return std::nullopt;
    scope = uint32_t(*parsed);
    inner = inner.substr(0, percent);
  }
  const auto ip = IpAddress::parse_v6(inner);
  if (!ip) return std::nullopt;
  return SocketAddress(*ip, uint16_t(*port), 0, scope);
}

std::string SocketAddress::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

void SocketAddress::append_to(std::string& out) const {
  if (is_v6()) out += '[';
  ip_.append_to(out);
  if (is_v6()) {
    if (scope_id_ != 0) {
      out += '%';
      decimal_append(out, scope_id_);
    }
    out += ']';
  }
  out += ':';
  decimal_append(out, port_);
}

}  // namespace common
