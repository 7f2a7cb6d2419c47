// The address report (see address_report.h) and its step in the tick.

#include "daemon/src/vpn/address_report.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "common/debug_text.h"
#include "common/encoding.h"
#include "common/log.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/log/panic.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {
namespace {

// Returns the text quoted and escaped as a JSON string; dump() in its default strict mode throws
// on invalid UTF-8.
std::string json_text(std::string_view text) { return nlohmann::json(text).dump(); }

}  // namespace

std::string signed_address_message(const ReportedAddresses& a) {
  std::string out = a.endpoint + "||";
  if (a.lan_ip) out += a.lan_ip->to_string();
  out += ":";
  if (a.lan_port) out += std::to_string(*a.lan_port);
  out += "/";
  out += a.public_address ? a.public_address->to_string() : std::string(":");
  return out;
}

// Concatenation keeps the members in this order, whereas a default nlohmann::json object would
// sort them by key. The endpoint is written unconditionally, so each later member can start with a
// comma.
std::string address_report_body(const ReportedAddresses& a, std::string_view signature_base64,
                                 std::string_view algorithm) {
  std::string out = "{\"endpoint\":" + json_text(a.endpoint);
  if (a.public_address) {
    out += ",\"public_ip_address\":" + json_text(a.public_address->ip().to_string());
    out += ",\"public_vpn_listening_port\":" + std::to_string(a.public_address->port());
  }
  if (a.lan_ip && a.lan_port) {
    out += ",\"lan_ip_address\":" + json_text(a.lan_ip->to_string());
    out += ",\"lan_listening_port\":" + std::to_string(*a.lan_port);
  }
  out += ",\"signature\":" + json_text(signature_base64);
  out += ",\"signature_algorithm\":" + json_text(algorithm) + "}";
  return out;
}

// Failures starting from 1000 give 2000, then 3000, and so on.
uint64_t next_address_report_backoff(uint64_t backoff_ms, bool reported) {
  if (reported) return 1000;
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  // The comparison comes before the addition so the sum cannot wrap, and the result still fits the
  // signed cast in report_addresses.
  return backoff_ms > kMax - 1000 ? 0 : backoff_ms + 1000;
}

// Signs the current addresses, posts them, then sets the time of the next attempt.
// note_address_changes re-arms it by clearing address_reported and resetting the pause.
void VPN::report_addresses(const SessionRef& session, TickPass&) {
  const common::WallTime now = env_.clock->wall_now();
  if (address_reported || now < next_address_report) return;
  // With no address known yet, the pause and due time stay untouched, so the next tick checks
  // again.
  if (!public_address && !lan_ip && !lan_port) return;
  network::ClientSession& client = session.client;
  if (!client.signing_certificate) panic("Key data should have existed by now");
  // One snapshot feeds both the signed text and the JSON body, so the two describe the same
  // addresses.
  const ReportedAddresses addresses{client.client_host_name, public_address, lan_ip, lan_port};
  const std::string message = signed_address_message(addresses);
  const key::Certificate& cert = *client.signing_certificate;
  auto signature = key::oqs_sign(
      cert.algorithm, cert,
      std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()),
      client.front_end_notice);
  address_reported = false;
  // A signing failure is handled like a failed post: it is logged, address_reported stays false
  // and the pause below grows.
  if (!signature) {
    common::log::warn(kAddressTarget, "Cannot send address info, error was: {}",
                      signature.error().debug());
  } else {
    address_signature = common::base64_encode(*signature);
    address_signature_algorithm = cert.algorithm;
    const std::string body =
        address_report_body(addresses, address_signature, address_signature_algorithm);
    auto reply = network::post_json(client, kAddressReportPath, body);
    if (!reply) {
      common::log::warn(kAddressTarget, "Cannot send address info, error was: {}",
                        reply.error().debug());
    } else if (!reply->is_success()) {
      // Only an accepted report ends the reports; an error reply is retried.
      common::log::warn(
          kAddressTarget, "Cannot send address info, error was: status {}: {}", reply->status,
          common::debug_quoted_prefix(
              reply->json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
              network::kServerTextShown));
    } else {
      address_reported = true;
    }
  }
  // Reached after success and failure alike. The pause grows before it is used, so a first failure
  // at 1000 ms schedules the retry 2000 ms out. After a success the due time has no effect until
  // address_reported is cleared again.
  address_report_backoff_ms = next_address_report_backoff(address_report_backoff_ms, address_reported);
  // Counted from the time read on entry, so time spent signing and posting is part of the pause.
  next_address_report = now + common::Millis(int64_t(address_report_backoff_ms));
}

}  // namespace wendral::vpn
