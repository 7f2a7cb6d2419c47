/*
 * Builds the surroundings of a control-client test: a process without proxy variables, a signing
 * certificate kept under the test's directory, resolvers aimed at closed loopback ports, and
 * matching identities on both sides. The certificate goes into the session through set_identity,
 * and register_with then copies the session's identity into the fixture, so that order matters.
 */
#include "daemon/tests/control/control_test_support.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/src/host/env.h"
#include "daemon/tests/dns/dns_test_servers.h"

namespace wendral::network::testing {

void unset_proxy_environment() {
  // The change is process-wide and is not undone afterwards; a name that is not set is no error.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

key::Certificate signing_certificate(const std::filesystem::path& key_dir,
                                     const std::string& algorithm) {
  // The parent of key_dir acts as the home directory: "/tmp/t/keys" gives HOME "/tmp/t".
  const std::string home = key_dir.parent_path().string();
  const key::Host host{env::fixed({{"HOME", home}}), [home] {
                         return std::optional<key::UserEntry>(key::UserEntry{"alice", home});
                       }};
  auto cert = key::load_or_create_signing_cert(algorithm, key_dir.string(), host);
  EXPECT_TRUE(cert.has_value()) << cert.error().debug();
  return std::move(*cert);
}

dns::ResolverSettings isolated_resolvers(const std::filesystem::path& dir) {
  dns::ResolverSettings settings;
  const dns::DohServer dead{dns::Ipv4::loopback(), dns::testing::closed_port(), "doh.test"};
  settings.primary_doh = dead;
  settings.secondary_doh = dead;
  settings.doh_timeout = std::chrono::seconds(30);
  settings.resolv_conf_path = (dir / "resolv.conf").string();
  settings.hosts_path = (dir / "hosts").string();
  settings.fallback_name_servers.clear();
  // A name server nobody answers for: names outside the hosts file fail fast.
  settings.name_server_port = dns::testing::closed_port();
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  // Append mode creates the file if it is missing but keeps entries a test wrote earlier, whereas
  // resolv.conf above is rewritten on each call.
  std::ofstream(dir / "hosts", std::ios::app) << "";
  return settings;
}

dns::testing::DohTestServer::Handler doh_answering(dns::Ipv4 address, uint32_t ttl) {
  // Captured by value, so the handler can outlive this call.
  return [address, ttl](const std::optional<dns::DnsReply>& q) {
    using dns::testing::DohResponse;
    if (!q) return DohResponse{400, "text/plain", {}, false};
    // Only the first question is answered, so a parsed query must hold at least one.
    const auto answer = dns::DnsRecord::a(q->questions[0].name, ttl, address);
    return DohResponse{200, "application/dns-message",
                       dns::encode_message(dns::testing::reply_to(*q, {answer})), false};
  };
}

void set_identity(ClientSession& session, const std::string& server_url,
                  key::Certificate certificate) {
  session.vpn_server = server_url;
  session.username = kUser;
  session.client_host_name = kHostName;
  session.zolt_auth_token = kToken;
  session.signing_certificate = std::move(certificate);
}

// The last message ends in a newline too; an empty sink gives an empty string.
std::string all_lines(const common::log::CaptureSink& sink) {
  std::string out;
  for (const auto& line : sink.lines()) out += line.message + "\n";
  return out;
}

// The session must already hold its certificate, which is dereferenced here without a check.
void register_with(fixtures::ControlService& service, const ClientSession& session) {
  service.add_user({session.username, session.zolt_auth_token, "DUMMY"});
  fixtures::Device device;
  device.username = session.username;
  device.host_name = session.client_host_name;
  device.sig_algorithm = session.signing_certificate->algorithm;
  device.signing_public_key = session.signing_certificate->public_key;
  device.approved = true;
  service.add_device(std::move(device));
}

}  // namespace wendral::network::testing
