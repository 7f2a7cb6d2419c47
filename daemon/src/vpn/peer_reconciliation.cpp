/*
 * Matches configured peers with the device's peers by endpoint id and sends the messages that
 * close the gap. update_peers_to_reflect_config walks the configuration first, updating peers the
 * device has and adding the others, then walks the device's peers and removes those not
 * configured. The VPN record is kept in step: config_peers holds the last configuration taken over
 * for a peer, and added_peers, keyed by public key text, stops an accepted add from being sent
 * twice. A body that cannot be built is never sent.
 */
#include "daemon/src/vpn/peer_reconciliation.h"

#include "common/debug_text.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/log_throttle.h"
#include "daemon/src/vpn/config_values.h"
#include "daemon/src/vpn/device_operations.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {
namespace {

using glenwick::noise::AddressType;
using glenwick::noise::PathType;
using glenwick::noise::PeerAddressInfo;

// 1 when the peer goes through the relay, 0 when directly.
int relay_path_flag(const std::string& relay_protocol, const PeerAddressInfo& record) {
  // A protocol of "udp" or "none" settles the answer without a look at the record; with other
  // values the record's paths decide, then its addresses.
  if (relay_protocol == "udp") return 1;
  if (relay_protocol == "none") return 0;
  // The chosen path outranks the return path. A value that is neither Direct nor UdpRelay is
  // passed over, so an undecided chosen path with a Direct return path gives 0.
  for (PathType path : {record.chosen_path, record.return_path}) {
    if (path == PathType::Direct) return 0;
    if (path == PathType::UdpRelay) return 1;
  }
  // A detected address outranks the recommended one, and only Lan counts as direct. Detected None
  // with recommended Lan gives 0; None in both gives 1.
  const AddressType use = record.detected_use_addr != AddressType::None
                              ? record.detected_use_addr
                              : record.recommended_use_addr;
  return use == AddressType::Lan ? 0 : 1;
}

// Only these five fields count as a change. The paths and the detected address are left out; they
// have their effect through relay_path_flag.
bool address_record_changed(const PeerAddressInfo& device, const PeerAddressInfo& configured) {
  return device.client_version != configured.client_version ||
         device.lan_addr_v4 != configured.lan_addr_v4 ||
         device.public_addr_v4 != configured.public_addr_v4 ||
         device.relay_addr_v4 != configured.relay_addr_v4 ||
         device.recommended_use_addr != configured.recommended_use_addr;
}

// A body that failed to build is skipped, and neither the send's result nor the device's reply
// reaches the caller.
void send_dropping_reply(const DeviceClient& client, const ExResult<std::string>& body) {
  if (body) (void)wg_send(client, "set=1", *body);
}

void update_existing(VPN& vpn, const ConfigPeer& peer, const MinimalInterfacePeer& device) {
  // The device's record is compared with the configured one below, but the
  // device changes its recommendation itself (to the address the peer was
  // last heard from), so a new word of the control plane (it withdraws a
  // relay recommendation) can match what the device holds by chance and
  // would never reach it. A record that differs from the last configured
  // one is sent too.
  const auto before = vpn.config_peers.find(peer.endpoint_id);
  // This has to be worked out before the insert_or_assign below overwrites the entry; afterwards
  // the peer would be compared with itself and never differ. A peer without an earlier entry gives
  // false, which leaves the decision to the comparison with the device.
  const bool told_otherwise =
      before != vpn.config_peers.end() &&
      address_record_changed(before->second.addressinfo, peer.addressinfo);
  vpn.config_peers.insert_or_assign(peer.endpoint_id, peer.clone());
  common::log::debug(kVpnTarget, "existing vs new version={}, {}", device.client_version,
                     peer.client_version);
  // Without the certificate key neither the expiry message nor the update message at the end can
  // be built, but the allowed IPs in between are still brought up to date.
  if (!device.cert_public_key) {
    common::log::error(kVpnTarget, "cert_public_key for peer not set, cannot force handshake");
  } else if (device.client_version != peer.client_version &&
             check_hex_text(device.cert_public_key->as_hex())) {
    // The peer is named by the public key the device holds, not the configured one, because a new
    // key is only announced further down.
    send_dropping_reply(vpn.device_client,
                        SetBody()
                            .add("public_key", device.public_key.hex_text)
                            .add("peer_cert_public_key", device.cert_public_key->as_hex())
                            .add("expire_peer_session", "1")
                            .joined());
  }
  update_allowed_ips_for_peers(vpn, peer, device);
  common::log::debug(kVpnTarget, "Existing endpoint={}", device.addressinfo);
  const bool key_changed = device.public_key.base64_text != peer.public_key.base64_text;
  if (key_changed) {
    common::log::debug(kVpnTarget, "key changed from {} to {}", device.public_key.base64_text,
                       peer.public_key.base64_text);
  }
  const bool record_changed =
      told_otherwise || address_record_changed(device.addressinfo, peer.addressinfo);
  if (record_changed) {
    common::log::debug(kVpnTarget, "Endpoint IP or port updated to {}", peer.addressinfo);
  }
  // Both flags use the same relay_protocol, so under "udp" or "none" they are equal and the path
  // never counts as changed. Otherwise a device record with a Direct chosen path (0) against a
  // configured one with a UdpRelay chosen path (1) triggers an update.
  const bool path_changed = relay_path_flag(vpn.relay_protocol, device.addressinfo) !=
                            relay_path_flag(vpn.relay_protocol, peer.addressinfo);
  // One kind of change is enough to send. The certificate key is required because the body below
  // dereferences it.
  if (!(key_changed || path_changed || record_changed) || !device.cert_public_key) return;
  SetBody body;
  // public_key again selects the peer by its present key, and new_public_key carries the
  // configured one. When only the address or path changed, the two name the same key.
  body.add("public_key", device.public_key.hex_text)
      .add("peer_cert_public_key", device.cert_public_key->as_hex())
      .add("new_public_key", peer.public_key.hex_text);
  const PeerAddressInfo& record = peer.addressinfo;
  // An address record without a single address is left out even when it changed; the message then
  // carries just the keys.
  if (record_changed && (record.lan_addr_v4 || record.public_addr_v4 || record.relay_addr_v4)) {
    body.add("addressinfo", record.to_text());
  }
  const auto text = body.lines();
  if (text) {
    common::log::debug(kDeviceClientTarget, "Update message={}", common::debug_quoted(*text));
  }
  send_dropping_reply(vpn.device_client, text);
}

void add_new(VPN& vpn, const ConfigPeer& peer) {
  for (const auto* address :
       {&peer.addressinfo.lan_addr_v4, &peer.addressinfo.public_addr_v4,
        &peer.addressinfo.relay_addr_v4}) {
    // These packets go out ahead of the added_peers check, so a peer already recorded as added
    // still gets them on each pass where the device's list lacks it.
    if (*address) send_nat_packet(**address, vpn.listen_port);
  }
  common::log::debug(kVpnTarget, "Adding peer {}", peer.debug_text());
  ConfigPeer message = peer.clone();
  // Computed routes go into the message copy only; the copies recorded after a successful add keep
  // the configured, empty list.
  if (message.allowed_ips_for_routing.empty()) {
    message.allowed_ips_for_routing = peer_allowed_ips(vpn, peer);
  }
  // The device accepted this key earlier although its list does not show the peer. The check is by
  // public key, so the same endpoint with a new key is still sent.
  if (vpn.added_peers.contains(peer.public_key.hex_text)) return;
  auto body = add_peer_body(message);
  // A body error is turned into the same result type as a device error, so the branch below
  // handles both.
  auto added = body ? set_peer(vpn.device_client, *body)
                    : ExResult<void>(common::Unexpected<Exception>(body.error()));
  if (!added) {
    // A refused add is not recorded, so the next reconciliation tries again
    // (the refusal may pass: a key or setting still to come); its lines come
    // once per peer and minute.
    const std::string& key = peer.public_key.hex_text;
    common::log::throttled_for(vpn.peer_lines(), key, common::log::Level::Error, kVpnTarget,
                               "set peer result is failed - {}", added.error().debug());
    common::log::throttled_for(vpn.peer_lines(), key, common::log::Level::Error, kVpnTarget,
                               "we'll assume we did not really add the peer for quickest "
                               "recovery");
    return;
  }
  common::log::debug(kVpnTarget, "Peer was added");
  ConfigPeer recorded = peer.clone();
  recorded.latest_latency.reset();
  vpn.added_peers.insert_or_assign(peer.public_key.hex_text, std::move(recorded));
  vpn.config_peers.insert_or_assign(peer.endpoint_id, peer.clone());
  // One multi-exposed subnet is enough to put the peer in the poll set, so the search stops at the
  // first match.
  for (const auto& [subnet, exposers] : vpn.subnets.multi_exposed) {
    if (exposers.contains(peer.endpoint_id)) {
      vpn.subnet_poll_peers.insert(peer.endpoint_id);
      break;
    }
  }
}

void remove_gone(VPN& vpn, const SessionRef& session, const MinimalInterfacePeer& device) {
  common::log::debug(kVpnTarget, "Peer {} no longer exists, dropping it from the interface",
                     device.debug_text());
  // The key files are named after the tunnel address, which is taken from the first allowed IP.
  // With an empty list there is no name to go by, and the files stay.
  if (!device.allowed_ips.empty()) {
    const netutils::IpNetwork& first = device.allowed_ips.front();
    common::log::debug(kVpnTarget, "Removing peer {} @ {}", device.endpoint_id.debug_text(),
                       subnet_debug(first));
    const std::string address = first.address().to_string();
    remove_peer_certkey_file(session, address);
    remove_peer_hs_certkey_file(session, address);
    remove_peer_pqkey_file(session, address);
  } else {
    common::log::debug(kVpnTarget, "Removing peer {} (no allowed ips known)",
                       device.endpoint_id.debug_text());
  }
  // remove_peer returns no result, so the records below are dropped even if the send failed. A
  // peer the device still lists is then removed again on the next pass.
  remove_peer(vpn.device_client, device);
  // Were this entry kept, add_new would skip the peer if it came back with the same public key.
  vpn.added_peers.erase(device.public_key.hex_text);
  vpn.config_peers.erase(device.endpoint_id);
  for (const auto& network : device.allowed_ips) {
    // Using find keeps a network without a latency index from gaining an empty one.
    if (auto index = vpn.subnets.subnet_latency.find(network);
        index != vpn.subnets.subnet_latency.end()) {
      index->second.remove(device.endpoint_id);
    }
  }
}

}  // namespace

