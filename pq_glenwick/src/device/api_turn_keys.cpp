// The TURN and STUN keys refuse their lines until the device has a TURN
// transport: a caller that relies on them learns it from the reply (22)
// instead of a relay that silently never comes.

#include "pq_glenwick/src/device/api_turn_keys.h"

#include "common/log.h"

namespace glenwick::device::api {
namespace {

constexpr std::string_view kTarget = "glenwick::device::api";
constexpr int32_t kInvalid = 22;

std::optional<int32_t> not_available(std::string_view key) {
  common::log::error(kTarget, "{}: not available on this device", key);
  return kInvalid;
}

}  // namespace

std::optional<int32_t> enable_turn(Device& /*device*/, ApiHost& /*host*/, bool /*on*/) {
  return not_available("enable_turn");
}

std::optional<int32_t> stun_creds_username(StunCredentials& /*credentials*/,
                                           std::string_view /*value*/) {
  return not_available("stun_creds_username");
}

std::optional<int32_t> stun_creds_password(StunCredentials& /*credentials*/,
                                           std::string_view /*value*/) {
  return not_available("stun_creds_password");
}

std::optional<int32_t> stun_request(Device& /*device*/, ApiHost& /*host*/,
                                    StunCredentials& /*credentials*/,
                                    const common::SocketAddress& /*server*/) {
  return not_available("stun_request");
}

}  // namespace glenwick::device::api
