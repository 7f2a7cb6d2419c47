/*
 * Converts the daemon's settings record to and from JSON, checks its values and keeps it in a
 * file. Loading goes from bytes through a UTF-8 check and a JSON tree to a Config; field numbers 0
 * to 11 tie together the key table, the reader's switch and the array form. Reading checks only
 * structure, types and integer ranges. Whether the values are usable is decided by validate, which
 * neither loading nor saving calls, and invalid_fields words its reasons from validate's bits.
 * Saving writes a temporary file first and then renames it over the old one.
 */
#include "wendral_ipc/src/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "wendral_ipc/src/config_json.h"
#include "common/debug_text.h"
#include "common/ip_address.h"
#include "common/unicode.h"

namespace wendral::ipc {
namespace {

constexpr std::string_view kLogTarget = "wendral_ipc::config";

// The index is the field number, so the order must agree with the cases in read_field and with the
// positions in the array form. Moving a name here alone would store values in the wrong member.
constexpr std::array<std::string_view, ConfigField::kCount> kFieldNames = {
    "server",
    "username",
    "auth_token",
    "hostname",
    "interface_name",
    "local_listen_port",
    "auto_listen_port",
    "apply_dns_search_suffix",
    "use_dns_over_https",
    "mtu",
    "logging_level",
    "telemetry_enabled",
};

// The four patterns are matched by hand rather than by a regular-expression
// engine: each is a simple linear scan, needs no one-time compilation and has
// no recursion depth that a very long text could exhaust. The comment above
// each matcher is the pattern it implements (whole text, case-sensitive, `$`
// only at the very end, ASCII classes, `\S` in the Unicode sense).

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// [a-zA-Z0-9\.\-]
bool is_domain_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '-'; }

// SERVER_REGEX: ^https?://[a-zA-Z0-9\.\-]+(:[0-9]+)?\/?$
bool matches_server(std::string_view s) {
  size_t p = 0;
  if (s.starts_with("https://")) {
    p = 8;
  } else if (s.starts_with("http://")) {
    p = 7;
  } else {
    return false;
  }
  const size_t host = p;
  while (p < s.size() && is_domain_char(s[p])) ++p;
  if (p == host) return false;
  if (p < s.size() && s[p] == ':') {
    // The increment steps over the colon first, so digits marks where the port begins; a colon
    // with no digit after it fails below.
    const size_t digits = ++p;
    while (p < s.size() && is_digit(s[p])) ++p;
    if (p == digits) return false;
  }
  if (p < s.size() && s[p] == '/') ++p;
  // Anything left over, such as a path after the slash, makes the match fail.
  return p == s.size();
}

// The host of a server text that matches_server accepted.
std::string_view server_host(std::string_view s) {
  s.remove_prefix(s.find("://") + 3);
  return s.substr(0, s.find_first_of(":/"));
}

// Plain http carries the token and the signatures in clear: only towards
// this machine.
bool plain_http_elsewhere(std::string_view s) {
  return s.starts_with("http://") && !common::is_loopback_host(server_host(s));
}

// USERNAME_REGEX: ^\S+@[a-zA-Z0-9\.\-]+$
// The domain class has no "@", so the domain follows the last "@".
bool matches_username(std::string_view s) {
  const size_t at = s.rfind('@');
  // Refuses a text without "@", with nothing before it, or with nothing after it.
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  for (size_t i = at + 1; i < s.size(); ++i) {
    if (!is_domain_char(s[i])) return false;
  }
  const std::string_view local = s.substr(0, at);
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < local.size()) {
    // The loop depends on next_code_point moving pos forward. A false result from it refuses the
    // name, just as white space does.
    if (!common::next_code_point(local, pos, cp) || common::is_white_space(cp)) return false;
  }
  return true;
}

