#pragma once
// The variables every VPN start reads from the environment for its session,
// read and checked in one place. Start-up reads them first, so that a
// malformed value ends it at once with its variable named (status 1) instead
// of failing every start, a login each time, for as long as the daemon runs;
// each VPN start reads them again the same way (a CA file may have gone
// since) and fails with the same text.

#include <cstdint>
#include <string>

#include "daemon/src/dns/name_cache.h"
#include "daemon/src/exception.h"
#include "daemon/src/host/env.h"

namespace wendral::session {

inline constexpr uint16_t kDefaultSecureRelayPort = 8080;

struct StartEnvironment {
  // WENDRAL_SECURE_RELAY_PORT; anything but a number from 0 to 65535 gives
  // 8080 (nothing uses it yet).
  uint16_t secure_relay_port = kDefaultSecureRelayPort;
  // WENDRAL_MAX_CONNECTION_ATTEMPTS: 0 to 4294967295 (default 0).
  uint32_t max_connection_attempts = 0;
  // WENDRAL_INJECTION_PORT: 0 to 65535 (default 0).
  uint16_t injection_port = 0;
  // WENDRAL_RESOLVE (network::parse_pinned_addresses); unset: localhost only.
  dns::AddressPins address_pins;
  // WENDRAL_EXTRA_CA_FILE: a readable file with a PEM certificate; empty or
  // unset: none.
  std::string extra_ca_file;
};

// Numbers are decimal with one optional "+". Errors: InvalidValue "Invalid
// {VARIABLE} value {text}: {why}" for the first malformed one, in the order
// above.
[[nodiscard]] ExResult<StartEnvironment> read_start_environment(const env::Lookup& env);

}  // namespace wendral::session
