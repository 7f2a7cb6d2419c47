#pragma once
// The log targets of the tunnel layer, shared by its files (and by the device's
// lines about handshakes and fragments), so that one filter covers each subject.

#include <string_view>

namespace glenwick::noise {

inline constexpr std::string_view kNoiseTarget = "glenwick::noise";
inline constexpr std::string_view kHandshakeTarget = "glenwick::noise::handshake";
inline constexpr std::string_view kFragmentTarget = "glenwick::noise::fragment";
inline constexpr std::string_view kRateLimiterTarget = "glenwick::noise::rate_limiter";
inline constexpr std::string_view kStunlibTarget = "glenwick::noise::stunlib";
inline constexpr std::string_view kTimersTarget = "glenwick::noise::timers";

}  // namespace glenwick::noise
