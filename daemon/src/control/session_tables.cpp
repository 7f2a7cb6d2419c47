/*
 * Gives session statuses fixed names for text output, keeping an absent status distinct from a
 * present one.
 */
#include "daemon/src/control/session_tables.h"

#include <fmt/format.h>

namespace wendral::network {

std::string_view session_status_name(SessionStatus status) {
  switch (status) {
    case SessionStatus::Active: return "Active";
    case SessionStatus::Auth: return "Auth";
    case SessionStatus::Running: return "Running";
    case SessionStatus::Destroy: return "Destroy";
  }
  // Reached for a value outside the enumerators, such as a cast byte 9.
  return "Unknown";
}

std::string session_status_debug(std::optional<SessionStatus> status) {
  return status ? fmt::format("Some({})", session_status_name(*status)) : std::string("None");
}

}  // namespace wendral::network
