// The browser login against a real registry and real loopback sockets: the
// test takes the "/open " link like the front end and calls the listener like
// the browser the login page redirected.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/unique_fd.h"
#include "daemon/src/control/auth_dummy.h"
#include "daemon/src/control/auth_o365.h"
#include "daemon/src/control/callback_call.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/control/login_test_support.h"

namespace wendral::network {
namespace {

using auth_o365::LoginSettings;
using testing::browser_call;
using testing::callback_port;
using testing::FrontEndRig;

// The closing slash matters: links are resolved relative to this address, and without it the
// "base" segment would be replaced instead of kept.
constexpr const char* kServer = "https://control.test:8443/base/";

// The browser's callback, bringing back the login cookie among its own.
std::string good_call(const std::string& login_cookie) {
  // The tokens travel in the query, while the Cookie line proves that the call comes from the
  // browser that opened the link. The empty line at the end completes the head.
  return "GET /?csrftoken=c5rf0a1&sessionid=5e55101d HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "User-Agent: TestBrowser/1.0\r\n"
         "Cookie: theirs=1; " + login_cookie + "\r\n"
         "Accept: text/html\r\n"
         "\r\n";
}

// Runs one login on a second thread while the test plays front end and browser. A test adjusts
// settings first, then calls start, makes its calls to the returned port and collects the outcome
// with finish.
class BrowserLogin : public ::testing::Test {
 protected:
  BrowserLogin() {
    session.handle = rig.handle();
    session.vpn_server = kServer;
    session.username = "a.b";
    // Short polling intervals let the login notice a changed session status within milliseconds,
    // which keeps the tests quick.
    settings.accept_poll = std::chrono::milliseconds(20);
    settings.response_poll = std::chrono::milliseconds(5);
  }

  // A login still running (a failed expectation) ends with the session.
  ~BrowserLogin() override {
    // This runs before the members are destroyed. The destructor of a future from std::async waits
    // for its thread, so the login must be told to end first or the test would hang there.
    rig.registry().set_session_status(rig.handle(), SessionStatus::Destroy);
  }

  // Starts the login on its own thread; returns the listener's port once the
  // front end has the link.
  uint16_t start(bool session_listener = false) {
    // The async policy is required: a deferred task would not run before get(), and the wait for
    // the link below would be in vain.
    login = std::async(std::launch::async, [this, session_listener] {
      return auth_o365::authenticate(session, session_listener, rig.registry(), settings);
    });
    const auto open = rig.wait_for_text("/open ");
    EXPECT_TRUE(open.has_value());
    open_text = open.value_or("");
    // Port 0 reports that no link came. An ASSERT cannot be used here because it returns without a
    // value, so callers check the port themselves.
    return open ? callback_port(*open) : 0;
  }

  // The login cookie, as the browser gets it from the link.
  std::string login_cookie() { return testing::browser_start(open_text).cookie; }
  // The login's value, from the link.
  std::string login_value() const { return open_text.substr(open_text.rfind('/') + 1); }

  ExResult<AuthResult> finish() {
    // After the time limit the session is set to Destroy, so that the get() below can return and
    // the test fails instead of blocking.
    if (login.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the login did not end";
      rig.registry().set_session_status(rig.handle(), SessionStatus::Destroy);
    }
    // get() empties the future, so finish can be called only once for each start.
    auto outcome = login.get();
    // Every outcome empties the session's callback entry.
    EXPECT_FALSE(rig.registry().take_callback_address(rig.handle()).has_value());
    return outcome;
  }

