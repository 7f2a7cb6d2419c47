/*
 * Checks how the control-service client turns replies into JSON or exceptions, and what it stores
 * in the session along the way: cookies, the configuration's entity tag and the list of errors.
 * Most tests script a reply for a path, send a request through get_json, post_json or get_config,
 * and then compare the result, the errors and the log of the service. A scripted reply is used up
 * by one request, after which the built-in route answers again, so scripting has to precede each
 * call it is meant for. Other tests cover the limits on size, nesting, redirects and time, and the
 * refusal of plain http to distant hosts.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/crc32.h"
#include "common/debug_text.h"
#include "common/log.h"
#include "common/testing/testing.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/control/plain_http_guard.h"
#include "daemon/src/control/request_headers.h"
#include "daemon/tests/control/control_test_support.h"
#include "daemon/tests/dns/dns_test_servers.h"

namespace wendral::network {
namespace {

using fixtures::ControlService;
using fixtures::Reply;
using fixtures::SignatureVerdict;
using nlohmann::json;

// The form in which a 502 is recorded in the session's errors. The exception returned for an HTML
// 502 page has another type and text.
const Exception k502(ExceptionType::ServerConnectionError, "502 Bad Gateway");

// A gzip member that unpacks to `zeros` zero bytes (a multiple of 258 plus
// one): fixed-Huffman deflate of one literal, then matches of 258 at distance
// 1, 13 bits each, so 9 MiB take about 57 KB.
std::string gzip_of_zeros(size_t zeros) {
  // The length is passed explicitly because the header contains zero bytes, at which a conversion
  // from a plain C string would stop.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // `bits` holds up to seven bits waiting for a full byte, and `used` counts them. Both must be
  // carried from one call of `put` to the next, as deflate codes do not end on byte borders.
  uint32_t bits = 0;
  int used = 0;
  const auto put = [&](uint32_t value, int count) {  // LSB first
    bits |= value << used;
    used += count;
    while (used >= 8) {
      out.push_back(char(bits & 0xFF));
      bits >>= 8;
      used -= 8;
    }
  };
  // Reverses the order by sending one bit at a time: 0x30 as an 8-bit code goes out as 0, 0, 1, 1,
  // 0, 0, 0, 0.
  const auto code = [&](uint32_t value, int count) {  // Huffman codes go MSB first
    for (int i = count - 1; i >= 0; --i) put((value >> i) & 1, 1);
  };
  put(1, 1);            // last block
  put(1, 2);            // fixed Huffman codes
  code(0x30, 8);        // literal 0
  // `n` is the number of zeros produced so far, beginning with the literal. For 1033 zeros the
  // loop runs at 1, 259, 517 and 775, which makes four matches. A size of another form would leave
  // the output shorter than the trailer says.
  for (size_t n = 1; n + 258 <= zeros; n += 258) {
    code(0xC5, 8);      // length 258 (code 285)
    code(0, 5);         // distance 1
  }
  code(0, 7);           // end of block
  // Fills the last byte with zero bits, because the trailer starts on a byte border. Four matches
  // make 3 + 8 + 52 + 7 = 70 bits, so 2 are added.
  if (used > 0) put(0, 8 - used);
  const std::string plain(zeros, '\0');
  // A decoder compares both values with what it unpacked: the checksum of the plain bytes and
  // their number, each written with its lowest byte first.
  const uint32_t trailer[] = {
      common::crc32({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}),
      uint32_t(zeros)};
  for (uint32_t v : trailer) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
  }
  return out;
}

// A session signed in to a plain-HTTP control service on 127.0.0.1.
class ControlRequests : public ::testing::Test {
 protected:
  // The identity is set before the service learns of the device from the session. Tests that
  // change the host name later have to register again.
  ControlRequests() {
    testing::unset_proxy_environment();
    session.resolver_settings = testing::isolated_resolvers(dir.path());
    testing::set_identity(session, service.url(), testing::signing_certificate(dir / "keys"));
    testing::register_with(service, session);
  }

  std::vector<Exception> new_errors() {
    // Takes the errors and leaves the list empty, so each check sees only what was added since the
    // last one. The explicit clear is needed because a moved-from vector has no guaranteed
    // content.
    std::vector<Exception> out = std::move(session.errors);
    session.errors.clear();
    return out;
  }

  common::testing::TempDir dir;
  ControlService service;  // outlives the session and its connection
  common::FakeClock clock;
  ClientSession session{"network", clock};
};

// What the caller gets and what the session records are separate matters. A 400, 405, 503 or 504
// with JSON returns the JSON and records an error, a 403 records nothing, a 404 fails without a
// record, and a 502 page both fails and is recorded.
TEST_F(ControlRequests, RepliesMapToJsonOrExceptionsAndStatusErrorsAreRecorded) {
  const std::string traceback_page =
      "<html><body><p>Server Error</p><textarea id=\"tb\">Environment:\nTraceback (most recent "
      "call last):\n  File &#x27;views.py&#x27;, line 3\nKeyError: &#x27;k&#x27;</textarea>"
      "</body></html>";
  const std::string plain_page = "<html><body>Bad gateway</body></html>";
  const std::string tag_first = "<textarea>Traceback: &#x27;x&#x27;</textarea>";
  struct Case {
    const char* what;
    Reply reply;
    // Exactly one of `value` and `failure` is set in each case, and the loop chooses its checks by
    // whether `value` is there. An empty JSON object still counts as a value.
    std::optional<json> value;         // the result's JSON, or
    std::optional<Exception> failure;  // the result's exception (the message's start)
    std::vector<Exception> errors;     // appended to `errors`
  };
  const auto html = [](int status, std::string body) {
    Reply r;
    r.status = status;
    r.content_type = "text/html";
    r.body = std::move(body);
    return r;
  };
  const auto json_reply = [](int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  const std::vector<Case> cases = {
      {"empty body", json_reply(200, ""), json::object(), {}, {}},
      {"JSON and a line feed", json_reply(200, "{\"a\":1}\n"), json{{"a", 1}}, {}, {}},
      {"JSON and another character", json_reply(200, "{\"a\":1}x"), {},
       Exception(ExceptionType::InvalidServerResponse, "An error occurred: "), {}},
      {"400 with JSON", json_reply(400, "{\"detail\":\"bad\"}"), json{{"detail", "bad"}}, {},
       {Exception(ExceptionType::ServerConnectionError, "400 Bad request")}},
      {"405", json_reply(405, "{}"), json::object(), {},
       {Exception(ExceptionType::ServerConnectionError, "405 Method not allowed")}},
      {"503", json_reply(503, "{}"), json::object(), {},
       {Exception(ExceptionType::ServerConnectionError, "503 Service Unavailable")}},
      {"504", json_reply(504, "{}"), json::object(), {},
       {Exception(ExceptionType::ServerConnectionError, "504 Gateway Timeout")}},
      {"403 is no control-service failure", json_reply(403, "{\"detail\":\"no\"}"),
       json{{"detail", "no"}}, {}, {}},
      {"502 with HTML", html(502, plain_page), {},
       Exception(ExceptionType::ServerResponse502, "502 BAD GATEWAY"), {k502}},
      {"404", json_reply(404, "{}"), {},
       Exception(ExceptionType::ServerResponse404, "404 NOT FOUND"), {}},
  };
  for (const auto& c : cases) {
    // All cases use the same path, which works because each scripted reply is consumed by the
    // request that follows it.
    service.script("GET", "/api/client/probe/", c.reply);
    auto result = get_json(session, "/api/client/probe/");
    if (c.value) {
      ASSERT_TRUE(result) << c.what << ": " << result.error().debug();
      EXPECT_EQ(*result, *c.value) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().exception_type, c.failure->exception_type) << c.what;
      // Only the start is compared, since the parser's own description follows after "An error
      // occurred: ".
      EXPECT_TRUE(result.error().message.starts_with(c.failure->message)) << c.what;
    }
    EXPECT_EQ(new_errors(), c.errors) << c.what;
  }

  // What the server said, from an HTML error page.
  struct Said {
    std::string page;
    std::string text;
  };
  // The text area's content is cut out of the page and its entities are decoded, so &#x27; becomes
  // a quote. A page without such an element is shown whole.
  const Said pages[] = {
      {traceback_page,
       "Traceback (most recent call last):\n  File 'views.py', line 3\nKeyError: 'k'"},
      {plain_page, plain_page},
      {tag_first, tag_first},  // the tag must stand after the first character
  };
  for (const auto& p : pages) {
    // The status is 200, so the failure comes from the body alone: parsing stops at the leading
    // "<", which is column 1.
    service.script("GET", "/api/client/probe/", html(200, p.page));
    auto result = get_json(session, "/api/client/probe/");
    ASSERT_FALSE(result);
    const std::string& message = result.error().message;
    EXPECT_TRUE(message.starts_with("An error occurred: ")) << message;
    EXPECT_NE(message.find("parse error at line 1, column 1"), std::string::npos) << message;
    // The page text is quoted and cut to kServerTextShown by the same helper the client's message
    // is expected to use, so a change of that limit needs no change here.
    EXPECT_TRUE(message.ends_with(".\nThe server said:\n======\n" +
                                  common::debug_quoted_prefix(p.text, kServerTextShown) +
                                  "\n=====")) << message;
  }
}

// The probe: a configuration reply of nearly 8 MiB that is no JSON. Its error
// text, logged on every fetch, shows a short escaped prefix and the length.
TEST_F(ControlRequests, AnOversizedUnreadableReplyLeavesAShortErrorText) {
  Reply huge;
  huge.content_type = "text/html";
  // The body has 8,388,608 - 100 + 7 = 8,388,515 bytes, just under the configuration limit. It is
  // therefore read completely and refused as unreadable, not as too large.
  huge.body = "<html>\n" + std::string((8 << 20) - 100, 'x');
  service.script("GET", "/api/client/config/", huge);
  auto config = get_config(session);
  ASSERT_FALSE(config);
  const std::string& message = config.error().message;
  EXPECT_LT(message.size(), 1024u);
  // The line feed after the tag appears as a backslash and an n, so the server's text cannot break
  // up the log line.
  EXPECT_NE(message.find("======\n\"<html>\\nxxx"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with(
      fmt::format("xxx\"... ({} bytes)\n=====", huge.body.size()))) << message;
}

// Three posts go to one path, and their log is checked at the end. Unlike get_json, post_json
// hands back the status next to the JSON, so a 500 is a result to inspect and not an exception,
// though it is recorded as an error as well.
TEST_F(ControlRequests, PostReturnsJsonWithItsStatusAndCarriesCsrfAndReferer) {
  const auto browser = service.open_browser_session(testing::kUser);
  session.session_headers = {{"User-Agent", "Wendral/1"}, {"Cookie", browser.cookie_header()}};

  // A 204 has no body, which is read as an empty JSON object, so callers need no special case for
  // it.
  Reply no_content;
  no_content.status = 204;
  service.script("POST", "/api/client/address/", no_content);
  auto empty = post_json(session, "/api/client/address/?format=json", "{\"a\":1}");
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->json, json::object());
  EXPECT_TRUE(empty->is_success());

  service.script("POST", "/api/client/address/", Reply::json(500, {{"error", "db"}}));
  auto failed = post_json(session, "/api/client/address/?format=json", "{}");
  ASSERT_TRUE(failed) << failed.error().debug();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->json, (json{{"error", "db"}}));
  EXPECT_FALSE(failed->is_success());
  EXPECT_EQ(new_errors(), std::vector<Exception>{Exception(ExceptionType::ServerConnectionError,
                                                          "500 Internal server error")});

  // POST replies' cookies are not stored.
  Reply sets_cookie = Reply::json(200, json::object());
  // A GET reply with this header would replace the stored session cookie, as
  // GetStoresCookiesByName shows for another name.
  sets_cookie.set_cookies = {"sessionid=other"};
  service.script("POST", "/api/client/address/", sets_cookie);
  ASSERT_TRUE(post_json(session, "/api/client/address/", "{}"));
  EXPECT_EQ(get_cookie_value(session.session_headers, "sessionid"), browser.session_id);

  const auto log = service.requests();
  ASSERT_EQ(log.size(), 3u);
  const auto& first = log[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/api/client/address/?format=json");
  EXPECT_EQ(first.body, "{\"a\":1}");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("X-CSRFTOKEN"), browser.csrf_token);
  // The referer is the server URL itself, without the path of the request.
  EXPECT_EQ(first.header("REFERER"), session.vpn_server);
  EXPECT_EQ(first.header("User-Agent"), "Wendral/1");
  EXPECT_EQ(first.header("Cookie"), browser.cookie_header());
  EXPECT_EQ(first.header("Accept"), "*/*");
  // Replies come compressed when asked for (the fixture's JSON does).
  EXPECT_EQ(first.header("Accept-Encoding"), "gzip, br, deflate");
  EXPECT_EQ(first.header("X-ZOLT-AUTH-TOKEN"), testing::kToken);
  // The three posts differ in body and query, so a signature that left either to chance would fail
  // here.
  for (const auto& r : log) EXPECT_EQ(r.signature, SignatureVerdict::kValid) << r.target;
}

