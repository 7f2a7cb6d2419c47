/*
 * Checks that request headers are refused, redacted, ordered and signed as the client expects, and
 * that cookies are read from header lists. The plain tests run tables of values through the free
 * functions and watch both the returned error and the captured log. The SignedHeaders fixture sets
 * up a session with a fake clock and a real signing certificate. Its tests change one session
 * field or the time, call add_signed_headers on a fresh map, and check the signature against a
 * message rebuilt from the resulting headers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/control/request_headers.h"
#include "daemon/tests/control/control_test_support.h"
#include "tests/fixtures/control_service/signature_check.h"

namespace wendral::network {
namespace {

using common::log::CaptureSink;
using common::log::ScopedSink;

// Gives a view into the string's own storage without copying, so the string has to outlive the
// span.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(HeaderValueRule, PassesTabAndHighBytesRefusesControlBytesAndSkipsEmpty) {
  struct Case {
    std::string value;
    bool added;
  };
  // The last value passes its length explicitly: built from the bare literal, the string would
  // stop at the NUL and become the acceptable value "a".
  const Case cases[] = {
      {"plain value", true}, {"a\tb", true},  {"caf\xc3\xa9", true}, {"\x80\xff", true},
      {"", false},           {"a\nb", false}, {"a\rb", false},     {"\x01", false},
      {"\x7f", false},       {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    HeaderMap headers;
    const auto result = add_header(headers, "X-Test", c.value);
    // An empty value is neither added nor an error, so the result and the map are checked apart.
    // For "" refused is false and the header is absent; for "\x7f" refused is true and the header
    // is absent as well.
    const bool refused = !c.value.empty() && !c.added;
    EXPECT_EQ(result.has_value(), !refused) << c.value;
    // Added as "X-Test" and looked up as "x-test": the spelling passed to add_header does not have
    // to match the one used for the lookup.
    EXPECT_EQ(headers.get("x-test"), c.added ? std::optional(c.value) : std::nullopt) << c.value;
  }
}

TEST(HeaderValueRule, RefusalTextsQuoteTheNameAndNeverShowASecret) {
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  HeaderMap headers;
  headers.set("kept", "1");

  auto user = add_header(headers, "X-ZOLT-USERNAME", "u\n1");
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), Exception(ExceptionType::InvalidValue,
                                    "Invalid header value for \"X-ZOLT-USERNAME\""));
  // The returned error names only the header, while the log line also shows the value, with the
  // line break escaped so that the entry stays on one line.
  EXPECT_TRUE(sink->contains(
      "Refusing to add invalid header \"X-ZOLT-USERNAME\"=\"u\\n1\": InvalidHeaderValue"));

  auto etag = add_standard_header(headers, "If-None-Match", "\"e\"\n");
  ASSERT_FALSE(etag);
  // Here the name comes back in lower case, unlike add_header above, which quotes it as the caller
  // spelled it.
  EXPECT_EQ(etag.error().message, "Invalid header value for \"if-none-match\"");

  // The line break makes each value invalid, which is what triggers the log line that has to hide
  // it.
  for (const char* name : {"X-ZOLT-AUTH-TOKEN", "X-CSRFTOKEN", "Cookie", "Authorization"}) {
    EXPECT_FALSE(add_header(headers, name, "s3cr3t\nvalue")) << name;
    EXPECT_TRUE(sink->contains(fmt::format("\"{}\"=<redacted>", name))) << name;
  }
  // Searches for the part before the line break, so the check would catch a leak whether or not
  // the break was escaped.
  EXPECT_FALSE(sink->contains("s3cr3t"));
  EXPECT_EQ(headers.size(), 1u);  // refused values leave the map alone
}

TEST(TelemetryAuthHeaders, BasicCredentialOrNothing) {
  EXPECT_EQ(telemetry_auth_headers("dXNlcjpwdw==").get("authorization"), "Basic dXNlcjpwdw==");
  auto sink = std::make_shared<CaptureSink>();
  ScopedSink scope(sink);
  // A line break inside the credential gives an empty map rather than an error, so the caller gets
  // no authorization header at all.
  EXPECT_TRUE(telemetry_auth_headers("dXNl\ncjpwdw==").empty());
  EXPECT_TRUE(sink->contains("Refusing to add invalid header \"authorization\"=<redacted>"));
}

TEST(GetCookieValue, ReadsTheFirstCookieEntryItemByItem) {
  struct Case {
    std::string cookie;
    std::string name;
    std::optional<std::string> value;
  };
  // Items are split at ";" and trimmed, then split at "=". The piece after the first "=" is the
  // value, so "a=first=second" yields "first", and an item without "=" yields an empty value
  // rather than none. Names must match whole: "csrf" does not find "csrftoken".
  const Case cases[] = {
      {"csrftoken=c1; sessionid=s1", "csrftoken", "c1"},
      {"csrftoken=c1; sessionid=s1", "sessionid", "s1"},
      {"csrftoken=c1; sessionid=s1", "other", std::nullopt},
      {"csrftoken=c1; sessionid=s1", "csrf", std::nullopt},
      // The name before "=" keeps a blank before it: no match.
      {"csrftoken = c1", "csrftoken", std::nullopt},
      {"a=first=second", "a", "first"},
      {"flag; b=2", "flag", ""},
      {"  spaced=v  ;x=y", "spaced", "v"},
      {"", "csrftoken", std::nullopt},
  };
  for (const auto& c : cases) {
    const HeaderList headers = {{"User-Agent", "ua"}, {"Cookie", c.cookie}};
    EXPECT_EQ(get_cookie_value(headers, c.name), c.value) << c.cookie << " / " << c.name;
  }
  const HeaderList two = {{"Cookie", "a=1"}, {"Cookie", "a=2"}};
  EXPECT_EQ(get_cookie_value(two, "a"), "1");
  EXPECT_EQ(find_header_value(two, "Cookie"), "a=1");
  // find_header_value reports a missing header as an empty string, whereas get_cookie_value below
  // reports a missing cookie as nullopt.
  EXPECT_EQ(find_header_value(two, "cookie"), "");  // names compare byte for byte
  EXPECT_EQ(get_cookie_value({}, "a"), std::nullopt);
}

// Session for host "h1" and user "u1", with a log sink active for the whole test. Members are
// built in declaration order: the directory comes before the certificate made in it, and the clock
// before the session that takes it.
class SignedHeaders : public ::testing::Test {
 protected:
  SignedHeaders() {
    session.username = "u1";
    session.client_host_name = "h1";
    session.zolt_auth_token = testing::kToken;
    // The session gets its own clone, so a test can reset or replace it while the fixture's
    // certificate stays usable for checking and for further clones.
    session.signing_certificate = certificate.clone();
  }

  // True when the headers carry a signature the control service accepts
  // (checked by the fixture's own verify call).
  bool verifies(const HeaderMap& headers) const {
    // Rebuilds the signed text as host, user and timestamp, each ended by a line break, such as
    // "h1\nu1\n1700000000123\n". Host and user are fixed here, so a test that changes them in the
    // session cannot use this check.
    const std::string message = "h1\nu1\n" + headers.get("x-zolt-timestamp").value_or("") + "\n";
    return fixtures::verify_signature("Dilithium5", certificate.public_key, bytes_of(message),
                                      headers.get("x-zolt-sig").value_or(""));
  }

  common::testing::TempDir dir;
  const key::Certificate certificate = testing::signing_certificate(dir / "keys");
  common::FakeClock clock;
  ClientSession session{"network", clock};
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  ScopedSink scope{sink};
};

TEST_F(SignedHeaders, TimestampInWholeMillisecondsSignedWithHostAndUser) {
  struct Case {
    common::WallTime clock;
    std::optional<std::string> timestamp;  // none: no timestamp and no signature
  };
  // Nanoseconds are cut, not rounded: 123'456'789 ns adds 123 ms, and 999'999'999 ns adds 999 ms
  // instead of reaching the next second. Zero is still a valid timestamp; one nanosecond before it
  // is not.
  const Case cases[] = {
      {common::Seconds(1'700'000'000) + common::Nanos(123'456'789), "1700000000123"},
      {common::Seconds(1'700'000'000) + common::Nanos(999'999'999), "1700000000999"},
      {common::Nanos(0), "0"},
      {common::Nanos(-1), std::nullopt},
  };
  for (const auto& c : cases) {
    clock.set_wall(c.clock);
    // Without this, log lines from an earlier case could satisfy the checks of the current one.
    sink->clear();
    HeaderMap headers;
    // A clock before the epoch does not fail the call; it only leaves out the timestamp and the
    // two signature headers.
    ASSERT_TRUE(add_signed_headers(session, headers)) << c.clock.count();
    EXPECT_EQ(headers.get("x-zolt-timestamp"), c.timestamp);
    EXPECT_EQ(headers.get("x-zolt-api-version"), "2.0");
    if (!c.timestamp) {
      EXPECT_TRUE(sink->contains("Time went backwards"));
      EXPECT_FALSE(headers.contains("x-zolt-sig"));
      EXPECT_FALSE(headers.contains("x-zolt-sig-algo"));
      continue;
    }
    EXPECT_TRUE(sink->contains("Message to sign=h1\nu1\n" + *c.timestamp + "\n"));
    EXPECT_EQ(headers.get("x-zolt-sig-algo"), "Dilithium5");
    EXPECT_TRUE(verifies(headers)) << *c.timestamp;
  }
}

TEST_F(SignedHeaders, OrderAndWhatAnEmptyValueLeavesOut) {
  session.zolt_auth_token.clear();  // test login: no token
  HeaderMap headers;
  ASSERT_TRUE(add_signed_headers(session, headers));
  std::vector<std::string> names;
  for (const auto& [name, value] : headers.entries()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"x-zolt-client-host-name", "x-zolt-username",
                                             "x-zolt-api-version", "x-zolt-timestamp",
                                             "x-zolt-sig-algo", "x-zolt-sig"}));
  // The token is not part of the signed message, so the signature holds without it.
  EXPECT_TRUE(verifies(headers));

  session.session_headers = {{"User-Agent", "Wendral/1"}, {"Cookie", "csrftoken=c; sessionid=s"}};
  HeaderMap with_login;
  ASSERT_TRUE(add_signed_headers(session, with_login));
  // Session headers go in ahead of the identification headers, with their names in lower case.
  EXPECT_EQ(with_login.entries()[0], HeaderMap::Entry("user-agent", "Wendral/1"));
  EXPECT_EQ(with_login.entries()[1], HeaderMap::Entry("cookie", "csrftoken=c; sessionid=s"));
}

TEST_F(SignedHeaders, FailuresStopAtTheirHeaderOrDropOnlyTheSignature) {
  // A refused user name: the headers before it stay, nothing is signed.
  session.username = "u\n1";
  HeaderMap refused;
  auto r = add_signed_headers(session, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid header value for \"X-ZOLT-USERNAME\"");
  EXPECT_TRUE(refused.contains("x-zolt-client-host-name"));
  EXPECT_FALSE(refused.contains("x-zolt-sig"));
  EXPECT_FALSE(sink->contains("Message to sign"));
  session.username = "u1";

  // No certificate: identification and timestamp are in, then the failure.
  session.signing_certificate.reset();
  HeaderMap unsigned_headers;
  auto no_cert = add_signed_headers(session, unsigned_headers);
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error(),
            Exception(ExceptionType::CertificateError, "Cannot sign, signing cert not set"));
  EXPECT_TRUE(unsigned_headers.contains("x-zolt-timestamp"));

  // A certificate whose halves do not fit: the request goes unsigned.
  key::Certificate broken = certificate.clone();
  // Flips one bit of the public key and leaves the private key as it was, so the two no longer
  // belong together.
  broken.public_key[0] ^= 1;
  session.signing_certificate = std::move(broken);
  HeaderMap dropped;
  // Unlike a missing certificate, a mismatched one is no error for the caller: the call succeeds
  // and just the two signature headers are absent.
  ASSERT_TRUE(add_signed_headers(session, dropped));
  EXPECT_TRUE(dropped.contains("x-zolt-timestamp"));
  EXPECT_FALSE(dropped.contains("x-zolt-sig-algo"));
  EXPECT_FALSE(dropped.contains("x-zolt-sig"));
}

}  // namespace
}  // namespace wendral::network
