#pragma once
// The device's error kinds. The kind numbers are fixed (position in the list);
// the printed form, the kind's name with its payload in parentheses, appears in
// log texts of the host side and the orchestration.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace glenwick::device {

// A failed system I/O call: its error number and the system's message.
struct IoError {
  int32_t code = 0;
  std::string message;
  friend bool operator==(const IoError&, const IoError&) = default;
};

class DeviceError {
 public:
  // Each name says which step failed.
  enum class Kind : uint8_t {
    Socket = 0,          // text
    Bind = 1,            // text
    FCntl = 2,           // text
    EventQueue = 3,      // text
    IOCtl = 4,           // text
    Connect = 5,         // text
    SetSockOpt = 6,      // text
    InvalidTunnelName = 7,
    CertRequired = 8,    // tunnel re-creation without a device certificate
    GetSockName = 9,     // text
    UDPRead = 10,        // errno
    Timer = 11,          // text
    IfaceRead = 12,      // errno
    DropPrivileges = 13, // text
    ApiSocket = 14,      // IoError
    NoLongerValid = 15,  // text
    BadPacket = 16,
    Tunnel = 17,         // text
    Other = 18,          // text
    IfaceShutdown = 19,
  };

  // Text payloads of the system-call kinds carry errno_string() of the failed call.
  static DeviceError socket(std::string text) { return {Kind::Socket, std::move(text)}; }
  static DeviceError bind(std::string text) { return {Kind::Bind, std::move(text)}; }
  static DeviceError fcntl(std::string text) { return {Kind::FCntl, std::move(text)}; }
  static DeviceError event_queue(std::string text) { return {Kind::EventQueue, std::move(text)}; }
  static DeviceError ioctl(std::string text) { return {Kind::IOCtl, std::move(text)}; }
  static DeviceError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static DeviceError set_sock_opt(std::string text) { return {Kind::SetSockOpt, std::move(text)}; }
  static DeviceError invalid_tunnel_name() { return {Kind::InvalidTunnelName, std::monostate{}}; }
  static DeviceError cert_required() { return {Kind::CertRequired, std::monostate{}}; }
  static DeviceError get_sock_name(std::string text) { return {Kind::GetSockName, std::move(text)}; }
  static DeviceError udp_read(int32_t err) { return {Kind::UDPRead, err}; }
  static DeviceError timer(std::string text) { return {Kind::Timer, std::move(text)}; }
  static DeviceError iface_read(int32_t err) { return {Kind::IfaceRead, err}; }
  static DeviceError drop_privileges(std::string text) {
    return {Kind::DropPrivileges, std::move(text)};
  }
  static DeviceError api_socket(IoError err) { return {Kind::ApiSocket, std::move(err)}; }
  static DeviceError no_longer_valid(std::string text) {
    return {Kind::NoLongerValid, std::move(text)};
  }
  static DeviceError bad_packet() { return {Kind::BadPacket, std::monostate{}}; }
  static DeviceError tunnel(std::string text) { return {Kind::Tunnel, std::move(text)}; }
  static DeviceError other(std::string text) { return {Kind::Other, std::move(text)}; }
  static DeviceError iface_shutdown() { return {Kind::IfaceShutdown, std::monostate{}}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The payload, when the kind has one of that type; else nullptr.
  [[nodiscard]] const std::string* text() const { return std::get_if<std::string>(&payload_); }
  [[nodiscard]] const int32_t* error_number() const { return std::get_if<int32_t>(&payload_); }
  [[nodiscard]] const IoError* io_error() const { return std::get_if<IoError>(&payload_); }

  // "Socket(\"Permission denied\")", "UDPRead(11)", "CertRequired",
  // "ApiSocket(IoError { code: 2, message: \"No such file or directory\" })".
  // Text payloads are quoted with the usual debug escapes.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const DeviceError&, const DeviceError&) = default;

 private:
  using Payload = std::variant<std::monostate, std::string, int32_t, IoError>;
  DeviceError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// The kind's name as printed: "Socket", "Bind", ..., "IfaceShutdown".
[[nodiscard]] std::string_view device_error_kind_name(DeviceError::Kind kind);

// The system's message for the calling thread's current errno (or for `err`),
// as valid UTF-8 (invalid byte sequences replaced); the empty text when the
// system has none. Never fails. Read errno right after the failed call: logging
// in between may change it.
[[nodiscard]] std::string errno_string();
[[nodiscard]] std::string errno_string(int32_t err);

}  // namespace glenwick::device

template <>
struct fmt::formatter<glenwick::device::DeviceError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const glenwick::device::DeviceError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
