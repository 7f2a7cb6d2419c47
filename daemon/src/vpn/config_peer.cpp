/*
 * Copies a configured peer and renders it as debug text. The peer's text is put together from the
 * free helpers: the key, the two network lists and the latency have one of their own, and the list
 * form calls the single-network form for its elements. The helpers work only on their arguments
 * and return new strings, so nothing is shared between calls and no order is needed.
 */
#include "daemon/src/vpn/config_peer.h"

#include "common/debug_text.h"
#include "common/utc_time.h"

namespace wendral::vpn {

// Copied field by field, so a field added to ConfigPeer must be added here too; otherwise the code
// still compiles and the clone silently keeps that field's default.
ConfigPeer ConfigPeer::clone() const {
  ConfigPeer out;
  out.endpoint_id = endpoint_id;
  out.cert_public_key = cert_public_key;
  out.last_address_update = last_address_update;
  out.public_key = public_key.clone();
  out.pq_public_key = pq_public_key;
  out.addressinfo = addressinfo;
  out.allowed_ips_from_config = allowed_ips_from_config;
  out.allowed_ips_for_routing = allowed_ips_for_routing;
  out.client_version = client_version;
  out.keepalive = keepalive;
  out.name = name;
  out.is_exit_node = is_exit_node;
  out.poll_last_requested = poll_last_requested;
  out.latest_latency = latest_latency;
  return out;
}

std::string subnet_debug(const netutils::IpNetwork& network) {
  return fmt::format("Subnet {{ ip: {}, cidr: {} }}", network.address(), network.prefix());
}

std::string subnets_debug(const std::vector<netutils::IpNetwork>& networks) {
  std::string out = "[";
  for (size_t i = 0; i < networks.size(); ++i) {
    if (i > 0) out += ", ";
    out += subnet_debug(networks[i]);
  }
  return out + "]";
}

std::string duration_debug(common::Nanos duration) {
  const int64_t ns = duration.count();
  struct Unit {
    int64_t size;
    const char* name;
  };
  // Ordered from largest to smallest, because the loop takes the first unit that fits.
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\u00b5s"}};
  for (const Unit& u : kUnits) {
    if (ns >= u.size) {
      // The remainder is zero-padded to the unit's digit count less one, so leading zeros survive:
      // 1'050'000 ns leaves 50000, padded to "050000", trimmed to "05", giving "1.05ms". A
      // remainder of 0 trims to nothing and the point is dropped too.
      std::string fraction = fmt::format("{:0{}}", ns % u.size, fmt::format("{}", u.size).size() - 1);
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      return fmt::format("{}{}{}{}", ns / u.size, fraction.empty() ? "" : ".", fraction, u.name);
    }
  }
  // Reached below 1000 ns, and also for zero and negative durations.
  return fmt::format("{}ns", ns);
}

std::string public_key_debug(const key::WgKey& key) {
  const auto raw = std::span<const uint8_t>(key.raw_key.data(), key.raw_key.size());
  return fmt::format(
      "PublicKey {{ as_base64: Base64String({}), as_vec: {}, as_hex: HexString({}), as_25519: "
      "PublicKey({}) }}",
      common::debug_quoted(key.base64_text),
      common::debug_bytes(std::span<const uint8_t>(key.key_bytes.data(), key.key_bytes.size())),
      common::debug_quoted(key.hex_text), common::debug_bytes(raw));
}

std::string ConfigPeer::debug_text() const {
  // The KEM key appears only as the path of its cached file; the file is not read.
  return fmt::format(
      "ConfigPeer {{ endpoint_id: {}, cert_public_key: {}, last_address_update: {}, public_key: "
      "{}, pq_public_key: PQPublicKey from file {}, addressinfo: {}, allowed_ips_from_config: {}, "
      "allowed_ips_for_routing: {}, client_version: {}, keepalive: {}, name: {}, is_exit_node: "
      "{}, poll_last_requested: {}, latest_latency: {} }}",
      endpoint_id.debug_text(),
      cert_public_key ? "Some(" + cert_public_key->fmt() + ")" : std::string("None"),
      common::format_utc(last_address_update), public_key_debug(public_key),
      common::debug_quoted(pq_public_key), addressinfo.debug_text(),
      subnets_debug(allowed_ips_from_config), subnets_debug(allowed_ips_for_routing),
      common::debug_quoted(client_version), keepalive, common::debug_quoted(name), is_exit_node,
      common::format_utc(poll_last_requested),
      latest_latency ? "Some(" + duration_debug(*latest_latency) + ")" : std::string("None"));
}

}  // namespace wendral::vpn
