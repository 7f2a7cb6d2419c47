// The key policy from the control service's answers, the rotating key pair's
// window, and the upload of its public key against the control-service
// fixture (plain HTTP on loopback, the device's real Dilithium5 certificate).
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include <sodium.h>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "common/utc_time.h"
#include "daemon/src/control/key_policy.h"
#include "daemon/src/control/keypair_to_server.h"
#include "daemon/tests/control/control_test_support.h"

namespace wendral::key {
namespace {

using common::WallTime;
using fixtures::ControlService;
using fixtures::Reply;
using nlohmann::json;
using std::chrono::minutes;

// The text must be a valid RFC 3339 time, since the parse result is dereferenced without a check.
WallTime at(const char* rfc3339) { return *common::parse_rfc3339(rfc3339); }

// Connects a session to a control-service fixture on loopback, both driven by the same fake clock.
// The clock is declared first because the service and the session are built with it, and the
// directory precedes the certificate created inside it.
class RotatingKey : public ::testing::Test {
 protected:
  RotatingKey() {
    // Proxy variables from the developer's environment could otherwise route the loopback requests
    // elsewhere.
    network::testing::unset_proxy_environment();
    session.resolver_settings = network::testing::isolated_resolvers(dir.path());
    network::testing::set_identity(session, service.url() + "/", cert.clone());
    // Comes after set_identity, because the service is told about the device from what the session
    // holds by then.
    network::testing::register_with(service, session);
  }

