/*
 * Turns a Message into one line of JSON, reads it back, and renders it as log text. Reading runs
 * in stages: parse_json() builds a tree, from_object() or from_array() finds the variant index
 * from the tag, read_field() decodes the fields named in kVariantSpecs, and build() assembles the
 * result. The index ties the tables together: kVariantNames, kVariantSpecs and the cases of
 * build() must follow the order of Message::Variant. Writing and logging instead visit the held
 * variant and pick an overload of write_fields() or log_text() by its type.
 */
#include "wendral_ipc/src/message.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "wendral_ipc/src/config_json.h"
#include "wendral_ipc/src/json_value.h"

namespace wendral::ipc {
namespace {

using Json = nlohmann::ordered_json;

// The position of a name is the numeric value of its enumerator, so the four name tables must keep
// the order of their enums. name_in() reads them from value to text and read_enum() from text to
// value; a reordered table would silently change what a peer understands.
constexpr std::array<std::string_view, 4> kVpnStateNames = {"VPNIdle", "VPNStarting", "VPNRunning",
                                                            "VPNStopping"};
constexpr std::array<std::string_view, 10> kResponseCodeNames = {"Ok",
                                                                 "ConfigSetSuccess",
                                                                 "ConfigSetFailed",
                                                                 "StartVpnSuccess",
                                                                 "StartVpnFailed",
                                                                 "StopVpnSuccess",
                                                                 "StopVpnFailed",
                                                                 "StateError",
                                                                 "SaveLogFileSuccess",
                                                                 "SaveLogFileFailed"};
constexpr std::array<std::string_view, 4> kMessageTypeNames = {"Info", "Error", "Warning", "Panic"};
constexpr std::array<std::string_view, 3> kPowerStatusNames = {"ResumeAutomatic", "ResumeSuspend",
                                                               "Suspend"};

template <size_t N, class E>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
  // A value outside the table yields "?" instead of reading past its end: VpnState 4 against the
  // four state names gives "?". A negative value becomes a huge size_t and ends the same way.
  const auto i = static_cast<size_t>(value);
  return i < N ? names[i] : std::string_view("?");
}

template <size_t... I>
constexpr std::array<std::string_view, Message::kVariantCount> make_variant_names(
    std::index_sequence<I...>) {
  // Expands to the kName of alternative 0, 1, 2 and so on, so the tag names follow the order of
  // Message::Variant without a second list to maintain. A variant added there still needs a row in
  // kVariantSpecs, which would otherwise be default-filled with no fields, and its own case in
  // build().
  return {std::variant_alternative_t<I, Message::Variant>::kName...};
}
constexpr auto kVariantNames =
    make_variant_names(std::make_index_sequence<Message::kVariantCount>{});

// ---- reading ----

enum class FieldKind : uint8_t { Settings, Text, State, Response, Kind, Power, Percent };

struct FieldSpec {
  // The member name in the object form. The array form goes by position, and uses the name
  // nowhere.
  std::string_view name;
  FieldKind kind = FieldKind::Text;
};

struct VariantSpec {
  // How many entries of `fields` are in use, from the front. Entries past it are default-made and
  // must not be consulted.
  uint8_t count = 0;
  std::array<FieldSpec, 2> fields{};
};

// Fields of each variant in declaration order; must agree with the structs.
constexpr std::array<VariantSpec, Message::kVariantCount> kVariantSpecs = {{
    {},                                                                            // GetState
    {},                                                                            // GetConfig
    {},                                                                            // CheckAuth
    {1, {{{"config", FieldKind::Settings}}}},                                      // SetConfig
    {},                                                                            // StartVpn
    {},                                                                            // StopVpn
    {2, {{{"file_path", FieldKind::Text}, {"user_creds", FieldKind::Text}}}},      // SaveLogFile
    {},                                                                            // GetNetworkInfo
    {},                                                                            // GetVersion
    {1, {{{"config", FieldKind::Settings}}}},                                      // Config
    {2, {{{"state", FieldKind::State}, {"response_code", FieldKind::Response}}}},  // State
    {1, {{{"auth_spec", FieldKind::Text}}}},                                       // Auth
    {1, {{{"network_info", FieldKind::Text}}}},                                    // NetworkInfo
    {},                                                                            // AuthSucceeded
    {},                                                                            // AuthFailed
    {2, {{{"message_type", FieldKind::Kind}, {"message", FieldKind::Text}}}},      // WendralMessage
    {2, {{{"version", FieldKind::Text}, {"short_commit", FieldKind::Text}}}},      // Version
    {1, {{{"power_status_message", FieldKind::Power}}}},                           // PowerStatus
    {1, {{{"percent_loss", FieldKind::Percent}}}},  // ConnectionQuality
}};

using FieldValue = std::variant<Config, std::string, VpnState, ResponseCode, MessageType,
                                PowerStatusMessage, uint32_t>;
using FieldValues = std::array<std::optional<FieldValue>, 2>;

// A name, or an object with exactly one member whose name is a value name and
// whose value is null or {}.
template <class E, size_t N>
common::Result<E> read_enum(const JsonValue& v, const std::array<std::string_view, N>& names) {
  // Exact, case-sensitive match; the index found is cast straight to the enumerator, which is why
  // the table order matters.
  auto lookup = [&](const std::string& name) -> common::Result<E> {
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == name) return static_cast<E>(i);
    }
    return common::fail(unknown_variant(name, names));
  };
  if (v.kind == JsonValue::Kind::String) return lookup(v.text);
  if (v.kind != JsonValue::Kind::Object) return common::fail(invalid_type(v, "string or map"));
  // The tree keeps duplicate keys, so {"VPNIdle":null,"VPNIdle":null} has two members and is
  // refused here, as is {}.
  if (v.members.size() != 1) return common::fail(invalid_value("map", "map with a single key"));
  const auto& [name, unit] = v.members.front();
  // The name is checked before its value, so {"Nope":5} is reported as an unknown variant, not as
  // a wrong type.
  auto value = lookup(name);
  if (!value) return value;
  const bool is_unit = unit.kind == JsonValue::Kind::Null ||
                       (unit.kind == JsonValue::Kind::Object && unit.members.empty());
  if (!is_unit) return common::fail(invalid_type(unit, "unit"));
  return value;
}

