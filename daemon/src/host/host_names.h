#pragma once
// Checks for values that end up in host command lines or host configuration
// files. Host commands run without a shell (the runner splits at blanks), so a
// value that passes these checks can neither add an argument nor a line.

#include <string_view>

namespace wendral {

// A Linux interface name: 1 to 15 characters of letters, digits, "_", "." and "-"
// (not "." or ".."); ipc::is_valid_interface_name.
[[nodiscard]] bool is_valid_interface_name(std::string_view name);

// A DNS name as written into the resolver's search list: letters, digits, "-",
// "_" and dots, at most 253 characters. The empty name is not valid.
[[nodiscard]] bool is_valid_dns_name(std::string_view name);

}  // namespace wendral