  FrontEndRig rig;
  ClientSession session{"network"};
  LoginSettings settings;
  // Declared after rig, session and settings, and therefore destroyed before them: the login
  // thread uses all three by reference until it ends.
  std::future<ExResult<AuthResult>> login;
  std::string open_text;
};

TEST_F(BrowserLogin, CallGivesHeaderListAndReplyPage) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  // Installed before start, so that lines from the login thread are captured from its beginning.
  common::log::ScopedSink scope(sink, common::log::Level::Trace);
  const uint16_t port = start();
  ASSERT_NE(port, 0);
  const std::string value = login_value();
  EXPECT_EQ(rig.texts().front(),
            "/open http://127.0.0.1:" + std::to_string(port) + "/login/" + value);
  EXPECT_EQ(value.size(), 32u);
  // The start address sends the browser on to the login page with the cookie.
  const auto started = testing::browser_start(open_text);
  // The port goes along as cbp, matching the listener the browser must come back to. The path
  // keeps "/base/" from the server address.
  EXPECT_EQ(started.location,
            "https://control.test:8443/base/client/login_o365/?next=/client/home/&cbp=" +
                std::to_string(port) + "&username=a.b");
  EXPECT_EQ(started.cookie, "wendral_login_" + std::to_string(port) + "=" + value);
  const auto reply = browser_call(port, good_call(started.cookie));
  auto outcome = finish();
  ASSERT_TRUE(outcome) << outcome.error().debug();
  // The Cookie entry is built from the two query tokens; neither "theirs=1" nor the login cookie
  // is passed on. It stands first whatever the order in the call, and an empty pair closes the
  // list.
  EXPECT_EQ(outcome->headers, (HeaderList{{"Cookie", "csrftoken=c5rf0a1; sessionid=5e55101d"},
                                          {"Host", "127.0.0.1"},
                                          {"User-Agent", "TestBrowser/1.0"},
                                          {"Accept", "text/html"},
                                          {"", ""}}));
  EXPECT_EQ(outcome->text, "GET /?csrftoken=c5rf0a1&sessionid=5e55101d HTTP/1.1");
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes, auth_o365::kReplyPage);
  // The comparison above uses the constant on both sides, so only this size notices a change in
  // the page itself.
  EXPECT_EQ(reply.bytes.size(), 219u);
  EXPECT_FALSE(rig.registry().session_message_pending(rig.handle()));
  // The tokens never reach the log, not even at Trace level.
  const std::string text = testing::all_lines(*sink);
  EXPECT_NE(text.find("Full_request="), std::string::npos);
  EXPECT_NE(text.find("Request line=GET /?<redacted> HTTP/1.1"), std::string::npos);
  EXPECT_NE(text.find("P2 key=User-Agent val=TestBrowser/1.0"), std::string::npos);
  // The braced list needs a single element type, hence c_str(); each entry then becomes a string.
  // Finding "cbp=" would mean that the login page address had been logged.
  for (const std::string secret : {"c5rf0a1", "5e55101d", "theirs=1", "cbp=", value.c_str()}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(BrowserLogin, OtherCallsAreRefusedWhileTheListenerWaitsOn) {
  // A short limit keeps the silent case brief, and the 16 KiB head limit is just below the 17 KiB
  // head sent further down.
  settings.read_limit = std::chrono::milliseconds(300);
  settings.head_limit = 16 * 1024;
  const uint16_t port = start();
  ASSERT_NE(port, 0);
  // The cases that send a request carry the right cookie, so each is refused for the fault it
  // names and not for a missing login value.
  const std::string cookie = "Cookie: " + login_cookie() + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    bool half_close = false;
  };
  const Case cases[] = {
      {"POST", "POST /?csrftoken=a&sessionid=b HTTP/1.1\r\n" + cookie + "\r\n"},
      {"no sessionid", "GET /?csrftoken=a HTTP/1.1\r\n" + cookie + "\r\n"},
      {"empty csrftoken", "GET /?csrftoken=&sessionid=b HTTP/1.1\r\n" + cookie + "\r\n"},
      {"no query", "GET /csrftoken=a&sessionid=b HTTP/1.1\r\n" + cookie + "\r\n"},
      {"other version", "GET /?csrftoken=a&sessionid=b HTTP/2.0\r\n" + cookie + "\r\n"},
      {"cut head", "GET /?csrftoken=a&sessionid=b HTTP/1.1\r\n" + cookie, true},
      {"17 KiB head",
       "GET /?csrftoken=a&sessionid=b HTTP/1.1\r\n" + cookie +
           "X-Pad: " + std::string(17 * 1024, 'p') + "\r\n\r\n"},
      // Nothing at all within the read limit.
      {"silence", ""},
  };
  for (const auto& c : cases) {
    const auto reply = browser_call(port, c.request, c.half_close);
    EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << c.what;
    EXPECT_TRUE(reply.closed) << c.what;
    // A wait of zero only asks for the state: the login must still be running after each refusal.
    EXPECT_NE(login.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << c.what;
  }
  // The same listener, on the same port, still has to accept a proper call after all the refusals.
  const auto reply = browser_call(port, good_call(login_cookie()));
  auto outcome = finish();
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(outcome->headers.front().second, "csrftoken=c5rf0a1; sessionid=5e55101d");
  EXPECT_EQ(reply.bytes, auth_o365::kReplyPage);
}

// The probes of another local user: a well-formed callback with their own
// tokens, a stop, and a connection that sends nothing. Without this login's
// value nothing counts, and a silent client does not hold up the browser.
TEST_F(BrowserLogin, OtherLocalClientsCanNeitherCompleteNorStopTheLogin) {
  // If the listener served one connection at a time, the silent client would hold it for the whole
  // limit and the calls below would give up without a reply.
  settings.read_limit = std::chrono::seconds(60);  // longer than browser_call waits
  const uint16_t port = start();
  ASSERT_NE(port, 0);
  // Connected before the others, it never sends a byte.
  const common::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connection stays open and idle through all the calls that follow, until the check at the
  // end of the test.
  ASSERT_EQ(::connect(silent.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // Ends after a complete header line but without the empty line, so each request below can add a
  // Cookie line or close the head at once.
  const std::string forged =
      "GET /?csrftoken=ATTACKER_CSRF&sessionid=ATTACKER_SESSION HTTP/1.1\r\n"
      "User-Agent: attacker\r\n";
  // The cookie name can be built by anyone who knows the port; only the value is secret. This one
  // has the right length, so the comparison of the value itself must refuse it.
  const std::string wrong_value = "wendral_login_" + std::to_string(port) + "=" +
                                  std::string(32, '0');
  for (const std::string& request :
       {forged + "\r\n", forged + "Cookie: " + wrong_value + "\r\n\r\n",
        "GET /login/" + std::string(32, '0') + " HTTP/1.1\r\n\r\n", std::string("/stop\n"),
        "/stop " + std::string(32, '0') + "\n"}) {
    const auto reply = browser_call(port, request);
    EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << request;
    EXPECT_NE(login.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << request;
  }
  const auto reply = browser_call(port, good_call(login_cookie()));
  EXPECT_EQ(reply.bytes, auth_o365::kReplyPage);
  auto outcome = finish();
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(outcome->headers.front().second, "csrftoken=c5rf0a1; sessionid=5e55101d");
  // The login is over: the listener has let the silent client go.
  pollfd p{silent.get(), POLLIN, 0};
  // Waits up to five seconds for the close, since a direct recv would block without end if the
  // listener kept the connection.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte = 0;
  // A result of 0 is the end of the stream: the connection was closed and no byte was sent on it.
  EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0);
}

// The probe: another local user calls the listener 111 times while a login
// is open. A few Warn lines a minute, then the count of those held back.
TEST_F(BrowserLogin, RefusedCallsLeaveAFewWarnLinesAndACount) {
  common::FakeClock clock;
  // The limit on log lines counts minutes on this clock, so the test can move past one without
  // waiting.
  settings.clock = &clock;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::ScopedSink scope(sink, common::log::Level::Warn);
  const uint16_t port = start();
  ASSERT_NE(port, 0);
  const std::string refused = "Refused a call to the login listener";
  // Only the logging is limited; every one of these calls still gets its 400 reply.
  for (int i = 0; i < 111; ++i) {
    const auto reply = browser_call(port, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(reply.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << i;
  }
  // Five of the 111 calls are logged, which leaves 106 held back.
  EXPECT_EQ(sink->count(refused), 5u);
  clock.advance(std::chrono::minutes(1));
  (void)browser_call(port, "GET / HTTP/1.1\r\n\r\n");
  // The call after the minute adds two lines, its own and the count of those held back. The count
  // line quotes the same message, so it matches the search text too: 5 + 2 = 7.
  EXPECT_EQ(sink->count(refused), 7u);
  EXPECT_TRUE(sink->contains("106 more \"" + refused + ": {}\" lines were not logged"));
  (void)browser_call(port, good_call(login_cookie()));
  auto outcome = finish();
  EXPECT_TRUE(outcome) << outcome.error().debug();
}

TEST_F(BrowserLogin, StopLineAbortsWithoutReply) {
  const uint16_t port = start();
  // The stop counts only with this login's value; without it, or with a wrong one, the listener
  // answers 400 and waits on, as the test of other local clients shows.
  const auto reply = browser_call(port, "/stop " + login_value());
  auto outcome = finish();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            Exception(ExceptionType::ClientRequestedToStop, "Authentication aborted"));
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes, "");
}

TEST_F(BrowserLogin, DestroyedSessionEndsTheLogin) {
  start();
  // No connection is made here, so the login has to notice the loss of its session while it waits
  // for a call. It reports the same error as a stop line.
  rig.registry().destroy_session(rig.handle());
  auto outcome = finish();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            Exception(ExceptionType::ClientRequestedToStop, "Authentication aborted"));
}

TEST_F(BrowserLogin, WaitingModeEndsOnBothTokensOrOnLeavingAuth) {
  // Both tokens stored by another component: success without headers.
  rig.registry().set_session_status(rig.handle(), SessionStatus::Auth);
  // The status was set to Auth beforehand because leaving Auth is what ends this mode; a login
  // started in another status could fail at once.
  start(/*session_listener=*/true);
  // The tokens arrive one after the other, so the login must not take the first alone for success.
  rig.registry().set_config(rig.handle(), "server_csrftoken", "c5rf");
  rig.registry().set_config(rig.handle(), "server_sessionid", "5e55");
  auto outcome = finish();
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_TRUE(outcome->headers.empty());
  EXPECT_EQ(outcome->text, "");
  EXPECT_FALSE(rig.registry().session_message_pending(rig.handle()));

  // The status leaves Auth before the tokens come.
  FrontEndRig other;
  // start and finish are tied to the fixture's rig, so this half repeats their steps by hand with
  // the second one. The future is free for reuse because finish has already emptied it.
  session.handle = other.handle();
  other.registry().set_session_status(other.handle(), SessionStatus::Auth);
  login = std::async(std::launch::async, [&] {
    return auth_o365::authenticate(session, true, other.registry(), settings);
  });
  ASSERT_TRUE(other.wait_for_text("/open ").has_value());
  // Even Running counts as a failure here, since the tokens are missing. The error differs from
  // that of a requested stop, so callers can tell the two apart.
  other.registry().set_session_status(other.handle(), SessionStatus::Running);
  ASSERT_EQ(login.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  outcome = login.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            Exception(ExceptionType::UnexpectedAuthenticationFailure,
                      "Authentication process ended unexpectedly (perhaps interrupted by user?)"));
  EXPECT_FALSE(other.registry().take_callback_address(other.handle()).has_value());
}

TEST(LoginLink, ResolvedAgainstTheServerWithTheUserEncoded) {
  struct Case {
    const char* server;
    const char* user;
    const char* link;  // nullptr: the error below
    const char* error = nullptr;
  };
  // "/base" without a closing slash gives the same link as the bare host, because resolving
  // replaces the last segment; "/base/" is kept. In the third case "&cbp=1" becomes "%26cbp%3D1",
  // so a user name cannot add a second port to the query.
  const Case cases[] = {
      {"https://h.test/", "a.b",
       "https://h.test/client/login_o365/?next=/client/home/&cbp=40123&username=a.b"},
      {"https://h.test/base", "a.b",
       "https://h.test/client/login_o365/?next=/client/home/&cbp=40123&username=a.b"},
      {"https://h.test:8443/base/", "al ice@x.test&cbp=1",
       "https://h.test:8443/base/client/login_o365/?next=/client/home/&cbp=40123&username="
       "al%20ice%40x.test%26cbp%3D1"},
      {"not a url", "a", nullptr, "Invalid server base URL"},
      {"", "a", nullptr, "Invalid server base URL"},
  };
  for (const auto& c : cases) {
    auto link = auth_o365::login_link(c.server, 40123, c.user);
    if (c.link != nullptr) {
      ASSERT_TRUE(link) << c.server << ": " << link.error().debug();
      EXPECT_EQ(*link, c.link);
    } else {
      ASSERT_FALSE(link) << c.server;
      EXPECT_EQ(link.error(), Exception(ExceptionType::UrlParseError, c.error));
    }
  }
}

TEST(BrowserLoginSetUp, BadServerUrlFailsWithoutCallbackEntry) {
  FrontEndRig rig;
  ClientSession session{"network"};
  session.handle = rig.handle();
  session.vpn_server = "::not a url::";
  // Runs on the test's own thread with default settings: the address is refused before any waiting
  // begins, so the call returns by itself.
  auto outcome = auth_o365::authenticate(session, false, rig.registry());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), Exception(ExceptionType::UrlParseError, "Invalid server base URL"));
  EXPECT_FALSE(rig.registry().take_callback_address(rig.handle()).has_value());
}

TEST(CallbackCall, RequestLineWithoutQueryIsNoLoginAndLogsAsIs) {
  // parse_call is given lines ending in "\n" alone, whereas head_length below works on the raw
  // bytes with "\r\n".
  EXPECT_FALSE(auth_o365::parse_call("GET / HTTP/1.1\nCookie: a=1\n\n").has_value());
  // Header names match in either case, and names stay readable while their values are hidden. Only
  // the query is cut from the request line, and Host passes unchanged.
  EXPECT_EQ(auth_o365::redacted_request("GET /x?a=1&b=2 HTTP/1.1\ncookie: s=1\n"
                                        "Authorization: Basic eA==\nHost: h\n\n"),
            "GET /x?<redacted> HTTP/1.1\ncookie: <redacted>\nAuthorization: <redacted>\n"
            "Host: h\n\n");
  EXPECT_EQ(auth_o365::head_length("GET / HTTP/1.1\r\nA: b\r\n\r\nbody"), 24u);
  EXPECT_EQ(auth_o365::head_length("GET / HTTP/1.1\r\nA: b\r\n"), std::nullopt);
}

TEST(TestLogin, AcceptsExactlyTheTestPrefix) {
  const std::string prefix(auth_dummy::kTestUserPrefix);
  ASSERT_EQ(prefix.size(), 6u);
  struct Case {
    std::string user;
    bool ok;
  };
  // The prefix alone is enough and text may follow it, but its first five characters are not
  // accepted.
  const Case cases[] = {{prefix, true}, {prefix + "alice", true}, {"alice", false},
                        {"", false}, {prefix.substr(0, 5), false}};
  for (const auto& c : cases) {
    ClientSession session{"network"};
    session.username = c.user;
    auto outcome = auth_dummy::authenticate(session);
    if (c.ok) {
      ASSERT_TRUE(outcome) << c.user;
      EXPECT_TRUE(outcome->headers.empty());
      EXPECT_EQ(outcome->text, "OK");
    } else {
      ASSERT_FALSE(outcome) << c.user;
      EXPECT_EQ(outcome.error(), Exception(ExceptionType::AuthenticationFailure,
                                           "Dummy authentication failure"));
    }
  }
}

}  // namespace
}  // namespace wendral::network
