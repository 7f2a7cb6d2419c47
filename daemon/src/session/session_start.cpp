// Session start: what a registered session needs before the configuration
// fetch and the tunnel bring-up, in a fixed order. Every step that fails ends
// the start with its Exception and undoes nothing; the VPN start thread then
// destroys the session. Each wait reads the session's status (Destroy ends it)
// at least once a pause.
#include "daemon/src/session/session_start.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "common/retry_pacing.h"
#include "daemon/src/control/auth_dummy.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/control/key_policy.h"
#include "daemon/src/control/request_headers.h"
#include "daemon/src/dns/doh.h"
#include "daemon/src/log/log_targets.h"
#include "daemon/src/log/panic.h"
#include "daemon/src/session/deadlock_detection.h"
#include "daemon/src/session/registry.h"
#include "daemon/src/session/session.h"
#include "daemon/src/vpn/relay_server_list.h"

namespace wendral::session {
namespace log = common::log;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLoginMethodPath = "/api/client/loginmethod/";

constexpr std::string_view kStopWaitingForAuthMethod = "Stop requested waiting for auth_method";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// One login-method request and the reading of its answer.
ExResult<std::string> ask_auth_method(Session& session, std::string_view domain) {
  network::HeaderMap headers;
  // Each early return hands the failure on with its type unchanged. get_auth_method retries on
  // ServerConnectionError alone, so the type decides between another attempt and the end of the
  // start.
  if (auto r = network::add_signed_headers(session, headers); !r) return common::fail(r.error());
  if (auto r = network::add_header(headers, "WENDRAL-VERSION", kClientVersion); !r) {
    return common::fail(r.error());
  }
  // Both values come from the user: encoded, so neither can add parameters.
  const std::string path =
      fmt::format("{}?domain={}&username={}", kLoginMethodPath, dns::percent_encode(domain),
                  dns::percent_encode(session.username));
  auto request = network::send_get(session, path, std::move(headers));
  if (!request) return common::fail(request.error());
  auto response = network::map_response(session, *request);
  if (!response) return common::fail(response.error());
  if (response->status == 404) return ex(ExceptionType::ServerResponse404, "404 NOT FOUND");
  if (response->status == 502) return ex(ExceptionType::ServerResponse502, "502 BAD GATEWAY");
  network::read_response(session, response->headers);

  const std::string body = response->body.empty() ? "(no response)" : response->body;
  const std::string compatibility = fmt::format("Compatibility check failed: {}", body);
  // The version complaints are looked for as fragments of the raw body, ahead of the JSON check,
  // so they are recognised even when the body does not parse as JSON.
  if (contains(body, "A version number must be supplied.")) {
    log::debug(kNetworkTarget, "received error for an unspecified version number");
    return ex(ExceptionType::VersionNotSpecified, compatibility);
  }
  if (contains(body, "An invalid version number was supplied")) {
    log::debug(kNetworkTarget, "received error for an invalid version number");
    return ex(ExceptionType::InvalidVersion, compatibility);
  }
  if (contains(body, "is unsupported. The earliest supported version is") ||
      contains(body, "is not yet supported. The latest supported version is")) {
    log::debug(kNetworkTarget, "received error for an unsupported client version");
    return ex(ExceptionType::VersionUnsupported, compatibility);
  }
  if (!response->json) return common::fail(response->json.error());
  const nlohmann::json& answer = *response->json;
  if (answer.is_object()) {
    // Here the text must match exactly. An error with other wording falls through to the method
    // list below and, when there is none, ends as InvalidServerResponse.
    if (auto error = answer.find("error"); error != answer.end() && error->is_string()) {
      const auto& text = error->get_ref<const std::string&>();
      if (text == "User not found; authentication method could not be determined.") {
        return ex(ExceptionType::UserUnknown, fmt::format("User {} not found", session.username));
      }
      if (text == "Specify a username for logging in.") {
        return ex(ExceptionType::UserNotSpecified, "No username was specified");
      }
      if (text == "Domain not found.") {
        return ex(ExceptionType::DomainUnknown, fmt::format("Domain {} not found", domain));
      }
    }
  }
  const auto methods = answer.is_object() ? answer.find("authentication_methods") : answer.end();
  // The first comparison also covers an answer that is no object: `methods` is then answer.end(),
  // which the later checks must not dereference.
  if (methods == answer.end() || !methods->is_array() || methods->empty()) {
    return ex(ExceptionType::InvalidServerResponse, "No suitable authentication method found.");
  }
  // Only the first method counts. One that is not a string becomes an empty name, which start then
  // refuses as unsupported.
  const auto& first = (*methods)[0];
  return first.is_string() ? first.get<std::string>() : std::string();
}

// Writes the log line and nothing more; the caller still returns the error itself. Types without a
// case of their own, among them ServerResponse502, VersionNotSpecified and InvalidVersion, take
// the default line with the whole exception.
void log_refusal(const Exception& e, std::string_view domain, std::string_view username) {
  switch (e.exception_type) {
    case ExceptionType::DomainUnknown:
      log::error(kAuthTarget, "The domain {} is not known on the server.", domain);
      break;
    case ExceptionType::InvalidServerResponse:
      log::error(kAuthTarget, "Received an invalid response from the server {}", e.message);
      break;
    case ExceptionType::ServerResponse404:
      log::error(kAuthTarget, "Received a 404 response from the server {}", e.message);
      break;
    case ExceptionType::UserNotSpecified:
      log::error(kAuthTarget, "The server expects a username, but no username was specified.");
      break;
    case ExceptionType::UserUnknown:
      log::error(kAuthTarget, "The username {} is not known on the server.", username);
      break;
    case ExceptionType::VersionUnsupported:
      log::error(kAuthTarget, "The control service does not support this version of the client.");
      break;
    default:
      log::error(kAuthTarget, "Unexpected error: {}", e.debug());
  }
}

bool destroyed(const Session& session) {
  Registry* registry = session.registry();
  return registry != nullptr &&
         registry->get_session_status(session.handle) == SessionStatus::Destroy;
}

// Waits `length` through the registry's pauses (tests run them on a fake
// clock), cut into equal pieces of at most a session pause, so that a
// destroyed session is seen within one session pause: true then.
bool wait_unless_destroyed(const Session& session, common::Nanos length) {
  Registry* registry = session.registry();
  if (registry == nullptr) {
    std::this_thread::sleep_for(length);
    return false;
  }
  const int64_t pause = std::max<int64_t>(registry->settings().session_pause.count(), 1);
  const int64_t total = std::max<int64_t>(length.count(), 0);
  // Rounded up, so that no piece exceeds the pause: 1200 ms with a 500 ms pause gives 3 pieces of
  // 400 ms. A length of 0 still gives one piece, and with it one look at the status.
  const int64_t pieces = std::max<int64_t>((total + pause - 1) / pause, 1);
  int64_t slept = 0;
  // With a total of 10 ns and a pause of 4 ns, the 3 pieces end at 3, 6 and 10, which makes sleeps
  // of 3, 3 and 4; the last end is exactly the total. Quotient and remainder are multiplied by i
  // separately, which avoids total * i, a product that could overflow for a long wait.
  for (int64_t i = 1; i <= pieces; ++i) {
    // Piece i ends at i/pieces of the whole: the pieces differ by at most 1 ns.
    const int64_t end = total / pieces * i + total % pieces * i / pieces;
    registry->settings().sleep(common::Nanos(end - slept));
    slept = end;
    // The status is read after a piece, not before the first one; a caller that must not sleep on
    // an already destroyed session has to check beforehand.
    if (destroyed(session)) return true;
  }
  return false;
}

// What the operator reads once when the control service cannot be reached.
// With a bound, the bound is this start's: the main loop starts again after a
// start that failed.
std::string unreachable_line(const Session& session, const Exception& e) {
  const uint32_t m = session.max_connection_attempts;
  return fmt::format(
      "Could not connect to server {}, {}: {}", session.vpn_server,
      m == 0 ? std::string("retrying until interrupted by user")
             : fmt::format("trying {} time{} per start (a failed start is retried)", m,
                           m == 1 ? "" : "s"),
      e.message);
}

void set_status(const Session& session, SessionStatus status) {
  if (Registry* registry = session.registry()) registry->set_session_status(session.handle, status);
}

// The algorithm the control service names for the key function, or `fallback`.
std::string chosen_algorithm(const nlohmann::json& answer, std::string_view key_function,
                             const std::string& fallback) {
  return key::algorithm_from_reply(answer, key_function).value_or(fallback);
}

// Step 4's rotating key placeholder: the all-zero private key and its public key.
key::KeypairData placeholder_rotating_key(const common::Clock& clock) {
  const std::string zeros(64, '0');
  auto private_key = key::keypair_from_hex(zeros);
  auto raw = key::hex_key_to_bytes(zeros);
  if (!private_key || !raw) panic("Unexpected keypair init failure");
  common::SecretArray<32> public_raw;
  // Derives the X25519 public key that belongs to the private bytes; the base64 step below is
  // there because keypair_from_base64 takes text.
  crypto_scalarmult_base(public_raw.span().data(), raw->span().data());
  auto public_key = key::keypair_from_base64(common::base64_encode(public_raw.span()));
  if (!public_key) panic("Unexpected keypair init failure");
  key::KeypairData data;
  data.key_type = std::string(key::kRotatingKeyType);
  data.private_key = std::move(*private_key);
  data.public_key = std::move(*public_key);
  data.created_at = clock.wall_now();
  data.next_upload_attempt = data.created_at;
  return data;
}

}  // namespace