// Takes the steps of a GET one by one. send_get only prepares the request, and map_response
// carries out the transfer, which is why the service's log is still empty between them.
TEST_F(ControlRequests, CompressedRepliesAreDecoded) {
  HeaderMap headers;
  // send_get uses the headers it is handed, so signing has to happen before the call.
  ASSERT_TRUE(add_signed_headers(session, headers));
  auto request = send_get(session, "/api/client/encryption/?key_function=P2P_HANDSHAKE_METHOD",
                          std::move(headers));
  ASSERT_TRUE(request) << request.error().debug();
  EXPECT_EQ(request->request.method, "GET");
  EXPECT_TRUE(service.requests().empty());  // nothing sent yet
  auto response = map_response(session, *request);
  ASSERT_TRUE(response) << response.error().debug();
  EXPECT_EQ(response->status, 200);
  // The header still names the encoding after the body has been decoded, so code that sees it must
  // not decode a second time.
  EXPECT_EQ(response->headers.get("Content-Encoding"), "br");
  ASSERT_TRUE(response->json);
  EXPECT_EQ(*response->json,
            (json{{"P2P_HANDSHAKE_METHOD", {{{"algorithm_name", "QuillfernPQ"}}}}}));
}

TEST_F(ControlRequests, GetStoresCookiesByName) {
  session.session_headers = {{"Cookie", "csrftoken=c1; sessionid=s1"}};
  Reply reply = Reply::json(200, json::object());
  // csrftoken=c2 takes the place of c1, lang=en is appended without its attributes, and the cookie
  // with a control character in its value is dropped. The stored header joins the pairs with a
  // bare semicolon.
  reply.set_cookies = {"csrftoken=c2; Path=/", "bin=\x01", "lang=en; HttpOnly"};
  service.script("GET", "/api/client/probe/", reply);
  ASSERT_TRUE(get_json(session, "/api/client/probe/"));
  EXPECT_EQ(session.session_headers,
            (HeaderList{{"Cookie", "csrftoken=c2;sessionid=s1;lang=en"}}));
}

