// Address changes, suspend and wake handling, relay reset and key renewal in
// the tick: a new local IPv4 address restarts the address report,
// public-address discovery (three servers at once) and subnet polling; a new
// public address is reported at once; either, and a suspend, reset the relay
// with the reason; after a suspend the control service hears that this
// endpoint woke up and every peer gets a fresh handshake; peers that woke up
// get an empty datagram on their OVL addresses; an expired rotating key is
// renewed and uploaded.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.h"
#include "common/unique_fd.h"
#include "daemon/src/control/keypair_to_server.h"
#include "daemon/src/host/dirpath.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {
namespace {

// Within 100.64.0.0/10, the mesh's own range.
bool is_ovl_address(const common::IpAddress& a) {
  return a.is_v4() && (a.v4_value() & 0xFFC00000u) == 0x64400000u;
}

}  // namespace

void send_to_ovl_addr(const common::IpAddress& address) {
  common::log::debug(kVpnTarget, "Send packet to OVL address {}", address);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    common::log::error(kVpnTarget, "send_to_ovl_addr - Cannot create ipv4 udp datagram socket");
    return;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    common::log::error(kVpnTarget, "send_to_ovl_addr - bind to socket failed");
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(65535);
    to.sin_addr.s_addr = htonl(address.v4_value());
    if (::sendto(fd, "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
      common::log::error(kVpnTarget, "send_to_ovl_addr - failed to send packet to {}: {}",
                         address, dirpath::system_error_text(errno));
    } else {
      common::log::debug(kVpnTarget, "send_to_ovl_addr - was successful");
    }
  }
  ::close(fd);
}

void VPN::renew_expired_key(const SessionRef& session, TickPass&) {
  if (session.rotating_key == nullptr || !*session.rotating_key) return;
  key::KeypairData& current = **session.rotating_key;
  if (!current.expiry || env_.clock->wall_now() < *current.expiry) return;
  common::log::info(kVpnTarget, "Keypair has expired, generating a new keypair");
  const nlohmann::json policy =
      session.key_policy != nullptr ? *session.key_policy : nlohmann::json::object();
  auto fresh = key::generate_rotating_keypair(policy, &current, *env_.clock, *env_.random);
  if (!fresh) {
    common::log::debug(kVpnTarget, "WARNING - Keeping key because generate failed, {}",
                       fresh.error().debug());
    return;
  }
  // A device that did not take the key keeps the old one: so does the
  // session, and the next tick tries again.
  if (!set_interface_private_key(device_client, fresh->private_key)) return;
  *session.rotating_key = std::move(*fresh);
}

void VPN::note_address_changes(const SessionRef& session, TickPass& pass) {
  const common::WallTime now = env_.clock->wall_now();
  SessionVpnFields& fields = session.fields;
  const common::IpAddress& local = pass.local_ipv4;
  if (fields.last_local_ipv4 != local) {
    common::log::info(kVpnTarget, "Detected local IP change to {}", local);
    fields.stun.ask_three = true;
    fields.stun.due = now;
    if (local == common::IpAddress::v4(0x7F000001)) {
      // Not stored, so this repeats on every tick while it lasts.
      common::log::error(kVpnTarget, "Cowardly refusing to send 127.0.0.1 as IP address to server");
    } else {
      lan_ip = local;
      lan_port = listen_port;
      fields.last_local_ipv4 = local;
      address_report_backoff_ms = 1000;
      next_address_report = now + common::Seconds(3);
      address_reported = false;
      session.client.http_client.reset();
      ip_change_instant = env_.clock->now();
      subnet_poll_interval_ms = 250;
      next_subnet_poll = now + common::Millis(250);
      subnet_poll_now = true;
      routes_update_wanted = true;
    }
  }
  if (pass.public_address_changed) {
    last_public_address = pass.new_public_address;
    public_address = pass.new_public_address;
    address_report_backoff_ms = 1000;
    next_address_report = now;
    address_reported = false;
  }
}

}  // namespace wendral::vpn

namespace wendral::vpn {

void VPN::reset_relay_after_change(const SessionRef& session, TickPass& pass) {
  std::string reason;
  if (ip_change_instant &&
      (env_.clock->now() - *ip_change_instant > common::Seconds(2) || pass.public_address_changed)) {
    ip_change_instant.reset();
    common::log::debug(kVpnTarget, "Want relay reset (Reason: IP change)");
    reason += "Local IP changed. ";
  }
  if (pass.public_address_changed) reason += "Public IP changed. ";
  if (pass.suspended) reason += "Suspend detected.";
  if (reason.empty()) return;
  session.client.name_resolution.doh_circuit_breaker.reset();
  common::log::debug(kVpnTarget, "About to reset relay because: {}", reason);
  // The first reset without a suspend leaves the relay that bring-up started.
  if (pass.suspended || !relay_reset_suppressed) {
    if (env_.reset_relay) {
      env_.reset_relay(session, pass.suspended, reason);
    } else if (env_.relays != nullptr) {
      if (pass.suspended) forget_previous_relay_server(*env_.relays, session.client.handle);
      stop_connection_relay(*env_.relays, session.client.handle, reason, *env_.clock);
    }
  }
  relay_reset_suppressed = false;
}

void VPN::handle_wake_events(const SessionRef& session, TickPass& pass) {
  auto& notices = session.fields.wake_from_suspend;
  if (pass.suspended) {
    if (env_.events) env_.events->queue_wake_notice(session);
    for (const auto& [id, peer] : config_peers) {
      if (!peer.cert_public_key) continue;
      auto cert = check_hex_text(peer.cert_public_key->as_hex());
      if (!cert) continue;
      common::log::debug(kVpnTarget, "Forcing handshake for {} with endpoint_id {}", peer.name, id);
      (void)wg_send(device_client, "set=1",
                    fmt::format("public_key={}\npeer_cert_public_key={}\nexpire_peer_session=1\n"
                                "request_keepalive=1",
                                peer.public_key.hex_text, *cert));
    }
    notices.clear();  // not processed on a suspend tick
    return;
  }
  for (const auto& id : notices) {
    common::log::debug(kVpnTarget, "We were told about a wakeup for peer {}", id);
    const auto it = config_peers.find(id);
    if (it == config_peers.end()) {
      common::log::debug(kVpnTarget,
                         "Peer {} not found, cannot force handshake following wake from suspend "
                         "notification",
                         id);
      continue;
    }
    for (const auto& n : it->second.allowed_ips_from_config) {
      if (!is_ovl_address(n.address())) continue;
      common::log::debug(kVpnTarget, "Sending wakeup packet to peer {} at OVL address {}:65535",
                         id, n.address());
      if (env_.send_wake_datagram) {
        env_.send_wake_datagram(n.address());
      } else {
        send_to_ovl_addr(n.address());
      }
    }
  }
  notices.clear();
}

void VPN::upload_new_key(const SessionRef& session, TickPass&) {
  // A session may hold its keys without a rotating pair (nothing to upload yet).
  if (session.rotating_key == nullptr || !*session.rotating_key) return;
  const key::KeypairData& key = **session.rotating_key;
  if (key.activated || env_.clock->wall_now() < key.next_upload_attempt) return;
  keypair_to_server::send_keypair(session.client, *session.rotating_key,
                                  session.fields.front_end_texts, false);
  keypair_to_server::schedule_time_update(*env_.clock, *session.rotating_key);
}

}  // namespace wendral::vpn
