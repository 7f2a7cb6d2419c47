/*
 * Exercises the settings record from defaults to disk: deriving the host name, validating fields,
 * explaining the invalid ones, writing and reading JSON, the debug text and the saved file. The
 * validation tests start from one valid record and apply one change per case, so an unexpected bit
 * points at that change. The reader tests work on raw JSON text assembled from a list of members,
 * which lets them drop, repeat or mistype a key in ways the writer cannot produce. Expected texts
 * are spelled out in full in most places, so a change of wording or key order fails here.
 */
#include "wendral_ipc/src/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/testing/testing.h"
#include "wendral_ipc/src/json_value.h"

namespace wendral::ipc {
namespace {

// Fills in the user name, which is empty in the defaults and would set bit 2 by itself. The token
// stays empty, which validation accepts, so this record has no invalid field.
Config valid_config() {
  Config c = Config::defaults_for(std::string("host-1"));
  c.server = "https://vpn.example.net";
  c.username = "alice@example.com";
  return c;
}

TEST(Config, DefaultsDeriveTheHostNameFromTheSystemName) {
  struct Case {
    // A Result and not a plain string, because defaults_for also takes the outcome of a failed
    // name lookup.
    common::Result<std::string> host;
    std::string expected;
  };
  const std::string seventy(70, 'a');
  // Characters outside ASCII letters, digits and '-' are dropped rather than replaced, and 70
  // letters are cut to 63. The fallback to localhost applies to a failed lookup only: a name made
  // of dots and underscores ends up empty, which validation then reports.
  const Case cases[] = {
      {std::string("my_host.example"), "myhostexample"},
      {common::fail(std::string("Hostname not valid UTF-8")), "localhost"},
      {std::string("\xc3\xa9t\xc3\xa9-1"), "t-1"},
      {seventy, std::string(63, 'a')},
      {std::string("._._"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Config::defaults_for(c.host).hostname, c.expected);
  }
  const Config d = Config::defaults_for(std::string("box"));
  EXPECT_EQ(d.server, kDefaultServer);
  EXPECT_EQ(d.username, "");
  EXPECT_EQ(d.auth_token, "");
  EXPECT_FALSE(d.interface_name.has_value());
  EXPECT_EQ(d.local_listen_port, 18379);
  EXPECT_TRUE(d.auto_listen_port && d.apply_dns_search_suffix && d.use_dns_over_https &&
              d.telemetry_enabled);
  EXPECT_EQ(d.mtu, 1420);
  EXPECT_EQ(d.logging_level, "Error");
  // Only the empty user name is wrong with the defaults; an empty host name adds bit 3.
  EXPECT_EQ(d.validate().bits, 2u);
  EXPECT_EQ(Config::defaults_for(std::string("._")).validate().bits, 10u);
  // The name differs from machine to machine, so only the success of the lookup is checked.
  EXPECT_TRUE(get_hostname().has_value());
}

// The expected masks are plain numbers, so renumbering a flag fails here: 1 server, 2 user name, 4
// token, 8 host name, 16 listen port, 32 MTU, 64 interface name.
TEST(Config, ValidateSetsOneBitPerInvalidField) {
  struct Case {
    const char* what;
    void (*change)(Config&);
    uint32_t bits;
  };
  // Several cases come in pairs around a limit, such as MTU 67 and 68 or host names of 63 and 64
  // characters; move both when a limit moves. Letter case is ignored in localhost but not in the
  // scheme, and localhost.example makes sure that the loopback exception is no mere prefix match.
  const Case cases[] = {
      {"valid", [](Config&) {}, 0},
      // Plain http would carry the token in clear: only to this machine.
      {"plain http", [](Config& c) { c.server = "http://a"; }, 1},
      {"plain http to a loopback address", [](Config& c) { c.server = "http://127.1.2.3:80/"; }, 0},
      {"plain http to localhost", [](Config& c) { c.server = "http://LocalHost:8080"; }, 0},
      {"plain http to a private address", [](Config& c) { c.server = "http://10.0.0.1"; }, 1},
      {"plain http to a name beginning localhost",
       [](Config& c) { c.server = "http://localhost.example"; }, 1},
      {"port and slash", [](Config& c) { c.server = "https://a.b-c.d:8443/"; }, 0},
      {"path", [](Config& c) { c.server = "https://a.b/api"; }, 1},
      {"scheme", [](Config& c) { c.server = "ftp://a.b"; }, 1},
      {"upper-case scheme", [](Config& c) { c.server = "HTTPS://a.b"; }, 1},
      {"user info", [](Config& c) { c.server = "https://u@a.b"; }, 1},
      {"trailing line feed", [](Config& c) { c.server = "https://a.b\n"; }, 1},
      {"empty port", [](Config& c) { c.server = "https://a.b:"; }, 1},
      {"no host", [](Config& c) { c.server = "https://"; }, 1},
      {"at in local part", [](Config& c) { c.username = "a@b@c.d"; }, 0},
      {"non-ASCII local part", [](Config& c) { c.username = "\xc3\xa9@c.d"; }, 0},
      {"empty user", [](Config& c) { c.username = ""; }, 2},
      {"blank in user", [](Config& c) { c.username = "a b@c.d"; }, 2},
      {"no-break space in user",
       [](Config& c) {
         // The literal is split after \xa0 because a hex escape takes in every hex digit that
         // follows, and the b of the next part is one.
         c.username =
             "a\xc2\xa0"
             "b@c.d";
       },
       2},
      {"underscore in domain", [](Config& c) { c.username = "a@b_c.d"; }, 2},
      {"no local part", [](Config& c) { c.username = "@c.d"; }, 2},
      {"token lower", [](Config& c) { c.auth_token = std::string(40, 'a'); }, 0},
      {"token upper", [](Config& c) { c.auth_token = std::string(20, 'F') + std::string(20, '0'); },
       0},
      {"token 39", [](Config& c) { c.auth_token = std::string(39, 'a'); }, 4},
      {"token 41", [](Config& c) { c.auth_token = std::string(41, 'a'); }, 4},
      {"token letter", [](Config& c) { c.auth_token = std::string(39, 'a') + "g"; }, 4},
      {"host 63", [](Config& c) { c.hostname = std::string(63, 'h'); }, 0},
      {"inner hyphen", [](Config& c) { c.hostname = "a-b"; }, 0},
      {"host 64", [](Config& c) { c.hostname = std::string(64, 'h'); }, 8},
      {"leading hyphen", [](Config& c) { c.hostname = "-a"; }, 8},
      {"trailing hyphen", [](Config& c) { c.hostname = "a-"; }, 8},
      {"double hyphen", [](Config& c) { c.hostname = "a--b"; }, 8},
      {"empty host", [](Config& c) { c.hostname = ""; }, 8},
      {"dot in host", [](Config& c) { c.hostname = "a.b"; }, 8},
      {"port 0", [](Config& c) { c.local_listen_port = 0; }, 16},
      {"mtu 67", [](Config& c) { c.mtu = 67; }, 32},
      {"mtu 68", [](Config& c) { c.mtu = 68; }, 0},
      // The tunnel interface's name: absent means the default.
      {"no interface name", [](Config& c) { c.interface_name.reset(); }, 0},
      {"interface name 15", [](Config& c) { c.interface_name = "a_b.c-d" + std::string(8, '9'); },
       0},
      {"interface name 16", [](Config& c) { c.interface_name = std::string(16, 'w'); }, 64},
      {"empty interface name", [](Config& c) { c.interface_name = ""; }, 64},
      {"slash in interface name", [](Config& c) { c.interface_name = "a/b"; }, 64},
      {"blank in interface name", [](Config& c) { c.interface_name = "bad name"; }, 64},
      {"colon in interface name", [](Config& c) { c.interface_name = "wg0:1"; }, 64},
      {"non-ASCII interface name", [](Config& c) { c.interface_name = "w\xc3\xa9"; }, 64},
      {"interface name dot", [](Config& c) { c.interface_name = "."; }, 64},
      {"interface name dot dot", [](Config& c) { c.interface_name = ".."; }, 64},
      {"interface name of dots", [](Config& c) { c.interface_name = "..."; }, 0},
      {"three at once",
       [](Config& c) {
         // Server 1, port 16 and MTU 32 add up to 49: validation goes on after the first invalid
         // field.
         c.server = "x";
         c.local_listen_port = 0;
         c.mtu = 67;
       },
       49},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that no change leaks into the next one.
    Config config = valid_config();
    c.change(config);
    EXPECT_EQ(config.validate().bits, c.bits) << c.what;
  }
}

// What the operator reads for each invalid field: its name and why, values
// quoted with escapes, the token never shown.
TEST(InvalidFields, EachFieldSaysWhy) {
  struct Case {
    const char* what;
    void (*change)(Config&);
    std::vector<InvalidField> fields;
  };
  // An empty server or user name is reported as missing, but an empty interface name as malformed,
  // since leaving that name out is legal and is expressed by an absent optional. For the token
  // only the length is given: "secret-token" is reported as 12 bytes.
  const Case cases[] = {
      {"valid", [](Config&) {}, {}},
      {"no user name", [](Config& c) { c.username = ""; },
       {{InvalidFields::USERNAME, "username", "missing; it must be name@domain"}}},
      {"bad user name", [](Config& c) { c.username = "bob"; },
       {{InvalidFields::USERNAME, "username", "\"bob\" is not of the form name@domain"}}},
      {"malformed token", [](Config& c) { c.auth_token = "secret-token"; },
       {{InvalidFields::AUTH_TOKEN, "auth_token",
         "not 40 hexadecimal digits (it is 12 bytes long)"}}},
      {"mtu 50", [](Config& c) { c.mtu = 50; }, {{InvalidFields::MTU, "mtu", "50 is below 68"}}},
      {"host name", [](Config& c) { c.hostname = "bad_name!\n"; },
       {{InvalidFields::HOSTNAME, "hostname",
         "\"bad_name!\\n\" is not 1 to 63 letters, digits and '-' (no '-' first, last or "
         "twice in a row)"}}},
      {"no server and port 0",
       [](Config& c) {
         // Two invalid fields at once also fix the order of the list: server comes before the
         // port, as in the bit numbering.
         c.server = "";
         c.local_listen_port = 0;
       },
       {{InvalidFields::SERVER, "server", "missing; it must be https://host or https://host:port"},
        {InvalidFields::LOCAL_LISTEN_PORT, "local_listen_port", "0 is no port"}}},
      {"server with a path", [](Config& c) { c.server = "https://a.b/api"; },
       {{InvalidFields::SERVER, "server",
         "\"https://a.b/api\" is not https://host or https://host:port"}}},
      {"interface name too long", [](Config& c) { c.interface_name = "abcdefghijklmnop"; },
       {{InvalidFields::INTERFACE_NAME, "interface_name",
         "\"abcdefghijklmnop\" is not 1 to 15 letters, digits, '_', '.' and '-' (nor \".\" "
         "or \"..\")"}}},
      {"empty interface name", [](Config& c) { c.interface_name = ""; },
       {{InvalidFields::INTERFACE_NAME, "interface_name",
         "empty is not 1 to 15 letters, digits, '_', '.' and '-' (nor \".\" or \"..\")"}}},
      {"plain http elsewhere", [](Config& c) { c.server = "http://a.b"; },
       {{InvalidFields::SERVER, "server",
         "\"http://a.b\" is plain http to another machine, which would carry the token in "
         "clear; use https:// (http:// only to localhost or 127.0.0.1)"}}},
  };
  for (const auto& c : cases) {
    Config config = valid_config();
    c.change(config);
    EXPECT_EQ(config.invalid_fields(), c.fields) << c.what;
    // Ties the two reports together: one explained entry for each bit set. A new check that sets a
    // bit without giving a reason fails here, provided a case triggers it.
    EXPECT_EQ(config.invalid_fields().size(), size_t(std::popcount(config.validate().bits)))
        << c.what;
  }
  Config two = valid_config();
  two.username = "";
  two.mtu = 50;
  // Entries are joined with "; ", which also occurs inside the reason for the user name, so the
  // line is meant for reading and cannot be split back into fields.
  EXPECT_EQ(invalid_fields_line(two.invalid_fields()),
            "username: missing; it must be name@domain; mtu: 50 is below 68");
}

// Known bits are named from the lowest up, and what remains is printed as one hex number: 0xc0 is
// 0x40, the interface name, plus the unnamed 0x80. With no known bit set, as in 0x180, the number
// stands alone, and zero prints as 0x0.
TEST(InvalidFields, DebugFormNamesTheSetFlags) {
  EXPECT_EQ(InvalidFields{0}.debug(), "InvalidFields(0x0)");
  EXPECT_EQ(InvalidFields{0x21}.debug(), "InvalidFields(SERVER | MTU)");
  EXPECT_EQ(InvalidFields{0x3f}.debug(),
            "InvalidFields(SERVER | USERNAME | AUTH_TOKEN | HOSTNAME | LOCAL_LISTEN_PORT | MTU)");
  EXPECT_EQ(InvalidFields{0x41}.debug(), "InvalidFields(SERVER | INTERFACE_NAME)");
  EXPECT_EQ(InvalidFields{0x81}.debug(), "InvalidFields(SERVER | 0x80)");
  EXPECT_EQ(InvalidFields{0x180}.debug(), "InvalidFields(0x180)");
  EXPECT_EQ(InvalidFields{0xc0}.debug(), "InvalidFields(INTERFACE_NAME | 0x80)");
}

TEST(Config, WritesTwelveKeysInDeclarationOrder) {
  const Config d = Config::defaults_for(std::string("box"));
  // An absent interface name is written as null and not left out, so the output has the same
  // twelve keys whatever the values.
  EXPECT_EQ(*d.to_json(),
            "{\"server\":\"https://wendral.quillfern.net\",\"username\":\"\",\"auth_token\":\"\","
            "\"hostname\":\"box\",\"interface_name\":null,\"local_listen_port\":18379,"
            "\"auto_listen_port\":true,\"apply_dns_search_suffix\":true,"
            "\"use_dns_over_https\":true,\"mtu\":1420,\"logging_level\":\"Error\","
            "\"telemetry_enabled\":true}");
  const std::string pretty = *d.to_json(Config::JsonStyle::Pretty);
  EXPECT_TRUE(pretty.starts_with("{\n  \"server\": \"https://wendral.quillfern.net\",\n"));
  EXPECT_NE(pretty.find("\n  \"interface_name\": null,\n"), std::string::npos);
  // The pretty form ends at the closing brace, without a final newline.
  EXPECT_TRUE(pretty.ends_with("\"telemetry_enabled\": true\n}"));

  Config c = valid_config();
  c.interface_name = "wq";
  c.auth_token = std::string(40, 'e');
  // The quotes inside the value make the round trip below depend on escaping in the writer and
  // unescaping in the reader.
  c.logging_level = "debug \"x\"";
  EXPECT_EQ(*Config::from_json(*c.to_json()), c);
  EXPECT_EQ(*Config::from_json(*c.to_json(Config::JsonStyle::Pretty)), c);
}

// Builds a Config object text from members given as raw JSON values.
using Members = std::vector<std::pair<std::string, std::string>>;
// Values are raw JSON, so strings bring their own quotes. The order is that of the declaration,
// and the array test relies on it because it passes the values without their keys.
Members valid_members() {
  return {{"server", "\"https://a.b\""},  {"username", "\"u@a.b\""},
          {"auth_token", "\"\""},         {"hostname", "\"h\""},
          {"interface_name", "\"wq\""},   {"local_listen_port", "18379"},
          {"auto_listen_port", "true"},   {"apply_dns_search_suffix", "false"},
          {"use_dns_over_https", "true"}, {"mtu", "1420"},
          {"logging_level", "\"Info\""},  {"telemetry_enabled", "false"}};
}
std::string object_text(const Members& members) {
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // The opening brace alone has size 1, so the first member gets no comma.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}
// Replaces the value in place and keeps the order. A key that is not in the list changes nothing,
// so a misspelt one would silently yield the valid text.
Members with(std::string key, std::string value) {
  Members m = valid_members();
  for (auto& [k, v] : m) {
    if (k == key) v = value;
  }
  return m;
}
// As with the replacement above, an unknown key removes nothing and leaves the text valid.
Members without(const std::string& key) {
  Members m = valid_members();
  std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  return m;
}

TEST(Config, ReaderFollowsTheFieldRules) {
  auto text = object_text(valid_members());
  auto read = Config::from_json(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->interface_name, "wq");
  EXPECT_FALSE(read->apply_dns_search_suffix);
  EXPECT_EQ(read->logging_level, "Info");

  // The interface name is the one field tested here that may be missing; a missing key and an
  // explicit null both read as no name.
  EXPECT_FALSE(Config::from_json(object_text(without("interface_name")))->interface_name);
  EXPECT_FALSE(Config::from_json(object_text(with("interface_name", "null")))->interface_name);
  Members extra = valid_members();
  // An unknown key is put between known ones with a nested value: the reader has to skip that
  // value whole and still find the members after it.
  extra.insert(extra.begin() + 3, {"colour", "[1,{\"x\":[null]}]"});
  EXPECT_EQ(*Config::from_json(object_text(extra)), *read);

  struct Case {
    std::string text;
    std::string error;  // without the position suffix
  };
  // The second server differs from the first and is valid by itself, so the error can come only
  // from the repetition, and no last-one-wins rule applies.
  Members twice = valid_members();
  twice.push_back({"server", "\"https://c.d\""});
  // Range and type errors read differently: 70000 is an integer above the u16 limit of 65535 and
  // so an invalid value, while 1.5 and a quoted 1420 have an invalid type.
  const Case cases[] = {
      {object_text(without("mtu")), "missing field `mtu`"},
      {object_text(without("server")), "missing field `server`"},
      {object_text(twice), "duplicate field `server`"},
      {object_text(with("mtu", "70000")), "invalid value: integer `70000`, expected u16"},
      {object_text(with("mtu", "-1")), "invalid value: integer `-1`, expected u16"},
      {object_text(with("mtu", "1.5")), "invalid type: floating point `1.5`, expected u16"},
      {object_text(with("mtu", "\"1420\"")), "invalid type: string \"1420\", expected u16"},
      {object_text(with("local_listen_port", "true")),
       "invalid type: boolean `true`, expected u16"},
      {object_text(with("auto_listen_port", "\"true\"")),
       "invalid type: string \"true\", expected a boolean"},
      {object_text(with("server", "5")), "invalid type: integer `5`, expected a string"},
      {object_text(with("interface_name", "[]")), "invalid type: sequence, expected a string"},
      {"\"x\"", "invalid type: string \"x\", expected struct Config"},
  };
  for (const auto& c : cases) {
    auto r = Config::from_json(c.text);
    // Stops the test when a text is accepted, because the next line reads the error.
    ASSERT_FALSE(r) << c.text;
    // The suffix is worked out from the whole text, not from the place of the bad member, so the
    // table needs no columns.
    EXPECT_EQ(r.error().message, c.error + position_suffix(c.text)) << c.text;
  }
  // Eleven fields are missing and the first in declaration order is named. The column is the
  // length of the text: 10 characters up to the colon, 13 for the quoted value and 1 for the
  // closing brace make 24.
  EXPECT_EQ(Config::from_json("{\"server\":\"https://a.b\"}").error().message,
            "missing field `username` at line 1 column 24");
}

TEST(Config, ReaderAcceptsTheTwelveValueArray) {
  std::vector<std::string> values;
  for (const auto& [k, v] : valid_members()) values.push_back(v);
  auto array_text = [](const std::vector<std::string>& vs) {
    std::string out = "[";
    for (const auto& v : vs) out += (out.size() > 1 ? "," : "") + v;
    return out + "]";
  };
  auto object = Config::from_json(object_text(valid_members()));
  auto array = Config::from_json(array_text(values));
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*array, *object);

  // Index 4 is the interface name. An array cannot leave out a middle value, so null marks the
  // absent name.
  values[4] = "null";
  EXPECT_FALSE(Config::from_json(array_text(values))->interface_name);

  // Too few and too many values give different wordings. Only the start of each message is
  // compared, which leaves the column open.
  auto eleven = values;
  eleven.pop_back();
  EXPECT_TRUE(Config::from_json(array_text(eleven))
                  .error()
                  .message.starts_with("invalid length 11, expected struct Config with 12 "
                                       "elements at line 1 column "));
  auto thirteen = values;
  thirteen.push_back("1");
  EXPECT_TRUE(Config::from_json(array_text(thirteen))
                  .error()
                  .message.starts_with("invalid length 13, expected 12 elements in sequence"));
}

TEST(Config, DebugTextHidesTheToken) {
  Config c = valid_config();
  c.interface_name = "wq";
  c.auth_token = "0123456789abcdef0123456789abcdef01234567";
  // A quote and a line feed show that the debug text escapes values and stays on one line.
  c.logging_level = "a\"b\n";
  const std::string text = c.debug();
  EXPECT_EQ(text,
            "Config { server: \"https://vpn.example.net\", username: \"alice@example.com\", "
            "auth_token: <redacted>, hostname: \"host-1\", interface_name: Some(\"wq\"), "
            "local_listen_port: 18379, auto_listen_port: true, apply_dns_search_suffix: true, "
            "use_dns_over_https: true, mtu: 1420, logging_level: \"a\\\"b\\n\", "
            "telemetry_enabled: true }");
  // An empty token is shown as "" and not as redacted, so a log still tells whether a token was
  // set.
  c.auth_token.clear();
  c.interface_name.reset();
  EXPECT_NE(c.debug().find("auth_token: \"\", hostname: \"host-1\", interface_name: None,"),
            std::string::npos);
}

TEST(ConfigFile, SavesPrivatelyThroughARenameAndLoadsBack) {
  common::testing::TempDir dir;
  const auto path = dir / "config.json";
  // Begins with an existing file that others can read. Writing into it in place would keep its
  // mode 0644, so the check for 0600 below holds only if saving replaces the file or tightens its
  // mode.
  common::testing::write_text(path, "old");
  ::chmod(path.c_str(), 0644);

  Config c = valid_config();
  c.auth_token = std::string(40, 'a');
  ASSERT_TRUE(save_config_file(path, c));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type from st_mode but keeps the setuid, setgid and sticky bits, so
  // these must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(common::testing::read_text(path), *c.to_json(Config::JsonStyle::Pretty));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left behind
  EXPECT_EQ(*load_config_file(path), c);

  // Saving does not create missing parent directories; it fails with an error naming the path.
  const auto missing_dir = dir / "nowhere" / "config.json";
  EXPECT_EQ(save_config_file(missing_dir, c).error().message,
            "Failed to save Config to \"" + missing_dir.string() + "\"");
  EXPECT_EQ(load_config_file(dir / "absent.json").error().message,
            "Failed to load Config from \"" + (dir / "absent.json").string() + "\"");
  // A file that can be read but ends in the middle of the JSON gets a message of its own, distinct
  // from that for an absent file.
  common::testing::write_text(dir / "bad.json", "{\"server\":");
  EXPECT_EQ(load_config_file(dir / "bad.json").error().message,
            "Failed to deserialize Config from \"" + (dir / "bad.json").string() + "\"");
}

}  // namespace
}  // namespace wendral::ipc