// Six fetches in a row follow the life of the tag: none is sent at first, then it is sent three
// times, then a 200 without a tag clears it and the fifth request asks unconditionally again.
TEST_F(ControlRequests, ConfigurationFollowsItsEntityTag) {
  service.state()->find_device(testing::kUser, testing::kHostName)->config = {{"peers", json::array()}};

  auto first = get_config(session);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(*first, (json{{"peers", json::array()}}));
  ASSERT_TRUE(session.config_etag.has_value());
  // Copied, because the session's own value is replaced or cleared by later replies and the log is
  // compared with the first one at the end.
  const std::string etag = *session.config_etag;

  // Unchanged: 304, the tag kept, cookies of the 304 stored all the same.
  Reply not_modified;
  not_modified.status = 304;
  not_modified.set_cookies = {"csrftoken=c9"};
  service.script("GET", "/api/client/config/", not_modified);
  auto second = get_config(session);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Exception(ExceptionType::ConfigurationUnchanged, ""));
  EXPECT_EQ(session.config_etag, etag);
  EXPECT_EQ(get_cookie_value(session.session_headers, "csrftoken"), "c9");

  // The built-in route answers 304 for the stored tag too.
  EXPECT_EQ(get_config(session).error().exception_type, ExceptionType::ConfigurationUnchanged);

  // A 200 without ETag clears the tag: the next request asks unconditionally.
  service.script("GET", "/api/client/config/", Reply::json(200, {{"v", 2}}));
  auto third = get_config(session);
  ASSERT_TRUE(third);
  EXPECT_EQ(session.config_etag, std::nullopt);
  // Answered by the built-in route with the full configuration. A tag wrongly kept from before
  // would have made this a 304 and so a failure.
  ASSERT_TRUE(get_config(session));

  // A 404 stores no cookie and keeps the tag.
  Reply missing = Reply::detail(404, "Not found.");
  missing.set_cookies = {"csrftoken=c404"};
  service.script("GET", "/api/client/config/", missing);
  auto gone = get_config(session);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), Exception(ExceptionType::ServerResponse404, "404 NOT FOUND"));
  // The cookie is still the one from the 304, not the c404 that came with the missing page.
  EXPECT_EQ(get_cookie_value(session.session_headers, "csrftoken"), "c9");

  const auto log = service.requests();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].target, "/api/client/config/?endpoint_name=alice-laptop");
  EXPECT_FALSE(log[0].header("If-None-Match"));
  EXPECT_EQ(log[1].header("If-None-Match"), etag);
  EXPECT_EQ(log[2].header("If-None-Match"), etag);
  // The request that received the untagged 200 still carried the old tag; the clearing shows only
  // in the one after it.
  EXPECT_EQ(log[3].header("If-None-Match"), etag);
  EXPECT_FALSE(log[4].header("If-None-Match"));
  EXPECT_EQ(log[2].reply_status, 304);
}