// The bytes of pq_public_key are hex-encoded just as the peer holds them, with no base64 decoding
// here: the characters "ab" would go out as 6162. The allowed_ip line is repeated once per
// network.
ExResult<std::string> add_peer_body(const ConfigPeer& peer) {
  SetBody body;
  body.add("public_key", peer.public_key.hex_text)
      .add("endpoint_id", peer.endpoint_id.to_string())
      .add("addressinfo", peer.addressinfo.to_text())
      .add("pq_public_key",
           common::hex_encode(std::span(reinterpret_cast<const uint8_t*>(peer.pq_public_key.data()),
                                        peer.pq_public_key.size())))
      .add("persistent_keepalive_interval", std::to_string(peer.keepalive))
      .add("endpoint_name", peer.name);
  if (peer.cert_public_key) body.add("peer_cert_public_key", peer.cert_public_key->as_hex());
  for (const auto& network : peer.allowed_ips_for_routing) body.add("allowed_ip", network.to_string());
  return body.joined();
}

ExResult<std::string> remove_peer_body(const MinimalInterfacePeer& peer) {
  SetBody body;
  body.add("public_key", peer.public_key.hex_text);
  if (peer.cert_public_key) body.add("peer_cert_public_key", peer.cert_public_key->as_hex());
  return body.add("remove", "true").joined();
}