  common::testing::TempDir dir;
  // Wall time starts at midnight on 2025-01-01 and no test moves it, so the expected windows can
  // be written as fixed times.
  common::FakeClock clock{common::Seconds(1000), at("2025-01-01T00:00:00Z")};
  ControlService service{{.tls = std::nullopt, .clock = &clock}};
  Certificate cert = network::testing::signing_certificate(dir / "keys");
  network::ClientSession session{"network", clock};
};

TEST(KeyPolicy, AlgorithmFromReply) {
  const std::string f(kRotatingKeyTypeFunction);
  struct Case {
    json reply;
    std::optional<std::string> algorithm;
  };
  // An algorithm is found only when the reply is an object whose entry for the function is an
  // array of objects with a text "algorithm_name". The first element decides, so X448 followed by
  // Curve25519 gives "X448". An empty array, a bare string, an array of strings, a number as name,
  // another function's entry or an array as the whole reply all give nullopt.
  const Case cases[] = {
      {{{f, {{{"algorithm_name", "Curve25519"}}}}}, "Curve25519"},
      {{{f, {{{"algorithm_name", "X448"}}, {{"algorithm_name", "Curve25519"}}}}}, "X448"},
      {{{f, json::array()}}, std::nullopt},
      {{{f, "Curve25519"}}, std::nullopt},  // the fallback object
      {{{f, {"Curve25519"}}}, std::nullopt},
      {{{f, {{{"algorithm_name", 25519}}}}}, std::nullopt},
      {{{"OTHER", {{{"algorithm_name", "X448"}}}}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(algorithm_from_reply(c.reply, f), c.algorithm) << c.reply.dump();
  }
}

TEST_F(RotatingKey, PolicyFollowsTheServiceOrFallsBack) {
  EXPECT_EQ(get_key_rotation_policy(session),
            (json{{"key_type", "curve25519"}, {"key_size_bits", 256}, {"key_validity_minutes", 1}}));
  service.state()->algorithms["ROTATING_KEY_TYPE"] = "X448";
  const KeyPolicy x448 = get_key_rotation_policy(session);
  // The policy carries the algorithm name in lower case, whatever spelling the service used.
  EXPECT_EQ(x448["key_type"], "x448");
  // An algorithm that is not supported still becomes a policy; it is refused only when a pair is
  // to be generated from it.
  auto pair = generate_rotating_keypair(x448, nullptr, clock);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error(), Exception(ExceptionType::UnsupportedKeyPolicy,
                                    "Unsupported key policy, key type x448 is not known."));

  // An unreachable service: the fallback, and an Error line saying why.
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink, common::log::Level::Error);
  Reply gateway;
  gateway.status = 502;
  gateway.body = "{}";
  // Two replies are queued, one for each of the two lookups below.
  service.script("GET", "/api/client/encryption/", gateway);
  service.script("GET", "/api/client/encryption/", gateway);
  EXPECT_EQ(get_encryption_algorithm(session, kMessageSigningFunction),
            (json{{"JSON_C2S_MESSAGE_SIGNING", "Dilithium5"}}));
  EXPECT_EQ(get_key_rotation_policy(session)["key_type"], "curve25519");
  // Stops the test here if nothing was logged, since the next check reads the first line.
  ASSERT_FALSE(sink->lines().empty());
  EXPECT_TRUE(sink->lines()[0].message.starts_with(
      "Server responded with error on encryption algorithm request.\nFalling back to "
      "default.\nError was: Exception { exception_type: ServerResponse502"));
}

// A pair's window starts now, or at the previous pair's expiry when there is one. The expiry is
// the start plus the validity, and the midpoint is the start plus half of it.
TEST_F(RotatingKey, WindowFromPolicy) {
  const WallTime now = clock.wall_now();
  KeypairData previous;
  // Two months after the clock's time, so a window starting here cannot be mistaken for one
  // starting now: 60 minutes give a midpoint of 12:30 and an expiry of 13:00 on that day.
  previous.expiry = at("2025-03-01T12:00:00Z");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    json policy;
    const KeypairData* previous;
    WallTime midpoint;
    WallTime expiry;
  };
  // Each policy begins with a valid key type, so that the members added by a case are the only
  // thing that varies.
  const auto policy = [](json members) {
    json p = {{"key_type", "curve25519"}};
    p.update(members);
    return p;
  };
  const json sixty = policy({{"key_validity_minutes", 60}});
  // A validity that is missing, fractional or above the signed 64-bit range falls back to 43'200
  // minutes, 30 days, with the midpoint after 15. A negative one is used as it is and puts the
  // expiry before the midpoint. The largest signed value does not fit once turned into clock
  // units, and neither does half of it, so both times stop at the maximum instead of wrapping
  // round.
  const Case cases[] = {
      {"60 minutes", sixty, nullptr, now + minutes(30), now + minutes(60)},
      {"after a previous expiry", sixty, &previous, *previous.expiry + minutes(30),
       *previous.expiry + minutes(60)},
      {"no validity", policy(json::object()), nullptr, now + minutes(21'600), now + minutes(43'200)},
      {"a fraction", policy({{"key_validity_minutes", 1.5}}), nullptr, now + minutes(21'600),
       now + minutes(43'200)},
      {"negative", policy({{"key_validity_minutes", -60}}), nullptr, now - minutes(30),
       now - minutes(60)},
      {"too large to represent", policy({{"key_validity_minutes", kMax}}), nullptr,
       WallTime(kMax), WallTime(kMax)},
      {"above the signed range", policy({{"key_validity_minutes", uint64_t(kMax) + 1}}), nullptr,
       now + minutes(21'600), now + minutes(43'200)},
      {"size -1 counts as 256", policy({{"key_size_bits", -1}, {"key_validity_minutes", 2}}),
       nullptr, now + minutes(1), now + minutes(2)},
  };
  for (const Case& c : cases) {
    auto pair = generate_rotating_keypair(c.policy, c.previous, clock);
    ASSERT_TRUE(pair) << c.what << ": " << pair.error().debug();
    EXPECT_EQ(pair->midpoint, c.midpoint) << c.what;
    EXPECT_EQ(pair->expiry, c.expiry) << c.what;
    EXPECT_EQ(pair->created_at, now) << c.what;
    // A new pair is due for upload at once. The delay of 1000 ms is the starting value from which
    // schedule_time_update counts up after failed uploads.
    EXPECT_EQ(pair->next_upload_attempt, now) << c.what;
    EXPECT_EQ(pair->upload_retry_delay, std::chrono::milliseconds(1000)) << c.what;
    EXPECT_FALSE(pair->activated) << c.what;
  }
}

TEST_F(RotatingKey, PairIsX25519AndItsDebugFormHidesThePrivateKey) {
  auto pair = generate_rotating_keypair(make_key_policy("Curve25519"), nullptr, clock);
  ASSERT_TRUE(pair);
  uint8_t expected[32];
  // Derives the public key from the private one with libsodium, which proves that the two halves
  // belong together and are X25519 keys.
  ASSERT_EQ(crypto_scalarmult_base(expected, pair->private_key.raw_key.span().data()), 0);
  EXPECT_EQ(common::hex_encode(expected), pair->public_key.hex_text);
  EXPECT_EQ(pair->key_type, "curve25519");
  const std::string debug = pair->debug();
  EXPECT_NE(debug.find("private_key: <redacted>"), std::string::npos);
  EXPECT_NE(debug.find(pair->public_key.base64_text), std::string::npos);
  EXPECT_EQ(debug.find(pair->private_key.base64_text), std::string::npos);
  // Looks for just the first 16 hex digits, so a shortened print of the private key would be
  // noticed too.
  EXPECT_EQ(debug.find(pair->private_key.hex_text.substr(0, 16)), std::string::npos);
}

TEST_F(RotatingKey, RefusedPolicies) {
  struct Case {
    json policy;
    const char* message;
  };
  // A missing key type shows up as "null" in the message, and a number is printed as it stands.
  // The match is case-sensitive: "Curve25519" is refused here, while make_key_policy turns the
  // same name into the accepted "curve25519".
  const Case cases[] = {
      {{{"key_type", "curve25519"}, {"key_size_bits", 512}},
       "Unsupported key policy (key size of 512 bits is not allowed)"},
      {{{"key_size_bits", 256}}, "Unsupported key policy, cannot understand key type null."},
      {{{"key_type", 25519}}, "Unsupported key policy, cannot understand key type 25519."},
      {{{"key_type", "Curve25519"}}, "Unsupported key policy, key type Curve25519 is not known."},
  };
  for (const auto& c : cases) {
    auto pair = generate_rotating_keypair(c.policy, nullptr, clock);
    ASSERT_FALSE(pair) << c.policy.dump();
    EXPECT_EQ(pair.error(), Exception(ExceptionType::UnsupportedKeyPolicy, c.message));
  }
  // Registration pairs obey the same size rule; their error only gains a prefix saying which
  // generation failed.
  auto reg = generate_registration_keypair({{"key_size_bits", 512}, {"key_type", "curve25519"}}, clock);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message,
            "generate reg keypair failed: Unsupported key policy (key size of 512 bits is not "
            "allowed)");
}

TEST_F(RotatingKey, UploadReplies) {
  // Shared by the cases that end without an activation timestamp: one simply missing, an error
  // sent as an object, and a refusal with status 403.
  const std::string ats1 =
      "panic: Could not activate the key, code ATS-1. Please check for a software update.\n\n";
  struct Case {
    const char* what;
    std::optional<Reply> reply;  // none: the fixture's own route
    bool activated;
    std::string text;  // empty: none
    // Both times are read only for cases that activate the pair, so the others leave them at their
    // defaults.
    WallTime midpoint{};
    WallTime expiry{};
  };
  // On success the midpoint lies halfway between activation and expiry, 00:30 for a window from
  // 00:00 to 01:00. Half of a single nanosecond is cut to zero, so that midpoint equals the
  // activation. ATS-1 means no activation time, ATS-2 one that does not parse (here without "T"
  // and zone), ATS-3 no expiry. The error codes are recognised only in a reply that is a JSON
  // string holding JSON text; the same error as a plain object ends as ATS-1.
  const Case cases[] = {
      {"good", Reply::json(200, {{"activation_timestamp", "2025-01-01T00:00:00Z"},
                                 {"expiry_timestamp", "2025-01-01T01:00:00Z"}}),
       true, "", at("2025-01-01T00:30:00Z"), at("2025-01-01T01:00:00Z")},
      {"the fixture's window", std::nullopt, true, "", at("2025-01-01T00:30:00Z"),
       at("2025-01-01T01:00:00Z")},
      {"odd nanosecond", Reply::json(200, {{"activation_timestamp", "2025-01-01T00:00:00Z"},
                                           {"expiry_timestamp", "2025-01-01T00:00:00.000000001Z"}}),
       true, "", at("2025-01-01T00:00:00Z"), at("2025-01-01T00:00:00.000000001Z")},
      {"ATS-1", Reply::json(200, {{"expiry_timestamp", "2025-01-01T01:00:00Z"}}), false, ats1},
      {"ATS-2", Reply::json(200, {{"activation_timestamp", "2025-01-01 00:00:00"},
                                  {"expiry_timestamp", "2025-01-01T01:00:00Z"}}),
       false, "panic: Could not activate the key, code ATS-2.\n\n"},
      {"ATS-3", Reply::json(200, {{"activation_timestamp", "2025-01-01T00:00:00Z"}}), false,
       "panic: Could not activate the key, code ATS-3.\n\n"},
      {"invalid signed key as JSON text", Reply::json(200, R"({"error": "INVALID_SIGNED_KEY"})"),
       false,
       "panic: Invalid signed key. Contact your administrator to re-register your endpoint."},
      {"invalid signed key as object", Reply::json(200, {{"error", "INVALID_SIGNED_KEY"}}), false,
       ats1},
      {"unsupported algorithm", Reply::json(200, R"({"error": "UNSUPPORTED_SIGNATURE_ALGORITHM"})"),
       false,
       "panic: Please check for a software update.\n\nDetails: The client signing key was not "
       "accepted.\nThis typically happens when the signing algorithm (Dilithium5 in this "
       "case)\nhas been deprecated and the client software needs to be updated to support\na "
       "newer algorithm."},
      {"refused", Reply::detail(403, "Authentication credentials were not provided."), false, ats1},
  };
  for (const auto& c : cases) {
    // A scripted reply answers one request, so a case without one reaches the fixture's normal
    // route even though earlier cases scripted theirs.
    if (c.reply) service.script("POST", "/api/client/key/", *c.reply);
    auto pair = generate_rotating_keypair(make_key_policy("Curve25519"), nullptr, clock);
    ASSERT_TRUE(pair);
    std::optional<KeypairData> slot = std::move(*pair);
    // Saved now because send_keypair changes the pair in place; a failed upload must leave the
    // window as generated.
    const WallTime midpoint_before = slot->midpoint;
    keypair_to_server::FrontEndTexts texts;
    keypair_to_server::send_keypair(session, slot, texts, /*reset=*/true);
    EXPECT_EQ(slot->activated, c.activated) << c.what;
    // The texts start empty for each case, so a success must add none and a failure exactly one.
    EXPECT_EQ(texts, c.text.empty() ? keypair_to_server::FrontEndTexts{}
                                    : keypair_to_server::FrontEndTexts{c.text})
        << c.what;
    if (c.activated) {
      EXPECT_EQ(slot->midpoint, c.midpoint) << c.what;
      EXPECT_EQ(slot->expiry, c.expiry) << c.what;
    } else {
      EXPECT_EQ(slot->midpoint, midpoint_before) << c.what;
    }
  }
  // Every upload was signed, carried reset "1" and named this device.
  for (const auto& r : service.requests()) {
    EXPECT_EQ(r.signature, fixtures::SignatureVerdict::kValid);
    const json body = json::parse(r.body);
    EXPECT_EQ(body["reset"], "1");
    EXPECT_EQ(body["endpoint"], network::testing::kHostName);
  }
}

// A refused upload quotes the server's reply in the log cut to a short
// escaped prefix with its length, however long the reply.
TEST_F(RotatingKey, RefusedUploadLogsAShortPrefixOfTheReply) {
  // Sizes of 4096 and 1'048'512 characters: both far exceed the prefix, and the logged line must
  // differ in nothing but the number.
  for (const size_t size : {size_t(4) << 10, (size_t(1) << 20) - 64}) {
    std::string text(size, 'r');
    // A line break near the start falls inside the prefix and shows that it is logged escaped.
    text[1] = '\n';
    service.script("POST", "/api/client/key/", Reply::json(200, text));
    std::optional<KeypairData> slot =
        *generate_rotating_keypair(make_key_policy("Curve25519"), nullptr, clock);
    auto sink = std::make_shared<common::log::CaptureSink>();
    common::log::ScopedSink scope(sink);
    keypair_to_server::FrontEndTexts texts;
    keypair_to_server::send_keypair(session, slot, texts, /*reset=*/true);
    std::string line;
    for (const auto& l : sink->lines()) {
      if (l.message.starts_with("Response was: ")) line = l.message;
    }
    // The prefix covers 512 characters of the text: one "r", the line break and 510 more. The size
    // is that of the decoded text, without the quotes and escapes it has in the JSON body. If no
    // line matched, the string is still empty and the check fails.
    EXPECT_EQ(line, "Response was: Some(\"r\\n" + std::string(510, 'r') + "\"... (" +
                        std::to_string(size) + " bytes))")
        << size;
  }
}

TEST_F(RotatingKey, UnactivatedUploadsBackOffAndQuotesBecomeUnderscores) {
  // A double quote in the host name, which the upload must replace before sending.
  session.client_host_name = "alice\"s-laptop";
  network::testing::register_with(service, session);
  std::optional<KeypairData> slot;
  keypair_to_server::FrontEndTexts texts;
  keypair_to_server::send_keypair(session, slot, texts, false);  // no pair: nothing sent
  EXPECT_TRUE(service.requests().empty());

  slot = *generate_rotating_keypair(make_key_policy("Curve25519"), nullptr, clock);
  std::vector<int64_t> delays;
  for (int i = 0; i < 3; ++i) {
    // An empty object carries no timestamps, so the upload is answered but the pair stays inactive
    // and the delay keeps growing.
    service.script("POST", "/api/client/key/", Reply::json(200, json::object()));
    keypair_to_server::send_keypair(session, slot, texts, false);
    keypair_to_server::schedule_time_update(clock, slot);
    delays.push_back(slot->upload_retry_delay.count());
    // The next attempt is counted from the current time, not from the previous attempt's due time.
    EXPECT_EQ(slot->next_upload_attempt, clock.wall_now() + slot->upload_retry_delay);
  }
  // Each failure adds 5000 ms to the initial 1000 ms.
  EXPECT_EQ(delays, (std::vector<int64_t>{6000, 11000, 16000}));
  // The fixture knows the device by its name with the underscore.
  session.client_host_name = "alice_s-laptop";
  network::testing::register_with(service, session);
  // Puts the quote back after registering, so the upload succeeds only if it replaces the
  // character itself.
  session.client_host_name = "alice\"s-laptop";
  keypair_to_server::send_keypair(session, slot, texts, false);
  EXPECT_TRUE(slot->activated);
  keypair_to_server::schedule_time_update(clock, slot);
  // Once activated, the delay drops to 5000 ms instead of growing on to 21000.
  EXPECT_EQ(slot->upload_retry_delay.count(), 5000);
  const auto log = service.requests();
  // Three unactivated uploads and the accepted one; the call without a pair sent nothing.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log.back().body.find(R"("endpoint":"alice_s-laptop")"), std::string::npos);
  EXPECT_NE(log.back().body.find(R"("reset":"0")"), std::string::npos);
  // Pins the order of the members in the body as well: the endpoint first, then the key.
  EXPECT_TRUE(log.back().body.starts_with(R"({"endpoint":"alice_s-laptop","key_content":")"));
}

}  // namespace
}  // namespace wendral::key
