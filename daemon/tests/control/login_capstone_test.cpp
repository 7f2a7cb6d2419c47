// A device's first session start against the control service, as far as the
// login, keys and registration go: from an empty key directory, over HTTPS
// with a certificate of a test CA made here (the service's name known only to
// a loopback DNS-over-HTTPS server), with the test as the user's browser and
// as the administrator who approves the device. The start runs under the
// registry's sessions lock, as session start does.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/testing/testing.h"
#include "daemon/src/control/auth_o365.h"
#include "daemon/src/control/callback_call.h"
#include "daemon/src/control/key_policy.h"
#include "daemon/src/control/keypair_to_server.h"
#include "daemon/src/control/registration.h"
#include "daemon/src/control/request_headers.h"
#include "daemon/src/session/session.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/control/login_test_support.h"
#include "daemon/tests/dns/dns_test_servers.h"
#include "oqs/tests/test_keys.h"

namespace wendral::network {
namespace {

using dns::Ipv4;
using dns::testing::DohTestServer;
using fixtures::ControlService;
using fixtures::SignatureVerdict;
using fixtures::TestPki;
using nlohmann::json;

constexpr const char* kUnknownUser = "mallory@example.com";

// Ends a login still running when a test stops early.
struct DestroyOnExit {
  session::Registry& registry;
  SessionHandle handle;
  ~DestroyOnExit() { registry.set_session_status(handle, SessionStatus::Destroy); }
};

// What the start saw, step by step.
struct StartLog {
  std::optional<Exception> login_error;
  HeaderList headers;
  std::string signing_algorithm, handshake_method;
  std::optional<Exception> first_registration;
  int registration_checks = 0;
  std::optional<key::KeypairData> first_pair, renewed_pair;
  keypair_to_server::FrontEndTexts texts;
};

class LoginCapstone : public ::testing::Test {
 protected:
  LoginCapstone() {
    testing::unset_proxy_environment();
    add_user(testing::kUser);
    service.state()->key_validity_minutes = 60;
  }

  void add_user(const std::string& name) {
    service.add_user({name, testing::kToken, "O365"});
  }

  std::unique_ptr<session::Session> record(const std::string& user, const std::string& token) {
    auto s = std::make_unique<session::Session>("network", clock);
    s->vpn_server = "https://control.test:" + std::to_string(service.port()) + "/";
    s->username = user;
    s->zolt_auth_token = token;
    s->client_host_name = testing::kHostName;
    s->key_dir = (dir / "keys").string();
    s->resolver_settings = testing::isolated_resolvers(dir.path());
    s->resolver_settings.extra_ca_file = (dir / "ca.pem").string();
    s->resolver_settings.primary_doh = {Ipv4::loopback(), doh.port(), "doh.test"};
    return s;
  }

