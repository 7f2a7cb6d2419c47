// Peer sections of the set command. The device's post-quantum private key and
// its certificate are taken once, when the first section opens, so that keys
// set earlier in the same command are included.

#include "pq_glenwick/src/api/api_peer_section.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "common/log.h"
#include "common/unicode.h"
#include "pq_glenwick/src/api/api_set.h"
#include "pq_glenwick/src/api/api_values.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/noise/fallback_connectivity.h"
#include "pq_glenwick/src/serialization/decode_key.h"

namespace glenwick::device::api {
namespace {

// What every section of one command shares.
struct SectionKeys {
  std::shared_ptr<const common::SecretBytes> pq_private_key;
  std::shared_ptr<const handshakecert::HandshakeCert> host_cert;
};

PeerSection open_section(const handshakecert::PublicKey& key, const SectionKeys& keys,
                         common::WallTime now) {
  PeerSection s;
  s.update.public_key = key;
  s.update.addressinfo =
      noise::PeerAddressInfo::create(std::nullopt, std::nullopt, std::nullopt,
                                     noise::AddressType::None, noise::AddressType::None,
                                     noise::PathType::None, {}, false, now);
  s.update.pq_private_key = keys.pq_private_key;
  s.update.host_cert = keys.host_cert;
  return s;
}

bool has_address(const noise::PeerAddressInfo& info) {
  return info.lan_addr_v4 || info.public_addr_v4 || info.relay_addr_v4;
}

std::string list_form(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Acts at once: the flag of the peer known by the section's certificate key.
bool apply_exposes_matching_subnet(const Device& device, PeerSection& s, std::string_view key,
                                   std::string_view value) {
  auto on = parse_bool(value);
  if (!on) {
    (void)invalid(key, on.error().message);
    return false;
  }
  if (!s.update.peer_cert_public_key) {
    common::log::error(kApiTarget, "{}: peer cert public key not present", key);
    return false;
  }
  const SharedPeer peer = device.find_peer_by_cert(s.update.peer_cert_public_key->as_bytes());
  if (!peer) {
    common::log::error(kApiTarget, "{}: peer not known by its cert public key", key);
    return false;
  }
  s.exposes_matching_subnet = *on;
  auto p = peer->read();
  auto endpoint = p->endpoint.write();
  if (*on && !endpoint->exposes_matching_subnet) {
    endpoint->failoverinfo = PeerFailoverInfo{};
    endpoint->failoverinfo.failover_status = FailoverStatus::Alive;
  }
  endpoint->exposes_matching_subnet = *on;
  return true;
}

// One key line of a section; false ends the command with 22.
bool parse_key(const Device& device, PeerSection& s, std::string_view key,
               std::string_view value) {
  PeerUpdate& u = s.update;
  const auto decode_key = [&](auto& into) {
    auto decoded = serialization::decode_key_32(value);
    if (!decoded) return (void)invalid(key, decoded.error().message), false;
    into.emplace(std::span<const uint8_t, 32>(decoded->span()));
    return true;
  };
  if (key == "remove" || key == "replace_allowed_ips") {
    auto flag = parse_bool(value);
    if (!flag) return (void)invalid(key, flag.error().message), false;
    (key == "remove" ? u.remove : u.replace_allowed_ips) = *flag;
  } else if (key == "allowed_ip") {
    auto range = AllowedIp::parse(value);
    if (!range) return (void)invalid(key, "Invalid IP format"), false;
    u.allowed_ips.push_back(*range);
  } else if (key == "endpoint_id") {
    u.endpoint_id = std::string(value);
  } else if (key == "addressinfo") {
    auto info = noise::PeerAddressInfo::from_text(value, device.clock().wall_now());
    if (!info) return (void)invalid(key, info.error().message), false;
    u.addressinfo = std::move(*info);
  } else if (key == "preshared_key") {
    return decode_key(u.preshared_key);
  } else if (key == "pq_public_key") {
    auto bytes = parse_hex(value);
    if (!bytes) return (void)invalid(key, bytes.error().message), false;
    common::log::debug(kApiTarget, "val={}", value);
    common::log::debug(kApiTarget, "bin={}", list_form(bytes->span()));
    const std::string text(bytes->span().begin(), bytes->span().end());
    if (!common::is_valid_utf8(text)) return false;
    u.pq_public_key = text;
  } else if (key == "endpoint_name") {
    u.name = std::string(value);
  } else if (key == "new_public_key") {
    return decode_key(s.new_public_key);
  } else if (key == "protocol_version") {
    auto version = parse_u32(value);
    if (!version) return (void)invalid(key, version.error().message), false;
    if (*version != 1) return (void)invalid(key, "Must be a valid version number"), false;
  } else if (key == "request_keepalive") {
    s.request_keepalive = true;
  } else if (key == "expire_peer_session") {
    s.expire_peer_session = true;
  } else if (key == "peer_cert_public_key") {
    auto bytes = parse_hex(value);
    if (!bytes) return (void)invalid(key, bytes.error().message), false;
    if (bytes->size() < 32) return (void)invalid(key, "Wrong key length"), false;
    u.peer_cert_public_key = std::make_shared<const handshakecert::CertPublicKey>(
        handshakecert::CertPublicKey::from_bytes(bytes->span().first<32>()));
  } else if (key == "exposes_matching_subnet") {
    return apply_exposes_matching_subnet(device, s, key, value);
  } else if (key == "persistent_keepalive_interval") {
    auto seconds = parse_u16(value);
    if (!seconds) return (void)invalid(key, seconds.error().message), false;
    u.persistent_keepalive =
        *seconds == 0 ? std::nullopt : std::optional<uint16_t>(*seconds);
  } else {
    common::log::error(kApiTarget, "INVALID COMMAND: {}", key);
    return false;
  }
  return true;
}

SectionResult rotate(const Device& device, const PeerSection& s) {
  device.rotate_peer_key(*s.update.peer_cert_public_key, *s.new_public_key,
                         s.update.preshared_key);
  return {true, kOk};
}

// Refused adds were reported as success before: the caller could not tell
// that its peer is missing.
SectionResult refused(const common::Status& status) {
  return status ? SectionResult{} : SectionResult{true, kInvalid};
}

// Device::update_peer, with the device lock exclusive only where the registry
// changes: a new peer is built under the shared lock and registered under
// the exclusive one.
SectionResult update_peer(common::RwLock<Device>& device, PeerUpdate update) {
  if (update.remove || !update.peer_cert_public_key || update.replace_allowed_ips) {
    return refused(device.write()->update_peer(std::move(update)));
  }
  common::Result<Device::PreparedPeer> prepared = device.read()->prepare_peer(std::move(update));
  if (!prepared) return {true, kInvalid};
  return refused(device.write()->commit_peer(std::move(*prepared)));
}

}  // namespace

SectionResult next_peer_section(common::RwLock<Device>& locked, PeerSection s) {
  if (s.exposes_matching_subnet) return {};
  PeerUpdate& u = s.update;
  if (!u.peer_cert_public_key) {
    if (s.new_public_key) {
      common::log::error(kApiTarget, "Must also provide peer public cert key");
      return {true, kInvalid};
    }
  } else {
    // Address updates and rotations take only the peer's own locks (and
    // update_lock): the shared device lock suffices.
    auto device = locked.read();
    if (const SharedPeer known = device->find_peer_by_cert(u.peer_cert_public_key->as_bytes())) {
      if (has_address(u.addressinfo)) {
        auto p = known->read();
        const noise::ProtocolVersion before = p->addressinfo().client_version;
        fallback_connectivity::update_addressinfo(*p, u.addressinfo, device->clock().wall_now());
        if (!(u.addressinfo.client_version == before)) p->expire_session();
        p->request_keepalive();
        return {};
      }
      if (s.new_public_key) return rotate(*device, s);
    } else if (s.new_public_key) {
      return rotate(*device, s);
    }
  }
  return update_peer(locked, std::move(s.update));
}

int32_t finish_peer_section(common::RwLock<Device>& locked, PeerSection s) {
  if (!s.expire_peer_session) {
    const SectionResult result = next_peer_section(locked, std::move(s));
    if (result.done) return result.code;
    common::log::debug(kApiTarget, "No new version request detected.");
    return kOk;
  }
  common::log::info(kApiTarget, "New version request detected.");
  if (!s.update.peer_cert_public_key) {
    common::log::error(kApiTarget, "Must also provide peer public cert key");
    return kInvalid;
  }
  const handshakecert::CertPublicKey cert = *s.update.peer_cert_public_key;
  const bool keepalive = s.request_keepalive;
  {
    auto device = locked.read();
    if (const SharedPeer known = device->find_peer_by_cert(cert.as_bytes())) {
      auto p = known->read();
      p->expire_session();
      {
        auto endpoint = p->endpoint.write();
        noise::fallback_connectivity::trigger_probe(endpoint->addressinfo,
                                                    device->clock().wall_now());
      }
      if (keepalive) p->request_keepalive();
      return kOk;
    }
  }
  const SectionResult result = next_peer_section(locked, std::move(s));
  if (result.done) return result.code;
  auto device = locked.read();
  if (const SharedPeer added = device->find_peer_by_cert(cert.as_bytes())) {
    auto p = added->read();
    p->expire_session();
    if (keepalive) p->request_keepalive();
  }
  return kOk;
}

int32_t run_peer_sections(LineReader& reader, common::RwLock<Device>& device,
                          const handshakecert::PublicKey& key) {
  SectionKeys keys;
  common::WallTime now;
  {
    auto d = device.read();
    keys = SectionKeys{d->pq_private_key(), d->host_cert()};
    now = d->clock().wall_now();
  }
  PeerSection section = open_section(key, keys, now);
  std::string buffer;
  while (true) {
    const KeyLine line = next_key_line(reader, buffer);
    if (line.kind == KeyLine::Kind::End) return finish_peer_section(device, std::move(section));
    if (line.kind == KeyLine::Kind::Failed) return line.code;  // the open section is dropped
    const std::string_view k = line.key;
    const std::string_view value = line.value;
    if (k == "public_key") {
      const SectionResult applied = next_peer_section(device, std::move(section));
      if (applied.failed()) return applied.code;
      auto next_key = serialization::decode_key_32(value);
      if (!next_key) return kInvalid;
      section = open_section(handshakecert::PublicKey(std::span<const uint8_t, 32>(next_key->span())),
                             keys, device.read()->clock().wall_now());
      continue;
    }
    // Only exposes_matching_subnet looks at the device's peers, and only
    // through their own locks.
    if (!parse_key(*device.read(), section, k, value)) return kInvalid;
  }
}

}  // namespace glenwick::device::api
