#pragma once
// The log targets of the device layer, shared by its files and by the Unix
// device's threads, so that one filter covers each subject.

#include <string_view>

namespace glenwick::device {

inline constexpr std::string_view kDeviceTarget = "glenwick::device";
inline constexpr std::string_view kApiTarget = "glenwick::device::api";
inline constexpr std::string_view kPeerTarget = "glenwick::device::peer";
inline constexpr std::string_view kPollPeerTarget = "glenwick::device::poll_peer";
inline constexpr std::string_view kTurnRelayTarget = "glenwick::device::turn_relay";

}  // namespace glenwick::device