  // The browser: opens the link, which sends it on to the login page with
  // the login cookie, follows the login page's redirect to the listener. The
  // login page's status.
  int follow_link(const std::string& open_text, std::string* reply_page = nullptr) {
    const auto started = testing::browser_start(open_text);
    const std::string link = started.location;
    const std::string prefix = "https://control.test:" + std::to_string(service.port());
    EXPECT_TRUE(link.starts_with(prefix + "/client/login_o365/?")) << link;
    httplib::SSLClient browser("control.test", service.port());
    browser.set_ca_cert_path((dir / "ca.pem").string().c_str());
    browser.set_hostname_addr_map({{"control.test", "127.0.0.1"}});
    browser.enable_server_certificate_verification(true);
    auto page = browser.Get(link.substr(prefix.size()).c_str());
    if (!page) return -1;
    if (page->status != 302) return page->status;
    const std::string location = page->get_header_value("Location");
    const std::string origin = "http://127.0.0.1:" + std::to_string(testing::callback_port(open_text));
    EXPECT_TRUE(location.starts_with(origin + "/?csrftoken=")) << location;
    const auto reply = testing::browser_call(
        testing::callback_port(open_text),
        "GET " + location.substr(origin.size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
            "User-Agent: CapstoneBrowser/1.0\r\nCookie: stale=1; " + started.cookie +
            "\r\n\r\n");
    if (reply_page != nullptr) *reply_page = reply.bytes;
    return 302;
  }

  key::Host key_host() const {
    const std::string home = dir.path().string();
    return {env::fixed({{"HOME", home}}),
            [home] { return std::optional<key::UserEntry>(key::UserEntry{"alice", home}); }};
  }

  common::testing::TempDir dir;
  TestPki pki{dir / "ca.pem"};
  DohTestServer doh{pki.issue("doh.test"), testing::doh_answering(Ipv4::loopback(), 300)};
  common::FakeClock clock{common::Seconds(1000), common::Seconds(1'750'000'000)};
  ControlService service{{.tls = pki.issue("control.test"), .clock = &clock}};
  auth_o365::LoginSettings login_settings{.accept_poll = std::chrono::milliseconds(20)};
};

TEST_F(LoginCapstone, FirstStartFromEmptyKeyDirectory) {
  testing::FrontEndRig rig(record(testing::kUser, testing::kToken));
  session::Registry& registry = rig.registry();
  const SessionHandle h = rig.handle();
  StartLog seen;

  auto start = std::async(std::launch::async, [&] {
    return registry.start_session(h, [&](session::Session& s) -> ExResult<void> {
      const key::Host host = key_host();
      auto signing = key::load_or_create_signing_cert("Dilithium5", s.key_dir, host);
      auto handshake = key::load_or_create_handshake_cert(s.key_dir, host);
      auto pq = key::load_or_create_pq_keypair(s.key_dir, host, [] {
        const auto& k = oqs::testing::mceliece_test_keys();
        return ExResult<oqs::KemKeyPair>(
            oqs::KemKeyPair{k.public_key, common::SecretBytes(std::span<const uint8_t>(k.secret_key))});
      });
      if (!signing || !handshake || !pq) return ex(ExceptionType::CertificateError, "keys");
      s.signing_certificate = signing->clone();

      registry.set_session_status(h, SessionStatus::Auth);
      auto login = auth_o365::authenticate(s, s.session_listener, registry, login_settings);
      if (!login) {
        seen.login_error = login.error();
        return common::fail(login.error());
      }
      s.session_headers = login->headers;
      seen.headers = login->headers;
      registry.queue_handle_message(h, "/auth Succeeded");
      registry.set_session_status(h, SessionStatus::Running);

      seen.signing_algorithm = key::algorithm_from_reply(
          key::get_encryption_algorithm(s, key::kMessageSigningFunction),
          key::kMessageSigningFunction).value_or("");
      seen.handshake_method = key::algorithm_from_reply(
          key::get_encryption_algorithm(s, key::kHandshakeMethodFunction),
          key::kHandshakeMethodFunction).value_or("");
      key::KeyPolicy policy = key::get_key_rotation_policy(s);
      auto reg_pair = key::generate_registration_keypair(policy, clock);
      if (!reg_pair) return common::fail(reg_pair.error());
      const registration::RegistrationKeys keys{":", *signing, handshake->public_key,
                                                pq->public_key_path, *reg_pair};
      ExResult<json> registered = ex(ExceptionType(0), "not yet");
      for (int i = 0; i < 500; ++i) {  // the approval wait, bounded
        ++seen.registration_checks;
        registered = registration::ensure_registered(s, {registry}, s.client_host_name, keys);
        if (registered) break;
        if (!seen.first_registration) seen.first_registration = registered.error();
        const auto kind = registered.error().exception_type;
        if (kind != ExceptionType(38) && kind != ExceptionType::RegistrationStatusPending) {
          return common::fail(registered.error());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!registered) return common::fail(registered.error());
      policy["key_validity_minutes"] = (*registered)[0].value("key_validity_minutes", 1);

      std::optional<key::KeypairData> pair;
      auto made = key::generate_rotating_keypair(policy, nullptr, clock);
      if (!made) return ex(made.error().exception_type, "Key generate failed.");
      pair = std::move(*made);
      keypair_to_server::send_keypair(s, pair, seen.texts, /*reset=*/true);
      keypair_to_server::schedule_time_update(clock, pair);
      seen.first_pair = pair->clone();
      // The tick renews the key at its expiry; the windows join.
      clock.set_wall(*pair->expiry);
      auto renewed = key::generate_rotating_keypair(policy, &*pair, clock);
      if (!renewed) return common::fail(renewed.error());
      pair = std::move(*renewed);
      keypair_to_server::send_keypair(s, pair, seen.texts, /*reset=*/false);
      seen.renewed_pair = pair->clone();
      return {};
    });
  });
  const DestroyOnExit end_login{registry, h};

  // The browser follows the link through the login page.
  const auto open = rig.wait_for_text("/open ");
  ASSERT_TRUE(open.has_value());
  std::string page;
  EXPECT_EQ(follow_link(*open, &page), 302);
  EXPECT_EQ(page, auth_o365::kReplyPage);
  // The administrator approves the device once it asked. Before asking, the
  // start finishes the login, puts its questions to the service over TLS and
  // makes the registration key pair, which on a busy machine under
  // ThreadSanitizer has taken over 20 s: the wait guards against a hang only.
  ASSERT_TRUE(rig.wait_for_text("/msg stdout: Your registration request was submitted",
                                std::chrono::minutes(2))
                  .has_value());
  service.state()->find_device(testing::kUser, testing::kHostName)->approved = true;
  ASSERT_EQ(start.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  ASSERT_EQ(start.get(), h) << (seen.login_error ? seen.login_error->debug() : "");

  // Keys were made in the empty directory.
  EXPECT_GE(std::distance(std::filesystem::directory_iterator(dir / "keys"),
                          std::filesystem::directory_iterator()), 6);
  // The browser session's cookies and the browser's own headers.
  const auto browser = service.state()->browser_sessions;
  ASSERT_EQ(browser.size(), 1u);
  const fixtures::BrowserSession& bs = browser.begin()->second;
  EXPECT_EQ(find_header_value(seen.headers, "Cookie"),
            "csrftoken=" + bs.csrf_token + "; sessionid=" + bs.session_id);
  EXPECT_EQ(find_header_value(seen.headers, "User-Agent"), "CapstoneBrowser/1.0");
  EXPECT_EQ(seen.signing_algorithm, "Dilithium5");
  EXPECT_EQ(seen.handshake_method, "QuillfernPQ");
  // Pending first, with its text for the front end; approved later.
  ASSERT_TRUE(seen.first_registration.has_value());
  EXPECT_EQ(seen.first_registration->exception_type, ExceptionType(38));
  EXPECT_GE(seen.registration_checks, 2);
  const auto texts = rig.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "/auth Succeeded"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "/msg stdout: Endpoint registration completed successfully."),
            texts.end());
  // The rotating key: uploaded with reset "1" and activated, renewed from its
  // expiry with reset "0".
  EXPECT_TRUE(seen.texts.empty());
  ASSERT_TRUE(seen.first_pair && seen.renewed_pair);
  EXPECT_TRUE(seen.first_pair->activated);
  EXPECT_TRUE(seen.renewed_pair->activated);
  const auto device = *service.state()->find_device(testing::kUser, testing::kHostName);
  ASSERT_EQ(device.rotating_keys.size(), 2u);
  EXPECT_TRUE(device.rotating_keys[0].reset);
  EXPECT_FALSE(device.rotating_keys[1].reset);
  EXPECT_EQ(device.rotating_keys[0].key_content, seen.first_pair->public_key.base64_text);
  EXPECT_EQ(device.rotating_keys[1].key_content, seen.renewed_pair->public_key.base64_text);
  EXPECT_EQ(seen.renewed_pair->expiry, clock.wall_now() + std::chrono::hours(1));

  // What the service checked: no signature failed; every request after the
  // registration was signed by the registered device; every POST carried the
  // browser session's CSRF token.
  const auto log = service.requests();
  std::map<SignatureVerdict, int> verdicts;
  bool registered = false;
  for (const auto& r : log) {
    ++verdicts[r.signature];
    EXPECT_NE(r.signature, SignatureVerdict::kInvalid) << r.target;
    if (registered) {
      EXPECT_EQ(r.signature, SignatureVerdict::kValid) << r.target;
    }
    if (r.method == "POST" && r.path == "/api/client/registration/") registered = true;
    if (r.path.starts_with("/api/")) {
      EXPECT_EQ(r.cookie("sessionid"), bs.session_id) << r.target;
      EXPECT_LT(r.reply_status, 300) << r.target;
    }
    if (r.method == "POST") {
      EXPECT_EQ(r.header("X-CSRFTOKEN"), bs.csrf_token) << r.target;
    }
  }
  const auto checks = service.state()->body_signatures;
  EXPECT_EQ(checks.size(), 5u);
  for (const auto& c : checks) EXPECT_TRUE(c.valid) << c.path << " " << c.field;
  std::cout << "capstone: " << log.size() << " requests (" << verdicts[SignatureVerdict::kValid]
            << " X-ZOLT-SIG valid, " << verdicts[SignatureVerdict::kUnknownDevice]
            << " signed before the device was known, " << verdicts[SignatureVerdict::kUnsigned]
            << " unsigned: the browser's login page), " << checks.size()
            << " body signatures valid, " << seen.registration_checks
            << " registration checks\n";
}

TEST_F(LoginCapstone, UnknownUserLoginEndsWhenTheSessionIsDestroyed) {
  testing::FrontEndRig rig(record(kUnknownUser, testing::kToken));
  session::Registry& registry = rig.registry();
  const SessionHandle h = rig.handle();
  auto start = std::async(std::launch::async, [&] {
    return registry.start_session(h, [&](session::Session& s) -> ExResult<void> {
      registry.set_session_status(h, SessionStatus::Auth);
      auto login = auth_o365::authenticate(s, false, registry, login_settings);
      if (!login) return common::fail(login.error());
      return {};
    });
  });
  const DestroyOnExit end_login{registry, h};
  const auto open = rig.wait_for_text("/open ");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(follow_link(*open), 403);
  // The front end gives up: destroy waits for the start, which sees Destroy.
  registry.destroy_session(h);
  ASSERT_EQ(start.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(start.get(), 0);
  EXPECT_TRUE(service.state()->browser_sessions.empty());
}

TEST_F(LoginCapstone, WrongTokenAndExpiredCertificate) {
  // A wrong auth token: the service refuses the status GET.
  testing::FrontEndRig rig(record(testing::kUser, "tok-wrong"));
  auto s = record(testing::kUser, "tok-wrong");
  s->handle = rig.handle();
  s->signing_certificate = testing::signing_certificate(dir / "keys");
  auto reg_pair = key::generate_registration_keypair(key::make_key_policy("Curve25519"), clock);
  ASSERT_TRUE(reg_pair);
  const std::vector<uint8_t> handshake(32, 1);
  const registration::RegistrationKeys keys{":", *s->signing_certificate, handshake,
                                            (dir / "none.pqkey").string(), *reg_pair};
  auto registered = registration::ensure_registered(*s, {rig.registry()}, s->client_host_name, keys);
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().exception_type, ExceptionType::RegistrationFailure);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].reply_status, 403);

  // An expired server certificate: the encryption query falls back, and the
  // failure is in the session's errors.
  ControlService expired{{.tls = pki.issue("control.test", TestPki::Validity::kExpired)}};
  s->vpn_server = "https://control.test:" + std::to_string(expired.port()) + "/";
  s->errors.clear();
  EXPECT_EQ(key::get_encryption_algorithm(*s, key::kMessageSigningFunction),
            (json{{"JSON_C2S_MESSAGE_SIGNING", "Dilithium5"}}));
  ASSERT_EQ(s->errors.size(), 1u);
  EXPECT_EQ(s->errors[0].exception_type, ExceptionType::ServerConnectionError);
  EXPECT_TRUE(expired.requests().empty());
}

}  // namespace
}  // namespace wendral::network
