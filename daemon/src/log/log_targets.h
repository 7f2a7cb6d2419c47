#pragma once
// Log targets that files of several concerns write under. A target that one file
// or one concern's header owns stays there.

#include <string_view>

namespace wendral {

inline constexpr std::string_view kNetworkTarget = "quillfern_libwendral::network";
inline constexpr std::string_view kDnsTarget = "quillfern_libwendral::dns";
inline constexpr std::string_view kKeyTarget = "quillfern_libwendral::key";
inline constexpr std::string_view kAuthO365Target = "quillfern_libwendral::auth_o365";

}  // namespace wendral
