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

// The address record starts empty, so has_address stays false until an addressinfo line brings an
// address. The ordinal counts public_key lines from 0 and is how update_peer finds the peer that
// build_sections_ahead made for the same section.
PeerSection open_section(const handshakecert::PublicKey& key, const SectionKeys& keys,
                         common::WallTime now, size_t ordinal) {
  PeerSection s;
  s.ordinal = ordinal;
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
  // Lines act in order here, so peer_cert_public_key has to come before this key in its section.
  if (!s.update.peer_cert_public_key) {
    common::log::error(kApiTarget, "{}: peer cert public key not present", key);
    return false;
  }
  const SharedPeer peer = device.find_peer_by_cert(s.update.peer_cert_public_key->as_bytes());
  if (!peer) {
    common::log::error(kApiTarget, "{}: peer not known by its cert public key", key);
    return false;
  }
  // When on, next_peer_section drops the rest of the section, as the change is made here; when
  // off, the section goes on like any other.
  s.exposes_matching_subnet = *on;
  auto p = peer->read();
  auto endpoint = p->endpoint.write();
  // Only the step from off to on starts a fresh failover record as Alive; a repeated true keeps
  // the state gathered so far.
  if (*on && !endpoint->exposes_matching_subnet) {
    endpoint->failoverinfo = PeerFailoverInfo{};
    endpoint->failoverinfo.failover_status = FailoverStatus::Alive;
  }
  endpoint->exposes_matching_subnet = *on;
  return true;
}

// A section's lines are read to be applied, or ahead of a replace only to
// build its peers: then nothing is applied and nothing logged.
enum class Pass : uint8_t { Apply, Ahead };

// One key line of a section; false ends the command with 22.
bool parse_key(const Device& device, PeerSection& s, std::string_view key,
               std::string_view value, Pass pass = Pass::Apply) {
  PeerUpdate& u = s.update;
  const bool apply = pass == Pass::Apply;
  const auto refuse = [&](std::string_view why) {
    if (apply) (void)invalid(key, why);
    return false;
  };
  const auto decode_key = [&](auto& into) {
    auto decoded = serialization::decode_key_32(value);
    if (!decoded) return refuse(decoded.error().message);
    into.emplace(std::span<const uint8_t, 32>(decoded->span()));
    return true;
  };
  if (key == "remove" || key == "replace_allowed_ips") {
    auto flag = parse_bool(value);
    if (!flag) return refuse(flag.error().message);
    (key == "remove" ? u.remove : u.replace_allowed_ips) = *flag;
  } else if (key == "allowed_ip") {
    auto range = AllowedIp::parse(value);
    if (!range) return refuse("Invalid IP format");
    u.allowed_ips.push_back(*range);
  } else if (key == "endpoint_id") {
    u.endpoint_id = std::string(value);
  } else if (key == "addressinfo") {
    auto info = noise::PeerAddressInfo::from_text(value, device.clock().wall_now());
    if (!info) return refuse(info.error().message);
    u.addressinfo = std::move(*info);
  } else if (key == "preshared_key") {
    return decode_key(u.preshared_key);
  } else if (key == "pq_public_key") {
    auto bytes = parse_hex(value);
    if (!bytes) return refuse(bytes.error().message);
    if (apply) {
      common::log::debug(kApiTarget, "val={}", value);
      common::log::debug(kApiTarget, "bin={}", list_form(bytes->span()));
    }
    // The hex carries text, not raw key bytes: 6162 is stored as "ab". Bytes that are not UTF-8
    // end the command without a refusal being logged here.
    const std::string text(bytes->span().begin(), bytes->span().end());
    if (!common::is_valid_utf8(text)) return false;
    u.pq_public_key = text;
  } else if (key == "endpoint_name") {
    u.name = std::string(value);
  } else if (key == "new_public_key") {
    return decode_key(s.new_public_key);
  } else if (key == "protocol_version") {
    auto version = parse_u32(value);
    if (!version) return refuse(version.error().message);
    if (*version != 1) return refuse("Must be a valid version number");
  } else if (key == "request_keepalive") {
    s.request_keepalive = true;
  } else if (key == "expire_peer_session") {
    s.expire_peer_session = true;
  } else if (key == "peer_cert_public_key") {
    auto bytes = parse_hex(value);
    if (!bytes) return refuse(bytes.error().message);
    // first<32>() needs at least 32 bytes to be present; a longer value is cut to its first 32.
    if (bytes->size() < 32) return refuse("Wrong key length");
    u.peer_cert_public_key = std::make_shared<const handshakecert::CertPublicKey>(
        handshakecert::CertPublicKey::from_bytes(bytes->span().first<32>()));
  } else if (key == "exposes_matching_subnet") {
    if (apply) return apply_exposes_matching_subnet(device, s, key, value);
    // Ahead, only noted: such a section adds nothing.
    s.exposes_matching_subnet = true;
  } else if (key == "persistent_keepalive_interval") {
    auto seconds = parse_u16(value);
    if (!seconds) return refuse(seconds.error().message);
    // 0 means no keepalive and becomes an empty optional; 25 is kept as 25.
    u.persistent_keepalive =
        *seconds == 0 ? std::nullopt : std::optional<uint16_t>(*seconds);
  } else {
    if (apply) common::log::error(kApiTarget, "INVALID COMMAND: {}", key);
    return false;
  }
  return true;
}

