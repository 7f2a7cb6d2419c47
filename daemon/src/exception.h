#pragma once
// The daemon's error value above the tunnel engine: a kind the caller can branch
// on plus a text saying what happened.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace wendral {

// The numbers are fixed: log texts and the session's error list depend on them.
enum class ExceptionType : uint8_t {
  AlreadyRunning = 1,
  AuthenticationFailure = 2,
  CaptivePortalDetected = 3,
  CertificateError = 4,
  CertKeyError = 5,
  CertUpdateFailed = 6,
  ClientConfigError = 7,
  ClientRequestedToStop = 8,
  ConfigurationFetchFailed = 9,
  ConfigurationIncomplete = 10,
  ConfigurationUnchanged = 11,
  ConnectThreadError = 12,
  ConnectThreadTimeout = 13,
  DidNotWait = 14,
  DnsClientError = 15,
  DomainUnknown = 16,
  DropPrivilegesError = 17,
  ExternalIPUnavailable = 18,
  // A failed operating-system call (creating or writing a file, starting a
  // command). It has no name: its text form is "Unknown exception".
  SystemError = 19,
  InvalidBase64String = 20,
  InvalidCommand = 21,
  InvalidHexString = 22,
  InvalidIpAddress = 23,
  InvalidKey = 24,
  InvalidProtocol = 25,
  InvalidServerResponse = 26,
  InvalidValue = 27,
  InvalidVersion = 28,
  IpcError = 29,
  KeyRotationPolicyFailure = 30,
  LockedOut = 31,
  LogFileError = 32,
  NetworkUnavailable = 33,
  NoNetworkInterface = 34,
  PermissionDenied = 35,
  PQKeyError = 36,
  ReadError = 37,
  RegistrationFailure = 39,
  RegistrationStatusPending = 40,
  ServerConnectionError = 42,
  ServerResponse404 = 44,
  ServerResponse502 = 45,
  ServerTimeout = 46,
  ServiceError = 47,
  TunnelCreationFailed = 48,
  UrlParseError = 49,
  UnexpectedAuthenticationFailure = 50,
  UnknownHost = 51,
  UnsupportedAuthenticationMethod = 52,
  UnsupportedKeyPolicy = 53,
  UserMissingDomain = 54,
  UserNotSpecified = 55,
  UserUnknown = 56,
  VersionNotSpecified = 57,
  VersionUnsupported = 58,
  VpnSocketWriteError = 59,
  WriteError = 60,
};

// The kind's name, or "Unknown exception" for 19, the unused numbers and
// anything outside 1..60.
std::string_view exception_type_text(ExceptionType type);

struct Exception {
  ExceptionType exception_type;
  std::string message;

  Exception(ExceptionType type, std::string msg) : exception_type(type), message(std::move(msg)) {}

  // Exception { exception_type: AlreadyRunning, message: "..." }
  [[nodiscard]] std::string debug() const;
  // The multi-line form: one field per line, indented by four blanks.
  [[nodiscard]] std::string pretty() const;

  bool operator==(const Exception&) const = default;
};


template <class T>
using ExResult = common::Result<T, Exception>;

// `return ex(ExceptionType::ReadError, "...");`
[[nodiscard]] inline common::Unexpected<Exception> ex(ExceptionType type, std::string message) {
  return common::Unexpected<Exception>(Exception(type, std::move(message)));
}

}  // namespace wendral
