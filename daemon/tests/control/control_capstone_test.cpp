// A whole run of the control-service client as the daemon makes it: the server
// URL names a host that only the loopback DNS-over-HTTPS server knows, the
// control service speaks HTTPS with a certificate of a test CA made here, and
// the device signs with its real Dilithium5 certificate from the key store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/control/request_headers.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/dns/dns_test_servers.h"

namespace wendral::network {
namespace {

using dns::Ipv4;
using dns::testing::DohTestServer;
using fixtures::ControlService;
using fixtures::Reply;
using fixtures::SignatureVerdict;
using fixtures::TestPki;
using nlohmann::json;

// Sets up what both tests share: a trusted CA, a DoH server that answers with loopback, and a
// session that resolves through it. Members are initialised before the constructor body, so the
// DoH server already has its port when the settings are filled in. The identity is left to each
// test.
class ControlCapstone : public ::testing::Test {
 protected:
  ControlCapstone() {
    testing::unset_proxy_environment();
    session.resolver_settings = testing::isolated_resolvers(dir.path());
    session.resolver_settings.extra_ca_file = (dir / "ca.pem").string();
    session.resolver_settings.primary_doh = {Ipv4::loopback(), doh.port(), "doh.test"};
  }

  // The URL ends in a slash, so a path appended to it must start without one, as the redirect
  // target below does.
  std::string url_of(const ControlService& s) const {
    return "https://control.test:" + std::to_string(s.port()) + "/";
  }