// AUTH_TOKEN_REGEX: ^[0-9a-fA-F]{40}$
bool matches_auth_token(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// HOSTNAME_REGEX: ^[0-9a-zA-Z\-]{1,63}$
bool matches_hostname(std::string_view s) {
  // This accepts a hyphen in any position; validate adds the stricter hyphen rules itself.
  if (s.empty() || s.size() > 63) return false;
  for (char c : s) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool is_valid_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

namespace {

// ---- reading ----

common::Result<std::string> read_string(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::String) return common::fail(invalid_type(v, "a string"));
  return v.text;
}

common::Result<std::optional<std::string>> read_optional_string(const JsonValue& v) {
  // JSON null is a success holding an empty optional, which is different from the failed result
  // returned for a wrong type.
  if (v.kind == JsonValue::Kind::Null) return std::optional<std::string>();
  if (v.kind != JsonValue::Kind::String) return common::fail(invalid_type(v, "a string"));
  return std::optional<std::string>(v.text);
}

common::Result<bool> read_bool(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Boolean) return common::fail(invalid_type(v, "a boolean"));
  return v.boolean;
}

// Separates a wrong type from an integer out of range: 65535 is accepted, 65536 and -1 are
// reported as invalid values, and anything that is not an integer as an invalid type.
common::Result<uint16_t> read_u16(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Unsigned) {
    if (v.uint_value > 0xFFFF) {
      return common::fail(invalid_value(fmt::format("integer `{}`", v.uint_value), "u16"));
    }
    return static_cast<uint16_t>(v.uint_value);
  }
  if (v.kind == JsonValue::Kind::Negative) {
    return common::fail(invalid_value(fmt::format("integer `{}`", v.int_value), "u16"));
  }
  return common::fail(invalid_type(v, "u16"));
}

// Stores one field's value; the caller has checked for duplicates.
common::Status read_field(Config& c, uint8_t field, const JsonValue& v) {
  // The three helpers assign to the member only after the value was read successfully, so a failed
  // read leaves the member as it was.
  auto text = [&](std::string& out) -> common::Status {
    auto r = read_string(v);
    if (!r) return common::fail(r.error());
    out = std::move(*r);
    return common::ok();
  };
  auto flag = [&](bool& out) -> common::Status {
    auto r = read_bool(v);
    if (!r) return common::fail(r.error());
    out = *r;
    return common::ok();
  };
  auto number = [&](uint16_t& out) -> common::Status {
    auto r = read_u16(v);
    if (!r) return common::fail(r.error());
    out = *r;
    return common::ok();
  };
  // The case numbers are the indexes of kFieldNames; a new field needs an entry in both, and a
  // larger kCount.
  switch (field) {
    case 0:
      return text(c.server);
    case 1:
      return text(c.username);
    case 2:
      return text(c.auth_token);
    case 3:
      return text(c.hostname);
    case 4: {
      auto r = read_optional_string(v);
      if (!r) return common::fail(r.error());
      c.interface_name = std::move(*r);
      return common::ok();
    }
    case 5:
      return number(c.local_listen_port);
    case 6:
      return flag(c.auto_listen_port);
    case 7:
      return flag(c.apply_dns_search_suffix);
    case 8:
      return flag(c.use_dns_over_https);
    case 9:
      return number(c.mtu);
    case 10:
      return text(c.logging_level);
    case 11:
      return flag(c.telemetry_enabled);
    default:
      return common::ok();
  }
}

// Every key except interface_name is required, even though Config has default values for its
// members: a missing key is an error and is not filled in from the defaults.
common::Result<Config> config_from_object(const JsonValue& v) {
  Config c;
  std::array<bool, ConfigField::kCount> seen{};
  for (const auto& [key, value] : v.members) {
    const uint8_t field = ConfigField::from_key(key);
    // Unknown keys are skipped whatever their value, and may repeat. The test must come before
    // seen is indexed, because kOther is 12 and seen has only the elements 0 to 11.
    if (field == ConfigField::kOther) continue;
    // A repeated key is refused even when both values are equal, and before its second value is
    // read.
    if (seen[field]) return common::fail(duplicate_field(kFieldNames[field]));
    if (auto r = read_field(c, field, value); !r) return common::fail(r.error());
    seen[field] = true;
  }
  for (uint8_t field = 0; field < ConfigField::kCount; ++field) {
    // Field 4 is interface_name, whose absence means the same as null. If several keys are
    // missing, the one with the lowest field number is reported.
    if (!seen[field] && field != 4) return common::fail(missing_field(kFieldNames[field]));
  }
  if (!seen[4]) c.interface_name.reset();
  return c;
}

// The position in the array is the field number. Unlike in the object form, interface_name cannot
// be left out; its place must hold null when there is no name.
common::Result<Config> config_from_array(const JsonValue& v) {
  Config c;
  for (uint8_t field = 0; field < ConfigField::kCount; ++field) {
    // Elements are read in turn until one is missing, so a wrong type in an earlier element is
    // reported before a short length. An array of 5 good elements fails here with length 5.
    if (field >= v.items.size()) {
      return common::fail(invalid_length(field, "struct Config with 12 elements"));
    }
    if (auto r = read_field(c, field, v.items[field]); !r) return common::fail(r.error());
  }
  // Surplus elements are reported only after the first twelve were read without error.
  if (v.items.size() > ConfigField::kCount) {
    return common::fail(invalid_length(v.items.size(), elements_in_sequence(ConfigField::kCount)));
  }
  return c;
}

