/*
 * Accepts or rejects an interface name by its length, the two dot names and its characters.
 */
#include "pq_glenwick/src/device/tun_socket.h"

#include <algorithm>

namespace glenwick::device {

bool is_valid_interface_name(std::string_view name) {
  // IFNAMSIZ (16) less the terminating zero.
  constexpr size_t kMaxLength = 15;
  if (name.empty() || name.size() > kMaxLength || name == "." || name == "..") return false;
  // Explicit ASCII ranges do not depend on the locale, and they exclude the path separator.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
  });
}

}  // namespace glenwick::device
