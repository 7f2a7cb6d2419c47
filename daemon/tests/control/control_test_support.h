#pragma once
// What the control-service client tests share: a device identity with a real
// signing certificate from the key store, registered with a control-service
// fixture, and a client session pointed at that fixture whose resolvers can
// reach nothing but loopback test servers.

#include <filesystem>
#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "common/random.h"
#include "daemon/src/control/client_session.h"
#include "daemon/src/keys/key.h"
#include "daemon/tests/dns/dns_test_servers.h"
#include "tests/fixtures/control_service/control_service.h"

namespace wendral::network::testing {

inline constexpr const char* kUser = "alice@example.com";
inline constexpr const char* kHostName = "alice-laptop";
inline constexpr const char* kToken = "tok-5e1f0c7a9b2d4e8f";

// Removes the standard proxy variables from the process environment: every
// request of these tests goes straight to a loopback server.
void unset_proxy_environment();

// The device's signing certificate, made (or loaded) by the key store in
// `key_dir` as session start does.
[[nodiscard]] key::Certificate signing_certificate(const std::filesystem::path& key_dir,
                                                   const std::string& algorithm = "Dilithium5");

// Resolver settings for a test in `dir`: both DoH servers at a closed loopback
// port, a resolver configuration naming a closed loopback name server, the
// hosts file "hosts" in `dir` (empty unless the test writes it), no fallback
// name servers.
[[nodiscard]] dns::ResolverSettings isolated_resolvers(const std::filesystem::path& dir);

// A DNS-over-HTTPS handler that answers every A query with `address`.
[[nodiscard]] dns::testing::DohTestServer::Handler doh_answering(dns::Ipv4 address,
                                                                 uint32_t ttl);

// Fills the session's identity (kUser, kHostName, kToken, the certificate) and
// points it at `server_url`.
void set_identity(ClientSession& session, const std::string& server_url,
                  key::Certificate certificate);

// Every captured log message, one per line.
[[nodiscard]] std::string all_lines(const common::log::CaptureSink& sink);

// The user and the device of `session` in the fixture.
void register_with(fixtures::ControlService& service, const ClientSession& session);

}  // namespace wendral::network::testing