ExResult<void> set_peer(const DeviceClient& client, std::string_view body) {
  common::log::debug(kVpnTarget, "Req={}", common::debug_quoted(body));
  auto reply = wg_send(client, "set=1", body);
  if (!reply) {
    if (reply.error().exception_type == ExceptionType::VpnSocketWriteError) {
      for (const char* line : {"** set_peer failed", "==========================================",
                               "Socket write error (called from set_peer)",
                               "=========================================="}) {
        common::log::error(kVpnTarget, "{}", line);
      }
      return ex(ExceptionType::VpnSocketWriteError, "Cannot set peer, wg_set socket write error.");
    }
    return ex(reply.error().exception_type,
              "** set_peer failed\nError: " + common::debug_quoted(reply.error().message));
  }
  // A completed send does not mean the device accepted the peer; its reply has to carry errno 0 as
  // well.
  if (get_status_value(*reply, "errno") != "0") {
    return ex(static_cast<ExceptionType>(0),
              "** set_peer failed\nError: device answered " + common::debug_quoted(*reply));
  }
  common::log::debug(kVpnTarget, "** set_peer succeeded, result = {}", *reply);
  return {};
}

void remove_peer(const DeviceClient& client, const MinimalInterfacePeer& peer) {
  const auto body = remove_peer_body(peer);
  // A body that cannot be built ends in the same log line as a failed send.
  const auto reply = body ? wg_send(client, "set=1", *body)
                          : ExResult<std::string>(common::Unexpected<Exception>(body.error()));
  if (!reply) common::log::error(kDeviceClientTarget, "WARNING: Could not remove peer from interface");
}

void update_peers_to_reflect_config(VPN& vpn, const SessionRef& session,
                                    const ConfigPeers& configured,
                                    const InterfacePeers& interface_peers) {
  common::log::debug(kVpnTarget, "==== update peers to reflect config ====");
  // An empty configuration does not end the pass: the first loop does nothing and the second
  // removes every peer in interface_peers.
  if (configured.empty()) {
    common::log::info(kVpnTarget, ">>>>>>> NO CONFIG PEERS - No traffic will occur <<<<<<<<<<");
  }
  for (const auto& [id, peer] : configured) {
    // The lookup is by endpoint id, so a peer whose public key changed is updated in place instead
    // of being removed and added.
    if (auto device = interface_peers.find(id); device != interface_peers.end()) {
      update_existing(vpn, peer, device->second);
    } else {
      add_new(vpn, peer);
    }
  }
  // This walks the list the caller passed in, so peers added by the loop above do not appear in
  // it.
  for (const auto& [id, device] : interface_peers) {
    if (!configured.contains(id)) remove_gone(vpn, session, device);
  }
}

}  // namespace wendral::vpn