common::Result<FieldValue> read_field(FieldKind kind, const JsonValue& v) {
  // Lifts a Result of a concrete type into a Result<FieldValue>, passing a failure on with its
  // error unchanged.
  auto wrap = [](auto r) -> common::Result<FieldValue> {
    if (!r) return common::fail(r.error());
    return FieldValue(std::move(*r));
  };
  switch (kind) {
    case FieldKind::Settings:
      return wrap(config_from_value(v));
    case FieldKind::Text:
      if (v.kind != JsonValue::Kind::String) return common::fail(invalid_type(v, "a string"));
      return FieldValue(v.text);
    case FieldKind::State:
      return wrap(read_enum<VpnState>(v, kVpnStateNames));
    case FieldKind::Response:
      return wrap(read_enum<ResponseCode>(v, kResponseCodeNames));
    case FieldKind::Kind:
      return wrap(read_enum<MessageType>(v, kMessageTypeNames));
    case FieldKind::Power:
      return wrap(read_enum<PowerStatusMessage>(v, kPowerStatusNames));
    case FieldKind::Percent:
      if (v.kind == JsonValue::Kind::Unsigned) {
        // Checked before the cast, which would otherwise wrap: 4294967296 would become 0. The
        // largest value accepted is 4294967295.
        if (v.uint_value > 0xFFFFFFFFu) {
          return common::fail(invalid_value(fmt::format("integer `{}`", v.uint_value), "u32"));
        }
        return FieldValue(static_cast<uint32_t>(v.uint_value));
      }
      // An integer below 0 has the right type but the wrong range, so it gets "invalid value"; -1
      // gives "invalid value: integer `-1`, expected u32". A float such as 7.5 falls through to
      // "invalid type".
      if (v.kind == JsonValue::Kind::Negative) {
        return common::fail(invalid_value(fmt::format("integer `{}`", v.int_value), "u32"));
      }
      return common::fail(invalid_type(v, "u32"));
  }
  // The switch handles all the enumerators and returns from each, so this is reached only by a
  // FieldKind holding some other number.
  return common::fail(std::string("unreachable field kind"));
}