// Takes the part after a single "@": "u@corp" gives "corp". No "@", as in "u", or a second one, as
// in "a@b@c", gives an empty domain, and the login method is then asked for with an empty domain
// parameter.
std::string user_domain(std::string_view username) {
  const size_t at = username.find('@');
  if (at == std::string_view::npos || username.find('@', at + 1) != std::string_view::npos) {
    return {};
  }
  return std::string(username.substr(at + 1));
}

// Repeats ask_auth_method until it names a method, fails for a reason other than the connection,
// uses up the bound, or the session is marked Destroy. The first three return the result of the
// last attempt as it is; a destroyed session gives ClientRequestedToStop instead.
ExResult<std::string> get_auth_method(Session& session, const StartServices& services) {
  uint32_t attempt = 0;
  const std::string domain = user_domain(session.username);
  const uint32_t m = session.max_connection_attempts;
  common::RetryPacing pacing(kLoginRetryFirst, kLoginRetryLast);
  bool told = false;
  const auto stopped = [] {
    return ex(ExceptionType::ClientRequestedToStop, std::string(kStopWaitingForAuthMethod));
  };
  while (true) {
    const common::MonoTime attempt_start = session.clock->now();
    auto method = ask_auth_method(session, domain);
    if (method) return method;
    const Exception& e = method.error();
    log::error(kAuthTarget, "Authentication method to use could not be determined. Reason:");
    // Only a failed connection leads to another attempt. Any other error, a 502 included, ends the
    // loop at once, even when attempts have no bound.
    if (e.exception_type != ExceptionType::ServerConnectionError) {
      log_refusal(e, domain, session.username);
      return method;
    }
    if (!told && services.on_unreachable) services.on_unreachable(unreachable_line(session, e));
    // Set whether or not a callback exists, so the operator's line comes at most once per call,
    // for the first failure.
    told = true;
    // The next attempt starts a paced wait after this one started.
    const common::Nanos wait =
        attempt_start + pacing.after_failure(*session.random) - session.clock->now();
    if (m > 0) {
      ++attempt;
      log::error(kAuthTarget, "Could not connect to server, attempt {}/{}", attempt, m);
      // The last attempt returns its connection error without a wait: a bound of 3 makes at most
      // three attempts and two waits, a bound of 1 no wait.
      if (attempt >= m) return method;
      // Looked at here because wait_unless_destroyed would sleep a piece first, and a wait that
      // has run out is skipped altogether.
      if (destroyed(session)) return stopped();
      // The time the attempt itself took is already subtracted. If the pacing gives 5 s, an
      // attempt of 2 s leaves 3 s to wait; one of 7 s leaves -2 s, so the next attempt follows
      // without a wait.
      if (wait > common::Nanos(0) && wait_unless_destroyed(session, wait)) return stopped();
    } else {
      log::error(kAuthTarget, "Could not connect to server, retrying until interrupted by user.");
      log::error(kAuthTarget, "Exception said: {}", e.debug());
      if (wait > common::Nanos(0) && wait_unless_destroyed(session, wait)) return stopped();
      // Needed when the wait was skipped: without this check, attempts that outlast their pacing
      // would go on for a destroyed session.
      if (destroyed(session)) return stopped();
    }
  }
}

