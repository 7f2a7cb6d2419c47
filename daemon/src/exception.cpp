/*
 * Renders error values as text for logs and messages. The one-line form and the multi-line form
 * both take the kind's text from the switch over the enum and pass the message through
 * common::debug_quoted, so they differ only in line breaks, indentation and the comma after the
 * last field. Nothing here keeps state or changes the Exception, and each call builds a fresh
 * string.
 */
#include "daemon/src/exception.h"

#include "common/debug_text.h"

#include <fmt/format.h>

namespace wendral {

// The views returned point at string literals, so they stay valid for the whole run and a caller
// may keep one without copying it. The switch has no default label, which lets a compiler that
// checks enum switches warn when a new kind is added without a case here.
std::string_view exception_type_text(ExceptionType type) {
  switch (type) {
    case ExceptionType::AlreadyRunning: return "AlreadyRunning";
    case ExceptionType::AuthenticationFailure: return "AuthenticationFailure";
    case ExceptionType::CaptivePortalDetected: return "CaptivePortalDetected";
    case ExceptionType::CertificateError: return "CertificateError";
    case ExceptionType::CertKeyError: return "CertKeyError";
    case ExceptionType::CertUpdateFailed: return "CertUpdateFailed";
    case ExceptionType::ClientConfigError: return "ClientConfigError";
    case ExceptionType::ClientRequestedToStop: return "ClientRequestedToStop";
    case ExceptionType::ConfigurationFetchFailed: return "ConfigurationFetchFailed";
    case ExceptionType::ConfigurationIncomplete: return "ConfigurationIncomplete";
    case ExceptionType::ConfigurationUnchanged: return "ConfigurationUnchanged";
    case ExceptionType::ConnectThreadError: return "ConnectThreadError";
    case ExceptionType::ConnectThreadTimeout: return "ConnectThreadTimeout";
    case ExceptionType::DidNotWait: return "DidNotWait";
    case ExceptionType::DnsClientError: return "DnsClientError";
    case ExceptionType::DomainUnknown: return "DomainUnknown";
    case ExceptionType::DropPrivilegesError: return "DropPrivilegesError";
    case ExceptionType::ExternalIPUnavailable: return "ExternalIPUnavailable";
    // The one kind whose text differs from its enumerator. The result equals the fallback after
    // the switch, so the text cannot tell a failed system call from an unlisted number; code that
    // needs the difference must compare the enum value itself.
    case ExceptionType::SystemError: return "Unknown exception";
    case ExceptionType::InvalidBase64String: return "InvalidBase64String";
    case ExceptionType::InvalidCommand: return "InvalidCommand";
    case ExceptionType::InvalidHexString: return "InvalidHexString";
    case ExceptionType::InvalidIpAddress: return "InvalidIpAddress";
    case ExceptionType::InvalidKey: return "InvalidKey";
    case ExceptionType::InvalidProtocol: return "InvalidProtocol";
    case ExceptionType::InvalidServerResponse: return "InvalidServerResponse";
    case ExceptionType::InvalidValue: return "InvalidValue";
    case ExceptionType::InvalidVersion: return "InvalidVersion";
    case ExceptionType::IpcError: return "IpcError";
    case ExceptionType::KeyRotationPolicyFailure: return "KeyRotationPolicyFailure";
    case ExceptionType::LockedOut: return "LockedOut";
    case ExceptionType::LogFileError: return "LogFileError";
    case ExceptionType::NetworkUnavailable: return "NetworkUnavailable";
    case ExceptionType::NoNetworkInterface: return "NoNetworkInterface";
    case ExceptionType::PermissionDenied: return "PermissionDenied";
    case ExceptionType::PQKeyError: return "PQKeyError";
    case ExceptionType::ReadError: return "ReadError";
    case ExceptionType::RegistrationFailure: return "RegistrationFailure";
    case ExceptionType::RegistrationStatusPending: return "RegistrationStatusPending";
    case ExceptionType::ServerConnectionError: return "ServerConnectionError";
    case ExceptionType::ServerResponse404: return "ServerResponse404";
    case ExceptionType::ServerResponse502: return "ServerResponse502";
    case ExceptionType::ServerTimeout: return "ServerTimeout";
    case ExceptionType::ServiceError: return "ServiceError";
    case ExceptionType::TunnelCreationFailed: return "TunnelCreationFailed";
    case ExceptionType::UrlParseError: return "UrlParseError";
    case ExceptionType::UnexpectedAuthenticationFailure: return "UnexpectedAuthenticationFailure";
    case ExceptionType::UnknownHost: return "UnknownHost";
    case ExceptionType::UnsupportedAuthenticationMethod: return "UnsupportedAuthenticationMethod";
    case ExceptionType::UnsupportedKeyPolicy: return "UnsupportedKeyPolicy";
    case ExceptionType::UserMissingDomain: return "UserMissingDomain";
    case ExceptionType::UserNotSpecified: return "UserNotSpecified";
    case ExceptionType::UserUnknown: return "UserUnknown";
    case ExceptionType::VersionNotSpecified: return "VersionNotSpecified";
    case ExceptionType::VersionUnsupported: return "VersionUnsupported";
    case ExceptionType::VpnSocketWriteError: return "VpnSocketWriteError";
    case ExceptionType::WriteError: return "WriteError";
  }
  // Reached for a value without an enumerator. The enum has a fixed uint8_t base, so a cast from
  // any number from 0 to 255 is a valid value: 38, for instance, lies between ReadError (37) and
  // RegistrationFailure (39), matches no case and ends here.
  return "Unknown exception";
}

std::string Exception::debug() const {
  // Doubled braces are fmt's escape for one literal brace; a single one would start a replacement
  // field. The kind is printed bare, so SystemError reads "exception_type: Unknown exception".
  return fmt::format("Exception {{ exception_type: {}, message: {} }}",
                     exception_type_text(exception_type), common::debug_quoted(message));
}

std::string Exception::pretty() const {
  // The text ends at the closing brace without a line end, so whoever prints it supplies one.
  return fmt::format("Exception {{\n    exception_type: {},\n    message: {},\n}}",
                     exception_type_text(exception_type), common::debug_quoted(message));
}

}  // namespace wendral