// Callers make sure that both optionals dereferenced here are set. Being done, the result keeps
// the section from going on to update_peer, where it would be handled as an add.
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

// Whether a section, read ahead of a replace, may add its peer.
bool may_add(const PeerSection& s) {
  // Removals, allowed_ips replacements and rotations leave next_peer_section or update_peer before
  // take_prebuilt is reached, so a peer built for them would go unused. Keep this in step with
  // those two.
  const PeerUpdate& u = s.update;
  return u.peer_cert_public_key && !u.remove && !u.replace_allowed_ips && !s.new_public_key &&
         !s.exposes_matching_subnet;
}

// Device::update_peer, with the device lock exclusive only where the registry
// changes: a new peer is built under the shared lock (or was built ahead of a
// replace) and registered under the exclusive one.
SectionResult update_peer(DeviceAccess& access, PeerUpdate update, size_t ordinal) {
  if (update.remove || !update.peer_cert_public_key || update.replace_allowed_ips) {
    return refused(access.exclusive([&](Device& d) { return d.update_peer(std::move(update)); }));
  }
  // A slot can be empty, because the section was passed over ahead or nothing was built ahead; the
  // peer is then built here.
  std::optional<common::Result<Device::PreparedPeer>> prepared = access.take_prebuilt(ordinal);
  if (!prepared) {
    prepared = access.shared([&](const Device& d) { return d.prepare_peer(std::move(update)); });
  }
  // The outer optional is set by now; this tests the result inside it, which may be a failure
  // carried over from the ahead pass.
  if (!*prepared) return {true, kInvalid};
  return refused(access.exclusive([&](Device& d) { return d.commit_peer(std::move(**prepared)); }));
}

}  // namespace

// Picks one outcome, in this order: a known peer with an address gets only its address record
// updated, a new_public_key rotates the key, and what is left goes to update_peer as an add,
// change or removal.
SectionResult next_peer_section(DeviceAccess& access, PeerSection s) {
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
    const std::optional<SectionResult> done =
        access.shared([&](const Device& device) -> std::optional<SectionResult> {
          if (const SharedPeer known =
                  device.find_peer_by_cert(u.peer_cert_public_key->as_bytes())) {
            if (has_address(u.addressinfo)) {
              auto p = known->read();
              // Taken before the update, which can overwrite it: the comparison below needs the
              // old version. The session is expired only when the version differs, while the
              // keepalive is requested either way.
              const noise::ProtocolVersion before = p->addressinfo().client_version;
              fallback_connectivity::update_addressinfo(*p, u.addressinfo,
                                                        device.clock().wall_now());
              if (!(u.addressinfo.client_version == before)) p->expire_session();
              p->request_keepalive();
              return SectionResult{};
            }
            if (s.new_public_key) return rotate(device, s);
          } else if (s.new_public_key) {
            return rotate(device, s);
          }
          return std::nullopt;
        });
    // Empty means that nothing was settled under the shared lock, which the lambda no longer holds
    // when update_peer asks for the exclusive one.
    if (done) return *done;
  }
  return update_peer(access, std::move(s.update), s.ordinal);
}

// Closes the last section of a command. expire_peer_session is acted on here alone, so a section
// followed by another public_key line does not expire its peer's session through that key.
int32_t finish_peer_section(DeviceAccess& access, PeerSection s) {
  if (!s.expire_peer_session) {
    const SectionResult result = next_peer_section(access, std::move(s));
    if (result.done) return result.code;
    common::log::debug(kApiTarget, "No new version request detected.");
    return kOk;
  }
  common::log::info(kApiTarget, "New version request detected.");
  if (!s.update.peer_cert_public_key) {
    common::log::error(kApiTarget, "Must also provide peer public cert key");
    return kInvalid;
  }
  // Copied out because s is moved into next_peer_section further down, and the peer is looked up
  // again after that.
  const handshakecert::CertPublicKey cert = *s.update.peer_cert_public_key;
  const bool keepalive = s.request_keepalive;
  // For a known peer this is all that happens: the session is expired, a probe is triggered and,
  // if asked for, a keepalive requested. The section's other keys are not applied.
  const bool known = access.shared([&](const Device& device) {
    const SharedPeer peer = device.find_peer_by_cert(cert.as_bytes());
    if (!peer) return false;
    auto p = peer->read();
    p->expire_session();
    {
      auto endpoint = p->endpoint.write();
      noise::fallback_connectivity::trigger_probe(endpoint->addressinfo,
                                                  device.clock().wall_now());
    }
    if (keepalive) p->request_keepalive();
    return true;
  });
  if (known) return kOk;
  // Not known yet: the section is run first, which normally adds the peer, and the peer is then
  // looked up afresh. It can still be missing, after a remove for instance, and the answer is kOk
  // all the same.
  const SectionResult result = next_peer_section(access, std::move(s));
  if (result.done) return result.code;
  access.shared([&](const Device& device) {
    if (const SharedPeer added = device.find_peer_by_cert(cert.as_bytes())) {
      auto p = added->read();
      p->expire_session();
      if (keepalive) p->request_keepalive();
    }
  });
  return kOk;
}

