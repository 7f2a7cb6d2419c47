#pragma once
// What a successful login leaves: the header list that becomes the session's
// stored request headers, and a text (the browser's request line, "OK" for
// the test login, empty when another component received the cookies).

#include <string>

#include "daemon/src/control/client_session.h"

namespace wendral::network {

struct AuthResult {
  HeaderList headers;
  std::string text;
};

}  // namespace wendral::network