  common::testing::TempDir dir;
  TestPki pki{dir / "ca.pem"};
  DohTestServer doh{pki.issue("doh.test"), testing::doh_answering(Ipv4::loopback(), 300)};
  ControlService service{{.tls = pki.issue("control.test")}};
  // Holds a valid certificate for the same host name on another port. A redirect wrongly followed
  // would therefore succeed and show up in its request log, instead of being hidden by a TLS
  // failure.
  ControlService elsewhere{{.tls = pki.issue("control.test")}};
  common::FakeClock clock{common::Seconds(1000), common::Seconds(1'750'000'000)};
  ClientSession session{"network", clock};
};

// Six requests go out in a fixed order, and the checks at the end index the log by it: 0
// encryption, 1 key upload, 2 and 3 configuration, 4 relays, 5 registration.
TEST_F(ControlCapstone, SignedHttpsRunThroughDnsOverHttps) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  // Captures down to Trace, the most talkative level, because the search for secrets at the end is
  // only as good as what was recorded.
  common::log::ScopedSink scope(sink, common::log::Level::Trace);

  const key::Certificate cert = testing::signing_certificate(dir / "keys", "Dilithium5");
  const std::string private_b64 = common::base64_encode(cert.private_key.span());
  testing::set_identity(session, url_of(service), cert.clone());
  testing::register_with(service, session);
  const auto browser = service.open_browser_session(testing::kUser);
  session.session_headers = {{"User-Agent", "Wendral/0.1"}, {"Cookie", browser.cookie_header()}};
  // Gives the device a configuration with one known peer, so the first fetch has content to
  // compare and the second has something unchanged to report.
  service.state()->find_device(testing::kUser, testing::kHostName)->config = {
      {"peers", json::array({{{"endpoint_id", "1f0e"}}})}};

  // The encryption GET.
  auto encryption = get_json(session, "/api/client/encryption/?key_function=JSON_C2S_MESSAGE_SIGNING");
  ASSERT_TRUE(encryption) << encryption.error().debug();
  EXPECT_EQ(*encryption, (json{{"JSON_C2S_MESSAGE_SIGNING", {{{"algorithm_name", "Dilithium5"}}}}}));

  // A key upload POST, authenticated by the browser session's cookies.
  const std::vector<uint8_t> rotating_public(32, 7);
  // The signature covers the 32 raw key bytes, not their base64 text, which is made only for the
  // JSON below.
  auto key_signature = key::oqs_sign(cert.algorithm, cert, rotating_public, nullptr);
  ASSERT_TRUE(key_signature);
  const json upload = {{"endpoint", testing::kHostName},
                       {"key_content", common::base64_encode(rotating_public)},
                       {"key_type", "curve25519"},
                       {"reset", "1"},
                       {"signature", common::base64_encode(*key_signature)},
                       {"signature_algorithm", "Dilithium5"}};
  auto posted = post_json(session, "/api/client/key/?format=json", upload.dump());
  ASSERT_TRUE(posted) << posted.error().debug();
  EXPECT_EQ(posted->status, 200);
  EXPECT_TRUE(posted->json.contains("activation_timestamp")) << posted->json.dump();

  // The configuration, then unchanged.
  auto config = get_config(session);
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_EQ((*config)["peers"][0]["endpoint_id"], "1f0e");
  // The first fetch left an entity tag in the session, so this one is conditional and is answered
  // with 304, seen later as log[3].
  EXPECT_EQ(get_config(session).error().exception_type, ExceptionType::ConfigurationUnchanged);

  // A 502, and a redirect to another origin that is not followed.
  Reply gateway;
  gateway.status = 502;
  gateway.content_type = "text/html";
  gateway.body = "<html>502 Bad Gateway</html>";
  service.script("GET", "/api/client/connection-relays/", gateway);
  auto relays = get_json(session, "/api/client/connection-relays/");
  ASSERT_FALSE(relays);
  // The caller gets ServerResponse502, while the session's error list gets a ServerConnectionError
  // with other wording. The list is compared further down.
  EXPECT_EQ(relays.error(), Exception(ExceptionType::ServerResponse502, "502 BAD GATEWAY"));
  // The redirect also turns the CSRF token over: the session cookie stays.
  Reply moved_reply = Reply::redirect(url_of(elsewhere) + "api/client/registration/");
  const std::string rotated_csrf = "rotatedCsrf5b0c7e21";
  moved_reply.set_cookies = {"csrftoken=" + rotated_csrf + "; Path=/; SameSite=Lax"};
  service.script("GET", "/api/client/registration/", moved_reply);
  auto moved = get_json(session, "/api/client/registration/");
  // A redirect that is not followed counts as a reply like any other, so the call succeeds.
  ASSERT_TRUE(moved) << moved.error().debug();
  EXPECT_TRUE(elsewhere.requests().empty());
  // Cookies are merged by name: the new csrftoken replaces the old one and sessionid, which the
  // reply did not mention, stays.
  EXPECT_EQ(get_cookie_value(session.session_headers, "csrftoken"), rotated_csrf);
  EXPECT_EQ(get_cookie_value(session.session_headers, "sessionid"), browser.session_id);
  // Of the whole run only the 502 is recorded; neither the 304 nor the redirect counts as an error
  // of the session.
  EXPECT_EQ(session.errors,
            std::vector<Exception>{Exception(ExceptionType::ServerConnectionError, "502 Bad Gateway")});

  // The service saw every request signed by the device, over the DoH answer.
  const auto log = service.requests();
  ASSERT_EQ(log.size(), 6u);
  for (const auto& r : log) {
    EXPECT_EQ(r.signature, SignatureVerdict::kValid)
        << r.target << ": " << fixtures::verdict_name(r.signature);
    EXPECT_EQ(r.header("X-ZOLT-SIG-ALGO"), "Dilithium5");
  }
  // The upload came before the redirect that changed the token, so it still carries the one the
  // browser session began with.
  EXPECT_EQ(log[1].header("X-CSRFTOKEN"), browser.csrf_token);
  EXPECT_EQ(log[1].reply_status, 200);
  EXPECT_EQ(log[3].reply_status, 304);
  // One lookup serves all six requests, since the answer is cached for 300 seconds and the fake
  // clock does not move.
  EXPECT_EQ(doh.requests(), 1);
  ASSERT_EQ(service.state()->find_device(testing::kUser, testing::kHostName)->rotating_keys.size(), 1u);

  // Nothing secret reached the log, at Trace level.
  const std::string text = testing::all_lines(*sink);
  // These two messages must be present, which shows that Trace lines were really captured. With an
  // empty log the search for secrets would pass without proving anything.
  EXPECT_NE(text.find("Message to sign="), std::string::npos);
  EXPECT_NE(text.find("Get cookieval for"), std::string::npos);
  // The 40 characters from the middle of the private key catch a log line that shows the key cut
  // or wrapped, where the full text would not match. A failure prints at most 12 characters of the
  // secret.
  for (const std::string& secret :
       {std::string(testing::kToken), browser.session_id, browser.csrf_token, rotated_csrf,
        private_b64,
        private_b64.substr(private_b64.size() / 2, 40)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret.substr(0, 12);
  }
}

// DoH sends the client to a server of the right address whose certificate is wrong in one respect:
// issued for other.test, or for control.test but expired.
TEST_F(ControlCapstone, CertificateOfAnotherNameOrExpiredIsRefused) {
  struct Case {
    const char* what;
    TestPki::Issued identity;
  };
  const Case cases[] = {
      {"another name", pki.issue("other.test")},
      {"expired", pki.issue("control.test", TestPki::Validity::kExpired)},
  };
  const key::Certificate cert = testing::signing_certificate(dir / "keys", "Dilithium5");
  for (const auto& c : cases) {
    ControlService impostor{{.tls = c.identity}};
    ClientSession s{"network", clock};
    // Copies the settings that trust the test CA, so a refusal must come from the name or the
    // validity and not from an unknown issuer.
    s.resolver_settings = session.resolver_settings;
    testing::set_identity(s, url_of(impostor), cert.clone());
    auto result = get_json(s, "/api/client/encryption/?key_function=JSON_C2S_MESSAGE_SIGNING");
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().exception_type, ExceptionType::ServerConnectionError) << c.what;
    EXPECT_TRUE(result.error().message.starts_with("Server connection error: ")) << c.what;
    // The session is new for each case, so its list holds exactly the error that was returned.
    EXPECT_EQ(s.errors, std::vector<Exception>{result.error()}) << c.what;
    // The connection ends in the handshake, before the signed headers or the token could be sent.
    EXPECT_TRUE(impostor.requests().empty()) << c.what;
  }
}

}  // namespace
}  // namespace wendral::network
