/*
 * Checks and converts networks in text form: the named constructors refuse a prefix longer than
 * the address family allows, and parse_v4 narrows what parse accepts.
 */
#include "netutils/src/ip_network.h"

namespace netutils {

std::optional<IpNetwork> IpNetwork::make(common::IpAddress address, uint8_t prefix) {
  if (prefix > address.max_prefix()) return std::nullopt;
  return IpNetwork(address, prefix);
}

IpNetwork IpNetwork::host(common::IpAddress address) {
  return IpNetwork(address, address.max_prefix());
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = common::IpAddress::parse(text.substr(0, slash));
  const std::string_view digits = text.substr(slash + 1);
  if (!address || digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + unsigned(c - '0');
  }
  // Compared before the narrowing to uint8_t, which would turn 256 into 0.
  if (prefix > address->max_prefix()) return std::nullopt;
  return IpNetwork(*address, static_cast<uint8_t>(prefix));
}

std::optional<IpNetwork> IpNetwork::parse_v4(std::string_view text) {
  auto network = parse(text);
  if (!network || !network->is_v4()) return std::nullopt;
  return network;
}

std::string IpNetwork::to_string() const {
  return fmt::format("{}/{}", address_.to_string(), prefix_);
}

}  // namespace netutils
