#pragma once
// The messages the daemon and its front end exchange, one per IPC frame: the
// tagged union Message with its nineteen variants and the enumerations carried
// inside it. Three text forms: the compact JSON written into a frame
// (serialize), the JSON accepted from a frame (deserialize) and a one-line log
// text that hides the login link and very long texts (fmt).
//
// Messages are plain values; each thread holds its own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/result.h"
#include "wendral_ipc/src/config.h"

namespace wendral::ipc {

enum class VpnState : uint8_t { VPNIdle, VPNStarting, VPNRunning, VPNStopping };

enum class ResponseCode : uint8_t {
  Ok,
  ConfigSetSuccess,
  ConfigSetFailed,
  StartVpnSuccess,
  StartVpnFailed,
  StopVpnSuccess,
  StopVpnFailed,
  StateError,
  SaveLogFileSuccess,
  SaveLogFileFailed,
};

enum class MessageType : uint8_t { Info, Error, Warning, Panic };

enum class PowerStatusMessage : uint8_t { ResumeAutomatic, ResumeSuspend, Suspend };

// The value's name: its only text form, in JSON and in logs alike.
std::string_view enum_name(VpnState v);
std::string_view enum_name(ResponseCode v);
std::string_view enum_name(MessageType v);
std::string_view enum_name(PowerStatusMessage v);

// In log texts a network_info or message of this many bytes or more is shown
// as "<very-large-message>".
inline constexpr size_t kLogTextLimit = 1024;

class Message {
 public:
  // Sent by the front end.
  struct GetState {
    static constexpr std::string_view kName = "GetState";
    bool operator==(const GetState&) const = default;
  };
  struct GetConfig {
    static constexpr std::string_view kName = "GetConfig";
    bool operator==(const GetConfig&) const = default;
  };
  struct CheckAuth {
    static constexpr std::string_view kName = "CheckAuth";
    bool operator==(const CheckAuth&) const = default;
  };
  struct SetConfig {
    static constexpr std::string_view kName = "SetConfig";
    wendral::ipc::Config config;
    bool operator==(const SetConfig&) const = default;
  };
  struct StartVpn {
    static constexpr std::string_view kName = "StartVpn";
    bool operator==(const StartVpn&) const = default;
  };
  struct StopVpn {
    static constexpr std::string_view kName = "StopVpn";
    bool operator==(const StopVpn&) const = default;
  };
  // user_creds names the account that should own the copy; the daemon must
  // not trust it and uses the connection's credentials instead.
  struct SaveLogFile {
    static constexpr std::string_view kName = "SaveLogFile";
    std::string file_path;
    std::string user_creds;
    bool operator==(const SaveLogFile&) const = default;
  };
  struct GetNetworkInfo {
    static constexpr std::string_view kName = "GetNetworkInfo";
    bool operator==(const GetNetworkInfo&) const = default;
  };
  struct GetVersion {
    static constexpr std::string_view kName = "GetVersion";
    bool operator==(const GetVersion&) const = default;
  };
  // Sent by the daemon.
  struct Config {
    static constexpr std::string_view kName = "Config";
    wendral::ipc::Config config;
    bool operator==(const Config&) const = default;
  };
  struct State {
    static constexpr std::string_view kName = "State";
    VpnState state = VpnState::VPNIdle;
    ResponseCode response_code = ResponseCode::Ok;
    bool operator==(const State&) const = default;
  };
  // auth_spec is a login link: never shown in logs.
  struct Auth {
    static constexpr std::string_view kName = "Auth";
    std::string auth_spec;
    bool operator==(const Auth&) const = default;
  };
  // network_info is a JSON document carried as a string.
  struct NetworkInfo {
    static constexpr std::string_view kName = "NetworkInfo";
    std::string network_info;
    bool operator==(const NetworkInfo&) const = default;
  };
  struct AuthSucceeded {
    static constexpr std::string_view kName = "AuthSucceeded";
    bool operator==(const AuthSucceeded&) const = default;
  };
  struct AuthFailed {
    static constexpr std::string_view kName = "AuthFailed";
    bool operator==(const AuthFailed&) const = default;
  };
  struct WendralMessage {
    static constexpr std::string_view kName = "WendralMessage";
    MessageType message_type = MessageType::Info;
    std::string message;
    bool operator==(const WendralMessage&) const = default;
  };
  struct Version {
    static constexpr std::string_view kName = "Version";
    std::string version;
    std::string short_commit;
    bool operator==(const Version&) const = default;
  };
  // Neither produced nor acted on by the daemon.
  struct PowerStatus {
    static constexpr std::string_view kName = "PowerStatus";
    PowerStatusMessage power_status_message = PowerStatusMessage::ResumeAutomatic;
    bool operator==(const PowerStatus&) const = default;
  };
  struct ConnectionQuality {
    static constexpr std::string_view kName = "ConnectionQuality";
    uint32_t percent_loss = 0;
    bool operator==(const ConnectionQuality&) const = default;
  };

  // The alternatives in index order (0 to 18); error texts list names in it.
  using Variant =
      std::variant<GetState, GetConfig, CheckAuth, SetConfig, StartVpn, StopVpn, SaveLogFile,
                   GetNetworkInfo, GetVersion, Config, State, Auth, NetworkInfo, AuthSucceeded,
                   AuthFailed, WendralMessage, Version, PowerStatus, ConnectionQuality>;
  static constexpr size_t kVariantCount = std::variant_size_v<Variant>;
  // The variant names in index order.
  static const std::array<std::string_view, kVariantCount>& variant_names();

  template <class T>
  requires(std::is_constructible_v<Variant, T&&> &&
           !std::is_same_v<std::remove_cvref_t<T>, Message> &&
           !std::is_same_v<std::remove_cvref_t<T>, wendral::ipc::Config>) Message(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  [[nodiscard]] const Variant& value() const { return value_; }
  [[nodiscard]] size_t index() const { return value_.index(); }
  [[nodiscard]] std::string_view name() const { return variant_names()[value_.index()]; }
  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // Compact JSON: {"type":"<Variant>", then the fields in declaration order}.
  // Fails only when a text is not UTF-8.
  [[nodiscard]] common::Result<std::string> serialize() const;

  // Reads the object form (tag "type" anywhere among the members) or the array
  // form (tag first, then the field values in order). Error texts end in
  // " at line L column C".
  [[nodiscard]] static common::Result<Message> deserialize(std::string_view json);

  // One-line log text; auth_spec and a non-empty auth_token are never shown.
  [[nodiscard]] std::string fmt() const;

  bool operator==(const Message&) const = default;

 private:
  Variant value_;
};

}  // namespace wendral::ipc