// The probe's reply: 200 KB of brackets, 100,000 deep. Refused like any
// unreadable reply, with the shared nesting limit (127) as the border.
TEST_F(ControlRequests, ConfigurationNestedTooDeepIsRefused) {
  // Builds arrays within arrays: depth 3 gives [[[]]], so the body has twice `depth` bytes and is
  // valid JSON at every depth.
  const auto nested = [](size_t depth) {
    Reply r;
    r.body = std::string(depth, '[') + std::string(depth, ']');
    return r;
  };
  service.script("GET", "/api/client/config/", nested(100'000));
  auto deep = get_config(session);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().exception_type, ExceptionType::InvalidServerResponse);
  EXPECT_TRUE(deep.error().message.starts_with("An error occurred: recursion limit exceeded."));

  // One level beyond the limit fails and the limit itself passes, which pins the border to exactly
  // 127.
  service.script("GET", "/api/client/config/", nested(128));
  EXPECT_FALSE(get_config(session));
  service.script("GET", "/api/client/config/", nested(127));
  auto at_limit = get_config(session);
  ASSERT_TRUE(at_limit) << at_limit.error().debug();
  EXPECT_TRUE(at_limit->is_array());

  // The parser would stop at a NUL and take what came before it.
  Reply nul;
  // The length is given so that the bytes after the NUL stay in the body. Built from the bare
  // literal it would be just "{}", which is valid and would be accepted.
  nul.body = std::string("{}\0{\"peers\": []}", 17);
  service.script("GET", "/api/client/config/", nul);
  auto cut = get_config(session);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().exception_type, ExceptionType::InvalidServerResponse);
}