// Writes the whole text, continuing after short and interrupted writes.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same text is tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    // A short write keeps the loop going with the remainder: 100 bytes accepted out of 300 leave
    // 200 for the next call.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string InvalidFields::debug() const {
  static constexpr std::array<std::pair<uint32_t, std::string_view>, 7> kNames = {{
      {SERVER, "SERVER"},
      {USERNAME, "USERNAME"},
      {AUTH_TOKEN, "AUTH_TOKEN"},
      {HOSTNAME, "HOSTNAME"},
      {LOCAL_LISTEN_PORT, "LOCAL_LISTEN_PORT"},
      {MTU, "MTU"},
      {INTERFACE_NAME, "INTERFACE_NAME"},
  }};
  std::string out;
  // rest starts with all the bits and loses each one that gets a name, so what remains has no name
  // in the table. Bits 0x81 give "SERVER | 0x80".
  uint32_t rest = bits;
  for (const auto& [bit, name] : kNames) {
    if ((bits & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
    rest &= ~bit;
  }
  // With no bits set, rest is 0 and out is empty, so this branch also produces the "0x0" text.
  if (rest != 0 || out.empty()) {
    if (!out.empty()) out += " | ";
    out += fmt::format("{:#x}", rest);
  }
  return "InvalidFields(" + out + ")";
}

uint8_t ConfigField::from_key(std::string_view key) {
  // Keys must match exactly, including case; "MTU" is an unknown key and yields kOther.
  for (uint8_t i = 0; i < kCount; ++i) {
    if (kFieldNames[i] == key) return i;
  }
  return kOther;
}

std::string_view ConfigField::name(uint8_t field) {
  return field < kCount ? kFieldNames[field] : std::string_view();
}

common::Result<std::string> get_hostname() {
  std::array<char, 256> buf{};
  // Passing 255 for a zeroed buffer of 256 keeps the last byte zero, so strnlen finds an end even
  // if the system cut the name without terminating it.
  if (::gethostname(buf.data(), 255) != 0) {
    // errno is copied at once, since later library calls may change it.
    const int err = errno;
    return common::fail(std::string(std::strerror(err)), err);
  }
  std::string name(buf.data(), ::strnlen(buf.data(), buf.size()));
  if (!common::is_valid_utf8(name)) return common::fail(std::string("Hostname not valid UTF-8"), EILSEQ);
  return name;
}

std::string default_hostname(const common::Result<std::string>& host_name) {
  // source only views the caller's string or the literal; both outlive the loop.
  const std::string_view source = host_name ? std::string_view(*host_name) : "localhost";
  std::string out;
  for (char c : source) {
    // The limit counts the characters kept, not those read. "my_host.lan" becomes "myhostlan", and
    // a name with no permitted character gives an empty text.
    if (out.size() == 63) break;
    if (is_ascii_alnum(c) || c == '-') out.push_back(c);
  }
  return out;
}

Config Config::defaults() { return defaults_for(get_hostname()); }

Config Config::defaults_for(const common::Result<std::string>& host_name) {
  Config c;
  c.hostname = default_hostname(host_name);
  return c;
}

// Each check sets its own bit independently of the others, so one call reports all invalid fields
// instead of stopping at the first.
InvalidFields Config::validate() const {
  InvalidFields v;
  // The pattern is tested first, so the plain-http test sees only texts that server_host can
  // split.
  if (!matches_server(server) || plain_http_elsewhere(server)) v.bits |= InvalidFields::SERVER;
  if (!matches_username(username)) v.bits |= InvalidFields::USERNAME;
  // An empty token counts as valid and means that none is set.
  if (!auth_token.empty() && !matches_auth_token(auth_token)) v.bits |= InvalidFields::AUTH_TOKEN;
  // Beyond the pattern, a hyphen may not come first, last or twice in a row: "a-b" passes, while
  // "-a", "a-" and "a--b" do not.
  if (!matches_hostname(hostname) || hostname.starts_with('-') || hostname.ends_with('-') ||
      hostname.find("--") != std::string::npos) {
    v.bits |= InvalidFields::HOSTNAME;
  }
  if (local_listen_port == 0) v.bits |= InvalidFields::LOCAL_LISTEN_PORT;
  // 68 itself is accepted and 67 is not. There is no upper check here beyond the range of
  // uint16_t.
  if (mtu < 68) v.bits |= InvalidFields::MTU;
  // An absent name is valid, but a name that is present and empty is not.
  if (interface_name && !is_valid_interface_name(*interface_name)) {
    v.bits |= InvalidFields::INTERFACE_NAME;
  }
  return v;
}

std::vector<InvalidField> Config::invalid_fields() const {
  const InvalidFields v = validate();
  std::vector<InvalidField> out;
  // Adds an entry only if validate set the flag, so the calls below need no condition of their
  // own. Their reason texts are built either way and dropped for valid fields. The order of the
  // calls gives the result its bit order.
  const auto add = [&](uint32_t flag, std::string_view name, std::string why) {
    if (v.contains(flag)) out.push_back({flag, name, std::move(why)});
  };
  const auto quoted = [](std::string_view text) { return common::debug_quoted(text); };
  if (server.empty()) {
    add(InvalidFields::SERVER, "server", "missing; it must be https://host or https://host:port");
  } else if (matches_server(server)) {
    add(InvalidFields::SERVER, "server",
        quoted(server) + " is plain http to another machine, which would carry the token in "
                         "clear; use https:// (http:// only to localhost or 127.0.0.1)");
  } else {
    add(InvalidFields::SERVER, "server",
        quoted(server) + " is not https://host or https://host:port");
  }
  add(InvalidFields::USERNAME, "username",
      username.empty() ? std::string("missing; it must be name@domain")
                       : quoted(username) + " is not of the form name@domain");
  add(InvalidFields::AUTH_TOKEN, "auth_token",
      fmt::format("not 40 hexadecimal digits (it is {} bytes long)", auth_token.size()));
  add(InvalidFields::HOSTNAME, "hostname",
      (hostname.empty() ? std::string("empty") : quoted(hostname)) +
          " is not 1 to 63 letters, digits and '-' (no '-' first, last or twice in a row)");
  add(InvalidFields::LOCAL_LISTEN_PORT, "local_listen_port", "0 is no port");
  add(InvalidFields::MTU, "mtu", fmt::format("{} is below 68", mtu));
  add(InvalidFields::INTERFACE_NAME, "interface_name",
      (interface_name && !interface_name->empty() ? quoted(*interface_name)
                                                  : std::string("empty")) +
          " is not 1 to 15 letters, digits, '_', '.' and '-' (nor \".\" or \"..\")");
  return out;
}

std::string invalid_fields_line(const std::vector<InvalidField>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{}: {}", f.name, f.why);
  }
  return out;
}

