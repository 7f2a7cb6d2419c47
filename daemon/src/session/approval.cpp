// The two longer exchanges of session start: moving the control service to
// another signing certificate (both public keys, signed with the old key), and
// the registration with its wait for an administrator's approval and for the
// server-event stream's hello. Every pause of the waits is
// sleep_unless_destroyed, so destroying the session ends them within one.
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/control/json_body.h"
#include "daemon/src/control/key_policy.h"
#include "daemon/src/control/registration.h"
#include "daemon/src/events/notification.h"
#include "daemon/src/log/panic.h"
#include "daemon/src/session/registry.h"
#include "daemon/src/session/session.h"
#include "daemon/src/session/session_start.h"

namespace wendral::session {
namespace log = common::log;

namespace {

constexpr std::string_view kCertUpdatePath = "/api/client/cert_pub_key/";
constexpr std::string_view kVersionPath = "/api/client/version/?format=json";
// The control service's word for a certificate it already knows elsewhere.
constexpr std::string_view kHashCollision = "HASH_COLLISION";

// Counters of the waits in half seconds: one pause adds one.
constexpr int kRegistrationEvery = 120;  // 60 s
constexpr int kHelloLimit = 60;          // 30 s

// Only an object whose "error" is exactly that string counts as a conflict; an array, a missing
// field or an error holding a number does not.
bool key_conflict(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  const auto error = answer.find("error");
  return error != answer.end() && error->is_string() && *error == kHashCollision;
}

}  // namespace

// Reads the minutes from the first element of the answer's array. An empty array, another shape,
// or a negative, fractional or text value gives 1; [{"key_validity_minutes": 1440}] gives 1440,
// and 0 is passed on as 0.
uint64_t registration_key_validity(const nlohmann::json& answer) {
  if (!answer.is_array() || answer.empty() || !answer[0].is_object()) return 1;
  const auto minutes = answer[0].find("key_validity_minutes");
  if (minutes == answer[0].end() || !minutes->is_number_unsigned()) return 1;
  return minutes->get<uint64_t>();
}

namespace {

bool pending(const Exception& e) {
  // 38 is the registration's own word for "not approved yet".
  return e.exception_type == ExceptionType::RegistrationStatusPending ||
         static_cast<int>(e.exception_type) == 38;
}

// Copies the status out under the read lock, which is released on return, so the waits never sleep
// holding the table. A handle beyond the table or an empty slot gives nullopt.
std::optional<NotificationStatus> handler_status(Registry& registry, SessionHandle h) {
  auto table = registry.eventsource.read("get eventsource lock for hello ack");
  if (h >= table->size() || !(*table)[h]) return std::nullopt;
  return (*table)[h]->status;
}

// A missing handler gives nullopt, which equals neither value, so it counts as not ended and the
// hello wait runs to its limit.
bool handler_ended(Registry& registry, SessionHandle h) {
  const auto status = handler_status(registry, h);
  return status == NotificationStatus::Failed || status == NotificationStatus::Stopped;
}

}  // namespace

// The old key vouches for the new one, and signing_algorithm changes only once the control service
// has answered without a conflict. Signing errors, failed posts and conflicts share three
// attempts, with no pause added between them; an error from loading the new certificate ends the
// method at once.
ExResult<void> Session::update_signing_cert_on_server(std::string_view old_algorithm,
                                                      const key::Certificate& old_cert,
                                                      std::string_view new_algorithm) {
  auto new_cert = key::load_or_create_signing_cert(new_algorithm, key_dir, *host_);
  if (!new_cert) return common::fail(new_cert.error());
  int attempts = 3;
  while (true) {
    log::debug(kSessionTarget, "Update signing cert on server");
    // Old key first, then the new one, the same two keys the body carries in base64. Rebuilt in
    // each pass because a conflict may replace new_cert.
    std::vector<uint8_t> message = old_cert.public_key;
    message.insert(message.end(), new_cert->public_key.begin(), new_cert->public_key.end());
    log::debug(kSessionTarget, "Signing combined message with old {} key", old_algorithm);
    auto signature = key::oqs_sign(old_algorithm, old_cert, message, front_end_notice);
    // Counted before the outcome is known: 3 becomes 2, 1, then 0, so the third failure sees 0 and
    // returns.
    --attempts;
    std::optional<Exception> failure;
    if (!signature) {
      failure = signature.error();
    } else {
      log::debug(kSessionTarget, "Message = {}", common::hex_encode(message));
      log::debug(kSessionTarget, "Message len = {}", message.size());
      nlohmann::json body = {
          {"old_certificate_public_key", common::base64_encode(old_cert.public_key)},
          {"old_signature_algorithm", old_algorithm},
          {"new_certificate_public_key", common::base64_encode(new_cert->public_key)},
          {"new_signature_algorithm", new_algorithm},
          {"old_signature", common::base64_encode(*signature)},
      };
      const std::string text = network::compact_json(body);
      log::debug(kSessionTarget, "Posting {}", text);
      auto reply = network::post_json(*this, kCertUpdatePath, text);
      if (!reply) {
        failure = reply.error();
      } else if (key_conflict(reply->json)) {
        if (attempts == 0) {
          return ex(ExceptionType::CertUpdateFailed,
                    "Key conflict, failed to perform necessary key update on server");
        }
        new_cert = key::load_or_create_signing_cert(new_algorithm, key_dir, *host_);
        if (!new_cert) return common::fail(new_cert.error());
        install_signing_cert(new_cert->clone());
        continue;
      } else {
        signing_algorithm = std::string(new_algorithm);
        // Later requests are signed with the key the control service now holds.
        signing_certificate = new_cert->clone();
        // Written last, after the control service has taken the key; a failed write is returned
        // with the session already using the new key.
        return key::write_crypto_algo_cfg(key_dir, key::kMessageSigningFunction, new_algorithm,
                                          *host_);
      }
    }
    if (attempts == 0) {
      return ex(ExceptionType::CertUpdateFailed,
                fmt::format("Failed to perform necessary key update on server: {}",
                            failure->debug()));
    }
  }
}

// Returns the registration key's validity in minutes. It is the service's value only when a
// registration in the first wait succeeds; a session approved earlier, a hello that comes first or
// an approval in the second wait leaves it at 1.
ExResult<uint64_t> Session::wait_for_approval(const StartServices& services,
                                              const key::Certificate& handshake_cert,
                                              const key::Certificate& signing_cert,
                                              const key::PqKeyPair& pq_keypair,
                                              const key::KeypairData& registration_keypair) {
  if (registry_ == nullptr) panic("Session start needs a registered session");
  Registry& registry = *registry_;
  const std::string address =
      public_ipv4 ? fmt::format("{}:{}", public_ipv4->to_string(), local_listen_port) : ":";
  const registration::RegistrationKeys keys{address, signing_cert, handshake_cert.public_key,
                                            pq_keypair.public_key_path, registration_keypair};
  const auto register_once = [&] {
    return registration::ensure_registered(*this, {registry}, client_host_name, keys);
  };
  uint64_t validity = 1;

  // First wait: registration passes every 60 s until approved or the stream
  // says hello.
  if (!vpn_fields.approved) {
    // Starts at the limit so that the first pass registers at once. A pending answer sets it to 0,
    // and 120 pauses of half a second bring it back 60 s later.
    int t = kRegistrationEvery;
    do {
      if (events::wait_for_hello_ack(registry, handle)) break;
      if (t >= kRegistrationEvery) {
        auto reg = register_once();
        // Sent after each registration try, even a pending one, and before its result is looked
        // at; if this post fails the start ends, even when the registration succeeded.
        const nlohmann::json version = {{"client_version", kClientVersion},
                                        {"config_serialisation_version",
                                         kConfigSerialisationVersion}};
        if (!network::post_json(*this, kVersionPath, network::compact_json(version))) {
          return ex(ExceptionType::ServerConnectionError,
                    "Cannot send client and serialisation version");
        }
        if (services.events != nullptr) services.events->start_handler(*this);
        if (reg) {
          vpn_fields.approved = true;
          validity = registration_key_validity(*reg);
          break;
        }
        if (!pending(reg.error())) return common::fail(reg.error());
        log::info(kSessionTarget, "Waiting for client to be approved");
        t = 0;
      }
      if (auto r = sleep_unless_destroyed(); !r) return common::fail(r.error());
      ++t;
    } while (!vpn_fields.approved);

    // Second wait: the stream is up but approval has not come with the
    // registration; an "approved" event and a configuration update end it.
    if (events::wait_for_hello_ack(registry, handle) && !vpn_fields.approved) {
      int o = kRegistrationEvery;
      while (true) {
        if (services.events != nullptr) services.events->check_server_notifications(*this);
        if (o >= kRegistrationEvery) {
          // Unlike in the first wait, an error here is dropped and the next try comes 120 pauses
          // later; a success does not update validity.
          if (register_once()) vpn_fields.approved = true;
          o = 0;
        }
        // Approval alone is not enough: the wait goes on until a configuration update has been
        // flagged too.
        if (vpn_fields.approved && vpn_fields.update_config) break;
        if (auto r = sleep_unless_destroyed(); !r) return common::fail(r.error());
        ++o;
      }
    }
  }

  // Hello wait: at most about 30 s for the stream's acknowledgement.
  for (int o = 0;; ++o) {
    if (events::wait_for_hello_ack(registry, handle)) break;
    // The test comes before the pause, so o = 0 to 60 each pause and o = 61 gives up: 61 pauses,
    // about 30.5 s. A failed or stopped handler ends it sooner; either way the start goes on
    // without the hello.
    if (o > kHelloLimit || handler_ended(registry, handle)) {
      log::warn(kSessionTarget, "This server does not appear to support long-lived connections.");
      break;
    }
    if (auto r = sleep_unless_destroyed(); !r) return common::fail(r.error());
  }
  return validity;
}

}  // namespace wendral::session
