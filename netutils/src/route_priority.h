#pragma once
// Which of the two route tables a network goes into: the low-priority routes
// (the exit node's default route and its exclusions) or the high-priority ones
// (networks behind peers). Debug and display forms are both the variant name.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace netutils {

enum class RoutePriority : uint8_t { LowPriority = 0, HighPriority = 1 };

[[nodiscard]] constexpr std::string_view route_priority_name(RoutePriority p) {
  return p == RoutePriority::HighPriority ? "HighPriority" : "LowPriority";
}

}  // namespace netutils

template <>
struct fmt::formatter<netutils::RoutePriority> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(netutils::RoutePriority p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(netutils::route_priority_name(p), ctx);
  }
};
