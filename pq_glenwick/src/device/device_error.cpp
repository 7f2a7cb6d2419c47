/*
 * Turns a DeviceError into its printed text and an errno value into the system's message. Printing
 * looks up the kind's name by its enum number and appends whichever payload the variant holds,
 * while the errno path settles on one result shape for strerror_r and then makes the text valid
 * UTF-8.
 */
#include "pq_glenwick/src/device/device_error.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "common/debug_text.h"
#include "common/unicode.h"

namespace glenwick::device {
namespace {

// Indexed by the numeric value of Kind, so the order must follow the enum: Kind::UDPRead is 10 and
// its name sits at position 10.
constexpr std::array<std::string_view, 20> kKindNames = {
    "Socket",     "Bind",        "FCntl",          "EventQueue", "IOCtl",
    "Connect",    "SetSockOpt",  "InvalidTunnelName", "CertRequired", "GetSockName",
    "UDPRead",    "Timer",       "IfaceRead",      "DropPrivileges", "ApiSocket",
    "NoLongerValid", "BadPacket", "Tunnel",        "Other",      "IfaceShutdown",
};

// strerror_r comes in two shapes (GNU returns a pointer, POSIX an int); these two
// overloads take whichever the C library declares.
[[maybe_unused]] const char* strerror_result(const char* returned, const char* /*buf*/) {
  // The returned pointer need not be the caller's buffer, so the buffer is ignored here.
  return returned;
}
[[maybe_unused]] const char* strerror_result(int returned, const char* buf) {
  return returned == 0 ? buf : nullptr;
}

}  // namespace

std::string_view device_error_kind_name(DeviceError::Kind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : "Other";
}

std::string DeviceError::to_string() const {
  const std::string_view name = device_error_kind_name(kind_);
  // The payload is a variant, so at most one of these three tests succeeds; a kind without payload
  // falls through to the bare name.
  if (const auto* t = text()) return fmt::format("{}({})", name, common::debug_quoted(*t));
  if (const auto* e = error_number()) return fmt::format("{}({})", name, *e);
  if (const auto* io = io_error()) {
    return fmt::format("{}(IoError {{ code: {}, message: {} }})", name, io->code,
                       common::debug_quoted(io->message));
  }
  return std::string(name);
}

std::string errno_string() { return errno_string(errno); }

std::string errno_string(int32_t err) {
  char buf[256] = {};
  const char* message = strerror_result(strerror_r(err, buf, sizeof buf), buf);
  if (message == nullptr) return {};
  return common::utf8_lossy(message);
}

}  // namespace glenwick::device
