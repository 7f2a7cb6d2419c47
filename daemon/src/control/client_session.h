#pragma once
// The client part of a session: everything a control-service client needs to
// send signed requests for one session (identity, server, stored request
// headers, the connection and its name resolution, the signing certificate) and
// what the requests leave behind (cookies, errors, the configuration's entity
// tag). The session record wraps one of these; remote logging holds one alone.
//
// Not thread-safe by design: the thread that runs a control-service operation
// holds the whole session record for the operation, blocking network exchange
// included, so requests of one session run one after another.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "daemon/src/control/http_client.h"
#include "daemon/src/dns/resolver_settings.h"
#include "daemon/src/exception.h"
#include "daemon/src/keys/key.h"

namespace wendral::network {

// Handle of a session in the registry's tables; 0 means none.
using SessionHandle = uint16_t;

// The session's stored request headers, in order: (name, value) pairs that the
// login leaves (among them "User-Agent" and "Cookie"). Names are compared byte
// for byte here, unlike a request's HeaderMap.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ClientSession {
  // `clock` and `random` must outlive the session.
  explicit ClientSession(std::string session_name,
                         const common::Clock& clock = common::SystemClock::instance(),
                         common::RandomSource& random = common::SystemRandom::instance());
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  std::string name;
  SessionHandle handle = 0;

  // Identity and server.
  std::string vpn_server;        // base URL of the control service
  std::string username;
  std::string zolt_auth_token;   // a secret: never logged
  std::string client_host_name;  // also the device's endpoint name
  std::string interface_name;

  // Request state.
  HeaderList session_headers;
  std::vector<Exception> errors;  // failed calls, appended; the tick empties it
  std::optional<std::string> config_etag;
  std::shared_ptr<HttpClient> http_client;  // built and dropped by ensure_connection
  std::optional<key::Certificate> signing_certificate;
  // Pins, name cache, DoH breaker and the DoH switch (`use_dns_over_https`).
  dns::NameResolutionState name_resolution;
  // Receives texts for the front end (a failed signature); may be empty.
  key::FrontEndNotice front_end_notice;

  // Where resolvers and trust anchors are (extra CA file), and the client's
  // limits; the defaults are the production values.
  dns::ResolverSettings resolver_settings;
  HttpClientSettings http_settings;
  const common::Clock* clock;
  common::RandomSource* random;

  [[nodiscard]] dns::ResolverContext resolver_context() const {
    return {resolver_settings, *clock, *random};
  }
};

}  // namespace wendral::network
