// The control-service client against the in-process HTTPS fixture: a signed GET
// on a reused TLS connection (a pinned host) and on a new one per request (the
// DNS-over-HTTPS path, whose client is rebuilt each time), a Dilithium5
// signature alone, and a 1 MiB configuration GET. Prints each GET's cost in
// signatures at the end (target for the reused connection: at most 2).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <string>

#include "bench/ratio_reporter.h"
#include "common/clock.h"
#include "common/testing/testing.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/host/env.h"
#include "daemon/src/keys/key.h"
#include "daemon/tests/dns/dns_test_servers.h"
#include "tests/fixtures/control_service/control_service.h"

namespace {

using namespace wendral;
using network::ClientSession;

constexpr const char* kUser = "bench@example.com";
constexpr const char* kHost = "bench-device";
constexpr const char* kProbe = "/api/client/encryption/?key_function=JSON_C2S_MESSAGE_SIGNING";

// One control service, its DoH server and the device's key, for the whole run.
struct World {
  common::testing::TempDir dir;
  fixtures::TestPki pki{dir / "ca.pem"};
  dns::testing::DohTestServer doh{pki.issue("doh.test"), [](const auto& q) {
                                    using dns::testing::DohResponse;
                                    if (!q) return DohResponse{400, "text/plain", {}, false};
                                    return DohResponse{
                                        200, "application/dns-message",
                                        dns::encode_message(dns::testing::reply_to(
                                            *q, {dns::DnsRecord::a(q->questions[0].name, 300,
                                                                   dns::Ipv4::loopback())})),
                                        false};
                                  }};
  fixtures::ControlService service{{.tls = pki.issue("control.test"), .compress = false}};
  common::FakeClock clock;
  key::Certificate cert;
  size_t config_bytes = 0;

  World() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
      ::unsetenv(name);
    }
    const std::string home = dir.path().string();
    const key::Host host{env::fixed({{"HOME", home}}), [home] {
                           return std::optional<key::UserEntry>(key::UserEntry{"bench", home});
                         }};
    cert = std::move(*key::load_or_create_signing_cert("Dilithium5", (dir / "keys").string(), host));
    service.add_user({kUser, "bench-token", "DUMMY"});
    fixtures::Device device;
    device.username = kUser;
    device.host_name = kHost;
    device.signing_public_key = cert.public_key;
    // About 1 MiB of configuration.
    nlohmann::json peers = nlohmann::json::array();
    for (int i = 0; i < 4096; ++i) {
      peers.push_back({{"endpoint_id", std::to_string(i)}, {"pad", std::string(220, 'p')}});
    }
    device.config = {{"peers", peers}};
    config_bytes = device.config.dump().size();
    service.add_device(std::move(device));
  }

  std::unique_ptr<ClientSession> session(bool pinned) {
    auto s = std::make_unique<ClientSession>("network", clock);
    s->vpn_server = "https://control.test:" + std::to_string(service.port());
    s->username = kUser;
    s->client_host_name = kHost;
    s->zolt_auth_token = "bench-token";
    s->signing_certificate = cert.clone();
    s->resolver_settings.extra_ca_file = (dir / "ca.pem").string();
    s->resolver_settings.primary_doh = {dns::Ipv4::loopback(), doh.port(), "doh.test"};
    s->resolver_settings.secondary_doh = s->resolver_settings.primary_doh;
    if (pinned) s->name_resolution.address_pins["control.test"] = {dns::Ipv4::loopback()};
    return s;
  }

  static World& get() {
    static World world;
    return world;
  }
};

void signed_get(benchmark::State& st, bool pinned) {
  auto session = World::get().session(pinned);
  World::get().service.clear_log();
  for (auto _ : st) {
    // A new timestamp, so a new message to sign: Dilithium's signing time
    // depends on the message (rejection sampling).
    World::get().clock.advance(std::chrono::milliseconds(1));
    auto r = network::get_json(*session, kProbe);
    if (!r) st.SkipWithError(r.error().message.c_str());
  }
  // TLS connections per request, as the service saw them.
  st.counters["connections_per_get"] =
      double(World::get().service.connections()) / double(st.iterations());
}

void BM_SignedGetReusedConnection(benchmark::State& st) { signed_get(st, true); }
BENCHMARK(BM_SignedGetReusedConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SignedGetNewTlsConnection(benchmark::State& st) { signed_get(st, false); }
BENCHMARK(BM_SignedGetNewTlsConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OqsSignDilithium5(benchmark::State& st) {
  const auto& cert = World::get().cert;
  // The signed headers' message, with a new timestamp each time (see signed_get).
  int64_t timestamp = 1'750'000'000'000;
  for (auto _ : st) {
    const std::string message = fmt::format("{}\n{}\n{}\n", kHost, kUser, ++timestamp);
    const std::vector<uint8_t> bytes(message.begin(), message.end());
    auto sig = key::oqs_sign(cert.algorithm, cert, bytes, nullptr);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_OqsSignDilithium5)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GetConfig1MiB(benchmark::State& st) {
  auto session = World::get().session(true);
  for (auto _ : st) {
    session->config_etag.reset();  // a full reply every time
    auto r = network::get_config(*session);
    if (!r) st.SkipWithError(r.error().message.c_str());
  }
  st.SetBytesProcessed(int64_t(st.iterations() * World::get().config_bytes));
  World::get().service.clear_log();
}
BENCHMARK(BM_GetConfig1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_and_print_ratios(
      argc, argv,
      "Signed GET against one Dilithium5 signature (target for the reused connection: <= 2)",
      [](const bench::RatioReporter& r) {
        r.print_ratio("signed GET, reused TLS connection",
                      "BM_SignedGetReusedConnection/real_time", "BM_OqsSignDilithium5/real_time");
        r.print_ratio("signed GET, new TLS connection",
                      "BM_SignedGetNewTlsConnection/real_time", "BM_OqsSignDilithium5/real_time");
      });
}
