#pragma once
// What session start (Session::start, session_start.cpp and approval.cpp)
// takes from outside: the server-event stream's operations, the relay server
// fetch, the post-quantum key generator, the login's pauses and the
// environment. Production passes the defaults; tests replace the slow or
// remote parts. Also the login-method query that the start runs first.
//
// Threads: the VPN start thread, holding the registry's sessions write lock
// (Registry::start_session). Log targets "quillfern_libwendral::session",
// "quillfern_libwendral::auth" (the login method) and
// "quillfern_libwendral::network" (the compatibility texts).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/src/control/auth_o365.h"
#include "daemon/src/exception.h"
#include "daemon/src/host/env.h"
#include "daemon/src/keys/key.h"

namespace wendral::session {

struct Session;

inline constexpr std::string_view kAuthTarget = "quillfern_libwendral::auth";
inline constexpr std::string_view kClientVersion = "3.9.2";
inline constexpr uint32_t kConfigSerialisationVersion = 7;

// The server-event stream as the approval wait drives it. The hello
// acknowledgement and the handler's end are read from the registry's
// eventsource table; starting the handler and acting on queued events belong
// to the stream's own code.
class ApprovalEvents {
 public:
  virtual ~ApprovalEvents() = default;
  // Starts (or restarts) the session's event handler.
  virtual void start_handler(Session& session) = 0;
  // Restarts a failed handler, then acts on the queued events (which may set
  // or clear the approval flag and raise the configuration update request).
  virtual void check_server_notifications(Session& session) = 0;
};

struct StartServices {
  // None: no event stream (the hello is never acknowledged).
  ApprovalEvents* events = nullptr;
  key::PqKeyGenerator generate_pq = key::generate_pq_keypair;
  auth_o365::LoginSettings login;
  // WENDRAL_ENABLE_DEADLOCK_DETECTION, WENDRAL_INTERFACE_PATH.
  env::Lookup env = env::process();
  // Told once per start, with a line for the operator, when the first
  // login-method request finds the control service unreachable; the retries
  // go on. None: nobody is told.
  std::function<void(std::string)> on_unreachable;
};

// The pacing of the login-method retries (common::RetryPacing): 1 s, doubling
// up to 30 s, each wait drawn from the upper half of its value.
inline constexpr std::chrono::seconds kLoginRetryFirst{1};
inline constexpr std::chrono::seconds kLoginRetryLast{30};

// The login method the control service names for the session's user: the
// first element of "authentication_methods" (empty when it is no text).
// Connection failures are retried: at most max_connection_attempts times
// (0: until the session is destroyed), each attempt starting a paced wait
// after the one before (or at once when that attempt took longer). The waits
// are cut into the registry's session pauses, so a destroyed session ends
// them within one pause. Query values are percent-encoded.
[[nodiscard]] ExResult<std::string> get_auth_method(Session& session,
                                                    const StartServices& services = {});

// The key validity in minutes a registration answer names: "key_validity_minutes"
// of its first element when that is a non-negative integer, else 1.
[[nodiscard]] uint64_t registration_key_validity(const nlohmann::json& answer);

// The user's domain: the text after the "@" when there is exactly one.
[[nodiscard]] std::string user_domain(std::string_view username);

}  // namespace wendral::session
