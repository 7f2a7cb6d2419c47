#pragma once
// The daemon's local settings record: defaults, validation, its JSON form (the
// same in IPC messages and in "config.json") and its debug text.
//
// A Config is a plain value; each thread holds its own copy.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace wendral::ipc {

// The control service used when nothing else is configured.
inline constexpr std::string_view kDefaultServer = "https://wendral.quillfern.net";
inline constexpr uint16_t kDefaultListenPort = 18379;
inline constexpr uint16_t kDefaultMtu = 1420;
inline constexpr std::string_view kDefaultLoggingLevel = "Error";

// The result of Config::validate: one bit per invalid field, 0 when valid.
// The bit assignment is part of the interface.
struct InvalidFields {
  static constexpr uint32_t NONE = 0;
  static constexpr uint32_t SERVER = 0x1;
  static constexpr uint32_t USERNAME = 0x2;
  static constexpr uint32_t AUTH_TOKEN = 0x4;
  static constexpr uint32_t HOSTNAME = 0x8;
  static constexpr uint32_t LOCAL_LISTEN_PORT = 0x10;
  static constexpr uint32_t MTU = 0x20;
  // A name the tunnel interface cannot take (is_valid_interface_name); an
  // absent one means "wendral".
  static constexpr uint32_t INTERFACE_NAME = 0x40;

  uint32_t bits = NONE;

  [[nodiscard]] bool empty() const { return bits == NONE; }
  [[nodiscard]] bool contains(uint32_t flag) const { return (bits & flag) == flag; }
  // "InvalidFields(SERVER | MTU)"; unnamed bits follow as one hex value;
  // "InvalidFields(0x0)" when empty.
  [[nodiscard]] std::string debug() const;
  bool operator==(const InvalidFields&) const = default;
};

// One field Config::validate found invalid, with why.
struct InvalidField {
  uint32_t flag = 0;      // its InvalidFields bit
  std::string_view name;  // the field's JSON key ("username")
  std::string why;        // "missing; it must be name@domain"
  bool operator==(const InvalidField&) const = default;
};

// "server: why; mtu: why", for one log line.
[[nodiscard]] std::string invalid_fields_line(const std::vector<InvalidField>& fields);

// What GetConfig answers in place of a non-empty auth token: the token stays
// with the daemon. A SetConfig carrying this text keeps the stored token.
inline constexpr std::string_view kRedactedAuthToken = "<redacted>";

struct Config {
  std::string server{kDefaultServer};
  std::string username;
  std::string auth_token;  // secret: empty or 40 hex digits; never logged
  std::string hostname;
  std::optional<std::string> interface_name;
  uint16_t local_listen_port = kDefaultListenPort;
  bool auto_listen_port = true;
  bool apply_dns_search_suffix = true;
  bool use_dns_over_https = true;
  uint16_t mtu = kDefaultMtu;
  std::string logging_level{kDefaultLoggingLevel};
  bool telemetry_enabled = true;

  // Config{} holds the defaults except the host name, which is empty.
  // The defaults, with the host name derived from get_hostname().
  [[nodiscard]] static Config defaults();
  // The same for a given result of get_hostname() (tests, and callers that
  // already asked the system).
  [[nodiscard]] static Config defaults_for(const common::Result<std::string>& host_name);

  // Never fails, never changes the record. SERVER also covers a plain
  // http:// server whose host is not this machine's loopback (localhost,
  // 127.0.0.0/8): plain http would carry the token in clear. INTERFACE_NAME:
  // an interface name the kernel would refuse fails every VPN start, after
  // a login each time, so it is refused here with the other fields.
  [[nodiscard]] InvalidFields validate() const;
  // The fields validate() finds invalid, in bit order, each with why. Texts
  // are shown quoted with escapes; the auth token never (only its length).
  [[nodiscard]] std::vector<InvalidField> invalid_fields() const;

  // Compact JSON (IPC) or pretty-printed with two blanks of indentation and no
  // final line feed ("config.json"). Keys in declaration order; interface_name
  // null when absent. Fails only on text that is not UTF-8.
  enum class JsonStyle : uint8_t { Compact, Pretty };
  [[nodiscard]] common::Result<std::string> to_json(JsonStyle style = JsonStyle::Compact) const;

  // Reads the JSON object form or the twelve-element array form. Errors name
  // the field and the expectation and end in " at line L column C".
  [[nodiscard]] static common::Result<Config> from_json(std::string_view text);

  // One line for logs: `Config { server: "...", ..., telemetry_enabled: true }`.
  // A non-empty auth_token is shown as <redacted>.
  [[nodiscard]] std::string debug() const;

  bool operator==(const Config&) const = default;
};

// Maps JSON keys to field numbers 0..11 in declaration order; other keys to
// kOther, which the readers skip.
struct ConfigField {
  static constexpr uint8_t kCount = 12;
  static constexpr uint8_t kOther = 12;
  [[nodiscard]] static uint8_t from_key(std::string_view key);
  [[nodiscard]] static std::string_view name(uint8_t field);
};

// A Linux interface name the tunnel can take: 1 to 15 bytes (IFNAMSIZ less
// its terminating zero), each a letter, digit, "_", "." or "-", and neither
// "." nor "..". It also names the device's API socket file and goes into `ip`
// command lines, so nothing else may pass.
[[nodiscard]] bool is_valid_interface_name(std::string_view name);

// The host's name (gethostname into 256 bytes, at most 255 used, up to the
// first NUL). Errors: the system error (code errno), or "Hostname not valid
// UTF-8" (code EILSEQ, the invalid-data kind).
[[nodiscard]] common::Result<std::string> get_hostname();

// The default host name for a get_hostname() result: "localhost" on error;
// then only ASCII letters, digits and "-" are kept, at most 63 of them.
[[nodiscard]] std::string default_hostname(const common::Result<std::string>& host_name);

// "config.json": written with mode 0600 through a temporary file in the same
// directory and a rename, so a crash leaves the old or the new file, never a
// torn one, and the token is never readable by others. Errors: "Failed to
// serialize Config", or "Failed to save Config to " + the quoted path.
[[nodiscard]] common::Status save_config_file(const std::filesystem::path& path,
                                              const Config& config);
// Errors: "Failed to load Config from " or "Failed to deserialize Config from "
// + the quoted path (the cause is logged at debug level only).
[[nodiscard]] common::Result<Config> load_config_file(const std::filesystem::path& path);

}  // namespace wendral::ipc