// ordered_json keeps keys in the order of insertion, so the order of these lines is the order in
// the output. The keys must be spelled as in kFieldNames, or from_json would not recognise what
// was written.
nlohmann::ordered_json config_to_json(const Config& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["server"] = c.server;
  j["username"] = c.username;
  j["auth_token"] = c.auth_token;
  j["hostname"] = c.hostname;
  // The key is written even without a name, with null as its value, which read_optional_string
  // turns back into an absent name.
  j["interface_name"] = c.interface_name ? nlohmann::ordered_json(*c.interface_name) : nullptr;
  j["local_listen_port"] = c.local_listen_port;
  j["auto_listen_port"] = c.auto_listen_port;
  j["apply_dns_search_suffix"] = c.apply_dns_search_suffix;
  j["use_dns_over_https"] = c.use_dns_over_https;
  j["mtu"] = c.mtu;
  j["logging_level"] = c.logging_level;
  j["telemetry_enabled"] = c.telemetry_enabled;
  return j;
}

common::Result<Config> config_from_value(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Object) return config_from_object(v);
  if (v.kind == JsonValue::Kind::Array) return config_from_array(v);
  return common::fail(invalid_type(v, "struct Config"));
}

common::Result<std::string> Config::to_json(JsonStyle style) const {
  try {
    // An indent of -1 makes dump write a single line. dump throws on text that is not UTF-8, and
    // the handler turns that into a failed result.
    return config_to_json(*this).dump(style == JsonStyle::Pretty ? 2 : -1);
  } catch (const nlohmann::ordered_json::exception& e) {
    return common::fail(std::string(e.what()));
  }
}

