/*
 * Checks interface and DNS names character by character before they reach host commands or
 * configuration.
 */
#include "daemon/src/host/host_names.h"

#include "wendral_ipc/src/config.h"

namespace wendral {
namespace {

// Spelled-out ASCII ranges keep the answer independent of the locale; bytes of non-ASCII letters
// fail.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_valid_interface_name(std::string_view name) { return ipc::is_valid_interface_name(name); }

bool is_valid_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    if (!is_alnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

}  // namespace wendral