// The variant index named by a tag value.
common::Result<size_t> read_tag(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::String) return common::fail(invalid_type(v, "variant identifier"));
  for (size_t i = 0; i < kVariantNames.size(); ++i) {
    if (kVariantNames[i] == v.text) return i;
  }
  return common::fail(unknown_variant(v.text, kVariantNames));
}

// Moves field i out, so a slot can be taken once. The slot must be filled and T must be the type
// read_field() stores for that field's kind: an empty slot is undefined behavior, a wrong type
// throws std::bad_variant_access.
template <class T>
T take(FieldValues& values, size_t i) {
  return std::get<T>(std::move(*values[i]));
}

// Requires that the fields listed in kVariantSpecs[index] are all filled, which both callers check
// first. The case numbers are positions in Message::Variant, and the type taken from each slot has
// to match the kind in the spec row.
Message build(size_t index, FieldValues& v) {
  switch (index) {
    case 0:
      return Message::GetState{};
    case 1:
      return Message::GetConfig{};
    case 2:
      return Message::CheckAuth{};
    case 3:
      return Message::SetConfig{take<Config>(v, 0)};
    case 4:
      return Message::StartVpn{};
    case 5:
      return Message::StopVpn{};
    case 6:
      return Message::SaveLogFile{take<std::string>(v, 0), take<std::string>(v, 1)};
    case 7:
      return Message::GetNetworkInfo{};
    case 8:
      return Message::GetVersion{};
    case 9:
      return Message::Config{take<Config>(v, 0)};
    case 10:
      return Message::State{take<VpnState>(v, 0), take<ResponseCode>(v, 1)};
    case 11:
      return Message::Auth{take<std::string>(v, 0)};
    case 12:
      return Message::NetworkInfo{take<std::string>(v, 0)};
    case 13:
      return Message::AuthSucceeded{};
    case 14:
      return Message::AuthFailed{};
    case 15:
      return Message::WendralMessage{take<MessageType>(v, 0), take<std::string>(v, 1)};
    case 16:
      return Message::Version{take<std::string>(v, 0), take<std::string>(v, 1)};
    case 17:
      return Message::PowerStatus{take<PowerStatusMessage>(v, 0)};
    // Stands for index 18, the last variant. A new one appended after it would land here too
    // unless it gets its own case.
    default:
      return Message::ConnectionQuality{take<uint32_t>(v, 0)};
  }
}

common::Result<Message> from_object(const JsonValue& v) {
  std::optional<size_t> tag;
  // The tag may come after the fields, and until it is known their kinds are not, so other members
  // are set aside here. The pointers refer into `v`, which stays unchanged throughout.
  std::vector<const JsonMember*> rest;
  for (const auto& member : v.members) {
    if (member.first != "type") {
      rest.push_back(&member);
      continue;
    }
    // Tested before the second tag is read, so a repeated "type" is reported as a duplicate even
    // if its value is invalid.
    if (tag) return common::fail(duplicate_field("type"));
    auto index = read_tag(member.second);
    if (!index) return common::fail(index.error());
    tag = *index;
  }
  if (!tag) return common::fail(missing_field("type"));
  const VariantSpec& spec = kVariantSpecs[*tag];
  FieldValues values;
  for (const auto* member : rest) {
    // A member matching no field of the variant runs through this loop without effect: unknown
    // members are ignored, even when repeated.
    for (size_t f = 0; f < spec.count; ++f) {
      if (member->first != spec.fields[f].name) continue;
      if (values[f]) return common::fail(duplicate_field(spec.fields[f].name));
      auto value = read_field(spec.fields[f].kind, member->second);
      if (!value) return common::fail(value.error());
      values[f] = std::move(*value);
      break;
    }
  }
  // No field is optional. The first one absent in declaration order is reported, and passing this
  // loop is what lets build() take the slots.
  for (size_t f = 0; f < spec.count; ++f) {
    if (!values[f]) return common::fail(missing_field(spec.fields[f].name));
  }
  return build(*tag, values);
}

