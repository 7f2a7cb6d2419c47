#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/src/control/cookies.h"

namespace wendral::network {
namespace {

TEST(CookieFromSetCookie, KeepsNameAndValueOnlyAndEmptiesWhatCannotBeSentBack) {
  struct Case {
    std::string set_cookie;
    std::string cookie;
  };
  const Case cases[] = {
      {"csrftoken=abc; Path=/", "csrftoken=abc"},
      {"sessionid=s1; HttpOnly; Secure", "sessionid=s1"},
      {"plain=value", "plain=value"},
      {"q=\"quoted value\"", "q=\"quoted value\""},
      {"s='single'", "s='single'"},
      {"t=a\tb", "t=a\tb"},
      // Bytes outside tab and printable ASCII give an empty cookie.
      {"bin=a\x01z", ""},
      {"utf=caf\xc3\xa9", ""},
      // Backslash escapes are read as a shell reads them in double quotes.
      {"e=x\\\\y", "e=x\\y"},
      {"u=\\u{41}", "u=A"},
      {"bad=\\q", ""},
      {"bad=\\x41", ""},
      // An escape that makes a control character: the cookie could never be sent.
      {"ctl=a\\nb", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookie_from_set_cookie(c.set_cookie), c.cookie) << c.set_cookie;
  }
}

TEST(MergeCookies, ReplacesByNameKeepsTheRestAndSkipsEmpties) {
  struct Case {
    const char* what;
    HeaderList before;
    std::vector<std::string> cookies;
    HeaderList after;
  };
  const HeaderList logged_in = {{"User-Agent", "ua"}, {"Cookie", "csrftoken=c1; sessionid=s1"}};
  const Case cases[] = {
      {"a reply setting only csrftoken keeps the session",
       logged_in, {"csrftoken=c2"},
       {{"User-Agent", "ua"}, {"Cookie", "csrftoken=c2;sessionid=s1"}}},
      {"both replaced",
       logged_in, {"sessionid=s2", "csrftoken=c2"},
       {{"User-Agent", "ua"}, {"Cookie", "csrftoken=c2;sessionid=s2"}}},
      {"empty cookies skipped, a new one appended",
       logged_in, {"", "", "lang=en"},
       {{"User-Agent", "ua"}, {"Cookie", "csrftoken=c1;sessionid=s1;lang=en"}}},
      {"the later of two with one name wins",
       logged_in, {"x=1", "x=2"},
       {{"User-Agent", "ua"}, {"Cookie", "csrftoken=c1;sessionid=s1;x=2"}}},
      {"nothing to store: unchanged",
       {{"User-Agent", "ua"}}, {"", ""},
       {{"User-Agent", "ua"}}},
      {"entry added to an empty list",
       {}, {"a=1"},
       {{"Cookie", "a=1"}}},
      {"entry added to a list without one",
       {{"User-Agent", "ua"}}, {"a=1"},
       {{"User-Agent", "ua"}, {"Cookie", "a=1"}}},
      {"only the first Cookie entry is rewritten",
       {{"Cookie", "a=1"}, {"Cookie", "b=2"}}, {"a=3"},
       {{"Cookie", "a=3"}, {"Cookie", "b=2"}}},
      {"empty items of the stored entry dropped",
       {{"Cookie", "a=1;; b=2 ;"}}, {"c=3"},
       {{"Cookie", "a=1;b=2;c=3"}}},
  };
  for (const auto& c : cases) {
    HeaderList headers = c.before;
    merge_cookies(headers, c.cookies);
    EXPECT_EQ(headers, c.after) << c.what;
  }
}

// The probe: a reply that sets ever more and ever longer cookies. The jar
// keeps at most 50, each at most 4096 bytes, and the session's own stay.
TEST(MergeCookies, JarIsBoundedInCountAndSize) {
  HeaderList headers = {{"Cookie", "csrftoken=c1;sessionid=s1"}};
  std::vector<std::string> flood;
  for (int i = 0; i < 1000; ++i) flood.push_back(fmt::format("n{}={}", i, std::string(64, 'v')));
  const std::string longest = "big=" + std::string(kMaxCookieBytes - 4, 'b');
  flood.push_back(longest);
  flood.push_back(longest + "b");
  flood.push_back("sessionid=s2");  // a known name is still replaced
  merge_cookies(headers, flood);
  const std::string& jar = headers[0].second;
  EXPECT_EQ(std::count(jar.begin(), jar.end(), ';') + 1, long(kMaxCookies));
  EXPECT_TRUE(jar.starts_with("csrftoken=c1;sessionid=s2;n0=")) << jar.substr(0, 40);
  EXPECT_EQ(jar.find("big="), std::string::npos);
  EXPECT_LT(jar.size(), kMaxCookies * 80);

  // Within the count, the longest cookie allowed is kept.
  HeaderList small = {{"Cookie", "a=1"}};
  merge_cookies(small, {longest, longest + "b"});
  EXPECT_EQ(small[0].second, "a=1;" + longest);
}

}  // namespace
}  // namespace wendral::network