// Reply bodies are bounded per request after decoding: the transfer stops at
// the limit and the failure is recorded; the configuration may be larger.
TEST_F(ControlRequests, ReplyBodiesAreBoundedAfterDecoding) {
  // Both the returned and the recorded exception carry this text, with the limit in bytes.
  const Exception too_large(ExceptionType::ServerConnectionError,
                            "Server connection error: reply body larger than 1048576 bytes");
  Reply big;
  big.content_type = "application/octet-stream";  // sent as it is
  // With its two quotes the body is 1,048,578 bytes, two more than the default limit, and it is
  // valid JSON, so nothing but its size can cause the refusal.
  big.body = "\"" + std::string(kDefaultReplyLimit, 'x') + "\"";
  service.script("GET", "/api/client/probe/", big);
  auto refused = get_json(session, "/api/client/probe/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), too_large);
  EXPECT_EQ(new_errors(), std::vector<Exception>{too_large});

  service.script("GET", "/api/client/config/", big);
  auto config = get_config(session);
  ASSERT_TRUE(config) << config.error().debug();
  // The same body passes as a configuration, whose limit is 8 MiB. The parsed string is shorter
  // than the body by the two quotes.
  EXPECT_EQ(config->get_ref<const std::string&>().size(), kDefaultReplyLimit);

  // 57 KB of gzip that would unpack to 9 MiB.
  Reply bomb;
  bomb.content_type = "application/octet-stream";
  bomb.headers = {{"Content-Encoding", "gzip"}};
  // That is 9,442,801 bytes once unpacked, above the limit of 8,388,608, while the compressed form
  // stays below 60,000. A limit on the received bytes alone would let it through.
  bomb.body = gzip_of_zeros(258 * 36'600 + 1);
  ASSERT_LT(bomb.body.size(), 60'000u);
  service.script("GET", "/api/client/config/", bomb);
  auto unpacked = get_config(session);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().message,
            "Server connection error: reply body larger than 8388608 bytes");
  EXPECT_EQ(new_errors().size(), 1u);

  // The same encoding within the limit decodes as usual.
  bomb.body = gzip_of_zeros(258 * 4 + 1);
  service.script("GET", "/api/client/probe/", bomb);
  // Goes through map_response because 1033 zero bytes are no JSON: get_json would report a
  // failure, whereas here the decoded body itself can be compared.
  auto small = map_response(session, *send_get(session, "/api/client/probe/", {}));
  ASSERT_TRUE(small) << small.error().debug();
  EXPECT_EQ(small->body, std::string(258 * 4 + 1, '\0'));
}

TEST_F(ControlRequests, HostNameIsOneQueryValue) {
  session.client_host_name = "a b&endpoint_name=evil";
  // The device is registered once more under its new name, or the service would not find it and
  // the 200 expected below could not come.
  testing::register_with(service, session);
  (void)get_config(session);
  const auto log = service.requests();
  ASSERT_EQ(log.size(), 1u);
  // Space, ampersand and equals sign are percent-encoded. Left as they are, they would add a
  // second endpoint_name and ask for another device's configuration.
  EXPECT_EQ(log[0].target, "/api/client/config/?endpoint_name=a%20b%26endpoint_name%3Devil");
  EXPECT_EQ(log[0].param("endpoint_name"), "a b&endpoint_name=evil");
  EXPECT_EQ(log[0].reply_status, 200);
}

TEST_F(ControlRequests, RedirectsStayWithinTheOrigin) {
  ControlService elsewhere;  // another port: another origin
  // Same origin: followed, signed headers and all.
  service.script("GET", "/api/client/a/", Reply::redirect("/api/client/b/"));
  service.script("GET", "/api/client/b/", Reply::json(200, {{"at", "b"}}));
  auto followed = get_json(session, "/api/client/a/");
  ASSERT_TRUE(followed) << followed.error().debug();
  EXPECT_EQ(*followed, (json{{"at", "b"}}));

  // Another origin: not followed; the 3xx is mapped like any status.
  service.script("GET", "/api/client/a/", Reply::redirect(elsewhere.url() + "/steal/", 302));
  auto not_followed = get_json(session, "/api/client/a/");
  // The redirect's empty body is read as an empty JSON object, so a caller cannot tell it from an
  // empty reply by the value alone.
  ASSERT_TRUE(not_followed) << not_followed.error().debug();
  EXPECT_EQ(*not_followed, json::object());
  service.script("POST", "/api/client/a/", Reply::redirect(elsewhere.url() + "/steal/", 307));
  auto post = post_json(session, "/api/client/a/", "{}");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 307);
  // Same host and port, other scheme: another origin too.
  service.script("GET", "/api/client/a/",
                 Reply::redirect("https://127.0.0.1:" + std::to_string(service.port()) + "/x/"));
  EXPECT_TRUE(get_json(session, "/api/client/a/"));
  EXPECT_TRUE(elsewhere.requests().empty());

  // Ten redirects are followed; the eleventh fails.
  for (int hops : {10, 11}) {
    for (int i = 0; i < hops; ++i) {
      service.script("GET", "/api/client/loop/", Reply::redirect("/api/client/loop/", 307));
    }
    service.script("GET", "/api/client/loop/", Reply::json(200, {{"hops", hops}}));
    auto result = get_json(session, "/api/client/loop/");
    if (hops == 10) {
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_EQ(*result, (json{{"hops", 10}}));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), Exception(ExceptionType::ServerConnectionError,
                                          "Server connection error: Number of redirects hit "
                                          "maximum amount"));
      EXPECT_EQ(new_errors(), std::vector<Exception>{result.error()});
    }
  }
  // The log includes the requests made by following redirects, so the signed headers must also be
  // valid at the redirect's target.
  for (const auto& r : service.requests()) {
    EXPECT_EQ(r.signature, SignatureVerdict::kValid) << r.target;
  }
}

