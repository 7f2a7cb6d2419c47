#include "daemon/src/host/os_error.h"

#include <fmt/format.h>

#include <cstring>

namespace wendral {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof(buf));
  return fmt::format("{} (os error {})", text, err);
}

}  // namespace wendral
