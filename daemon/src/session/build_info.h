#pragma once
// The build constants the banner and the GetVersion reply show.

#include <string_view>

namespace wendral {

inline constexpr std::string_view kBuildArch = "armhf";
inline constexpr std::string_view kBuildVersion = "3.9.2";
inline constexpr std::string_view kBuildShortCommit = "56v5er7";
inline constexpr std::string_view kBuildTime = "2026-03-13T11:36:03";

}  // namespace wendral
