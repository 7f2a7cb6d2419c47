// The tick's texts for the front end: the queued texts flushed after the
// tunnel status, and the pass's control-service failures reported once at its
// end (remote log lines and one warning text).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/utc_time.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {

namespace {

// The status code a failure message starts with: three characters that read
// as a non-zero number (an optional "+" first), then a space.
std::optional<uint32_t> leading_status(std::string_view message) {
  if (message.size() < 4 || message[3] != ' ') return std::nullopt;
  std::string_view digits = message.substr(0, 3);
  if (digits.front() == '+') digits.remove_prefix(1);
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

void VPN::flush_front_end_texts(const SessionRef& session, TickPass&) {
  std::vector<std::string> texts;
  texts.swap(session.fields.front_end_texts);
  if (!env_.events) return;
  for (std::string& text : texts) env_.events->queue_front_end_text(session, "/msg " + text);
}

void VPN::report_failures(const SessionRef& session, TickPass&) {
  std::vector<Exception> failures;
  failures.swap(session.client.errors);
  if (failures.empty() || !env_.events) return;
  std::vector<uint32_t> codes;
  for (const Exception& failure : failures) {
    env_.events->remote_log(fmt::format("Control service comms failure at {}: {}",
                                        common::format_utc(env_.clock->wall_now()),
                                        failure.debug()));
    const auto code = leading_status(failure.message);
    if (code && std::find(codes.begin(), codes.end(), *code) == codes.end()) {
      codes.push_back(*code);
    }
  }
  env_.events->queue_front_end_text(
      session, codes.empty()
                   ? std::string("/msg warning: There may be a problem with your Internet "
                                 "connection.")
                   : fmt::format("/msg warning: There was a problem fetching configuration for "
                                 "Wendral (error {}).",
                                 fmt::join(codes, ", ")));
}

}  // namespace wendral::vpn
