/*
 * Signs the session's rotating public key, posts it to the control service and turns the reply
 * into the pair's activation state, expiry and midpoint. The session supplies the certificate and
 * host name, the key pair carries the result, and refusals become texts appended to the caller's
 * list. Scheduling is a separate step that reads the activation state left by the last upload, so
 * it belongs after the upload attempt. Both entry points accept an absent pair and then only log a
 * warning.
 */
#include "daemon/src/control/keypair_to_server.h"

#include <fmt/format.h>

#include "common/debug_text.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/utc_time.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/control/json_body.h"

namespace wendral::keypair_to_server {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "quillfern_libwendral::keypair_to_server";
constexpr std::chrono::milliseconds kRetryStep{5000};

// Whether the reply is a JSON text holding the service's error object.
bool text_holds(const json& reply, std::string_view error) {
  // The service's error object arrives as text inside a JSON string, so this is a substring search
  // and not a member lookup. It depends on the exact spacing: one space after the colon and none
  // inside the braces. The doubled braces are fmt's escape for single ones.
  return reply.is_string() &&
         reply.get_ref<const std::string&>().find(fmt::format("{{\"error\": \"{}\"}}", error)) !=
             std::string::npos;
}

// A missing member and one that is not a string give the same empty result, so callers need a
// single check for an unusable time.
std::optional<common::WallTime> time_member(const json& reply, const char* name) {
  const auto it = reply.find(name);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return common::parse_rfc3339(it->get_ref<const std::string&>());
}

// activation + (expiry - activation) / 2, rounding toward zero.
common::WallTime midpoint_of(common::WallTime activation, common::WallTime expiry) {
  // Halving the difference keeps the sum between the two times, so it cannot overflow: 100 and 205
  // give 105 / 2 = 52, hence 152. With the times swapped, -105 / 2 is -52, hence 153.
  int64_t diff = 0;
  if (__builtin_sub_overflow(expiry.count(), activation.count(), &diff)) {
    // The difference overflows only when the two counts have opposite signs. Halving each first
    // keeps the sum in range, at the cost of at most one unit of precision.
    return common::WallTime(activation.count() / 2 + expiry.count() / 2);
  }
  return common::WallTime(activation.count() + diff / 2);
}

// Reads the upload's reply into the pair; a text for the front end when it
// is refused.
void take_reply(const json& reply, key::KeypairData& pair, const std::string& algorithm,
                FrontEndTexts& texts) {
  // Cleared before any test, so that each early return below leaves the key not activated. Only
  // the last line sets it again.
  pair.activated = false;
  if (text_holds(reply, "INVALID_SIGNED_KEY")) {
    texts.emplace_back(
        "panic: Invalid signed key. Contact your administrator to re-register your endpoint.");
    return;
  }
  if (text_holds(reply, "UNSUPPORTED_SIGNATURE_ALGORITHM")) {
    texts.push_back(fmt::format(
        "panic: Please check for a software update.\n\nDetails: The client signing key was not "
        "accepted.\nThis typically happens when the signing algorithm ({} in this case)\nhas "
        "been deprecated and the client software needs to be updated to support\na newer "
        "algorithm.",
        algorithm));
    return;
  }
  // The order of these tests matters: indexing a const json object with an absent key is
  // undefined, so `contains` has to come before the subscript.
  if (!reply.is_object() || !reply.contains("activation_timestamp") ||
      !reply["activation_timestamp"].is_string()) {
    common::log::error(kTarget, "Could not activate key.");
    common::log::error(kTarget, "- The signing key was found to be valid");
    common::log::error(kTarget, "- The signature algo is supported.");
    common::log::error(kTarget,
                       "However we could not find a key activation timestamp in the response.");
    // The server's text, cut like every other error text that quotes it.
    common::log::error(kTarget, "Response was: {}",
                       reply.is_string()
                           ? fmt::format("Some({})", common::debug_quoted_prefix(
                                                         reply.get_ref<const std::string&>(),
                                                         network::kServerTextShown))
                           : std::string("None"));
    texts.emplace_back(
        "panic: Could not activate the key, code ATS-1. Please check for a software update.\n\n");
    return;
  }
  const auto activation = time_member(reply, "activation_timestamp");
  if (!activation) {
    common::log::error(kTarget, "Invalid activation timestamp");
    texts.emplace_back("panic: Could not activate the key, code ATS-2.\n\n");
    return;
  }
  // Both times are parsed before the pair is written, so a bad expiry cannot leave a new midpoint
  // beside an old expiry.
  const auto expiry = time_member(reply, "expiry_timestamp");
  if (!expiry) {
    common::log::error(kTarget, "Invalid expiry timestamp");
    texts.emplace_back("panic: Could not activate the key, code ATS-3.\n\n");
    return;
  }
  pair.expiry = *expiry;
  pair.midpoint = midpoint_of(*activation, *expiry);
  pair.activated = true;
}

}  // namespace

void send_keypair(network::ClientSession& session, std::optional<key::KeypairData>& keypair,
                  FrontEndTexts& texts, bool reset) {
  if (!keypair) {
    common::log::warn(kTarget, "No keypair data in session, ignoring send keypair call");
    return;
  }
  if (!session.signing_certificate) {
    texts.emplace_back("Cannot sign, signing cert not set");
    return;
  }
  const key::Certificate& cert = *session.signing_certificate;
  // The signature covers the raw key bytes, while the body below carries the same key as base64
  // text.
  auto signature = key::oqs_sign(cert.algorithm, cert, keypair->public_key.key_bytes.span(),
                                 session.front_end_notice);
  if (!signature) {
    texts.push_back(signature.error().message);
    return;
  }
  const json body = {
      {"endpoint", network::underscore_quotes(session.client_host_name)},
      {"key_content", network::underscore_quotes(keypair->public_key.base64_text)},
      {"key_type", std::string(key::kRotatingKeyType)},
      {"reset", reset ? "1" : "0"},
      {"signature", network::underscore_quotes(common::base64_encode(*signature))},
      {"signature_algorithm", network::underscore_quotes(cert.algorithm)},
  };
  auto reply = network::post_json(session, "/api/client/key/?format=json",
                                  network::compact_json(body));
  // There is no reply to interpret here, so take_reply is skipped and the flag has to be cleared
  // by hand.
  if (!reply) {
    // The request layer has recorded transport failures in the session's errors.
    keypair->activated = false;
    return;
  }
  take_reply(reply->json, *keypair, cert.algorithm, texts);
}

void schedule_time_update(const common::Clock& clock, std::optional<key::KeypairData>& keypair) {
  if (!keypair) {
    common::log::warn(kTarget, "No keypair data in session, ignoring send time update call");
    return;
  }
  // Success resets the delay to one step, and a failure adds a step to whatever it was. A failure
  // right after a success therefore waits 10 s, and the next one 15 s.
  keypair->upload_retry_delay =
      keypair->activated ? kRetryStep : keypair->upload_retry_delay + kRetryStep;
  // Uses the delay just updated, so this line must stay after the assignment above.
  keypair->next_upload_attempt = clock.wall_now() + keypair->upload_retry_delay;
}

}  // namespace wendral::keypair_to_server
