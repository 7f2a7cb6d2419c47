/*
 * Sets up the signed-in session and the numbered mesh peers that other tests build on. A peer's
 * id, addresses and keys all derive from its number, so the fixture's records and the
 * configuration entries made here agree without sharing any state. Keys are one repeated byte:
 * right in size, but not real key material.
 */
#include "daemon/tests/vpn/vpn_test_support.h"

#include <fmt/format.h>

#include "common/encoding.h"
#include "daemon/tests/control/control_test_support.h"

namespace wendral::vpn::testing {
namespace {

std::string filled_base64(size_t size, uint8_t value) {
  return common::base64_encode(std::vector<uint8_t>(size, value));
}

}  // namespace

PeerRig::PeerRig(int count, size_t pq_key_bytes, fixtures::ControlService::Options service_options)
    : service(std::move(service_options)),
      key_dir((dir.path() / "keys").string()), pq_key_bytes_(pq_key_bytes) {
  // Comes first so that proxy settings of the machine running the tests cannot divert the
  // session's requests. The identity must be set before registering with the service.
  network::testing::unset_proxy_environment();
  client.resolver_settings = network::testing::isolated_resolvers(dir.path());
  network::testing::set_identity(client, service.url(),
                                 network::testing::signing_certificate(dir / "signing"));
  network::testing::register_with(service, client);
  auto state = service.state();
  for (int n = 1; n <= count; ++n) {
    fixtures::VpnPeer peer;
    peer.endpoint_id = id(n).to_string();
    peer.host_name = fmt::format("peer-{}", n);
    peer.vpn_address = fmt::format("100.64.0.{}", n);
    peer.pq_public_key = pq_key(n);
    peer.handshake_public_key = cert_key(n);
    state->vpn_peers.push_back(std::move(peer));
  }
}

EndpointId PeerRig::id(int n) {
  // The number fills the last twelve digits in hex: peer 10 ends in 00000000000a.
  return EndpointId::parse(fmt::format("6a1f0000-0000-4000-8000-{:012x}", n)).value();
}

std::string PeerRig::public_key(int n) { return filled_base64(32, uint8_t(n)); }
// The offset keeps this key apart from public_key for the same peer: for n = 1 the bytes are 0x81
// and 0x01.
std::string PeerRig::cert_key(int n) { return filled_base64(32, uint8_t(0x80 + n)); }
std::string PeerRig::pq_key(int n) const { return pq_key(n, pq_key_bytes_); }
std::string PeerRig::pq_key(int n, size_t bytes) { return filled_base64(bytes, uint8_t(n)); }

nlohmann::json PeerRig::entry(int n, const nlohmann::json& changes) {
  nlohmann::json e = {
      {"endpoint_id", id(n).to_string()},
      {"name", fmt::format("peer-{}", n)},
      {"vpn_ip_address", fmt::format("100.64.0.{}", n)},
      {"client_version", "3.7.0"},
      {"lan", fmt::format("192.168.1.{}:51820", n)},
      {"public", fmt::format("203.0.113.{}:40000", n)},
      {"last_address_update", "2024-05-01T00:00:00Z"},
      {"public_key", public_key(n)},
      {"allowed_ips", {fmt::format("100.64.0.{}/32", n)}},
  };
  // The default argument is not an object, so the entry then stays as built. Otherwise each member
  // is replaced whole or added; nested values are not merged.
  if (changes.is_object()) {
    for (const auto& [key, value] : changes.items()) {
      if (value.is_null()) {
        e.erase(key);
      } else {
        e[key] = value;
      }
    }
  }
  return e;
}

nlohmann::json PeerRig::document(const std::vector<nlohmann::json>& entries,
                                 const nlohmann::json& config) {
  // A config that is not an object, such as the default, becomes an empty one so that the member
  // is present.
  return {{"config", config.is_object() ? config : nlohmann::json::object()},
          {"endpoints", {{{"config", {{"peers", entries}}}}}}};
}

ExResult<std::string> send_host_cert(const DeviceClient& client, const key::Certificate& cert) {
  const auto body =
      SetBody()
          .add("host_cert_public_key", common::hex_encode(cert.public_key))
          .add("host_cert_private_key",
               common::hex_encode({cert.private_key.data(), cert.private_key.size()}))
          .joined();
  // If the body cannot be built, its error is returned and nothing is sent.
  if (!body) return body;
  return wg_send(client, "set=1", *body);
}

}  // namespace wendral::vpn::testing
