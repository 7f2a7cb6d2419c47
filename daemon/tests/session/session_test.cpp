/*
 * Checks how a session stores its configuration and cookies, without a control service. The
 * set_config tests pass a key and a value to a session and compare the resulting field, the error
 * and the list of required settings; the tunnel test also opens real UDP sockets on the loopback
 * address. The last two tests cover the text helpers for truthy words and lower case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/socket_address.h"
#include "daemon/src/control/request_headers.h"
#include "daemon/src/host/strings.h"
#include "daemon/src/session/session.h"
#include "pq_glenwick/src/device_unix/direct_udp_socket.h"

namespace wendral::session {
namespace {

// A session whose "~" is /home/a.
struct TestSession {
  // The environment holds HOME alone, so the expansion of ~ does not depend on the machine running
  // the tests. host is declared before session because members are built in that order and session
  // takes it.
  key::Host host{env::fixed({{"HOME", "/home/a"}}), [] { return std::nullopt; }};
  Session session{"network", common::SystemClock::instance(), common::SystemRandom::instance(),
                  host};
};

// In each row before is set first, value follows, and field reads back the result. Where before
// would give a different result from value, the row shows whether the second call took effect or
// was refused.
struct ConfigCase {
  const char* key;
  std::string value;
  std::function<std::string(const Session&)> field;  // the field the key sets, as text
  std::string before;                                // set first, through the same key
  std::string after;
  std::string error;  // empty: success
};

std::string opt(const std::optional<uint16_t>& v) { return v ? std::to_string(*v) : "none"; }

TEST(SessionSetConfig, StoresEachKeyByItsRule) {
  const auto mtu = [](const Session& s) { return std::to_string(s.mtu); };
  const auto init_mtu = [](const Session& s) { return opt(s.init_mtu); };
  const auto port = [](const Session& s) { return std::to_string(s.local_listen_port); };
  const auto server = [](const Session& s) { return s.vpn_server; };
  const auto key_dir = [](const Session& s) { return s.key_dir; };
  const auto host_name = [](const Session& s) { return s.client_host_name; };
  const auto listener = [](const Session& s) { return std::to_string(s.session_listener); };
  const auto doh = [](const Session& s) {
    return std::to_string(s.name_resolution.use_dns_over_https);
  };
  const auto suffix = [](const Session& s) { return std::to_string(s.apply_dns_search_suffix); };
  // Bad numbers are handled in two ways. An mtu that is not a number in range falls back to 1420
  // and still succeeds: 70000 and -1 replace the earlier 9000 with 1420. A bad port is an error
  // and leaves the earlier 5000 in place. For the switches a word that is not truthy means off, so
  // "on" turns session_listener from 1 to 0.
  const ConfigCase cases[] = {
      {"mtu", "9000", mtu, "1280", "9000", ""},
      {"mtu", "+1280", mtu, "9000", "1280", ""},
      {"mtu", "abc", mtu, "9000", "1420", ""},
      {"mtu", "", mtu, "9000", "1420", ""},
      {"mtu", "70000", mtu, "9000", "1420", ""},
      {"mtu", "+", mtu, "9000", "1420", ""},
      {"mtu", "-1", mtu, "9000", "1420", ""},
      {"init_mtu", "1350", init_mtu, "auto", "1350", ""},
      {"init_mtu", "auto", init_mtu, "1350", "none", ""},
      {"init_mtu", "Auto", init_mtu, "1350", "none", ""},
      {"local_listen_port", "+51820", port, "5000", "51820", ""},
      {"local_listen_port", "-1", port, "5000", "5000", "'-1' is not a valid port number"},
      {"local_listen_port", "65536", port, "5000", "5000", "'65536' is not a valid port number"},
      {"local_listen_port", "", port, "5000", "5000", "'' is not a valid port number"},
      {"vpn_server", "base///", server, "", "base", ""},
      {"vpn_server", "///", server, "x", "", ""},
      {"vpn_server", "https://h/a/", server, "", "https://h/a", ""},
      {"key_dir", "~/keys", key_dir, "", "/home/a/keys", ""},
      {"key_dir", "~", key_dir, "", "/home/a", ""},
      {"key_dir", "~user/keys", key_dir, "", "~user/keys", ""},
      {"client_host_name", "", host_name, "h1", "h1", "Please configure a host name."},
      {"session_listener", "YES", listener, "0", "1", ""},
      {"session_listener", "on", listener, "1", "0", ""},
      {"use_dns_over_https", "False", doh, "1", "0", ""},
      {"use_dns_over_https", "1", doh, "0", "1", ""},
      {"apply_dns_search_suffix", "TRUE", suffix, "0", "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    TestSession t;
    if (!c.before.empty()) {
      ASSERT_TRUE(t.session.set_config(c.key, c.before).has_value());
    }
    const auto r = t.session.set_config(c.key, c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Exception(ExceptionType::InvalidValue, c.error));
    }
    // Checked after a refusal too, to show that a rejected value did not touch the field.
    EXPECT_EQ(c.field(t.session), c.after);
  }
}

TEST(SessionSetConfig, RequiredSettingsGoOnlyWhenStored) {
  TestSession t;
  Session& s = t.session;
  // With username already listed this makes a duplicate; the comparison below fails if only one
  // copy is removed.
  s.required_settings.push_back("username");  // every copy goes
  ASSERT_TRUE(s.set_config("username", "bob").has_value());
  EXPECT_EQ(s.required_settings, (std::vector<std::string>{"interface_name", "key_dir",
                                                           "local_listen_port", "temp_dir",
                                                           "vpn_server"}));
  ASSERT_TRUE(s.set_config("username", "bob").has_value());  // twice: nothing more goes
  EXPECT_EQ(s.required_settings.size(), 5u);
  EXPECT_FALSE(s.set_config("local_listen_port", "x").has_value());  // refused: stays
  EXPECT_TRUE(s.set_config("init_mtu", "1300").has_value());         // never required
  EXPECT_EQ(s.required_settings.size(), 5u);
  for (const char* key : {"interface_name", "key_dir", "local_listen_port", "temp_dir"}) {
    ASSERT_TRUE(s.set_config(key, "1").has_value());
  }
  ASSERT_TRUE(s.set_config("vpn_server", "https://control.test").has_value());
  EXPECT_TRUE(s.required_settings.empty());
}

// Keys are case sensitive although some values are not, such as Auto for init_mtu. A refused key
// leaves the mtu at its default.
TEST(SessionSetConfig, UnknownKeysAreRefusedByExactName) {
  TestSession t;
  const auto r = t.session.set_config("Mtu", "1300");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Exception(ExceptionType::InvalidKey, "Key 'Mtu' is invalid"));
  EXPECT_EQ(t.session.mtu, Session::kDefaultMtu);
}

TEST(SessionSetConfig, TunnelInterfacePathBindsAnAddressAndKeepsAPath) {
  TestSession t;
  Session& s = t.session;
  // Port 0 asks the system for a free port, so the path stored afterwards has to come from the
  // bound socket and not from the text given.
  ASSERT_TRUE(s.set_config("tunnel_interface_path", "127.0.0.1:0").has_value());
  ASSERT_NE(s.tunnel_socket, nullptr);
  const auto bound = *s.tunnel_socket->local_address();
  EXPECT_NE(bound.port(), 0);
  EXPECT_EQ(s.tunnel_interface_path, bound.to_string());
  EXPECT_TRUE(std::find(s.required_settings.begin(), s.required_settings.end(),
                        "tunnel_interface_path") == s.required_settings.end());

  // The port is really taken: a second socket cannot have it.
  auto other = glenwick::device_unix::DirectUdpSocket::open(bound);
  EXPECT_FALSE(other.has_value());

  // An address that cannot be bound: the socket is gone, the path stays.
  const auto refused = s.set_config("tunnel_interface_path", "192.0.2.1:0");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Exception(ExceptionType::InvalidValue,
                                       "Cannot bind socket to address 192.0.2.1:0"));
  EXPECT_EQ(s.tunnel_socket, nullptr);
  EXPECT_EQ(s.tunnel_interface_path, bound.to_string());
  EXPECT_TRUE(glenwick::device_unix::DirectUdpSocket::open(bound).has_value());  // released

  ASSERT_TRUE(s.set_config("tunnel_interface_path", "127.0.0.1:0").has_value());
  ASSERT_TRUE(s.set_config("tunnel_interface_path", "/dev/net/tun").has_value());
  EXPECT_EQ(s.tunnel_socket, nullptr);
  EXPECT_EQ(s.tunnel_interface_path, "/dev/net/tun");

  // The external form names an address without binding it.
  ASSERT_TRUE(s.set_config("tunnel_interface_path", "127.0.0.1:0").has_value());
  // The address is parsed and written back in its normal form, so port 0080 becomes 80.
  ASSERT_TRUE(s.set_config("tunnel_interface_path_external", "[::1]:0080").has_value());
  EXPECT_EQ(s.tunnel_socket, nullptr);
  EXPECT_EQ(s.tunnel_interface_path, "[::1]:80");
  ASSERT_TRUE(s.set_config("tunnel_interface_path_external", "/run/tunnel.sock").has_value());
  EXPECT_EQ(s.tunnel_interface_path, "/run/tunnel.sock");
}

// An empty value has two results: it removes the name when present, but appends it when absent, so
// a=1 with an empty sessionid gives "a=1; sessionid=". Each copy of a repeated name gets the new
// value in place, a bare name without = counts as a match, and blanks around the parts are
// trimmed.
TEST(SessionSetCookie, ReplacesRemovesOrAppendsByName) {
  struct Case {
    std::optional<std::string> cookie;  // the Cookie entry before; none: no entry
    const char* name;
    const char* value;
    std::string result;
  };
  const Case cases[] = {
      {"a=1; csrftoken=x", "csrftoken", "y", "a=1; csrftoken=y"},
      {"a=1; csrftoken=x", "csrftoken", "", "a=1"},
      {"a=1", "sessionid", "", "a=1; sessionid="},
      {std::nullopt, "csrftoken", "y", "csrftoken=y"},
      {" a=1 ;\tb ; csrftoken", "csrftoken", "z", "a=1; b; csrftoken=z"},
      {"csrftoken=1; csrftoken=2", "csrftoken", "3", "csrftoken=3; csrftoken=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie.value_or("(no entry)"));
    TestSession t;
    Session& s = t.session;
    s.session_headers.emplace_back("User-Agent", "ua");
    if (c.cookie) s.session_headers.emplace_back("Cookie", *c.cookie);
    EXPECT_EQ(s.set_cookie(c.name, c.value), c.result);
    ASSERT_EQ(s.session_headers.size(), 2u);
    EXPECT_EQ(s.session_headers[0], (std::pair<std::string, std::string>("User-Agent", "ua")));
    EXPECT_EQ(s.session_headers[1], (std::pair<std::string, std::string>("Cookie", c.result)));
  }
  // The two token keys go through the same rule.
  TestSession t;
  // server_csrftoken and server_sessionid become csrftoken and sessionid in one Cookie header; the
  // second call appends to what the first stored.
  ASSERT_TRUE(t.session.set_config("server_csrftoken", "c1").has_value());
  ASSERT_TRUE(t.session.set_config("server_sessionid", "s1").has_value());
  EXPECT_EQ(network::find_header_value(t.session.session_headers, "Cookie"),
            "csrftoken=c1; sessionid=s1");
}

// The whole text has to match: a leading space, a trailing mark or a lone y gives false. The last
// entry uses full-width letters, which lower-casing does not turn into ASCII.
TEST(ParseTruthy, LowerCasesThenMatchesThreeWords) {
  for (const char* yes : {"true", "TRUE", "Yes", "yEs", "1"}) EXPECT_TRUE(parse_truthy(yes)) << yes;
  for (const char* no : {"on", "0", "", " true", "yes!", "y", "ｙｅｓ"}) {
    EXPECT_FALSE(parse_truthy(no)) << no;
  }
}

// Lower-casing can change the length in bytes: İ takes two bytes and becomes three, the Kelvin
// sign takes three and becomes one. The size of the input therefore does not give the size of the
// result.
TEST(UnicodeLowerCase, FullMappingForEveryLanguage) {
  EXPECT_EQ(strings::to_lower("ÄÖÜ ABC"), "äöü abc");
  EXPECT_EQ(strings::to_lower("ΣΑΣ"), "σας");            // final sigma
  EXPECT_EQ(strings::to_lower("İ"), "i\xCC\x87");         // grows by half
  EXPECT_EQ(strings::to_lower("\xE2\x84\xAA"), "k");      // Kelvin sign
  // The literals are split because B and b are hex digits and would otherwise be read as part of
  // the \xFF escape.
  EXPECT_EQ(strings::to_lower("A\xFF" "B"), "a\xFF" "b");  // not UTF-8: kept
}

}  // namespace
}  // namespace wendral::session
