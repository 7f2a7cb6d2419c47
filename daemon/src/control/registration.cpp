// Registration: one status GET per session start, then at most one POST (the
// registration, or the post-quantum key upload). The texts and kinds of each
// outcome are what the front end and session start branch on.
#include "daemon/src/control/registration.h"

#include <fmt/format.h>

#include "common/debug_text.h"
#include "common/encoding.h"
#include "common/log.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/control/json_body.h"
#include "daemon/src/dns/doh.h"

namespace wendral::registration {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "quillfern_libwendral::registration";
constexpr std::string_view kPath = "/api/client/registration/";
// Kinds without a name of their own ("Unknown exception").
constexpr auto kKindZero = ExceptionType(0);
// Tells a request submitted just now from one found still waiting, which has the kind
// RegistrationStatusPending.
constexpr auto kSubmittedPending = ExceptionType(38);
constexpr std::string_view kUnrecognised =
    "Could not figure out the registration status from the response.";

// Only a JSON boolean counts: a 1, a "true" text or an absent member gives false.
bool is_true(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

void queue(network::ClientSession& session, FrontEnd front_end, std::string text) {
  front_end.tables.queue_handle_message(session.handle, std::move(text));
}

// The session's queue_front_end_message: may hold back "/msg stdout" texts.
void queue_front_end_message(network::ClientSession& session, FrontEnd front_end,
                             std::string text) {
  constexpr std::string_view kSessionTarget = "quillfern_libwendral::session";
  // Only texts with this prefix can be held back. They are then traced and never reach the slot,
  // while errors and panics pass whatever the flag says.
  if (text.starts_with("/msg stdout") && front_end.hold_back_stdout) {
    common::log::trace(kSessionTarget, "Queueing message {}", text);
    return;
  }
  common::log::debug(kSessionTarget, "Queueing message {}", text);
  queue(session, front_end, std::move(text));
}

ExResult<std::vector<uint8_t>> sign(network::ClientSession& session, const key::Certificate& cert,
                                    std::span<const uint8_t> bytes) {
  return key::oqs_sign(cert.algorithm, cert, bytes, session.front_end_notice);
}

std::string b64(std::span<const uint8_t> bytes) {
  return network::underscore_quotes(common::base64_encode(bytes));
}

}  // namespace

RegistrationStatus parse_registration_status(const json& reply) {
  // With the default error handler, dump throws on invalid UTF-8. Replacing the bad bytes keeps a
  // malformed reply from ending the session start through its own log line.
  common::log::info(kTarget, "Registration status: {}",
                    reply.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!reply.is_array()) return RegistrationStatus::Unrecognised;
  if (reply.empty()) return RegistrationStatus::NotRegistered;
  const json& first = reply.front();
  // Tested before approval, so an approved device that lacks the post-quantum key still gives
  // PqKeyMissing and gets the upload. A first element that is no object lands here too.
  if (!first.is_object() || !is_true(first, "has_pq_public_key")) {
    return RegistrationStatus::PqKeyMissing;
  }
  if (is_true(first, "approved")) return RegistrationStatus::Approved;
  // Reached only without approval. An element with "approved": false and a text as timestamp is
  // LockedOut, while a null or absent timestamp means that the request is still Pending.
  if (const auto it = first.find("approval_timestamp"); it != first.end() && it->is_string()) {
    return RegistrationStatus::LockedOut;
  }
  return RegistrationStatus::Pending;
}

// Shared by the full registration and the key upload. It narrows the six statuses to three, which
// lets callers treat any success as Pending, Approved or LockedOut.
ExResult<RegistrationStatus> post_registration(network::ClientSession& session,
                                               std::string_view body) {
  auto reply = network::post_json(session, fmt::format("{}?format=json", kPath), body);
  if (!reply) {
    return ex(kKindZero,
              "We received an invalid registration status.\nThis is likely to happen when the "
              "server encountered an error.\nIf this error persists, please contact "
              "Support.\nThe following information may be helpful: " +
                  reply.error().debug());
  }
  switch (const auto status = parse_registration_status(reply->json)) {
    case RegistrationStatus::Pending:
    case RegistrationStatus::Approved:
    case RegistrationStatus::LockedOut:
      return status;
    // A reply that is no array is reported as pending and not as a failure, so the kind differs
    // from that of the other unusable replies.
    case RegistrationStatus::Unrecognised:
      return ex(ExceptionType::RegistrationStatusPending,
                "Registration is still PENDING, licence limit was reached, or signature was "
                "invalid. Please try again later.");
    // After a POST these mean that the service still does not list the device or its post-quantum
    // key, so repeating the step from here would be no progress.
    case RegistrationStatus::NotRegistered:
    case RegistrationStatus::PqKeyMissing:
      break;
  }
  return ex(kKindZero, std::string(kUnrecognised));
}

// Success means either that nothing had to be done or that the service approved the device at
// once. A registration that is accepted but awaits approval comes back as an error, which stops
// the session start.
ExResult<void> register_endpoint(network::ClientSession& session, FrontEnd front_end,
                                 RegistrationStatus status, const RegistrationKeys& keys) {
  if (status != RegistrationStatus::NotRegistered) return {};
  common::log::info(kTarget, "Registering endpoint...");
  const auto& public_key = keys.registration_keypair.public_key;
  common::log::trace(kTarget, "wg public key={}", common::debug_bytes(public_key.key_bytes.span()));
  const key::Certificate& cert = keys.signing_certificate;
  // The three public keys are signed separately, each over its raw bytes. All signatures are made
  // before the POST, so a signing failure sends nothing and its error goes to the caller
  // unchanged.
  auto wg_signature = sign(session, cert, public_key.key_bytes.span());
  if (!wg_signature) return common::Unexpected(wg_signature.error());
  auto handshake_signature = sign(session, cert, keys.handshake_public_key);
  if (!handshake_signature) return common::Unexpected(handshake_signature.error());
  const std::vector<uint8_t> pq_public_key = key::read_pq_public_key_file(keys.pq_public_key_path);
  auto pq_signature = sign(session, cert, pq_public_key);
  if (!pq_signature) return common::Unexpected(pq_signature.error());
  common::log::trace(kTarget, "generated wg signature {}", common::debug_bytes(*wg_signature));

  // The signatures pair up by name: "signature" belongs to "public_key", and the handshake and
  // post-quantum keys have their own. One "signature_algorithm" serves all three, since the same
  // certificate signs them.
  const json body = {
      {"certificate_public_key", b64(cert.public_key)},
      {"endpoint_name", network::underscore_quotes(session.client_host_name)},
      {"handshake_public_key", b64(keys.handshake_public_key)},
      {"handshake_signature", b64(*handshake_signature)},
      {"local_ip", network::underscore_quotes(keys.local_ip)},
      {"platform", "Linux"},
      {"pq_public_key", b64(pq_public_key)},
      {"pq_signature", b64(*pq_signature)},
      {"public_ip", ":"},
      {"public_key", network::underscore_quotes(public_key.base64_text)},
      {"signature", b64(*wg_signature)},
      {"signature_algorithm", network::underscore_quotes(cert.algorithm)},
  };
  auto posted = post_registration(session, network::compact_json(body));
  if (!posted) {
    // The same words go to the front end and into the returned error; only the queued copy carries
    // the "/msg panic: " prefix.
    std::string msg = "There was an issue submitting your registration request.\nError was: " +
                      posted.error().debug() +
                      "\nPlease try again. If this error persists, please contact Support.";
    queue(session, front_end, "/msg panic: " + msg);
    return ex(kKindZero, std::move(msg));
  }
  switch (*posted) {
    case RegistrationStatus::Pending: {
      std::string text =
          "Your registration request was submitted successfully.\nPlease check back on your "
          "registration status later.";
      queue(session, front_end, "/msg stdout: " + text);
      return ex(kSubmittedPending, std::move(text));
    }
    case RegistrationStatus::LockedOut: {
      std::string text = "Lockout during registration. Please contact Support.";
      queue(session, front_end, "/msg stderr: " + text);
      return ex(ExceptionType::RegistrationFailure, std::move(text));
    }
    // Only Approved can arrive here, because post_registration turns the remaining statuses into
    // errors.
    default:
      queue(session, front_end, "/msg stdout: Your registration request was submitted and approved.");
      return {};
  }
}

// Runs in a fixed order: query, upload the post-quantum key if it is lacking, register if the
// device is unknown, then judge the status. The upload and the registration exclude each other,
// since a successful upload never yields NotRegistered.
ExResult<json> ensure_registered(network::ClientSession& session, FrontEnd front_end,
                                 std::string_view endpoint_name, const RegistrationKeys& keys) {
  // The name is data: percent-encoded so that it cannot add query fields.
  auto reply = network::get_json(session, fmt::format("{}?format=json&endpoint_name={}", kPath,
                                                      dns::percent_encode(endpoint_name)));
  // Stays Unrecognised when the GET fails, so `status` has a defined value on both paths. The test
  // below still looks at `reply` first, to choose between its error and the fixed text.
  RegistrationStatus status = RegistrationStatus::Unrecognised;
  if (reply) status = parse_registration_status(*reply);
  if (!reply || status == RegistrationStatus::Unrecognised) {
    const Exception e = reply ? Exception(kKindZero, std::string(kUnrecognised)) : reply.error();
    return ex(ExceptionType::RegistrationFailure,
              "An error occurred during registration: " + e.debug());
  }
  if (status == RegistrationStatus::PqKeyMissing) {
    common::log::info(kTarget, "Uploading post-quantum public key...");
    const key::Certificate& cert = keys.signing_certificate;
    const std::vector<uint8_t> pq_public_key =
        key::read_pq_public_key_file(keys.pq_public_key_path);
    auto pq_signature = sign(session, cert, pq_public_key);
    if (!pq_signature) return common::Unexpected(pq_signature.error());
    const json body = {
        {"certificate_public_key", b64(cert.public_key)},
        {"endpoint_name", network::underscore_quotes(endpoint_name)},
        {"pq_public_key", b64(pq_public_key)},
        {"pq_signature", b64(*pq_signature)},
        {"signature_algorithm", network::underscore_quotes(cert.algorithm)},
    };
    auto uploaded = post_registration(session, network::compact_json(body));
    // Each failure of the upload becomes RegistrationFailure, even the one post_registration
    // reports as pending, so the caller does not take it for a wait for approval.
    if (!uploaded) {
      return ex(ExceptionType::RegistrationFailure, "Registration failure, please contact Support.");
    }
    // The POST's status replaces that of the GET, so an upload answered with Pending or LockedOut
    // is handled by the checks below.
    status = *uploaded;
  }
  common::log::debug(kTarget, "{}", keys.registration_keypair.public_key.base64_text);
  // `status` is passed by value and stays NotRegistered after an immediate approval. It then
  // matches neither check below and the function goes on to its success.
  if (auto r = register_endpoint(session, front_end, status, keys); !r) {
    return common::Unexpected(r.error());
  }
  // Reached with a status from the GET or the key upload only; a fresh registration left pending
  // has already returned with its own kind and text.
  if (status == RegistrationStatus::Pending) {
    std::string text = "Your registration request is still pending approval.";
    queue(session, front_end, "/msg stdout: " + text);
    return ex(ExceptionType::RegistrationStatusPending, std::move(text));
  }
  if (status == RegistrationStatus::LockedOut) {
    std::string text = "Your device has been locked out. Please contact your admin team.";
    queue(session, front_end, "/msg stderr: " + text);
    return ex(ExceptionType::LockedOut, std::move(text));
  }
  // The one message sent through the filter, so a caller that holds back stdout can repeat this
  // check without telling the user about success each time.
  queue_front_end_message(session, front_end,
                          "/msg stdout: Endpoint registration completed successfully.");
  // This is the reply of the first GET, even when a POST followed. After a registration approved
  // at once it is therefore still the empty array.
  return std::move(*reply);
}

}  // namespace wendral::registration
