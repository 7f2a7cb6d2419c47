#pragma once
// The log targets of the Unix device's own parts (its threads log under the
// device layer's targets, device/log_targets.h).

#include <string_view>

namespace glenwick::device_unix {

inline constexpr std::string_view kDeviceUnixTarget = "glenwick::device_unix";
inline constexpr std::string_view kTunTarget = "glenwick::device_unix::tun";

}  // namespace glenwick::device_unix