// The probe: ten same-origin redirects, each slow but well within the stall
// limit (however slowly the machine runs the fixture). The chain ends at the
// request's one deadline.
TEST_F(ControlRequests, RedirectChainsShareOneDeadline) {
  // The stall limit is set far above the 400 ms each hop takes, so only the overall deadline can
  // end the chain. Ten hops would need 4000 ms and stay within the number of redirects allowed.
  session.http_settings.request_timeout = std::chrono::seconds(30);
  session.http_settings.request_deadline = std::chrono::milliseconds(1500);
  for (int i = 0; i < 10; ++i) {
    Reply hop = Reply::redirect("/api/client/loop/", 307);
    hop.stall = std::chrono::milliseconds(400);
    service.script("GET", "/api/client/loop/", hop);
  }
  service.script("GET", "/api/client/loop/", Reply::json(200, json::object()));
  auto result = get_json(session, "/api/client/loop/");
  ASSERT_FALSE(result);
  // Past the deadline before a head, or after one (like the body's limit).
  const std::string& message = result.error().message;
  // Which of the two messages appears depends on whether the deadline passes while waiting for a
  // reply's head or after one has arrived.
  EXPECT_TRUE(message == "Server connection error: request not done within 1500 ms" ||
              message == "No content")
      << message;
  // 4 hops fit the deadline; the progress callback may see it late by up to
  // about a second.
  size_t hops = 0;
  for (const auto& r : service.requests()) hops += r.path == "/api/client/loop/" ? 1 : 0;
  // Seen a second late, the deadline falls at about 2500 ms. At 400 ms a hop, six are complete by
  // then and a seventh has begun.
  EXPECT_LE(hops, 7u);
}

