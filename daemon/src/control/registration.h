#pragma once
// Registration and approval of the device with the control service: the
// status under the device's endpoint name, the registration of all its public
// keys (each signed with the signing certificate) when it is unknown, the
// upload of its post-quantum public key when the service lacks it, and plain
// words for the front end on pending, approved or locked out.
//
// Runs on the session-start thread; each front-end text waits until the
// front end has taken it (SessionTables::queue_handle_message). Log target
// "quillfern_libwendral::registration".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/src/control/client_session.h"
#include "daemon/src/control/session_tables.h"
#include "daemon/src/exception.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/keys/keypair_data.h"

namespace wendral::registration {

// Registration status codes, in the order they are tested.
enum class RegistrationStatus : uint8_t {
  NotRegistered = 0,  // []
  Pending = 1,
  Approved = 2,
  LockedOut = 3,      // "approval_timestamp" is a text, not approved
  PqKeyMissing = 4,   // "has_pq_public_key" is not true
  Unrecognised = 5,   // not an array
};

// The status of a registration GET or POST reply (its first element counts).
// Logs Info "Registration status: {reply}".
[[nodiscard]] RegistrationStatus parse_registration_status(const nlohmann::json& reply);

// What the registration carries besides the session's identity.
struct RegistrationKeys {
  std::string local_ip;  // "{LAN IPv4}:{listen port}", or ":" when unknown
  const key::Certificate& signing_certificate;
  std::span<const uint8_t> handshake_public_key;
  std::string pq_public_key_path;  // read with key::read_pq_public_key_file
  const key::KeypairData& registration_keypair;
};

// Where front-end texts go: the session's message slot. "/msg stdout" texts
// of the final success are only logged while hold_back_stdout is set.
struct FrontEnd {
  network::SessionTables& tables;
  bool hold_back_stdout = false;
};

// POSTs a body to "/api/client/registration/?format=json" and gives its
// status: Pending, Approved or LockedOut. A failed POST: kind 0 "We received
// an invalid registration status. ..." with the failure's debug form;
// a reply that is no array: RegistrationStatusPending "Registration is still
// PENDING, ..."; [] or a reply without the post-quantum key: kind 0 "Could
// not figure out the registration status from the response.".
[[nodiscard]] ExResult<RegistrationStatus> post_registration(network::ClientSession& session,
                                                             std::string_view body);

// Registers the device when `status` is NotRegistered (nothing otherwise).
[[nodiscard]] ExResult<void> register_endpoint(network::ClientSession& session, FrontEnd front_end,
                                               RegistrationStatus status,
                                               const RegistrationKeys& keys);

// The whole check of a session start: the status reply once the device is
// registered and approved; RegistrationStatusPending or kind 38 while it
// waits for approval (the caller asks again later); LockedOut,
// RegistrationFailure or the signing failure otherwise.
[[nodiscard]] ExResult<nlohmann::json> ensure_registered(network::ClientSession& session,
                                                         FrontEnd front_end,
                                                         std::string_view endpoint_name,
                                                         const RegistrationKeys& keys);

}  // namespace wendral::registration