// A section is applied only when the next public_key line or the end of the command closes it.
// With three sections and a bad line in the third, the first two stay applied and the third is
// dropped.
int32_t run_peer_sections(LineReader& reader, DeviceAccess& access,
                          const handshakecert::PublicKey& key) {
  const auto [keys, now] = access.shared([](const Device& d) {
    return std::pair(SectionKeys{d.pq_private_key(), d.host_cert()}, d.clock().wall_now());
  });
  PeerSection section = open_section(key, keys, now, 0);
  std::string buffer;
  while (true) {
    const KeyLine line = next_key_line(reader, buffer);
    if (line.kind == KeyLine::Kind::End) return finish_peer_section(access, std::move(section));
    if (line.kind == KeyLine::Kind::Failed) return line.code;  // the open section is dropped
    const std::string_view k = line.key;
    const std::string_view value = line.value;
    if (k == "public_key") {
      const size_t ordinal = section.ordinal + 1;
      // Applied before the new key is decoded, so a malformed public_key line still leaves the
      // section before it in force.
      const SectionResult applied = next_peer_section(access, std::move(section));
      if (applied.failed()) return applied.code;
      auto next_key = serialization::decode_key_32(value);
      if (!next_key) return kInvalid;
      section = open_section(
          handshakecert::PublicKey(std::span<const uint8_t, 32>(next_key->span())), keys,
          access.shared([](const Device& d) { return d.clock().wall_now(); }), ordinal);
      continue;
    }
    // Only exposes_matching_subnet looks at the device's peers, and only
    // through their own locks.
    if (!access.shared([&](const Device& d) { return parse_key(d, section, k, value); })) {
      return kInvalid;
    }
  }
}

// Reads the command's lines without applying them. The result is indexed by ordinal: an add, a
// removal and an add give three slots with the middle one empty. On trouble it returns what was
// built so far and leaves the error to run_peer_sections, which meets the same line.
PrebuiltPeers build_sections_ahead(LineReader& ahead, common::RwLock<Device>& device) {
  // Keys that change what a peer is built from: the peers wait for them.
  static constexpr std::array<std::string_view, 5> kBuildKeys = {
      "private_key", "pq_private_key", "host_cert_public_key", "host_cert_private_key",
      "encryption"};
  std::string buffer;
  KeyLine line;
  do {
    line = next_key_line(ahead, buffer);
    // Peers built now would hold the device's present keys, which such a line is about to replace,
    // so nothing is built ahead. Other interface keys are skipped until the first public_key.
    if (line.kind != KeyLine::Kind::Key ||
        std::find(kBuildKeys.begin(), kBuildKeys.end(), line.key) != kBuildKeys.end()) {
      return {};
    }
  } while (line.key != "public_key");
  auto first = serialization::decode_key_32(line.value);
  if (!first) return {};
  // The lambda lets go of the device lock before the loop, which takes it anew for one statement
  // at a time.
  const auto [keys, now] = [&] {
    auto d = device.read();
    return std::pair(SectionKeys{d->pq_private_key(), d->host_cert()}, d->clock().wall_now());
  }();
  PrebuiltPeers out;
  PeerSection section = open_section(
      handshakecert::PublicKey(std::span<const uint8_t, 32>(first->span())), keys, now, 0);
  while (true) {
    line = next_key_line(ahead, buffer);
    const bool ends = line.kind != KeyLine::Kind::Key || line.key == "public_key";
    if (!ends) {
      if (!parse_key(*device.read(), section, line.key, line.value, Pass::Ahead)) return out;
      continue;
    }
    // A failing line drops its open section; the command ends there.
    if (line.kind == KeyLine::Kind::Failed) return out;
    if (may_add(section)) {
      out.resize(section.ordinal + 1);
      out.back() = device.read()->prepare_peer(std::move(section.update), /*replacing=*/true);
      // The failed result stays in its slot, so update_peer answers kInvalid at this section; the
      // command ends there and later peers need no building.
      if (!*out.back()) return out;
    }
    if (line.kind == KeyLine::Kind::End) return out;
    auto next_key = serialization::decode_key_32(line.value);
    if (!next_key) return out;
    section = open_section(handshakecert::PublicKey(std::span<const uint8_t, 32>(next_key->span())),
                           keys, device.read()->clock().wall_now(), section.ordinal + 1);
  }
}

}  // namespace glenwick::device::api