// With a proxy in the environment, plain http to another host is refused
// before anything is sent (the proxy sees nothing), and plain http to a
// loopback host goes straight to it, past the proxy.
TEST_F(ControlRequests, PlainHttpGoesOnlyToALoopbackHostAndNeverThroughAProxy) {
  // Stands in for a proxy that listens but does not answer. It is non-blocking so that the accept
  // at the end returns at once when no connection is waiting.
  const int proxy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(proxy, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(proxy, 4), 0);
  // The socket was bound to port 0, which lets the system choose a free one, so the number has to
  // be read back before the proxy URL can be formed.
  ASSERT_EQ(::getsockname(proxy, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));
  for (const char* name : {"http_proxy", "all_proxy"}) ::setenv(name, proxy_url.c_str(), 1);
  // Should a request reach the silent proxy after all, this ends the wait after two seconds.
  session.http_settings.request_timeout = std::chrono::milliseconds(2000);
  const std::string port = std::to_string(service.port());

  session.vpn_server = "http://far.test:" + port;
  auto far = get_json(session, "/api/client/probe/");
  session.vpn_server = service.url();
  service.script("GET", "/api/client/probe/", Reply::json(200, json::object()));
  auto local = get_json(session, "/api/client/probe/");
  // The variables are removed before the first check that can leave the test, so a failure here
  // does not carry the proxy into later tests of the same process.
  testing::unset_proxy_environment();

  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message,
            "Server connection error: plain http refused towards far.test: only https, or http "
            "to a loopback address");
  EXPECT_TRUE(local) << local.error().debug();
  size_t probes = 0;
  for (const auto& r : service.requests()) probes += r.path == "/api/client/probe/" ? 1 : 0;
  // One probe, the local one. The refused request must not have arrived here either, although its
  // URL has this service's port.
  EXPECT_EQ(probes, 1u);
  // The kernel completes connections to a listening socket by itself, so any attempt would be
  // waiting in the queue and accept4 would return a descriptor.
  EXPECT_LT(::accept4(proxy, nullptr, nullptr, SOCK_CLOEXEC), 0);  // nothing reached the proxy
  ::close(proxy);

  // Which URL hosts may take plain http at all.
  const struct {
    const char* host;
    bool allowed;
  } hosts[] = {{"127.0.0.1", true},           {"127.8.9.10", true},  {"[::1]", true},
               {"LocalHost", true},           {"[::ffff:127.0.0.1]", true},
               {"127.0.0.1.far.test", false}, {"localhost.far.test", false},
               {"10.0.0.1", false},           {"[::2]", false},      {"far.test", false}};
  for (const auto& h : hosts) EXPECT_EQ(plain_http_host_allowed(h.host), h.allowed) << h.host;
}

