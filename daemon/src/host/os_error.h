#pragma once
// Text forms of operating-system errors as the daemon's logs and Exceptions show them.

#include <string>

#include "daemon/src/exception.h"

namespace wendral {

// "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error_text(int err);

// The Exception of a failed operating-system call: kind 19 (SystemError).
[[nodiscard]] inline Exception system_exception(std::string message) {
  return Exception(ExceptionType::SystemError, std::move(message));
}

}  // namespace wendral