common::Result<Message> from_array(const JsonValue& v) {
  // Must come before front(), which is undefined on an empty vector.
  if (v.items.empty()) return common::fail(missing_field("type"));
  auto tag = read_tag(v.items.front());
  if (!tag) return common::fail(tag.error());
  const VariantSpec& spec = kVariantSpecs[*tag];
  // Elements after the tag. Field f therefore sits at items[f + 1].
  const size_t given = v.items.size() - 1;
  FieldValues values;
  for (size_t f = 0; f < spec.count; ++f) {
    // `f` equals the number of fields present when this fires: a two-field variant given one field
    // reports "invalid length 1" and "with 2 elements".
    if (f >= given) {
      return common::fail(invalid_length(
          f, fmt::format("struct variant Message::{} with {} element{}", kVariantNames[*tag],
                         spec.count, spec.count == 1 ? "" : "s")));
    }
    auto value = read_field(spec.fields[f].kind, v.items[f + 1]);
    if (!value) return common::fail(value.error());
    values[f] = std::move(*value);
  }
  // Surplus elements are refused here, unlike surplus members in an object. The check follows the
  // decoding, so a bad field is reported ahead of a wrong length.
  if (given > spec.count)
    return common::fail(invalid_length(given, elements_in_sequence(spec.count)));
  return build(*tag, values);
}

// ---- writing ----

template <class T>
void write_fields(Json& /*j*/, const T& /*unit*/) {}
// These overloads win over the template above for their exact type. A variant with fields but no
// overload would still compile and be written with its tag alone. The keys must equal the names in
// kVariantSpecs, or deserialize() will not find them.
void write_fields(Json& j, const Message::SetConfig& m) { j["config"] = config_to_json(m.config); }
void write_fields(Json& j, const Message::Config& m) { j["config"] = config_to_json(m.config); }
void write_fields(Json& j, const Message::SaveLogFile& m) {
  j["file_path"] = m.file_path;
  j["user_creds"] = m.user_creds;
}
void write_fields(Json& j, const Message::State& m) {
  j["state"] = enum_name(m.state);
  j["response_code"] = enum_name(m.response_code);
}
void write_fields(Json& j, const Message::Auth& m) { j["auth_spec"] = m.auth_spec; }
void write_fields(Json& j, const Message::NetworkInfo& m) { j["network_info"] = m.network_info; }
void write_fields(Json& j, const Message::WendralMessage& m) {
  j["message_type"] = enum_name(m.message_type);
  j["message"] = m.message;
}
void write_fields(Json& j, const Message::Version& m) {
  j["version"] = m.version;
  j["short_commit"] = m.short_commit;
}
void write_fields(Json& j, const Message::PowerStatus& m) {
  j["power_status_message"] = enum_name(m.power_status_message);
}
void write_fields(Json& j, const Message::ConnectionQuality& m) {
  j["percent_loss"] = m.percent_loss;
}

// ---- log text ----

std::string_view shown(const std::string& text) {
  // Text of exactly kLogTextLimit bytes is already replaced. The view returned may point into
  // `text`, so it must be used while that string lives.
  return text.size() >= kLogTextLimit ? std::string_view("<very-large-message>")
                                      : std::string_view(text);
}

