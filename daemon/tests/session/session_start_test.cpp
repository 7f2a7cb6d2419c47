/*
 * Tests the start of a session, from the settings check to a running session, against a scripted
 * control service and the fake clock of StartRig. Some tests call get_auth_method alone to pin
 * down the login-method request, its error mapping and its retry pacing; others call rig.start()
 * and inspect the session, the request log and the texts the rig collected. Replies are scripted
 * before the call under test, and the fixture answers on its own where nothing is scripted. Log
 * sinks have to be installed before that call too, because several checks count log lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/session/session_start.h"
#include "daemon/src/vpn/connection_relay.h"
#include "daemon/tests/dns/dns_test_servers.h"
#include "daemon/tests/session/start_rig.h"

namespace wendral::session {
namespace {

using namespace std::chrono_literals;
using common::log::CaptureSink;
using common::log::ScopedSink;
using fixtures::Reply;
using testing::StartRig;


// The start checks required_settings before it makes any request. Each missing name gives one
// entry in session.errors, in list order, and the returned error only points there.
TEST(SessionStart, MissingSettingsAreListedAndNothingIsSent) {
  StartRig rig;
  rig.session->required_settings = {"username", "vpn_server"};
  auto r = rig.start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Exception(ExceptionType::ConfigurationIncomplete,
                                 "Programmer error, fields are missing from config needed to "
                                 "start session.\nConsult session.errors for more information."));
  ASSERT_EQ(rig.session->errors.size(), 2u);
  EXPECT_EQ(rig.session->errors[0].message,
            "Required configuration is missing for 'username' setting");
  EXPECT_EQ(rig.session->errors[1].message,
            "Required configuration is missing for 'vpn_server' setting");
  EXPECT_TRUE(rig.service.requests().empty());
}

// The domain parameter is empty unless the username holds exactly one @: tuser_bob@a@b has two, so
// it yields no domain rather than a@b or b.
TEST(SessionStart, DomainIsTheTextAfterASingleAtAndQueryValuesAreEncoded) {
  struct Case {
    std::string username;
    std::string domain;
  };
  // The last name carries & and # on purpose. Sent raw, the & would begin a parameter admin=1 and
  // the # would cut off the rest of the target as a fragment, so the checks on admin, the domain
  // and the parameter count fail if the encoding is lost.
  const std::vector<Case> cases = {
      {"tuser_bob", ""},
      {"tuser_bob@example.com", "example.com"},
      {"tuser_bob@a@b", ""},
      {"tuser_x&admin=1@ex.com#frag", "ex.com#frag"},
  };
  StartRig rig;
  for (const auto& c : cases) {
    // Requests pile up in the shared service, so without this the size check below would see 2 in
    // the second round.
    rig.service.clear_log();
    rig.service.add_user({c.username, testing::kStartToken, "DUMMY"});
    rig.session->username = c.username;
    auto method = get_auth_method(*rig.session);
    ASSERT_TRUE(method.has_value()) << c.username << ": " << method.error().debug();
    EXPECT_EQ(*method, "DUMMY");
    const auto sent = rig.requests("GET", "/api/client/loginmethod/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param("domain"), c.domain) << c.username;
    EXPECT_EQ(sent[0].param("username"), c.username);
    EXPECT_EQ(sent[0].param("admin"), std::nullopt);
    EXPECT_EQ(sent[0].params.size(), 2u) << sent[0].target;
    EXPECT_EQ(sent[0].header("WENDRAL-VERSION"), "3.9.2");
  }
}

// Feeds get_auth_method one refusal at a time and checks both the exception type and its exact
// text. A 400 is sorted by its detail text, a 200 by its error text or by the lack of a usable
// method list, and the 404 and 502 by their status.
TEST(SessionStart, LoginMethodAnswersMapToTheirExceptions) {
  struct Case {
    Reply reply;
    ExceptionType type;
    std::string message;
  };
  const std::string too_old = "Version 3.9.2 is unsupported. The earliest supported version is 4.0";
  const std::string too_new = "3.9.2 is not yet supported. The latest supported version is 3.1";
  const std::vector<Case> cases = {
      {Reply::detail(400, "A version number must be supplied."), ExceptionType::VersionNotSpecified,
       R"(Compatibility check failed: {"detail":"A version number must be supplied."})"},
      {Reply::json(400, {{"detail", "An invalid version number was supplied"}}),
       ExceptionType::InvalidVersion,
       R"(Compatibility check failed: {"detail":"An invalid version number was supplied"})"},
      {Reply::json(400, {{"detail", too_old}}), ExceptionType::VersionUnsupported,
       "Compatibility check failed: {\"detail\":\"" + too_old + "\"}"},
      {Reply::json(400, {{"detail", too_new}}), ExceptionType::VersionUnsupported,
       "Compatibility check failed: {\"detail\":\"" + too_new + "\"}"},
      {Reply::json(200, {{"error", "User not found; authentication method could not be determined."}}),
       ExceptionType::UserUnknown, "User tuser_alice@example.com not found"},
      {Reply::json(200, {{"error", "Specify a username for logging in."}}),
       ExceptionType::UserNotSpecified, "No username was specified"},
      {Reply::json(200, {{"error", "Domain not found."}}), ExceptionType::DomainUnknown,
       "Domain example.com not found"},
      {Reply::json(200, {{"authentication_methods", nlohmann::json::array()}}),
       ExceptionType::InvalidServerResponse, "No suitable authentication method found."},
      {Reply::json(200, {{"methods", "DUMMY"}}), ExceptionType::InvalidServerResponse,
       "No suitable authentication method found."},
      {Reply::json(404, {{"detail", "Not found."}}), ExceptionType::ServerResponse404,
       "404 NOT FOUND"},
      {Reply::json(502, nlohmann::json::object()), ExceptionType::ServerResponse502,
       "502 BAD GATEWAY"},
  };
  StartRig rig;
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  for (const auto& c : cases) {
    // One reply per round is enough because these answers end the call after a single request; a
    // retry would ask the service again and show up in pauses.
    rig.service.script("GET", "/api/client/loginmethod/", c.reply);
    auto method = get_auth_method(*rig.session);
    ASSERT_FALSE(method.has_value()) << c.message;
    EXPECT_EQ(method.error(), Exception(c.type, c.message));
  }
  EXPECT_EQ(rig.pauses, 0);  // refusals are never retried
  EXPECT_EQ(sink->count("Authentication method to use could not be determined. Reason:"),
            cases.size());
  EXPECT_TRUE(sink->contains("The domain example.com is not known on the server."));
  EXPECT_TRUE(sink->contains("The username tuser_alice@example.com is not known on the server."));
  EXPECT_TRUE(sink->contains("The control service does not support this version of the client."));
}

// There is no loose matching of method names: o365 and Microsoft-Graph are refused, and the
// refusal quotes the name as the service spelled it.
TEST(SessionStart, LoginMethodNamesAreComparedExactly) {
  struct Case {
    nlohmann::json methods;
    std::string shown;
  };
  // The list [5, "DUMMY"] shows that the first entry decides. Being a number it is shown as empty
  // text, and the name after it, which other tests log in with, is not tried.
  const std::vector<Case> cases = {
      {{"o365"}, "o365"},
      {{"Microsoft-Graph"}, "Microsoft-Graph"},
      {{5, "DUMMY"}, ""},
  };
  for (const auto& c : cases) {
    StartRig rig;
    rig.service.script("GET", "/api/client/loginmethod/",
                       Reply::json(200, {{"authentication_methods", c.methods}}));
    auto r = rig.start();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              Exception(ExceptionType::UnsupportedAuthenticationMethod,
                        "The domain authentication method " + c.shown +
                            " is not supported by this client."));
    EXPECT_TRUE(rig.texts().empty());
  }
}

// The operator is told once that the bound is this start's (the main loop
// starts again after a failed start).
TEST(SessionStart, UnreachableServiceIsRetriedWithinTheBound) {
  StartRig rig;
  // Nothing listens on a closed loopback port, so the connection attempt itself fails and the
  // service fixture is not involved.
  const std::string server = "http://127.0.0.1:" + std::to_string(dns::testing::closed_port());
  rig.session->vpn_server = server;
  rig.session->max_connection_attempts = 3;
  std::vector<std::string> told;
  rig.services.on_unreachable = [&](std::string line) { told.push_back(std::move(line)); };
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  const common::MonoTime began = rig.clock.now();
  auto method = get_auth_method(*rig.session, rig.services);
  ASSERT_FALSE(method.has_value());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("Could not connect to server " + server +
                                  ", trying 3 times per start (a failed start is retried): "
                                  "Server connection error: "))
      << told[0];
  EXPECT_EQ(method.error().exception_type, ExceptionType::ServerConnectionError);
  for (const char* line : {"Could not connect to server, attempt 1/3",
                           "Could not connect to server, attempt 2/3",
                           "Could not connect to server, attempt 3/3"}) {
    EXPECT_EQ(sink->count(line), 1u) << line;
  }
  // Waits after the first two attempts (half to all of 1 s, then of 2 s);
  // none after the last.
  EXPECT_GE(rig.clock.now() - began, 1500ms);
  // The bounds add up the two waits: at least 0.5 s + 1 s = 1.5 s and at most 1 s + 2 s = 3 s. A
  // third wait, of up to 4 s, would last at least 2 s and push the total to 3.5 s or more, past
  // this limit.
  EXPECT_LE(rig.clock.now() - began, 3s);
}

// The fake-clock time of each login-method attempt (its first Error line).
class AttemptTimes final : public common::log::Sink {
 public:
  explicit AttemptTimes(const common::Clock& clock) : clock_(clock) {}
  // Matches whole messages, not prefixes. The reason line stands for one attempt and gets a
  // timestamp; the retrying line is only counted, so that the test can compare both totals.
  void write(const common::log::Record& record) override {
    if (record.message == "Authentication method to use could not be determined. Reason:") {
      times_.lock()->push_back(clock_.now());
    }
    if (record.message == "Could not connect to server, retrying until interrupted by user.") {
      ++retrying_;
    }
  }
  std::vector<common::MonoTime> times() const { return *times_.lock(); }
  size_t retrying() const { return retrying_; }

 private:
  // Only a reference is kept, so the clock has to outlive the sink; the test below creates the rig
  // first and so destroys it last.
  const common::Clock& clock_;
  mutable common::Mutex<std::vector<common::MonoTime>> times_;
  std::atomic<size_t> retrying_{0};
};

// An unreachable control service over a simulated two minutes: about ten
// attempts instead of one a second, each starting between half and all of
// 1 s, 2 s, 4 s, ... up to 30 s after the one before; the operator is told
// the cause once; a stop ends even a long wait within one session pause.
TEST(SessionStart, UnboundedRetriesArePacedToldOnceAndEndWhenTheSessionIsDestroyed) {
  StartRig rig;
  const std::string server = "http://127.0.0.1:" + std::to_string(dns::testing::closed_port());
  rig.session->vpn_server = server;
  // Zero means no limit on attempts, so it takes the status change below to end the loop.
  rig.session->max_connection_attempts = 0;
  const common::MonoTime began = rig.clock.now();
  // The longest stretch of the fake clock between two looks at the status.
  common::MonoTime last_look = began;
  common::Nanos longest_pause{0};
  // Runs at each pause of the code under test, which makes it the place both to measure the gaps
  // and to end the session. At 120 simulated seconds it sets Destroy, and the retry loop has to
  // notice that by itself.
  rig.on_pause = [&](int) {
    longest_pause = std::max<common::Nanos>(longest_pause, rig.clock.now() - last_look);
    last_look = rig.clock.now();
    if (rig.clock.now() - began >= 120s) {
      rig.registry->set_session_status(rig.handle, SessionStatus::Destroy);
    }
  };
  std::vector<std::string> told;
  rig.services.on_unreachable = [&](std::string line) { told.push_back(std::move(line)); };
  auto attempts = std::make_shared<AttemptTimes>(rig.clock);
  ScopedSink scope(attempts);

  auto method = get_auth_method(*rig.session, rig.services);
  ASSERT_FALSE(method.has_value());
  EXPECT_EQ(method.error(), Exception(ExceptionType::ClientRequestedToStop,
                                      "Stop requested waiting for auth_method"));
  // A retry wait can reach 30 s, so this holds only if the wait is cut into pauses of at most
  // session_pause, with the status read between them.
  EXPECT_LE(longest_pause, rig.registry->settings().session_pause);
  EXPECT_LE(rig.clock.now() - began, 120s + rig.registry->settings().session_pause);
  // With full waits the attempts start at 0, 1, 3, 7, 15, 31, 61 and 91 s, which makes 8; the next
  // would be due at 121 s, after the stop was requested. Shorter waits fit in more attempts.
  const auto times = attempts->times();
  // Half-value waits throughout would give 13 attempts, whole-value ones 8.
  EXPECT_GE(times.size(), 8u);
  EXPECT_LE(times.size(), 13u);
  EXPECT_EQ(attempts->retrying(), times.size());
  // The longest wait allowed before the next attempt: 1, 2, 4, 8, 16 s, then 30 s, because the cap
  // turns 32 into 30 and holds it there. Each gap must lie between half of it and all of it.
  common::Nanos value = 1s;
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], value / 2) << "wait " << i;
    EXPECT_LE(times[i] - times[i - 1], value) << "wait " << i;
    value = std::min<common::Nanos>(value * 2, 30s);
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("Could not connect to server " + server +
                                  ", retrying until interrupted by user: Server connection "
                                  "error: "))
      << told[0];
}

// Runs the complete start twice, once with the test login and once with a session cookie already
// in the headers. With the cookie no text containing /auth may appear; the rest of the outcome has
// to be the same.
TEST(SessionStart, CompletesWithTheTestLoginAndStoredCookiesSkipIt) {
  for (const bool cookies : {false, true}) {
    StartRig rig;
    rig.serve_relay_servers(3);
    rig.events.hello_on_start = true;
    // The device is known and approved already; its status names the validity.
    rig.service.script("GET", "/api/client/registration/",
                       Reply::json(200, nlohmann::json::array({{{"endpoint_name", testing::kStartHost},
                                                                {"has_pq_public_key", true},
                                                                {"approved", true},
                                                                {"approval_timestamp", nullptr},
                                                                {"key_validity_minutes", 1440}}})));
    if (cookies) rig.session->session_headers.emplace_back("Cookie", "csrftoken=c1; sessionid=s1");
    // A relay server that failed before this start: the start's fresh relay
    // list clears it on the session's own relay record.
    ASSERT_TRUE(rig.registry->relay_table.with_relay(rig.handle, [](vpn::ConnectionRelay& relay) {
      relay.last_failed_server = common::SocketAddress::parse("192.0.2.1:3478");
    }));
    auto sink = std::make_shared<CaptureSink>();
    ScopedSink scope(sink);

    auto r = rig.start();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    rig.registry->relay_table.with_relay(rig.handle, [](vpn::ConnectionRelay& relay) {
      EXPECT_FALSE(relay.last_failed_server.has_value());
    });
    EXPECT_TRUE(sink->contains("Authentication successful"));
    EXPECT_TRUE(sink->contains("Session start complete"));
    const auto texts = rig.texts();
    if (cookies) {
      EXPECT_TRUE(texts.empty() || texts.front().rfind("/auth", 0) != 0);
      for (const auto& t : texts) EXPECT_EQ(t.find("/auth"), std::string::npos) << t;
    } else {
      ASSERT_FALSE(texts.empty());
      EXPECT_EQ(texts.front(), "/auth Succeeded");
    }
    EXPECT_EQ(rig.registry->get_session_status(rig.handle), SessionStatus::Running);
    EXPECT_TRUE(rig.session->vpn_fields.approved);
    EXPECT_EQ(rig.session->key_policy["key_validity_minutes"], 1440);
    ASSERT_TRUE(rig.session->key_data.has_value());
    EXPECT_EQ(rig.session->key_data->rotating_key->key_type, "curve25519");
    EXPECT_NE(rig.session->key_data->rotating_key->private_key.hex_text, std::string(64, '0'));
    EXPECT_EQ(rig.session->key_data->handshake_cert.algorithm, "ed25519");
    // The three servers served above all arrive in the session, and three is the least number that
    // lets the turn check pass.
    EXPECT_EQ(rig.session->vpn_fields.stun_relay_servers.size(), 3u);
    EXPECT_TRUE(rig.session->turn_check_passed);
    // One registration pass, the version reported once, no certificate update.
    EXPECT_EQ(rig.requests("GET", "/api/client/registration/").size(), 1u);
    const auto version = rig.requests("POST", "/api/client/version/");
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(version[0].body),
              nlohmann::json({{"client_version", "3.9.2"}, {"config_serialisation_version", 7}}));
    EXPECT_TRUE(rig.requests("POST", "/api/client/cert_pub_key/").empty());
    // Every request carried a signature the fixture could check.
    for (const auto& req : rig.service.requests()) {
      EXPECT_NE(req.signature, fixtures::SignatureVerdict::kInvalid) << req.target;
    }
  }
}

// Runs the same start with 2 and with 3 relay servers, the two sides of the limit. The run with 3
// shows that the refusal comes from the count and not from the rest of the setup.
TEST(SessionStart, TooFewRelayServersEndTheStart) {
  for (const int count : {2, 3}) {
    StartRig rig;
    rig.serve_relay_servers(count);
    rig.events.hello_on_start = true;
    auto sink = std::make_shared<CaptureSink>();
    ScopedSink scope(sink);
    auto r = rig.start();
    if (count == 3) {
      EXPECT_TRUE(r.has_value()) << r.error().debug();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Exception(ExceptionType::ConfigurationIncomplete,
                                   "At least 3 relay servers must be defined on the Control Service."));
    EXPECT_TRUE(sink->contains(
        "At least 3 TURN servers must be defined for Wendral client to start up."));
    EXPECT_FALSE(rig.session->turn_check_passed);
  }
}

// An empty list, a missing key and the fixture's own answer leave Dilithium5 in place with no
// update posted. An answer naming another algorithm causes one post and moves the session, its
// signing certificate and the recorded setting to the new name together.
TEST(SessionStart, SigningAlgorithmFollowsTheServiceOnlyWhenItNamesAnother) {
  struct Case {
    std::optional<nlohmann::json> answer;  // none: the fixture's own choice
    std::string algorithm;
    size_t updates;
  };
  // The JSON library reads the innermost braces of the last case as a key and its value, the next
  // pair as an object and the outer pair as an array, so that answer is a list with one entry.
  const std::vector<Case> cases = {
      {nlohmann::json{{"JSON_C2S_MESSAGE_SIGNING", nlohmann::json::array()}}, "Dilithium5", 0},
      {nlohmann::json::object(), "Dilithium5", 0},
      {std::nullopt, "Dilithium5", 0},
      {nlohmann::json{{"JSON_C2S_MESSAGE_SIGNING", {{{"algorithm_name", "Dilithium3"}}}}},
       "Dilithium3", 1},
  };
  for (const auto& c : cases) {
    StartRig rig;
    rig.serve_relay_servers(3);
    rig.events.hello_on_start = true;
    if (c.answer) rig.service.script("GET", "/api/client/encryption/", Reply::json(200, *c.answer));
    auto r = rig.start();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(rig.session->signing_algorithm, c.algorithm);
    EXPECT_EQ(rig.session->key_data->signing_cert.algorithm, c.algorithm);
    EXPECT_EQ(rig.requests("POST", "/api/client/cert_pub_key/").size(), c.updates);
    const auto recorded = common::testing::read_text(
        rig.dir / "keys" / "zoltnet_alice_JSON_C2S_MESSAGE_SIGNING.cfg");
    EXPECT_EQ(recorded, c.algorithm);
    for (const auto& req : rig.service.requests()) {
      EXPECT_NE(req.signature, fixtures::SignatureVerdict::kInvalid) << req.target;
    }
  }
}

// Calls update_signing_cert_on_server directly. A HASH_COLLISION answer and a failed post count
// towards the same limit of three attempts, and the switch to the new algorithm happens only after
// a post succeeds.
TEST(SigningCertUpdate, KeyConflictsAndFailedPostsAreBoundedAtThreeAttempts) {
  struct Case {
    std::vector<Reply> replies;
    std::optional<Exception> error;
  };
  const Reply conflict = Reply::json(200, {{"error", "HASH_COLLISION"}});
  Reply broken;
  broken.status = 500;
  broken.content_type = "text/html";
  broken.body = "<html>Server Error</html>";
  // In the two-reply cases the third post finds nothing scripted and the fixture accepts it, so
  // they succeed on the last attempt allowed. The final case leaves error empty although it fails,
  // so the loop has to recognise it by its index before it reaches the success branch.
  const std::vector<Case> cases = {
      {{conflict, conflict, conflict},
       Exception(ExceptionType::CertUpdateFailed,
                 "Key conflict, failed to perform necessary key update on server")},
      {{broken, broken}, std::nullopt},
      {{conflict, broken}, std::nullopt},
      {{broken, broken, broken}, std::nullopt},  // checked below by its kind
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    StartRig rig;
    ASSERT_TRUE(key::write_crypto_algo_cfg((rig.dir / "keys").string(), "JSON_C2S_MESSAGE_SIGNING",
                                           "Dilithium5", rig.host)
                    .has_value());
    auto old = key::load_or_create_signing_cert("Dilithium5", (rig.dir / "keys").string(), rig.host);
    ASSERT_TRUE(old.has_value());
    rig.session->signing_certificate = old->clone();
    rig.session->key_data = KeyData{{}, {}, {}, old->clone()};
    for (const auto& reply : cases[i].replies) {
      rig.service.script("POST", "/api/client/cert_pub_key/", reply);
    }
    auto r = rig.session->update_signing_cert_on_server("Dilithium5", *old, "Dilithium3");
    const auto posts = rig.requests("POST", "/api/client/cert_pub_key/");
    const auto recorded = common::testing::read_text(
        rig.dir / "keys" / "zoltnet_alice_JSON_C2S_MESSAGE_SIGNING.cfg");
    if (i == 3) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().exception_type, ExceptionType::CertUpdateFailed);
      EXPECT_EQ(r.error().message.rfind("Failed to perform necessary key update on server: ", 0),
                0u);
    } else if (cases[i].error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *cases[i].error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
    }
    const bool moved = r.has_value();
    // On success that is the scripted failures plus the post that went through, 2 + 1 = 3; on
    // failure all three attempts were used.
    EXPECT_EQ(posts.size(), moved ? cases[i].replies.size() + 1 : 3u) << i;
    EXPECT_EQ(rig.session->signing_algorithm, moved ? "Dilithium3" : "Dilithium5") << i;
    EXPECT_EQ(recorded, moved ? "Dilithium3" : "Dilithium5") << i;
    ASSERT_FALSE(posts.empty());
    // The first post serves as the reference for the later ones, so a new key made for each
    // attempt would be noticed below.
    const auto body = nlohmann::json::parse(posts[0].body);
    EXPECT_EQ(body.size(), 5u);
    EXPECT_EQ(body["old_signature_algorithm"], "Dilithium5");
    EXPECT_EQ(body["new_signature_algorithm"], "Dilithium3");
    // Every attempt posts the same message, signed with the old key.
    for (const auto& p : posts) {
      const auto b = nlohmann::json::parse(p.body);
      EXPECT_EQ(b["old_certificate_public_key"], body["old_certificate_public_key"]);
      EXPECT_EQ(b["new_certificate_public_key"], body["new_certificate_public_key"]);
    }
  }
}

}  // namespace
}  // namespace wendral::session