void Session::update_handshake_method() {
  // get_encryption_algorithm answers a failed request with a fallback that
  // names no algorithm, so the current method stays.
  const nlohmann::json answer = key::get_encryption_algorithm(*this, key::kHandshakeMethodFunction);
  handshake_method = chosen_algorithm(answer, key::kHandshakeMethodFunction, handshake_method);
}

// Must come after step 4 of start, which creates key_data; called earlier, it ends in a panic. The
// certificate is moved in, so a caller that still needs one keeps a second, as step 10 does.
void Session::install_signing_cert(key::Certificate certificate) {
  if (!key_data) panic("Key data should have existed by now");
  key_data->signing_cert = std::move(certificate);
}

void Session::store_rotating_key(key::KeypairData rotating_key) {
  if (!key_data) panic("Key data should have existed by now");
  key_data->rotating_key = std::move(rotating_key);
}

ExResult<void> Session::check_turn_servers() {
  // Stays false for an unregistered session, since the relay table belongs to the registry; the
  // list already in vpn_fields is then judged as it stands.
  bool fetched = false;
  if (registry_ != nullptr) {
    fetched = vpn::fetch_relay_servers(vpn_ref(), registry_->relay_table, handle, *clock);
  }
  if (!fetched) {
    log::debug(kSessionTarget,
               "Warning: Could not fetch TURN servers usable as STUN - the existing list will "
               "continue to be used if present, else the list of fallback STUN servers will be "
               "used");
  }
  // The size of the list decides, whether or not the fetch succeeded: after a failed fetch, a list
  // of 3 servers passes and one of 2 does not.
  turn_check_passed = vpn_fields.relay_servers.size() > 2;
  vpn_fields.enough_relay_servers = turn_check_passed;
  if (!turn_check_passed) {
    log::error(kSessionTarget,
               "At least 3 TURN servers must be defined for Wendral client to start up.");
    return ex(ExceptionType::ConfigurationIncomplete,
              "At least 3 relay servers must be defined on the Control Service.");
  }
  // Reached only with enough servers, so a failed check does not touch stun_relay_servers here.
  vpn_fields.stun_relay_servers = vpn::resolve_turn_servers(*this, vpn_fields.relay_servers);
  return {};
}

