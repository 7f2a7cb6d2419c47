#include "daemon/src/vpn/relay_address.h"

#include <nlohmann/json.hpp>

namespace wendral::vpn {

std::string relay_address_report(const common::SocketAddress& relayed, bool relay_required) {
  // ordered_json keeps the keys in the order the control service expects.
  nlohmann::ordered_json body;
  body["relay_ip"] = relayed.ip().to_string();
  body["relay_port"] = relayed.port();
  body["relay_required"] = relay_required;
  return body.dump();
}

}  // namespace wendral::vpn
