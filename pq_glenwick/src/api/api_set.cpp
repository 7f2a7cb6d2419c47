// The set command's line loop and its interface keys. Every handler runs with
// the device locked exclusively for its line, so only members with locks of
// their own need their locks here (the device's addresses, peers to poll, the
// peer walk).

#include "pq_glenwick/src/api/api_set.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <utility>

#include "common/log.h"
#include "pq_glenwick/src/api/api_peer_section.h"
#include "pq_glenwick/src/api/api_values.h"
#include "pq_glenwick/src/datapath/endpoint_send.h"
#include "pq_glenwick/src/device/log_targets.h"
#include "pq_glenwick/src/noise/fallback_connectivity.h"
#include "pq_glenwick/src/noise/tunn.h"
#include "pq_glenwick/src/serialization/decode_key.h"

namespace glenwick::device::api {
namespace {

using Handler = KeyOutcome (*)(SetContext&, std::string_view key, std::string_view value);

// The mark goes to the device before the sockets, so after a 98 reply the device already has the
// new mark although a socket refused it.
KeyOutcome set_fwmark(SetContext& c, std::string_view key, std::string_view value) {
  auto mark = parse_u32(value);
  if (!mark) return invalid(key, mark.error().message);
  c.device.set_fwmark(*mark);
  // The IPv6 socket is not tried once the IPv4 one refused the mark.
  for (const std::shared_ptr<UDPSocket>* socket : {&c.device.udp4(), &c.device.udp6()}) {
    // A socket that is not open, or is not of the Direct kind, is passed over without an error.
    // With no Direct socket at all the line still succeeds and just the device gets the mark.
    if (!*socket || (*socket)->kind() != UDPSocket::Kind::Direct) continue;
    if (auto marked = c.host.set_mark(**socket, *mark); !marked) return kAddressInUse;
  }
  return std::nullopt;
}

KeyOutcome set_public_ip(SetContext& c, std::string_view key, std::string_view value) {
  auto address = parse_socket_address(value);
  if (!address) return invalid(key, address.error().message);
  // Both guards stay held until the return, so the address and port change as a pair. Code that
  // nests these two locks has to take public_ip first as well, or two threads could block each
  // other.
  auto ip = c.device.public_ip().write();
  auto port = c.device.public_port().write();
  *port = address->port();
  *ip = address->ip();
  return std::nullopt;
}

// Unlike set_public_ip, the two locks are not nested: each write guard is a temporary that is
// released at the end of its own statement.
KeyOutcome set_relayed_ip(SetContext& c, std::string_view key, std::string_view value) {
  auto address = parse_socket_address(value);
  if (!address) return invalid(key, address.error().message);
  *c.device.relayed_ip().write() = address->ip();
  *c.device.relayed_port().write() = address->port();
  return std::nullopt;
}

// The line was split at its first "=", so "encryption=abc=xyz" arrives here with the value
// "abc=xyz", giving type "abc" and setting "xyz". Exactly one "=" must be left: "abc" and
// "abc=x=y" both end the command with 22. A setting therefore cannot contain "=" itself.
KeyOutcome set_encryption(SetContext& c, std::string_view key, std::string_view value) {
  const size_t split = value.find('=');
  if (split == std::string_view::npos || value.find('=', split + 1) != std::string_view::npos) {
    // The value stays out of the line, like every set value.
    common::log::error(kApiTarget,
                       "{}: Cannot set encryption: Other(\"Encryption must be set as "
                       "keytype=value. This is a bug; If you see this message, please report "
                       "it.\")",
                       key);
    return kInvalid;
  }
  std::string type(value.substr(0, split));
  const std::string_view setting = value.substr(split + 1);
  // "abc=" passes the check above with an empty setting, which is how a command takes a type away
  // again.
  if (setting.empty()) {
    c.device.remove_encryption(type);
  } else {
    c.device.set_encryption(std::move(type), std::string(setting));
  }
  return std::nullopt;
}

// A value that does not parse gives 22 before the host is asked for a socket. A failed open gives
// 98 whatever its cause, because the host's error is dropped here.
KeyOutcome set_listen_port(SetContext& c, std::string_view key, std::string_view value) {
  auto port = parse_u16(value);
  if (!port) return invalid(key, port.error().message);
  if (auto opened = c.host.open_listen_socket(c.device, *port); !opened) return kAddressInUse;
  return std::nullopt;
}

KeyOutcome set_enable_turn(SetContext& c, std::string_view key, std::string_view value) {
  auto on = parse_bool(value);
  if (!on) return invalid(key, on.error().message);
  return enable_turn(c.device, c.host, *on);
}

KeyOutcome set_private_key(SetContext& c, std::string_view key, std::string_view value) {
  auto decoded = serialization::decode_key_32(value);
  if (!decoded) return invalid(key, decoded.error().message);
  if (auto installed = c.device.recreate_peer_tunnels(decoded->span()); !installed) {
    return invalid(key, installed.error().to_string());
  }
  // The limiter is looked up after the key is installed, since it comes with the private key and
  // may not exist earlier. Without a host certificate there is no public key to pass on and the
  // limiter is left as it is.
  if (c.device.rate_limiter() && c.device.host_cert()) {
    c.device.rate_limiter()->set_public_key(c.device.host_cert()->public_key().as_bytes());
  }
  return std::nullopt;
}

// The credentials come from this command's SetState, so username and password lines have to
// precede this one in the same command; those of an earlier command are gone.
KeyOutcome set_stun_request(SetContext& c, std::string_view key, std::string_view value) {
  auto server = parse_socket_address(value);
  if (!server) return invalid(key, server.error().message);
  return stun_request(c.device, c.host, c.state.stun, *server);
}

// The value is stored as the text it came as, without decoding, so this handler refuses nothing.
// The set has a lock of its own, which is needed for the insert.
KeyOutcome add_peer_to_poll(SetContext& c, std::string_view /*key*/, std::string_view value) {
  c.device.peers_to_poll().lock()->insert(std::string(value));
  return std::nullopt;
}

// Runs just when a replace already holds the device, as run_lines handles the key itself
// otherwise. A second "replace_peers=true" in one command thus clears the peers again under the
// same hold, without another build ahead.
KeyOutcome set_replace_peers(SetContext& c, std::string_view key, std::string_view value) {
  auto replace = parse_bool(value);
  if (!replace) return invalid(key, replace.error().message);
  if (*replace) c.device.remove_all_peers();
  return std::nullopt;
}

// A new relay setting makes every peer look for its path afresh: a keepalive
// (or, without a session, the 32 bytes as they are) goes out on the new path,
// the return address learnt under the old setting is forgotten, and under
// "udp" a peer last proven on the LAN is probed again.
void restart_paths(const Device& device, uint8_t protocol) {
  // Locks are taken from the outside in: the update lock, the peer map, the peer, then its tunnel
  // or endpoint. The map and the peers are only read; what changes lies behind each peer's own
  // inner locks, which is why a const Device is enough.
  auto walk = device.update_lock().lock();
  auto peers = device.peers().read();
  const common::WallTime now = device.clock().wall_now();
  for (const auto& [k, peer] : *peers) {
    auto p = peer->read();
    // Zeroed afresh for each peer, so that a peer without a session does not get bytes left from
    // the previous peer's keepalive. The result of the encapsulation is ignored because the buffer
    // is sent either way.
    std::array<uint8_t, 32> buffer{};
    {
      // The inner block releases the tunnel lock before the packet is sent.
      auto slot = p->tunnel.read();
      (void)noise::Tunn::encapsulate_locked(**slot, noise::OutgoingPacket{}, buffer);
    }
    fallback_connectivity::send_to_endpoint(device, *p, buffer);
    // Locked for writing after the send, so the guard is not held while the packet goes out. The
    // three return fields below are cleared under this one guard, and no reader of the endpoint
    // sees a path without its address.
    auto endpoint = p->endpoint.write();
    noise::PeerAddressInfo& info = endpoint->addressinfo;
    common::log::debug(noise::fallback_connectivity::kLogTarget, "fv2: reset return address");
    info.return_address.reset();
    info.return_path = noise::PathType::None;
    info.last_return_update.reset();
    if (protocol == Device::kRelayProtocolUdp && info.detected_use_addr == noise::AddressType::Lan) {
      noise::fallback_connectivity::trigger_probe(info, now);
    }
  }
}

// The position in kNames is the number stored in the device: "none" is 0, "udp" 1 and "auto" 2.
// restart_paths compares it with Device::kRelayProtocolUdp, so the order of the table must agree
// with the device's constants.
KeyOutcome set_relay_protocol(SetContext& c, std::string_view /*key*/, std::string_view value) {
  static constexpr std::array<std::string_view, 3> kNames = {"none", "udp", "auto"};
  const auto it = std::find(kNames.begin(), kNames.end(), value);
  // Another protocol name is accepted and changes nothing.
  if (it == kNames.end()) return std::nullopt;
  const auto protocol = static_cast<uint8_t>(it - kNames.begin());
  // Repeating the current setting stops here, which spares the peers a needless keepalive and
  // keeps their learnt return addresses.
  if (protocol == c.device.relay_protocol()) return std::nullopt;
  // Stored before the walk, because the packets sent by restart_paths are meant to follow the new
  // setting.
  c.device.set_relay_protocol(protocol);
  restart_paths(c.device, protocol);
  return std::nullopt;
}

// The private key may come from an earlier line or an earlier command, as the check looks at the
// device and not at this command's state. The hex is parsed first, so a malformed value is
// reported as such even when the private key is absent.
KeyOutcome set_pq_private_key(SetContext& c, std::string_view key, std::string_view value) {
  auto bytes = parse_hex(value);
  if (!bytes) return invalid(key, bytes.error().message);
  // The rate limiter comes with the private key, which the post-quantum key
  // must follow.
  if (!c.device.rate_limiter()) {
    common::log::error(kApiTarget, "Must set private key before pq private key");
    return kInvalid;
  }
  c.device.install_pq_private_key(std::make_shared<const common::SecretBytes>(std::move(*bytes)));
  return std::nullopt;
}

// Username and password go into the command's SetState, not the device, and wait there for a
// stun_request line.
KeyOutcome set_stun_username(SetContext& c, std::string_view /*key*/, std::string_view value) {
  return stun_creds_username(c.state.stun, value);
}

KeyOutcome set_stun_password(SetContext& c, std::string_view /*key*/, std::string_view value) {
  return stun_creds_password(c.state.stun, value);
}

// Either half of the host certificate; the certificate is installed when the
// other half came earlier in the same command.
KeyOutcome set_cert_half(SetContext& c, std::string_view key, std::string_view value,
                         bool public_half) {
  auto bytes = parse_hex(value);
  if (!bytes) return invalid(key, bytes.error().message);
  // Must come before first<32>(), which is undefined on a shorter span. Of a longer value just the
  // first 32 bytes are used: 31 bytes are refused, 33 are cut to 32.
  if (bytes->size() < 32) return invalid(key, "Wrong key length");
  const auto first = std::span<const uint8_t, 32>(bytes->span().first<32>());
  SetState& s = c.state;
  if (public_half) {
    s.cert_public_key.emplace();
    std::copy(first.begin(), first.end(), s.cert_public_key->begin());
  } else {
    s.cert_private_key.emplace(first);
  }
  // The halves may come in either order; the second one to arrive goes on to the install. A
  // repeated half replaces the one still waiting. If the command ends with one half, that half is
  // dropped with the state and no certificate is installed.
  if (!s.cert_public_key || !s.cert_private_key) {
    common::log::debug(kApiTarget, "API: {} key received, waiting for the other to set device cert",
                       public_half ? "Public" : "Private");
    return std::nullopt;
  }
  common::log::debug(kApiTarget, "API: Both keys received, setting device cert");
  auto cert = std::make_shared<const handshakecert::HandshakeCert>(s.cert_private_key->span(),
                                                                   *s.cert_public_key);
  // Cleared before set_key, so the halves are gone whether or not it succeeds, and a later half in
  // the same command waits for a new partner.
  s.cert_public_key.reset();
  s.cert_private_key.reset();
  // set_key refuses (and logs) halves that are not one key pair.
  if (auto installed = c.device.set_key(std::move(cert)); !installed) return kInvalid;
  return std::nullopt;
}

KeyOutcome set_cert_public(SetContext& c, std::string_view key, std::string_view value) {
  return set_cert_half(c, key, value, true);
}

KeyOutcome set_cert_private(SetContext& c, std::string_view key, std::string_view value) {
  return set_cert_half(c, key, value, false);
}

KeyOutcome set_multicast_forwarding(SetContext& c, std::string_view key, std::string_view value) {
  auto on = parse_bool(value);
  if (!on) return invalid(key, on.error().message);
  c.device.set_multicast_forwarding(*on);
  return std::nullopt;
}

KeyOutcome set_global_keepalive_addr(SetContext& c, std::string_view key,
                                     std::string_view value) {
  auto address = parse_socket_address(value);
  if (!address) return invalid(key, address.error().message);
  *c.device.global_keepalive_addr().write() = *address;
  return std::nullopt;
}

KeyOutcome set_pyxo_gateway(SetContext& c, std::string_view key, std::string_view value) {
  auto on = parse_bool(value);
  if (!on) return invalid(key, on.error().message);
  c.device.set_pyxo_gateway(*on);
  return std::nullopt;
}

// One row of the key table. A null handler marks the key that run_lines deals with itself instead
// of calling through the table.
struct Key {
  std::string_view name;
  Handler handler;
};

// "public_key" is not here: it opens the peer sections.
constexpr std::array<Key, 20> kKeys = {{
    {"fwmark", set_fwmark},
    {"public_ip", set_public_ip},
    {"relayed_ip", set_relayed_ip},
    {"encryption", set_encryption},
    {"listen_port", set_listen_port},
    {"enable_turn", set_enable_turn},
    {"private_key", set_private_key},
    {"stun_request", set_stun_request},
    {"peer_to_poll", add_peer_to_poll},
    {"pyxo_gateway", set_pyxo_gateway},
    {"replace_peers", set_replace_peers},
    {"relay_protocol", set_relay_protocol},
    {"pq_private_key", set_pq_private_key},
    {"stun_creds_username", set_stun_username},
    {"stun_creds_password", set_stun_password},
    {"host_cert_public_key", set_cert_public},
    {"multicast_forwarding", set_multicast_forwarding},
    {"host_cert_private_key", set_cert_private},
    {"global_keepalive_addr", set_global_keepalive_addr},
    {"public_key", nullptr},
}};

}  // namespace

// Returning the code lets a handler refuse its line in one statement. The error text is logged as
// given, so callers must not put the line's value into it.
int32_t invalid(std::string_view key, std::string_view error) {
  common::log::error(kApiTarget, "Invalid {}: {}", key, error);
  return kInvalid;
}

// The key and value are views into `buffer`, so they hold until the next call overwrites it.
// Splitting at the first "=" leaves later ones in the value. "fwmark=" gives an empty value, and
// "=5" an empty key, which run_lines refuses as unknown.
KeyLine next_key_line(LineReader& reader, std::string& buffer) {
  switch (reader.next(buffer)) {
    case LineReader::Status::Line:
      break;
    case LineReader::Status::End:
      return {};
    case LineReader::Status::Error:
      return {KeyLine::Kind::Failed, kProtocol, {}, {}};
    case LineReader::Status::TooLong:
      return {KeyLine::Kind::Failed, kInvalid, {}, {}};
  }
  // Tested before the search for "=", since an empty line has none and would otherwise fail with
  // 71 instead of ending the command with 0.
  if (buffer.empty()) return {};
  const size_t split = buffer.find('=');
  if (split == std::string::npos) return {KeyLine::Kind::Failed, kProtocol, {}, {}};
  // The parts are cut from a view because substr on the string itself would return temporaries,
  // and the returned views would dangle.
  const std::string_view line(buffer);
  return {KeyLine::Kind::Key, kOk, line.substr(0, split), line.substr(split + 1)};
}

// An empty answer means that nothing was built for this section, which differs from a filled one
// holding an error: there the build was tried and refused.
std::optional<common::Result<Device::PreparedPeer>> DeviceAccess::take_prebuilt(size_t ordinal) {
  if (ordinal >= prebuilt_.size() || !prebuilt_[ordinal]) return std::nullopt;
  std::optional<common::Result<Device::PreparedPeer>> out = std::move(prebuilt_[ordinal]);
  // Moving out of an optional leaves it engaged, so without the reset a second call would hand out
  // a moved-from peer.
  prebuilt_[ordinal].reset();
  return out;
}

namespace {

// Declared ahead because run_replace and run_lines call each other. The nesting stops at one
// level: the inner loop gets an access whose locked() is null, and so cannot enter run_replace
// again.
int32_t run_lines(LineReader& reader, DeviceAccess& access, ApiHost& host, SetState& state);

// "replace_peers=true" in a command taken line by line: the peers of its
// sections are built first (under the shared lock, each as a command's adds
// always are, while traffic still finds the old peers), then the old peers
// go and the rest of the command comes in under one exclusive hold.
int32_t run_replace(LineReader& reader, common::RwLock<Device>& device, ApiHost& host,
                    SetState& state) {
  PrebuiltPeers prebuilt;
  // When the reader offers no lookahead the list stays empty, and take_prebuilt answers none for
  // every section.
  if (std::optional<LineReader> ahead = reader.lookahead()) {
    prebuilt = build_sections_ahead(*ahead, device);
  }
  // Taken after the build, which needs the shared lock on the same device and would block forever
  // under this hold. The guard lives until run_lines has returned, so it also covers the reading
  // of the remaining lines.
  auto held = device.write();
  held->remove_all_peers();
  DeviceAccess access(*held, std::move(prebuilt));
  return run_lines(reader, access, host, state);
}

int32_t run_lines(LineReader& reader, DeviceAccess& access, ApiHost& host, SetState& state) {
  std::string buffer;
  while (true) {
    const KeyLine line = next_key_line(reader, buffer);
    // The end of the command carries code 0 and a failure its own code, so both leave by the same
    // return.
    if (line.kind != KeyLine::Kind::Key) return line.code;
    const std::string_view key = line.key;
    const std::string_view value = line.value;
    const auto known = std::find_if(kKeys.begin(), kKeys.end(),
                                    [key](const Key& k) { return k.name == key; });
    if (known == kKeys.end()) return kInvalid;
    // The key is decoded here, and the sections then read the rest of the command from the same
    // reader. Control does not come back to this loop, so their reply code is the command's.
    if (known->handler == nullptr) {
      auto peer_key = serialization::decode_key_32(value);
      if (!peer_key) return invalid(key, peer_key.error().message);
      return run_peer_sections(reader, access,
                               handshakecert::PublicKey(std::span<const uint8_t, 32>(
                                   peer_key->span())));
    }
    // Caught before access.exclusive, because run_replace takes the device lock itself and would
    // deadlock if called from a handler that runs under it. The state is passed on, so a
    // certificate half read before this line still finds its partner after it.
    if (known->handler == set_replace_peers && access.locked() != nullptr) {
      auto replace = parse_bool(value);
      if (!replace) return invalid(key, replace.error().message);
      if (*replace) return run_replace(reader, *access.locked(), host, state);
      continue;
    }
    // The lock spans the handler call and is released before the next line is read, so a slow
    // client does not hold up traffic. After a replace the device is already held and nothing is
    // locked here.
    const KeyOutcome ended = access.exclusive([&](Device& d) {
      SetContext context{d, host, state};
      return known->handler(context, key, value);
    });
    // Tests whether there is a code, not its value: a handler that returned 0 would end the
    // command too, with success.
    if (ended) return *ended;
  }
}

}  // namespace

int32_t run_set_command(LineReader& reader, common::RwLock<Device>& device, ApiHost& host) {
  SetState state;
  DeviceAccess access(device);
  return run_lines(reader, access, host, state);
}

}  // namespace glenwick::device::api