ExResult<void> Session::start(const StartServices& services) {
  // 1. Required settings.
  errors.clear();
  // All missing names are collected before the return below, so the caller can read every gap from
  // `errors` and not just the first.
  for (const auto& name : required_settings) {
    errors.emplace_back(ExceptionType::ConfigurationIncomplete,
                        fmt::format("Required configuration is missing for '{}' setting", name));
  }
  if (!required_settings.empty()) {
    return ex(ExceptionType::ConfigurationIncomplete,
              "Programmer error, fields are missing from config needed to start session.\n"
              "Consult session.errors for more information.");
  }

  // 2. Default algorithms.
  auto signing = key::persist_default_crypto_algorithm(key_dir, key::kMessageSigningFunction,
                                                       "Dilithium5", *host_);
  if (!signing) return common::fail(signing.error());
  signing_algorithm = std::move(*signing);
  auto handshake = key::persist_default_crypto_algorithm(key_dir, key::kHandshakeMethodFunction,
                                                         "QuillfernPQ", *host_);
  if (!handshake) return common::fail(handshake.error());
  handshake_method = std::move(*handshake);
  log::debug(kSessionTarget, "Default signing algo stated as {}", signing_algorithm);

  // 3. Keys.
  auto signing_cert = key::load_or_create_signing_cert(signing_algorithm, key_dir, *host_);
  if (!signing_cert) return common::fail(signing_cert.error());
  auto handshake_cert = key::load_or_create_handshake_cert(key_dir, *host_);
  if (!handshake_cert) return common::fail(handshake_cert.error());
  auto pq_keypair = key::load_or_create_pq_keypair(key_dir, *host_, services.generate_pq);
  if (!pq_keypair) return common::fail(pq_keypair.error());

  // 4. Key data.
  signing_certificate = signing_cert->clone();
  // signing_certificate had to be cloned first, because this moves signing_cert away. From here on
  // key_data exists, which install_signing_cert and store_rotating_key insist on. The placeholder
  // fills rotating_key until step 11 stores a generated one.
  key_data = KeyData{std::move(*pq_keypair), std::optional(placeholder_rotating_key(*clock)),
                     std::move(*handshake_cert), std::move(*signing_cert)};

  // 5. Login method.
  log::debug(kSessionTarget, "Attempting authentication with server");
  auto method = get_auth_method(*this, services);
  if (!method) return common::fail(method.error());

  // 6. Login.
  const bool browser = *method == "microsoft-graph" || *method == "O365";
  // Checked before the cookies are, so an unsupported method ends the start even when the session
  // already carries login cookies.
  if (!browser && *method != "DUMMY") {
    return ex(ExceptionType::UnsupportedAuthenticationMethod,
              fmt::format("The domain authentication method {} is not supported by this client.",
                          *method));
  }
  const auto csrf = network::get_cookie_value(session_headers, "csrftoken");
  const auto sessionid = network::get_cookie_value(session_headers, "sessionid");
  // Both cookies must be present and non-empty to skip the login; they can come in through
  // set_config's server_csrftoken and server_sessionid. One alone is not enough.
  if (!(csrf && !csrf->empty() && sessionid && !sessionid->empty())) {
    set_status(*this, SessionStatus::Auth);
    // The preset error stands when a browser login is called for and no registry holds the
    // session: neither branch below runs then.
    ExResult<network::AuthResult> login =
        ex(ExceptionType::AuthenticationFailure, "Session is not registered");
    if (!browser) {
      login = auth_dummy::authenticate(*this);
    } else if (registry_ != nullptr) {
      login = auth_o365::authenticate(*this, session_listener, *registry_, services.login);
    }
    if (!login) {
      queue_message("/auth Failed");
      return ex(ExceptionType::AuthenticationFailure,
                fmt::format("Authentication failed, {}", login.error().debug()));
    }
    queue_message("/auth Succeeded");
    // Replaces the whole header map, so headers set before the login remain only if the login's
    // result carries them.
    session_headers = std::move(login->headers);
  }
  log::debug(kSessionTarget, "Authentication successful");

  // 7. Cookies from the registry.
  if (registry_ != nullptr) {
    // Must follow the login, whose headers would otherwise overwrite these cookies. A value the
    // registry holds wins over one from the login; where it holds none, the cookie stays as it is.
    if (auto id = registry_->session_id(handle)) set_cookie("sessionid", *id);
    if (auto token = registry_->csrf_token(handle)) set_cookie("csrftoken", *token);
  }
  set_status(*this, SessionStatus::Running);

  // 8. Deadlock detection switch.
  if (auto r = start_deadlock_detection(services.env); !r) return common::fail(r.error());

  // 9. Algorithms of the control service.
  auto pq_copy = key::load_or_create_pq_keypair(key_dir, *host_, services.generate_pq);
  if (!pq_copy) return common::fail(pq_copy.error());
  const nlohmann::json signing_answer =
      key::get_encryption_algorithm(*this, key::kMessageSigningFunction);
  // Kept apart from signing_algorithm, which still names the algorithm used so far; step 10
  // compares the two to see whether the server must be told of a change.
  const std::string chosen =
      chosen_algorithm(signing_answer, key::kMessageSigningFunction, signing_algorithm);
  log::debug(kSessionTarget, "Cert_type={}", chosen);
  update_handshake_method();

  // 10. Certificates for the chosen algorithm.
  auto cert_a = key::load_or_create_signing_cert(chosen, key_dir, *host_);
  if (!cert_a) return common::fail(cert_a.error());
  // The certificate is loaded twice because each copy has its own use: cert_b is moved into
  // key_data, while cert_a is still needed for the approval in step 11.
  auto cert_b = key::load_or_create_signing_cert(chosen, key_dir, *host_);
  if (!cert_b) return common::fail(cert_b.error());
  auto handshake_for_approval = key::load_or_create_handshake_cert(key_dir, *host_);
  if (!handshake_for_approval) return common::fail(handshake_for_approval.error());
  // An address or path from the environment replaces the tunnel path set earlier and drops the
  // record's tunnel_socket. The result can be ignored, since this key has no branch that fails. An
  // empty variable counts as unset.
  if (const auto path = services.env("WENDRAL_INTERFACE_PATH"); path && !path->empty()) {
    (void)set_config("tunnel_interface_path_external", *path);
  }
  install_signing_cert(std::move(*cert_b));
  if (chosen != signing_algorithm) {
    auto old = key::load_or_create_signing_cert(signing_algorithm, key_dir, *host_);
    if (!old) return common::fail(old.error());
    // A copy, because the callee takes a string_view, which could dangle if signing_algorithm were
    // assigned during the call.
    const std::string old_algorithm = signing_algorithm;
    if (auto r = update_signing_cert_on_server(old_algorithm, *old, chosen); !r) return r;
  }

  // 11. Registration, approval and rotating key.
  key_policy = key::get_key_rotation_policy(*this);
  auto registration = key::generate_registration_keypair(key_policy, *clock, *random);
  if (!registration) return common::fail(registration.error());
  auto validity = wait_for_approval(services, *handshake_for_approval, *cert_a, *pq_copy,
                                    *registration);
  if (!validity) return common::fail(validity.error());
  // Has to be in the policy before the next call, which generates the rotating key from it. The
  // registration key above was made from the policy as it was fetched.
  key_policy["key_validity_minutes"] = *validity;
  auto rotating = key::generate_rotating_keypair(key_policy, nullptr, *clock, *random);
  if (!rotating) {
    // Keeps the exception type, so a caller can still tell causes apart, and only puts a prefix
    // before the message.
    return ex(rotating.error().exception_type,
              fmt::format("Key generate failed.: {}", rotating.error().message));
  }
  store_rotating_key(std::move(*rotating));

  // 12. TURN servers.
  log::debug(kSessionTarget, "Get turn servers");
  if (auto r = check_turn_servers(); !r) return r;
  log::debug(kSessionTarget, "Session start complete");
  return {};
}

}  // namespace wendral::session
