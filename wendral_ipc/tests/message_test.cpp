/*
 * Checks the JSON text form of messages without a socket: writing, reading, the wording of errors,
 * the limits on depth and size, and the separate text used for logs. Sample messages go through
 * serialize() and deserialize() and must come back equal, while hand-written texts show that the
 * reader accepts more forms than the writer produces. Error tests compare whole messages, so a
 * change of wording or position shows up here. An allocation probe measures what reading a
 * full-size frame costs.
 */
#include "wendral_ipc/src/message.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "wendral_ipc/src/json_value.h"
#include "wendral_ipc/tests/alloc_probe.h"

namespace wendral::ipc {
namespace {

using M = Message;

// Fills in the fields that defaults leave to the user, so tests get a configuration with a name, a
// token and an interface.
Config sample_config() {
  Config c = Config::defaults_for(std::string("host-1"));
  c.username = "alice@example.com";
  c.auth_token = std::string(40, 'b');
  c.interface_name = "wq";
  return c;
}

// Needs one entry for each variant. A new variant makes the round-trip test fail on its count
// until an example is added here.
std::vector<Message> one_of_each() {
  // The values aim at the difficult parts of writing: quotes, backslashes, line ends, a control
  // character, a two-byte UTF-8 character, JSON carried inside a string, and 4294967295, the
  // largest 32-bit unsigned number.
  return {
      M::GetState{},
      M::GetConfig{},
      M::CheckAuth{},
      M::SetConfig{sample_config()},
      M::StartVpn{},
      M::StopVpn{},
      M::SaveLogFile{"/home/a/wendral log.txt", "1000"},
      M::GetNetworkInfo{},
      M::GetVersion{},
      M::Config{Config::defaults_for(std::string("box"))},
      M::State{VpnState::VPNStopping, ResponseCode::SaveLogFileFailed},
      M::Auth{"https://login.example/x?code=1&y=\"2\""},
      M::NetworkInfo{"{\"peers\":[{\"name\":\"a\\nb\"}]}"},
      M::AuthSucceeded{},
      M::AuthFailed{},
      M::WendralMessage{MessageType::Warning, "q\"b\\n\nu\x01 \xc3\xa9/\x7f"},
      M::Version{"3.9.2", "56v5er7"},
      M::PowerStatus{PowerStatusMessage::ResumeSuspend},
      M::ConnectionQuality{4294967295u},
  };
}

TEST(Message, EveryVariantRoundTrips) {
  // Collects variant indexes. A variant listed twice adds nothing, so the final size equals
  // kVariantCount only if none is left out.
  std::set<size_t> seen;
  for (const auto& m : one_of_each()) {
    seen.insert(m.index());
    auto text = m.serialize();
    ASSERT_TRUE(text) << m.name();
    // The writer puts the tag first, although the reader takes it at other positions too.
    EXPECT_TRUE(text->starts_with("{\"type\":\"" + std::string(m.name()) + "\"")) << *text;
    auto back = Message::deserialize(*text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, m) << *text;
  }
  EXPECT_EQ(seen.size(), Message::kVariantCount);
}

TEST(Message, WrittenFormIsCompactWithFieldsInOrder) {
  EXPECT_EQ(*Message(M::GetState{}).serialize(), "{\"type\":\"GetState\"}");
  EXPECT_EQ(*Message(M::State{VpnState::VPNRunning, ResponseCode::StartVpnSuccess}).serialize(),
            "{\"type\":\"State\",\"state\":\"VPNRunning\",\"response_code\":\"StartVpnSuccess\"}");
  EXPECT_EQ(*Message(M::ConnectionQuality{7}).serialize(),
            "{\"type\":\"ConnectionQuality\",\"percent_loss\":7}");
  EXPECT_EQ(*Message(M::ConnectionQuality{0}).serialize(),
            "{\"type\":\"ConnectionQuality\",\"percent_loss\":0}");
  EXPECT_EQ(*Message(M::WendralMessage{MessageType::Info, "q\"b\\n\nu\x01 \xc3\xa9/"}).serialize(),
            "{\"type\":\"WendralMessage\",\"message_type\":\"Info\","
            "\"message\":\"q\\\"b\\\\n\\nu\\u0001 \xc3\xa9/\"}");
  const Config c = Config::defaults_for(std::string("box"));
  // The inner text comes from to_json(), so this line fixes how the config is wrapped and not how
  // its own fields are laid out.
  EXPECT_EQ(*Message(M::SetConfig{c}).serialize(),
            "{\"type\":\"SetConfig\",\"config\":" + *c.to_json() + "}");
  // The byte 0xff does not occur in UTF-8, so the result is an error and not a text the reader
  // would refuse.
  EXPECT_FALSE(Message(M::Auth{"\xff"}).serialize());  // not UTF-8
}

TEST(Message, ReaderAcceptsTheTaggedForms) {
  struct Case {
    const char* text;
    Message expected;
  };
  // Unknown fields are skipped and the tag may come last. A unit value may be a string or a map
  // with one key, as in {"VPNRunning":null}. A message may also be an array with the tag first and
  // the fields in order, so ["State","VPNIdle","Ok"] equals the object form.
  const Case cases[] = {
      {R"({"type":"GetState","extra":[1,{"a":null}]})", M::GetState{}},
      {R"({"response_code":"Ok","state":"VPNIdle","type":"State"})",
       M::State{VpnState::VPNIdle, ResponseCode::Ok}},
      {R"({"type":"State","state":{"VPNRunning":null},"response_code":{"Ok":{}}})",
       M::State{VpnState::VPNRunning, ResponseCode::Ok}},
      {R"(["State","VPNIdle","Ok"])", M::State{VpnState::VPNIdle, ResponseCode::Ok}},
      {R"(["GetVersion"])", M::GetVersion{}},
      {R"({"type":"ConnectionQuality","percent_loss":4294967295})",
       M::ConnectionQuality{4294967295u}},
      {" {\"type\":\"StopVpn\"} \r\n\t", M::StopVpn{}},
      {R"({"message":"m","type":"WendralMessage","other":1,"message_type":"Panic"})",
       M::WendralMessage{MessageType::Panic, "m"}},
  };
  for (const auto& c : cases) {
    auto m = Message::deserialize(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().message;
    EXPECT_EQ(*m, c.expected) << c.text;
  }
}

TEST(Message, ReaderErrorsNameWhatWasWrong) {
  // The error lists the variants in this order, so adding, renaming or moving one changes the
  // expected text.
  const std::string all_variants =
      "`GetState`, `GetConfig`, `CheckAuth`, `SetConfig`, `StartVpn`, `StopVpn`, "
      "`SaveLogFile`, `GetNetworkInfo`, `GetVersion`, `Config`, `State`, `Auth`, "
      "`NetworkInfo`, `AuthSucceeded`, `AuthFailed`, `WendralMessage`, `Version`, "
      "`PowerStatus`, `ConnectionQuality`";
  struct Case {
    std::string text;
    std::string error;  // without the position suffix
  };
  // Array lengths in the errors leave out the tag: ["State","VPNIdle"] has length 1 where 2 are
  // needed, and a third field gives length 3. Too few and too many elements are worded
  // differently. For numbers, 4294967296 is one past the 32-bit range and is an invalid value,
  // while 7.0 is an invalid type even though it is whole.
  const Case cases[] = {
      {R"({"type":"State","state":"VPNIdle"})", "missing field `response_code`"},
      {R"({"type":"State","state":"VPNIdle","state":"VPNIdle","response_code":"Ok"})",
       "duplicate field `state`"},
      {R"({"type":"getstate"})", "unknown variant `getstate`, expected one of " + all_variants},
      {R"({"state":"VPNIdle"})", "missing field `type`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"GetState","type":"GetState"})", "duplicate field `type`"},
      {R"([])", "missing field `type`"},
      {R"("GetState")",
       "invalid type: string \"GetState\", expected internally tagged enum Message"},
      {R"(null)", "invalid type: null, expected internally tagged enum Message"},
      {R"({"type":"State","state":{"VPNRunning":1},"response_code":"Ok"})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"State","state":[],"response_code":"Ok"})",
       "invalid type: sequence, expected string or map"},
      {R"({"type":"State","state":{},"response_code":"Ok"})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"State","state":{"VPNIdle":null,"VPNRunning":null},"response_code":"Ok"})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"State","state":"Running","response_code":"Ok"})",
       "unknown variant `Running`, expected one of `VPNIdle`, `VPNStarting`, `VPNRunning`, "
       "`VPNStopping`"},
      {R"(["State","VPNIdle"])",
       "invalid length 1, expected struct variant Message::State with 2 elements"},
      {R"(["SetConfig"])",
       "invalid length 0, expected struct variant Message::SetConfig with 1 element"},
      {R"(["GetState",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["Auth","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["State","VPNIdle","Ok","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"([7])", "invalid type: integer `7`, expected variant identifier"},
      {R"({"type":"ConnectionQuality","percent_loss":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"ConnectionQuality","percent_loss":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"ConnectionQuality","percent_loss":7.0})",
       "invalid type: floating point `7.0`, expected u32"},
      {R"({"type":"Auth","auth_spec":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"Version","version":"1","short_commit":false})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"type":"SetConfig","config":"x"})",
       "invalid type: string \"x\", expected struct Config"},
      {R"({"type":"Config","config":{"server":"https://a.b"}})", "missing field `username`"},
  };
  for (const auto& c : cases) {
    auto m = Message::deserialize(c.text);
    ASSERT_FALSE(m) << c.text;
    // The suffix is worked out from the same text, so the table holds just the message. The two
    // checks after the loop spell positions out as a control on that helper.
    EXPECT_EQ(m.error().message, c.error + position_suffix(c.text)) << c.text;
  }
  // The position names the last character read.
  EXPECT_EQ(Message::deserialize("{\"state\":\"VPNIdle\"}").error().message,
            "missing field `type` at line 1 column 19");
  EXPECT_EQ(Message::deserialize("{\n\"type\": 5\n}\n").error().message,
            "invalid type: integer `5`, expected variant identifier at line 3 column 1");
}

TEST(Message, ReaderRefusesBrokenJson) {
  // These fail as JSON, before fields or variants matter, hence the "parse error" prefix that the
  // field errors do not have.
  const char* broken[] = {"", "{\"type\":", "{\"type\":\"GetState\"} {\"type\":\"GetState\"}",
                          "{\"type\":\"GetState\",}", "[\"GetState\"] x"};
  for (const char* text : broken) {
    auto m = Message::deserialize(text);
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().message.starts_with("parse error at line ")) << m.error().message;
  }
  // A syntax error inside a secret does not echo the secret.
  auto m = Message::deserialize(R"({"type":"SetConfig","config":{"auth_token":"deadbeefcafe\q"}})");
  // \q is not a JSON escape, so parsing stops inside the token, after "deadbeefcafe" has been
  // read. An error that quoted the text read so far would carry the token into the log.
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message.find("deadbeef"), std::string::npos) << m.error().message;
}

TEST(Message, NestingStopsAtTheLimit) {
  // Puts the given number of nested arrays under a field that GetState does not have, so the limit
  // must hold for skipped values too.
  auto nested = [](size_t arrays) {
    return "{\"type\":\"GetState\",\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}";
  };
  // The object is level 1, so 126 arrays inside it reach the limit of 127.
  EXPECT_TRUE(Message::deserialize(nested(kMaxJsonDepth - 1)));
  // 127 arrays inside the object make 128 levels, one more than allowed.
  auto deep = Message::deserialize(nested(kMaxJsonDepth));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Here the brackets are not even closed. A reader that recursed once per bracket without a limit
  // could run out of stack before it noticed.
  EXPECT_FALSE(Message::deserialize(std::string(100000, '[')));
}

// A frame body may be 1 MiB. Read into a tree of generic nodes, 1 MiB of
// "0," would take some 90 MB; no message has more than a few values, so the
// reader stops at the bounds and a frame costs a few times its size at most.
TEST(Message, ReadingAFrameCostsAFewTimesItsSize) {
  constexpr size_t kFrame = 1 << 20;
  // Repeats the item while the text stays below one frame. A comma left at the end is removed,
  // since JSON does not allow one before a closing bracket.
  const auto repeat = [](std::string head, const std::string& item, std::string tail) {
    std::string text = std::move(head);
    while (text.size() + item.size() + tail.size() < kFrame) text += item;
    if (text.back() == ',') text.pop_back();
    return text + tail;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::string too_many = "too many elements in one sequence or map (more than 64)";
  // Most cases break the limit of 64 elements in one container. The arrays of 20 stay below it and
  // meet the total instead: 52 x 20 = 1040 passes 1024 while the outer array is still under 64.
  // The long text shows that size alone is no reason to refuse. The last case sits exactly on the
  // limit: 64 zeros and 63 commas are the 127 characters kept.
  const Case cases[] = {
      {"a long array", repeat("[", "0,", "]"), too_many},
      {"a long array inside an object", repeat("{\"type\":\"GetState\",\"x\":[", "0,", "]}"),
       too_many},
      {"many members", repeat("{\"type\":\"GetState\"", ",\"k\":0", "}"), too_many},
      {"many short arrays", repeat("[", "[],", "]"), too_many},
      {"short arrays of many values", repeat("{\"type\":\"GetState\",\"x\":[",
                                             "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],", "]}"),
       "too many values (more than 1024)"},
      {"one long text", "{\"type\":\"NetworkInfo\",\"network_info\":\"" +
                            std::string(kFrame - 64, 'n') + "\"}", ""},
      {"64 elements", "{\"type\":\"GetState\",\"x\":[" + repeat("", "0,", "").substr(0, 127) + "]}",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.text.size(), kFrame);
    size_t peak = 0;
    // Created outside the probe's scope so that the result outlives it; the starting value is a
    // placeholder that the read replaces.
    common::Result<Message> m = common::fail(std::string());
    {
      testing::AllocationProbe probe;
      m = Message::deserialize(c.text);
      peak = probe.peak();
    }
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error().message;
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message, c.error);
    }
    // For a full frame this allows about 4 MiB plus 64 KiB. The fixed part matters for the short
    // case, where four times the text would be only a few hundred bytes.
    EXPECT_LE(peak, 4 * c.text.size() + 64 * 1024) << peak;
  }
}

TEST(Message, LogTextHidesTheLoginLinkAndVeryLongTexts) {
  // The two lengths lie on either side of the cut-off: 1023 characters are logged as they are and
  // 1024 are replaced.
  const std::string long_text(1024, 'x');
  const std::string limit_text(1023, 'x');
  const std::string token(40, 'c');
  Config c = sample_config();
  c.auth_token = token;
  struct Case {
    Message message;
    std::string text;
  };
  // The shortening applies to NetworkInfo and WendralMessage; a file path or version of the same
  // 1024 characters is written out in full. The login link is replaced whatever its length.
  // Comparison is exact, so the space that ends the PowerStatus text counts.
  const Case cases[] = {
      {M::GetState{}, "GetState"},
      {M::Auth{"https://login.example/?code=secret"}, "Auth { auth_spec: <redacted> }"},
      {M::Auth{""}, "Auth { auth_spec: <redacted> }"},
      {M::State{VpnState::VPNRunning, ResponseCode::Ok},
       "State { state: VPNRunning, response_code: Ok }"},
      {M::NetworkInfo{limit_text}, "NetworkInfo { network_info: " + limit_text + " }"},
      {M::NetworkInfo{long_text}, "NetworkInfo { network_info: <very-large-message> }"},
      {M::WendralMessage{MessageType::Error, limit_text},
       "WendralMessage { message_type: Error, message: " + limit_text + " }"},
      {M::WendralMessage{MessageType::Error, long_text},
       "WendralMessage { message_type: Error, message: <very-large-message> }"},
      {M::SaveLogFile{long_text, "1000"},
       "SaveLogFile { file_path: " + long_text + ", user_creds: 1000 }"},
      {M::Version{long_text, "56v5er7"},
       "Version { version: " + long_text + ", short_commit: 56v5er7 }"},
      {M::PowerStatus{PowerStatusMessage::Suspend},
       "PowerStatus { power_status_message: Suspend } "},
      {M::ConnectionQuality{7}, "ConnectionQuality { percent_loss: 7 }"},
      {M::SetConfig{c}, "SetConfig { config: " + c.debug() + " }"},
      {M::Config{c}, "Config { config: " + c.debug() + " }"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.message.fmt(), k.text);
    // Needed besides the comparison above: the expected texts for the two config messages are
    // built with debug(), so if that printed the token, both sides would still be equal.
    EXPECT_EQ(k.message.fmt().find(token), std::string::npos);
  }
}

}  // namespace
}  // namespace wendral::ipc
