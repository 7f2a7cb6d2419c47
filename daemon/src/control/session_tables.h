#pragma once
// What the login flows and the session-side control-service code need of the
// session registry, which sits above them: the session's status, its message
// slot towards the front end, and the tables a browser login fills (the
// callback listener's address, the CSRF token and the session id). The
// registry implements it; tests may use an in-memory one (with a thread that
// takes the slot's texts, or queue_handle_message waits until its limit).
//
// Any thread may call any method, with or without the sessions table's lock:
// each takes one table's lock for its own duration and logs a Trace line
// before it does. Handles outside the tables are reported as each method says,
// never fatal. Handle 0 names no session: its entries are always empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/src/control/client_session.h"

namespace wendral::network {

// Where a registered session stands (one byte; the registry's status table).
enum class SessionStatus : uint8_t {
  Active = 0,   // registered, not logging in yet
  Auth = 1,     // login in progress
  Running = 2,  // logged in; the start goes on
  Destroy = 3,  // destruction requested: every wait on the session ends
};

// "Active", "Auth", "Running", "Destroy".
[[nodiscard]] std::string_view session_status_name(SessionStatus status);
// "None", or the name in "Some(...)".
[[nodiscard]] std::string session_status_debug(std::optional<SessionStatus> status);

class SessionTables {
 public:
  virtual ~SessionTables() = default;

  // None for an empty entry and for handle 0; a handle outside the table is
  // logged (Error "Failed to get session status {h} as the handle is invalid").
  [[nodiscard]] virtual std::optional<SessionStatus> get_session_status(SessionHandle h) = 0;
  virtual void set_session_status(SessionHandle h, std::optional<SessionStatus> status) = 0;

  // Puts the text into the slot, replacing an untaken one, and returns.
  virtual void set_session_message(SessionHandle h, std::string text) = 0;
  // Empties the slot (the front end no longer sees the text).
  virtual void clear_session_message(SessionHandle h) = 0;
  // Puts the text into the slot and, unless it begins "/msg quality:" or
  // "/msg warning:", waits until the front end has taken it or the session is
  // being destroyed. Handle 0: logged only.
  virtual void queue_handle_message(SessionHandle h, std::string text) = 0;
  // queue_handle_message on a detached thread "auth_message_queue", so that the
  // caller can go on serving while the text waits; false when no thread could
  // be started (the text is dropped).
  [[nodiscard]] virtual bool queue_handle_message_in_background(SessionHandle h,
                                                                std::string text) = 0;

  // The browser login's callback listener: stores its address text (Trace "get
  // callbacks lock for start callback server"); false when the handle lies
  // beyond the table.
  [[nodiscard]] virtual bool set_callback_address(SessionHandle h, std::string address) = 0;
  // Takes the address out, leaving the entry empty (Trace "get callbacks lock
  // for stop callback server").
  [[nodiscard]] virtual std::optional<std::string> take_callback_address(SessionHandle h) = 0;
  // What the browser login delivered through the front end (Trace "get csrf
  // lock for token config set", "get sessid lock for sid config set"); none
  // for an empty entry or a handle outside the table.
  [[nodiscard]] virtual std::optional<std::string> csrf_token(SessionHandle h) = 0;
  [[nodiscard]] virtual std::optional<std::string> session_id(SessionHandle h) = 0;
};

}  // namespace wendral::network
