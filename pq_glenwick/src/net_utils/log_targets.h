#pragma once
// The log target of IGMP snooping, shared by the parser and the snooping thread.

#include <string_view>

namespace glenwick::net_utils {

inline constexpr std::string_view kIgmpSnoopTarget = "glenwick::net_utils::igmp_snoop";

}  // namespace glenwick::net_utils
