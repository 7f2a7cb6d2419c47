/*
 * Reads the session's environment variables through the given lookup into one struct, where the
 * first malformed value ends the read with an error, so a caller never gets a partly filled
 * result.
 */
#include "daemon/src/session/start_environment.h"

#include <fmt/format.h>

#include "daemon/src/control/pinned_addresses.h"
#include "daemon/src/dns/root_store.h"
#include "daemon/src/host/strings.h"

namespace wendral::session {
namespace {

common::Unexpected<Exception> malformed_variable(std::string_view variable, std::string_view value,
                                                 std::string_view why) {
  // With WENDRAL_INJECTION_PORT set to 70000 the text is "Invalid WENDRAL_INJECTION_PORT value
  // 70000: not a number from 0 to 65535".
  return ex(ExceptionType::InvalidValue,
            fmt::format("Invalid {} value {}: {}", variable, value, why));
}

}  // namespace

ExResult<StartEnvironment> read_start_environment(const env::Lookup& env) {
  StartEnvironment out;
  if (auto value = env("WENDRAL_SECURE_RELAY_PORT")) {
    // Unlike the injection port below, a bad value here falls back to the default and does not
    // fail the start.
    out.secure_relay_port = strings::parse_u16(*value).value_or(kDefaultSecureRelayPort);
  }
  if (auto value = env("WENDRAL_MAX_CONNECTION_ATTEMPTS")) {
    const auto attempts = strings::parse_u32(*value);
    if (!attempts) {
      return malformed_variable("WENDRAL_MAX_CONNECTION_ATTEMPTS", *value,
                                "not a number from 0 to 4294967295");
    }
    out.max_connection_attempts = *attempts;
  }
  if (auto value = env("WENDRAL_INJECTION_PORT")) {
    const auto port = strings::parse_u16(*value);
    if (!port) {
      return malformed_variable("WENDRAL_INJECTION_PORT", *value, "not a number from 0 to 65535");
    }
    out.injection_port = *port;
  }
  const auto resolve = env("WENDRAL_RESOLVE");
  // An unset variable is parsed as empty text, which must stay acceptable to the parser: the error
  // branch dereferences resolve.
  auto pins = network::parse_pinned_addresses(resolve.value_or(""));
  if (!pins) {
    return malformed_variable("WENDRAL_RESOLVE", *resolve, pins.error().message);
  }
  out.address_pins = std::move(*pins);
  out.extra_ca_file = env("WENDRAL_EXTRA_CA_FILE").value_or("");
  if (!out.extra_ca_file.empty()) {
    // Opened only as a check: the store is dropped after the if, and the result carries just the
    // path.
    if (auto roots = network::RootStore::open(out.extra_ca_file); !roots) {
      return malformed_variable("WENDRAL_EXTRA_CA_FILE", out.extra_ca_file, roots.error().message);
    }
  }
  return out;
}

}  // namespace wendral::session
