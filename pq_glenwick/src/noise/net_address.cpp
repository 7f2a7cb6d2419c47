/*
 * Builds address values in one 16-byte array shared by both families and turns them into text.
 */
#include "pq_glenwick/src/noise/net_address.h"

#include <arpa/inet.h>

#include <algorithm>

namespace glenwick::noise {

IpAddr IpAddr::v4(std::array<uint8_t, 4> octets) {
  IpAddr a;
  a.family_ = Family::V4;
  // The other 12 bytes keep their zero initializer; equality compares all 16, so they must not
  // vary.
  std::copy(octets.begin(), octets.end(), a.octets_.begin());
  return a;
}

IpAddr IpAddr::v6(std::array<uint8_t, 16> octets) {
  IpAddr a;
  a.family_ = Family::V6;
  a.octets_ = octets;
  return a;
}

std::string IpAddr::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  const int af = is_v4() ? AF_INET : AF_INET6;
  if (inet_ntop(af, octets_.data(), text, sizeof text) == nullptr) return "?";
  return text;
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
  // Brackets separate the port from the colons inside an IPv6 address.
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace glenwick::noise
