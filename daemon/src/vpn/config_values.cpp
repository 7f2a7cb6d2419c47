/*
 * Reads single settings out of the configuration document and turns a missing, mistyped or
 * unusable value into a default, so callers need no error path. The readers go through one lookup
 * that returns a pointer into the document, check the JSON type, and then convert. Nothing is
 * cached here: each call looks at the document it is given. The rest deals with the session: one
 * function writes the key validity into its policy, and the others build or delete key cache file
 * paths, which all pass through peer_key_file and its address check.
 */
#include "daemon/src/vpn/config_values.h"

#include <unistd.h>

#include <limits>

#include "common/debug_text.h"
#include "common/ip_address.h"
#include "common/log.h"
#include "common/utc_time.h"
#include "daemon/src/host/dirpath.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/log/panic.h"

namespace wendral::vpn {
namespace {

// Null when the document or its "config" member is not an object, or the name is absent. A member
// that is JSON null still gives a pointer, so callers must test the type as well. The pointer
// refers into the document and must not outlive it or a change to it.
const nlohmann::json* config_member(const nlohmann::json& config, const char* name) {
  if (!config.is_object()) return nullptr;
  auto root = config.find("config");
  if (root == config.end() || !root->is_object()) return nullptr;
  auto member = root->find(name);
  return member == root->end() ? nullptr : &*member;
}

void remove_peer_file(const SessionRef& session, std::string_view address,
                      std::string_view suffix) {
  if (auto path = peer_key_file(session, address, suffix)) ::unlink(path->c_str());
}

}  // namespace

bool config_flag(const nlohmann::json& config, const char* name) {
  const auto* member = config_member(config, name);
  // The type test comes first because get<bool> throws on another type. The number 1 and the text
  // "true" therefore both read as false.
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

int64_t key_validity_minutes(const nlohmann::json& config) {
  const auto* member = config_member(config, "key_validity_minutes");
  if (member == nullptr || !member->is_number_integer()) return 1;
  // The library keeps unsigned and signed integers apart, and is_number_integer accepts both.
  // Reading 2^63 straight into int64_t would turn it negative, so it is compared as unsigned and
  // gives 1. Zero is kept as 0, while -5 and 1.5 give 1.
  if (member->is_number_unsigned()) {
    const uint64_t v = member->get<uint64_t>();
    return v > uint64_t(std::numeric_limits<int64_t>::max()) ? 1 : int64_t(v);
  }
  const int64_t v = member->get<int64_t>();
  return v < 0 ? 1 : v;
}

// The text is not checked against known protocols here: "UDP" gives "udp" and an unknown word
// passes through. set_relay_protocol narrows the result to what it sends.
std::string connection_relay_protocol(const nlohmann::json& config) {
  const auto* member = config_member(config, "connection_relay");
  if (member == nullptr || !member->is_string()) return "none";
  std::string text = member->get<std::string>();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

common::WallTime config_expiry_timestamp(const nlohmann::json& config,
                                         const common::Clock& clock) {
  const common::WallTime now = clock.wall_now();
  common::log::debug(kConfigTarget, "config_expiry_timestamp: now {}", common::format_utc(now));
  common::WallTime expiry = now + kDefaultConfigInterval;
  const auto* member = config_member(config, "config_interval_seconds");
  if (member != nullptr && member->is_number_integer()) {
    // Unsigned values above 2^63 - 1 do not fit and keep the default.
    const bool fits = member->is_number_unsigned()
                          ? member->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
                          : true;
    if (fits) {
      // The largest count of whole seconds that fits into 64-bit nanoseconds, 9223372036. Staying
      // strictly inside it on both sides keeps the multiplication below from overflowing; the sum
      // with the present time needs its own check.
      constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
      const int64_t seconds = member->get<int64_t>();
      int64_t nanos = 0;
      if (seconds > -kLimit && seconds < kLimit &&
          !__builtin_add_overflow(now.count(), seconds * 1'000'000'000, &nanos)) {
        // Reached with a sum that fits. An interval of 30 gives now plus 30 s, and -5 gives a time
        // already 5 s in the past.
        expiry = common::WallTime(nanos);
      }
    }
  }
  common::log::debug(kConfigTarget, "config_expiry_timestamp: expiry {}",
                     common::format_utc(expiry));
  return expiry;
}

bool this_endpoint_is_exit_node(const nlohmann::json& config) {
  const auto* member = config_member(config, "exit_node");
  const bool value = member != nullptr && member->is_boolean() && member->get<bool>();
  common::log::debug(kConfigTarget, "this_endpoint_is_exit_node from JSON: {}", value);
  return value;
}

std::vector<netutils::IpNetwork> custom_exclude_list(const nlohmann::json& config) {
  std::vector<netutils::IpNetwork> out;
  const auto* member = config_member(config, "exit_node_exclusions");
  // A missing list gives an empty result, so a caller that assigns it drops the exclusions of an
  // earlier document.
  if (member == nullptr || !member->is_array()) return out;
  for (const auto& element : *member) {
    if (!element.is_string()) continue;
    // Accepts IPv4 alone, so an IPv6 network lands in the error branch. One bad entry does not
    // stop the entries after it.
    if (auto network = netutils::IpNetwork::parse_v4(element.get<std::string>())) {
      out.push_back(*network);
    } else {
      common::log::error(kConfigTarget, "Error parsing custom exclude list entry: {}",
                         "invalid IP address syntax");
    }
  }
  return out;
}

void store_key_validity(nlohmann::json& policy, int64_t minutes) {
  // The policy is changed in place through the reference and its other members stay. A null one is
  // made an object first so that it passes the check below.
  if (policy.is_null()) policy = nlohmann::json::object();
  if (!policy.is_object()) panic("cannot use operator[] with a string argument on a key policy");
  policy["key_validity_minutes"] = minutes;
}

bool is_peer_address_text(std::string_view text) {
  return common::IpAddress::parse(text).has_value();
}

std::optional<std::string> peer_key_file(const SessionRef& session, std::string_view address,
                                         std::string_view suffix) {
  // Checked before the directory is asked for, so a refused text such as "../x" touches nothing on
  // disk.
  if (!is_peer_address_text(address)) {
    common::log::error(kConfigTarget, "Refusing peer key file for {}: not an IP address",
                       common::debug_quoted(address));
    return std::nullopt;
  }
  auto dir = key::peer_key_dir(session.key_dir, session.client.username);
  if (!dir) {
    common::log::error(kConfigTarget, "No peer key directory: {}", dir.error().message);
    return std::nullopt;
  }
  return dirpath::join(*dir, std::string(address) + std::string(suffix));
}

// Each kind of key has its own removal, so dropping one leaves the peer's other cached files in
// place.
void remove_peer_certkey_file(const SessionRef& session, std::string_view address) {
  remove_peer_file(session, address, ".certkey.pub");
}
void remove_peer_hs_certkey_file(const SessionRef& session, std::string_view address) {
  remove_peer_file(session, address, ".hs_certkey.pub");
}
void remove_peer_pqkey_file(const SessionRef& session, std::string_view address) {
  remove_peer_file(session, address, ".pqkey.pub");
}

}  // namespace wendral::vpn