// Fallback for variants without fields: the bare name. A variant with fields but no overload below
// would be logged without them.
template <class T>
std::string log_text(const T& /*unit*/) {
  return std::string(T::kName);
}
std::string log_text(const Message::SetConfig& m) {
  return "SetConfig { config: " + m.config.debug() + " }";
}
std::string log_text(const Message::Config& m) {
  return "Config { config: " + m.config.debug() + " }";
}
std::string log_text(const Message::SaveLogFile& m) {
  return fmt::format("SaveLogFile {{ file_path: {}, user_creds: {} }}", m.file_path, m.user_creds);
}
std::string log_text(const Message::State& m) {
  return fmt::format("State {{ state: {}, response_code: {} }}", enum_name(m.state),
                     enum_name(m.response_code));
}
// The parameter stays unnamed and the text is fixed, so auth_spec cannot reach the log.
std::string log_text(const Message::Auth& /*m*/) { return "Auth { auth_spec: <redacted> }"; }
std::string log_text(const Message::NetworkInfo& m) {
  return fmt::format("NetworkInfo {{ network_info: {} }}", shown(m.network_info));
}
std::string log_text(const Message::WendralMessage& m) {
  return fmt::format("WendralMessage {{ message_type: {}, message: {} }}",
                     enum_name(m.message_type), shown(m.message));
}
std::string log_text(const Message::Version& m) {
  return fmt::format("Version {{ version: {}, short_commit: {} }}", m.version, m.short_commit);
}
std::string log_text(const Message::PowerStatus& m) {
  return fmt::format("PowerStatus {{ power_status_message: {} }} ",
                     enum_name(m.power_status_message));
}
std::string log_text(const Message::ConnectionQuality& m) {
  return fmt::format("ConnectionQuality {{ percent_loss: {} }}", m.percent_loss);
}

}  // namespace

std::string_view enum_name(VpnState v) { return name_in(kVpnStateNames, v); }
std::string_view enum_name(ResponseCode v) { return name_in(kResponseCodeNames, v); }
std::string_view enum_name(MessageType v) { return name_in(kMessageTypeNames, v); }
std::string_view enum_name(PowerStatusMessage v) { return name_in(kPowerStatusNames, v); }

// The reference is to a constant with static storage, so it stays valid for the whole run.
const std::array<std::string_view, Message::kVariantCount>& Message::variant_names() {
  return kVariantNames;
}

common::Result<std::string> Message::serialize() const {
  try {
    return std::visit(
        [](const auto& m) {
          Json j = Json::object();
          // ordered_json keeps insertion order, so the tag set first is also written first.
          // Reading does not depend on this for the object form.
          j["type"] = std::decay_t<decltype(m)>::kName;
          write_fields(j, m);
          return j.dump();
        },
        value_);
  } catch (const Json::exception& e) {
    return common::fail(std::string(e.what()));
  }
}

common::Result<Message> Message::deserialize(std::string_view json) {
  auto tree = parse_json(json);
  // Syntax and limit errors leave here with the parser's own text, without the suffix added below.
  if (!tree) return common::fail(tree.error());
  // Placeholder, since a Result needs a value or an error from the start; each branch below
  // overwrites it.
  common::Result<Message> message = common::fail(std::string());
  if (tree->kind == JsonValue::Kind::Object) {
    message = from_object(*tree);
  } else if (tree->kind == JsonValue::Kind::Array) {
    message = from_array(*tree);
  } else {
    message = common::fail(invalid_type(*tree, "internally tagged enum Message"));
  }
  if (!message) return common::fail(message.error().message + position_suffix(json));
  return message;
}

std::string Message::fmt() const {
  return std::visit([](const auto& m) { return log_text(m); }, value_);
}

}  // namespace wendral::ipc
