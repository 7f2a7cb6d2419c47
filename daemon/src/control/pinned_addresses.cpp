#include "daemon/src/control/pinned_addresses.h"

#include <string>
#include <vector>

#include "common/log.h"

#include "daemon/src/log/log_targets.h"

namespace wendral::network {
namespace {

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

dns::AddressPins pinned_addresses_from_env(const env::Lookup& env) {
  dns::AddressPins pins = dns::initial_address_pins();
  const auto value = env("WENDRAL_RESOLVE");
  if (!value) return pins;
  for (const std::string_view piece : split(*value, ',')) {
    const auto parts = split(piece, ':');
    if (parts.size() != 2) {
      common::log::warn(kNetworkTarget, "Invalid resolve entry {}, skipping", piece);
      continue;
    }
    if (parts[0] == "localhost") {
      common::log::warn(kNetworkTarget, "Cannot override localhost, skipping");
      continue;
    }
    const std::string address = without_space(parts[1]);
    const auto ip = address.size() < 16 ? dns::parse_ipv4_literal(address) : std::nullopt;
    if (!ip) {
      common::log::warn(kNetworkTarget, "Invalid IP in resolve entry {}, skipping", piece);
      continue;
    }
    pins.insert_or_assign(without_space(parts[0]), std::vector<dns::Ipv4>{*ip});
  }
  return pins;
}

}  // namespace wendral::network