common::Result<Config> Config::from_json(std::string_view text) {
  auto tree = parse_json(text);
  if (!tree) return common::fail(tree.error());
  auto config = config_from_value(*tree);
  // Only errors from reading the tree into a Config get the position added here; those from
  // parse_json are passed on unchanged above.
  if (!config) return common::fail(config.error().message + position_suffix(text));
  return config;
}

std::string Config::debug() const {
  return fmt::format(
      "Config {{ server: {}, username: {}, auth_token: {}, hostname: {}, interface_name: {}, "
      "local_listen_port: {}, auto_listen_port: {}, apply_dns_search_suffix: {}, "
      "use_dns_over_https: {}, mtu: {}, logging_level: {}, telemetry_enabled: {} }}",
      common::debug_quoted(server), common::debug_quoted(username),
      auth_token.empty() ? common::debug_quoted(auth_token) : std::string("<redacted>"),
      common::debug_quoted(hostname),
      interface_name ? "Some(" + common::debug_quoted(*interface_name) + ")" : std::string("None"),
      local_listen_port, auto_listen_port, apply_dns_search_suffix, use_dns_over_https, mtu,
      common::debug_quoted(logging_level), telemetry_enabled);
}

common::Status save_config_file(const std::filesystem::path& path, const Config& config) {
  // The text is produced before any file is created, so a record that cannot be serialized leaves
  // the disk untouched.
  auto text = config.to_json(Config::JsonStyle::Pretty);
  if (!text) {
    common::log::error(kLogTarget, "Failed to serialize Config: {}", text.error().message);
    return common::fail(std::string("Failed to serialize Config"));
  }
  const std::string failed = "Failed to save Config to " + common::debug_quoted(path.string());
  // mkstemp creates the file with mode 0600 in the target's directory, so the
  // rename below replaces the old file in one step on the same file system.
  std::string temp = path.string() + ".XXXXXX";
  // mkostemp replaces the six X characters inside temp itself, so from here on temp holds the real
  // name that rename and unlink need. O_CLOEXEC keeps the descriptor out of programs the process
  // starts.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    common::log::debug(kLogTarget, "Creating {} failed: {}", common::debug_quoted(temp),
                       std::strerror(errno));
    return common::fail(failed);
  }
  // The steps stop at the first failure. fsync has to succeed before the rename, so that the new
  // name does not point to contents that have not reached the disk.
  const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, *text) && ::fsync(fd) == 0;
  // Kept because close may overwrite errno. The value has meaning only when written is false.
  const int write_errno = errno;
  // The descriptor is closed whether or not writing succeeded. A failing close counts as a failed
  // save, because some file systems report write errors only then.
  const bool closed = ::close(fd) == 0;
  // The rename is attempted only after a complete write and a good close. On any failure the old
  // file stays in place and the temporary one is removed.
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    common::log::debug(kLogTarget, "Writing {} failed: {}", common::debug_quoted(temp),
                       std::strerror(written ? errno : write_errno));
    ::unlink(temp.c_str());
    return common::fail(failed);
  }
  return common::ok();
}

// Success means the file had the right structure and types, not that its values are valid: a file
// with "mtu": 0 loads, and only validate flags it.
common::Result<Config> load_config_file(const std::filesystem::path& path) {
  const std::string quoted = common::debug_quoted(path.string());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    common::log::debug(kLogTarget, "Opening {} failed: {}", quoted, std::strerror(errno));
    return common::fail("Failed to load Config from " + quoted);
  }
  std::string text;
  std::array<char, 4096> chunk{};
  // Reads until read returns 0 at the end of the file, so the size need not be known beforehand.
  // An empty file leaves text empty and goes on to the parser.
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read delivered nothing, so it is repeated and what was gathered so far is
      // kept.
      if (errno == EINTR) continue;
      common::log::debug(kLogTarget, "Reading {} failed: {}", quoted, std::strerror(errno));
      ::close(fd);
      return common::fail("Failed to load Config from " + quoted);
    }
    // Only the first n bytes are from this read; the rest of chunk may still hold data from an
    // earlier one.
    text.append(chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  // Checked over the whole text and not per chunk, since a multi-byte character may be split
  // between two reads.
  if (!common::is_valid_utf8(text)) {
    common::log::debug(kLogTarget, "{} is not UTF-8 text", quoted);
    return common::fail("Failed to load Config from " + quoted);
  }
  auto config = Config::from_json(text);
  if (!config) {
    common::log::debug(kLogTarget, "Config file {}: {}", quoted, config.error().message);
    return common::fail("Failed to deserialize Config from " + quoted);
  }
  return config;
}

}  // namespace wendral::ipc