TEST_F(ControlRequests, TransportAndBodyFailures) {
  // The head arrives, the body breaks off: "No content", not recorded.
  Reply cut = Reply::json(200, {{"long", std::string(4096, 'x')}});
  // The reply announces more than it delivers, so the client has a status and headers when the
  // transfer fails. That is what separates this case from the refused connection below.
  cut.cut_body = true;
  service.script("GET", "/api/client/probe/", cut);
  auto broken = get_json(session, "/api/client/probe/");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), Exception(ExceptionType::ServerConnectionError, "No content"));
  EXPECT_TRUE(new_errors().empty());

  // Nobody listening: recorded.
  session.vpn_server = "http://127.0.0.1:" + std::to_string(dns::testing::closed_port());
  auto refused = get_json(session, "/api/client/probe/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().exception_type, ExceptionType::ServerConnectionError);
  EXPECT_TRUE(refused.error().message.starts_with("Server connection error: ")) << refused.error().message;
  EXPECT_EQ(new_errors(), std::vector<Exception>{refused.error()});
}

TEST_F(ControlRequests, HeadAndBodyEachGetTheTimeLimit) {
  // Both replies below stall for two seconds, far longer than this limit, so each one must run
  // into it.
  session.http_settings.request_timeout = std::chrono::milliseconds(300);
  Reply slow_head = Reply::json(200, json::object());
  slow_head.stall = std::chrono::seconds(2);
  service.script("GET", "/api/client/probe/", slow_head);
  auto no_head = get_json(session, "/api/client/probe/");
  ASSERT_FALSE(no_head);
  EXPECT_EQ(no_head.error(), Exception(ExceptionType::ServerConnectionError,
                                       "Server connection error: operation timed out after 300 ms"));
  EXPECT_EQ(new_errors(), std::vector<Exception>{no_head.error()});

  // The head with its 502 arrives in time and the body does not. The status is recorded as soon as
  // it is known, while the caller is told that there was no content.
  Reply slow_body = Reply::json(502, {{"long", std::string(4096, 'x')}});
  slow_body.cut_body = true;
  slow_body.stall = std::chrono::seconds(2);
  service.script("GET", "/api/client/probe/", slow_body);
  auto no_body = get_json(session, "/api/client/probe/");
  ASSERT_FALSE(no_body);
  EXPECT_EQ(no_body.error(), Exception(ExceptionType::ServerConnectionError, "No content"));
  EXPECT_EQ(new_errors(), std::vector<Exception>{k502});  // the status, not the body
}

TEST_F(ControlRequests, UnusableServerUrlOrPathSendsNothing) {
  struct Case {
    std::string server;
    std::string path;
    std::string message;
  };
  // The first server URL has a port above 65535 and the second is no URL at all. In the third case
  // the server is usable, but the path has an unclosed bracket, which gives the message about the
  // URI.
  const Case cases[] = {
      {"http://127.0.0.1:99999", "/api/client/probe/", "Invalid VPN server URL"},
      {"control service", "/api/client/probe/", "Invalid VPN server URL"},
      {service.url(), "http://[bad/", "Invalid VPN server URI"},
  };
  for (const auto& c : cases) {
    session.vpn_server = c.server;
    const Exception expected(ExceptionType::UrlParseError, c.message);
    auto get = get_json(session, c.path);
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error(), expected);
    // POST has to fail in the same way as GET, before a request is built.
    auto post = post_json(session, c.path, "{}");
    ASSERT_FALSE(post);
    EXPECT_EQ(post.error(), expected);
  }
  EXPECT_TRUE(service.requests().empty());
  // A URL that cannot be used is reported to the caller alone; the list is for failures of the
  // exchange with the service.
  EXPECT_TRUE(session.errors.empty());
}

}  // namespace
}  // namespace wendral::network
