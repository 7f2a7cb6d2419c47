#include "pq_glenwick/src/handshakecert/handshake_cert.h"

#include <fmt/format.h>

namespace glenwick::handshakecert {

std::string HandshakeCert::fmt() const {
  return ::fmt::format("HandshakeCert {{ public_key: {}, private_key: (Secret key) }}",
                       public_key_.fmt());
}

}  // namespace glenwick::handshakecert
