#include "pq_glenwick/src/noise/fallback_connectivity.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "pq_glenwick/src/noise/probe_message.h"

namespace glenwick::noise::fallback_connectivity {
namespace {

// The debug form of an optional address ("None" or "Some(a.b.c.d:p)"), built
// only when the line is written.
struct AddrText {
  const std::optional<common::SocketAddress>& address;
};

}  // namespace
}  // namespace glenwick::noise::fallback_connectivity

template <>
struct fmt::formatter<glenwick::noise::fallback_connectivity::AddrText>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const glenwick::noise::fallback_connectivity::AddrText& a, Ctx& ctx) const {
    if (!a.address) return fmt::formatter<std::string_view>::format("None", ctx);
    return fmt::format_to(ctx.out(), "Some({})", *a.address);
  }
};

namespace glenwick::noise::fallback_connectivity {
namespace {

using common::log::debug;

// One of the peer's addresses as a candidate, with the time it last changed.
struct Choice {
  std::optional<common::SocketAddress> address;
  OptionalTime updated;
  AddressType type = AddressType::None;
};

Choice lan_of(const PeerAddressInfo& r) {
  return {r.lan_addr_v4, r.last_lan_addr_v4_update, AddressType::Lan};
}
Choice public_of(const PeerAddressInfo& r) {
  return {r.public_addr_v4, r.last_public_addr_v4_update, AddressType::Public};
}
Choice relay_of(const PeerAddressInfo& r) {
  return {r.relay_addr_v4, r.last_relay_addr_v4_update, AddressType::Relay};
}

const std::optional<common::SocketAddress>& address_of(const PeerAddressInfo& r, AddressType t) {
  static const std::optional<common::SocketAddress> kNone;
  switch (t) {
    case AddressType::Lan:
      return r.lan_addr_v4;
    case AddressType::Public:
      return r.public_addr_v4;
    case AddressType::Relay:
      return r.relay_addr_v4;
    case AddressType::None:
      break;
  }
  return kNone;
}

// The update time of the address of kind `t` (not None).
OptionalTime& stamp_of(PeerAddressInfo& r, AddressType t) {
  switch (t) {
    case AddressType::Lan:
      return r.last_lan_addr_v4_update;
    case AddressType::Public:
      return r.last_public_addr_v4_update;
    case AddressType::Relay:
    case AddressType::None:
      break;
  }
  return r.last_relay_addr_v4_update;
}

struct Provisional {
  Choice choice;
  PathType path = PathType::None;
};

// Relay protocol none or udp: the path is fixed by the mode.
Provisional provisional_fixed(const PeerAddressInfo& r, PathType path, bool needs_relay) {
  const bool relay_for_old_peer = needs_relay && r.relay_addr_v4.has_value();
  switch (r.detected_use_addr) {
    case AddressType::Lan:
      return {lan_of(r), path};
    case AddressType::Public:
      return {relay_for_old_peer ? relay_of(r) : public_of(r), path};
    case AddressType::Relay:
      return {relay_of(r), path};
    case AddressType::None:
      break;
  }
  switch (r.recommended_use_addr) {
    case AddressType::Lan:
      return {lan_of(r), path};
    case AddressType::None:
      return {Choice{}, path};
    case AddressType::Public:
    case AddressType::Relay:
      break;
  }
  const bool relay = relay_for_old_peer || r.recommended_use_addr == AddressType::Relay;
  return {relay ? relay_of(r) : public_of(r), path};
}

Provisional provisional_auto(const PeerAddressInfo& r, std::string_view label, bool needs_relay) {
  const bool relay_present = r.relay_addr_v4.has_value();
  switch (r.detected_use_addr) {
    case AddressType::Lan: {
      Provisional p{lan_of(r), PathType::Direct};
      debug(kLogTarget, "fv2: mode=auto, detected=Lan, so using {}", AddrText{p.choice.address});
      return p;
    }
    case AddressType::Public: {
      if (needs_relay && relay_present) {
        Provisional p{relay_of(r), r.chosen_path};
        debug(kLogTarget, "fv2: mode=auto, detected=Public, peer needs relay, so using {}",
              AddrText{p.choice.address});
        return p;
      }
      Provisional p{public_of(r), r.open_public_port ? PathType::Direct : r.chosen_path};
      debug(kLogTarget, "fv2: mode=auto, detected=Public, peer doesn't need relay, so using {}",
            AddrText{p.choice.address});
      return p;
    }
    case AddressType::Relay: {
      Provisional p{relay_of(r), r.chosen_path};
      debug(kLogTarget, "fv2: mode=auto, detected=Relay, so using {}", AddrText{p.choice.address});
      return p;
    }
    case AddressType::None:
      break;
  }
  const AddressType rec = r.recommended_use_addr;
  const bool public_or_relay = rec == AddressType::Public || rec == AddressType::Relay;
  if (public_or_relay && (needs_relay || rec == AddressType::Relay) && relay_present) {
    Provisional p{relay_of(r), PathType::Direct};
    debug(kLogTarget,
          "fv2: mode=auto, detected=None, peer {} needs relay for recommendation {} so using {}",
          label, rec, AddrText{p.choice.address});
    return p;
  }
  debug(kLogTarget, "fv2: mode=auto, detected=None, peer {} does not need relay, recommendation={}",
        label, rec);
  switch (rec) {
    case AddressType::Lan:
      return {lan_of(r), PathType::Direct};
    case AddressType::Public:
      return {public_of(r), r.open_public_port ? PathType::Direct : PathType::UdpRelay};
    case AddressType::Relay:
      return {relay_of(r), PathType::UdpRelay};  // the relay address is absent here
    case AddressType::None:
      break;
  }
  return {Choice{}, PathType::UdpRelay};
}

void log_final(std::string_view label, const Provisional& p) {
  debug(kLogTarget, "fv2: {}: final choice is {} address {} via {}", label, p.choice.type,
        AddrText{p.choice.address}, p.path);
}

Recommendation keep(const Provisional& p, bool return_address_ignored) {
  return {p.choice.address, p.choice.type, p.path, return_address_ignored};
}

// Makes `t` the recommendation (logged whether or not it changes). True when
// it changed.
bool recommend(PeerAddressInfo& r, AddressType t) {
  debug(kLogTarget, "fv2: set recommended use addr to {}", t);
  if (r.recommended_use_addr == t) return false;
  r.recommended_use_addr = t;
  return true;
}

// How many of the two relays (ours, the peer's) a datagram from `address` by
// `path` passed when it came between them: 1 from the peer's own socket
// through our relay, or from the peer's relayed address into our socket; 2
// from the peer's relayed address through our relay. 0 when it came directly
// or from an address the record does not hold.
uint8_t relays_passed(const PeerAddressInfo& r, const common::SocketAddress& address,
                      PathType path) {
  const bool from_its_relay = r.relay_addr_v4 == address;
  const bool through_ours = path == PathType::UdpRelay;
  if (!from_its_relay && !(through_ours && r.public_addr_v4 == address)) return 0;
  return static_cast<uint8_t>(uint8_t{from_its_relay} + uint8_t{through_ours});
}

// Whether an echo reply proved a direct way to the peer within the echo's
// validity: the return address is that way and the detection has just been
// set by it.
bool proved_direct_lately(const PeerAddressInfo& r, common::WallTime now) {
  constexpr common::Millis kProofHolds{kEchoValidityMsec};
  return r.return_address && r.return_path == PathType::Direct &&
         relays_passed(r, *r.return_address, r.return_path) == 0 &&
         r.chosen_path == PathType::Direct && r.detected_use_addr != AddressType::None &&
         r.last_detection && now >= *r.last_detection && now - *r.last_detection < kProofHolds;
}

// Whether the way the record reaches the peer is direct: a detection of the
// peer's LAN or public address from our own socket, or a return address that
// passed no relay.
bool reaches_directly(const PeerAddressInfo& r) {
  const bool detected_direct =
      (r.detected_use_addr == AddressType::Lan || r.detected_use_addr == AddressType::Public) &&
      r.chosen_path == PathType::Direct;
  const bool heard_directly = r.return_address && r.return_path == PathType::Direct &&
                              relays_passed(r, *r.return_address, r.return_path) == 0;
  return detected_direct || heard_directly;
}

// No checks of a lost direct way any more: it answered, or the control plane
// has said where the peer is to be reached.
void end_direct_checks(PeerAddressInfo& r) {
  r.direct_way_lost = false;
  r.next_direct_check.reset();
  r.direct_check_wait = common::Millis{0};
}

// Whether the record reaches the peer by a relay it found: the detection is
// the peer's relayed address, or its path is our relay.
bool found_relayed(const PeerAddressInfo& r) {
  return r.detected_use_addr == AddressType::Relay ||
         (r.detected_use_addr != AddressType::None && r.chosen_path == PathType::UdpRelay);
}

// Whether `p` probes the peer's own LAN or public address from our own
// socket: the direct way.
bool probes_direct_way(const PendingProbePacket& p) {
  return p.path == PathType::Direct &&
         (p.address_type == AddressType::Lan || p.address_type == AddressType::Public);
}

// The peer was heard straight from its own socket while the direct way is
// lost: the next check is due now, but no sooner than the first wait after
// the last check (next_direct_check less the wait that led to it), so that
// the peer's steady traffic asks for a check at most every first wait.
void bring_direct_check_forward(PeerAddressInfo& r, common::WallTime now) {
  if (!r.next_direct_check) return;  // the first check is not scheduled yet
  const common::WallTime last = *r.next_direct_check - r.direct_check_wait;
  const common::WallTime soonest = std::max(now, last + kDirectCheckFirstWait);
  if (soonest < *r.next_direct_check) r.next_direct_check = soonest;
}

}  // namespace

RelayMode relay_mode(uint8_t relay_protocol) {
  switch (relay_protocol) {
    case 0:
      return RelayMode::None;
    case 1:
      return RelayMode::Udp;
    default:
      return RelayMode::Auto;
  }
}

Recommendation recommend_address(const PeerAddressInfo& r, std::string_view label,
                                 uint8_t relay_protocol) {
  const RelayMode mode = relay_mode(relay_protocol);
  const bool needs_relay = r.client_version < kFirstVersionWithoutRelay;
  const Provisional p =
      mode == RelayMode::Auto
          ? provisional_auto(r, label, needs_relay)
          : provisional_fixed(r, mode == RelayMode::None ? PathType::Direct : PathType::UdpRelay,
                              needs_relay);
  debug(kLogTarget, "fv2: {}: provisional choice is {} address {} via {}", label, p.choice.type,
        AddrText{p.choice.address}, p.path);

  if (mode == RelayMode::Auto && r.open_public_port) {
    debug(kLogTarget, "fv2: {}: open_public_port is set, choice is {} address {} via {}", label,
          p.choice.type, AddrText{p.choice.address}, p.path);
    return keep(p, false);
  }
  if (!r.last_return_update) {
    log_final(label, p);
    return keep(p, false);
  }
  if (p.choice.updated && *p.choice.updated >= *r.last_return_update) {
    debug(kLogTarget,
          "fv2: {}: return address is older than address update, using provisional choice",
          label);
    log_final(label, p);
    return keep(p, true);
  }

  // The return address is newer than the provisional address (or that has no
  // update time). Which of the peer's addresses is it? An absent return
  // address matches an absent address.
  AddressType t = AddressType::None;
  for (const AddressType kind : {AddressType::Lan, AddressType::Public, AddressType::Relay}) {
    if (address_of(r, kind) == r.return_address) {
      t = kind;
      break;
    }
  }
  const bool lan_over_udp_relay = mode == RelayMode::Udp && t == AddressType::Lan;
  if (p.choice.updated) {
    if (t != AddressType::None) {
      debug(kLogTarget, "fv2: {}: return address matches existing choice {}", label, t);
    } else {
      debug(kLogTarget, "fv2: {}: return address more recent than address update", label);
    }
    if (lan_over_udp_relay) {
      debug(kLogTarget, "fv2: {}: ...but return address on Lan cannot be relayed over UDP", label);
      log_final(label, p);
      return keep(p, true);
    }
  } else {
    if (lan_over_udp_relay) {
      debug(kLogTarget, "fv2: {}: Info: return address on Lan cannot be relayed over UDP", label);
      log_final(label, p);
      return keep(p, true);
    }
    debug(kLogTarget, "fv2: {}: return address works, using it instead of provisional choice.",
          label);
  }
  debug(kLogTarget, "fv2: {}: final choice is {} return address {} via {}", label, t,
        AddrText{r.return_address}, r.return_path);
  return {r.return_address, t, r.return_path, false};
}

void update_addressinfo(PeerAddressInfo& r, const PeerAddressInfo& n, common::WallTime now) {
  if (common::log::enabled(common::log::Level::Debug, kLogTarget)) {
    debug(kLogTarget, "fv2: update addressinfo from {} to {}", r.to_text(), n.to_text());
  }
  debug(kLogTarget, "fv2: set lan addr to {}", AddrText{n.lan_addr_v4});
  const auto take = [&](std::optional<common::SocketAddress>& stored, OptionalTime& updated,
                        const std::optional<common::SocketAddress>& incoming) {
    if (stored == incoming) return;
    stored = incoming;
    updated = now;
    r.last_update = now;
  };
  take(r.lan_addr_v4, r.last_lan_addr_v4_update, n.lan_addr_v4);
  take(r.public_addr_v4, r.last_public_addr_v4_update, n.public_addr_v4);
  take(r.relay_addr_v4, r.last_relay_addr_v4_update, n.relay_addr_v4);

  r.relay_advised = n.recommended_use_addr == AddressType::Relay;
  if (r.relay_advised) end_direct_checks(r);
  if (recommend(r, n.recommended_use_addr)) {
    r.last_update = now;
    // The control plane moving the peer to another of its addresses is news
    // about that address, as a new address would be: it outweighs a return
    // address learnt before. Otherwise a return address on a path that has
    // since died (the reason the control plane moved the peer) would keep
    // winning over the address recommended now, and nothing would ever reach
    // the peer to refresh it.
    if (address_of(r, n.recommended_use_addr)) stamp_of(r, n.recommended_use_addr) = now;
  }

  debug(kLogTarget, "fv2: set detected use addr to {}", n.detected_use_addr);
  if (r.detected_use_addr != n.detected_use_addr) {
    r.detected_use_addr = n.detected_use_addr;
    r.last_detection = now;
    r.last_update = now;
  }
  // 0.0.0 means the control plane does not know the version.
  if (n.client_version != ProtocolVersion{} && n.client_version != r.client_version) {
    r.client_version = n.client_version;
  }
}

void trigger_probe(PeerAddressInfo& r, common::WallTime now) {
  debug(kLogTarget, "fv2: trigger_probe called, fresh echo requests expected.");
  r.chosen_path = PathType::None;
  r.detected_use_addr = AddressType::None;
  r.last_detection.reset();
  r.probing = false;
  r.last_update = now;
  r.pending_probe_packets.clear();
}

void forget_return_address(PeerAddressInfo& r) {
  debug(kLogTarget, "fv2: reset return address");
  r.return_address.reset();
  r.return_path = PathType::None;
  r.last_return_update.reset();
  r.direct_worked = false;
}

bool note_initiation(PeerAddressInfo& r, std::string_view label, common::WallTime now) {
  const uint32_t unanswered = r.unanswered_initiations;
  if (unanswered != std::numeric_limits<uint32_t>::max()) ++r.unanswered_initiations;
  // The count passes the limit once per silence: set_return_address sets it
  // back to 0 when the peer is heard from.
  if (unanswered != kUnansweredInitiationsBeforeStale) return false;
  if (r.detected_use_addr == AddressType::None && !r.return_address) return false;
  common::log::info(kLogTarget,
                    "fv2: {}: {} handshake initiation(s) unanswered, detected {} and return "
                    "address {} via {} are stale, triggering new echo probe",
                    label, unanswered, r.detected_use_addr, AddrText{r.return_address},
                    r.return_path);
  if (reaches_directly(r)) {
    // The relay this leads to is then ours, not the control plane's: the
    // direct way is checked again while it is used.
    r.direct_way_lost = true;
    r.next_direct_check.reset();
  }
  forget_return_address(r);
  trigger_probe(r, now);
  return true;
}

bool take_direct_check(PeerAddressInfo& r, common::WallTime now) {
  if (!r.direct_way_lost || !found_relayed(r)) return false;
  if (!r.next_direct_check) {
    r.direct_check_wait = kDirectCheckFirstWait;
    r.next_direct_check = now + r.direct_check_wait;
    return false;
  }
  // A wall clock set back by more than the wait makes the check due: it
  // would otherwise wait until the clock caught up.
  const common::WallTime due = *r.next_direct_check;
  if (now < due && due - now <= r.direct_check_wait) return false;
  r.direct_check_wait = std::min(2 * r.direct_check_wait, kDirectCheckLongestWait);
  r.next_direct_check = now + r.direct_check_wait;
  debug(kLogTarget, "fv2: direct way lost, checking it again (next check in {} ms)",
        r.direct_check_wait.count());
  return true;
}

bool advance_recommendation(PeerAddressInfo& r, common::WallTime now) {
  if (r.detected_use_addr != AddressType::None) return false;
  const AddressType from = r.recommended_use_addr;
  AddressType to = from;
  switch (from) {
    case AddressType::None:
      if (r.lan_addr_v4) to = AddressType::Lan;
      break;
    case AddressType::Lan:
      if (r.relay_addr_v4) {
        to = AddressType::Relay;
      } else if (r.public_addr_v4) {
        to = AddressType::Public;
      }
      break;
    case AddressType::Public:
      if (r.relay_addr_v4) to = AddressType::Relay;
      break;
    case AddressType::Relay:
      if (r.public_addr_v4) to = AddressType::Public;
      break;
  }
  if (to == from) return false;
  debug(kLogTarget, "fv2: toggle recommended addr from {} to {}", from, to);
  recommend(r, to);
  r.last_update = now;
  return true;
}

uint32_t next_packet_size(uint32_t size) {
  if (size >= 1472) return 900;
  if (size >= 900) return 700;
  if (size >= 700) return 400;
  return size;
}

void set_return_address(PeerAddressInfo& r, const common::SocketAddress& address, PathType path,
                        const common::IpAddress& overlay, uint8_t prefix, common::WallTime now) {
  r.unanswered_initiations = 0;
  if (r.return_address == address && r.return_path == path) return;
  const uint8_t passed = relays_passed(r, address, path);
  const bool from_its_own_address = address == r.lan_addr_v4 || address == r.public_addr_v4;
  if (path == PathType::Direct && from_its_own_address && r.direct_way_lost) {
    // The peer reaches us directly; whether we reach it is for a check of
    // the direct way to show, a round trip. (An address the record does not
    // hold is another matter: the peer has moved, and that new way is
    // probed as usual.)
    debug(kLogTarget,
          "fv2: return address {} via {} not taken: the direct way did not answer, checking it",
          address, path);
    bring_direct_check_forward(r, now);
    return;
  }
  // The peer's datagrams sent by a relayed way before it moved to the direct
  // one (which our echo just proved) are still arriving for a while: they do
  // not undo the proof. Both ends prove the direct way at about the same
  // time (the control plane withdraws a relay recommendation from both), and
  // each would otherwise fall back to the relay on the other's late
  // datagrams, and stay there until its next probe run.
  if (passed != 0 && proved_direct_lately(r, now)) return;
  const uint8_t passed_before =
      r.return_address ? relays_passed(r, *r.return_address, r.return_path) : 0;
  if (passed != 0 && passed_before != 0) {
    // The peer's datagrams came by another way between the same two relays:
    // nothing changed in either network. Each side sends by the way it
    // found, which puts its datagrams on the other side's relay by another
    // way than the one that side sends by, so with traffic both ways this
    // happens with every datagram. The detection stands and no probe run
    // follows. The way back is taken when it passes no more relays than the
    // one in use (it works: the peer's datagram just came by it); a way
    // through both relays is not taken over one through a single relay, so
    // the pair settles on single-relay ways.
    if (passed > passed_before) return;
    debug(kLogTarget, "fv2: return address now {} via {}, another way between the same relays",
          address, path);
    r.return_address = address;
    r.return_path = path;
    r.last_return_update = now;
    return;
  }
  debug(kLogTarget, "fv2: return address updated to {} via {}, triggering new echo probe", address,
        path);
  trigger_probe(r, now);
  if (address.is_v4() && address.ip().masked(prefix) == overlay) {
    // A source inside the overlay network is the peer reached through
    // another tunnel of ours, not an address to send to.
    debug(kLogTarget,
          "fv2: Ignoring OVL addr {} detected as return addr; recommending LAN instead",
          address.ip());
    if (recommend(r, AddressType::Lan)) r.last_update = now;
    return;
  }
  r.return_address = address;
  r.return_path = path;
  r.last_return_update = now;
  for (const AddressType kind : {AddressType::Lan, AddressType::Public, AddressType::Relay}) {
    if (address_of(r, kind) == address) recommend(r, kind);
  }
  r.last_update = now;
}

std::optional<common::SocketAddress> record_echo_success(PeerAddressInfo& r,
                                                         const PendingProbePacket& probe,
                                                         const common::IpAddress& overlay,
                                                         uint8_t prefix, common::WallTime now) {
  const AddressType t = probe.address_type;
  // The requests of this run sent before the one that answered (pending
  // entries are newest first, so they follow it) probe more preferred routes
  // and may still answer; the run's others and older runs' are done with.
  std::vector<PendingProbePacket> preferred;
  bool past_probe = false;
  for (const PendingProbePacket& p : r.pending_probe_packets) {
    if (past_probe && p.sequence_id == probe.sequence_id) preferred.push_back(p);
    past_probe |= p.packet_id == probe.packet_id && p.sequence_id == probe.sequence_id;
  }
  // A direct way that answered is proved both ways: it is no longer lost, and
  // so it may become the return address below.
  const bool direct_answered = probes_direct_way(probe);
  const bool direct_unanswered = std::any_of(preferred.begin(), preferred.end(), probes_direct_way);
  if (direct_answered) {
    end_direct_checks(r);
    r.direct_worked = true;
  }
  // The address that worked becomes the return address first: a changed
  // return address triggers a new probe run, which must not wipe out the
  // detection this very reply proves.
  std::optional<common::SocketAddress> worked;
  if (t != AddressType::None) worked = address_of(r, t);
  if (worked) set_return_address(r, *worked, probe.path, overlay, prefix, now);

  debug(kLogTarget, "fv2: set detected use addr to {}", t);
  if (r.detected_use_addr != t) {
    r.detected_use_addr = t;
    r.last_detection = now;
    r.last_update = now;
  }
  r.pending_probe_packets = std::move(preferred);
  r.probing = !r.pending_probe_packets.empty();
  r.stop_sending_echo_requests = true;
  r.chosen_path = probe.path;
  r.last_detection = now;
  if (direct_unanswered && r.direct_worked && found_relayed(r) && !r.relay_advised) {
    // The relay answered and the direct way, asked first, has not: it worked
    // and does not carry a round trip now (at least one way of it is dead).
    // Checked again from now on, first after kDirectCheckFirstWait.
    if (!r.direct_way_lost) {
      debug(kLogTarget, "fv2: the relay answered and the direct way did not: checking it while "
                        "relayed");
    }
    r.direct_way_lost = true;
    r.next_direct_check.reset();
  }
  if (worked) {
    debug(kLogTarget, "paddr echo: peer return address to {} over {}", *worked, probe.path);
  }
  return worked;
}

void record_unmatched_echo(PeerAddressInfo& r) {
  if (r.probing) {
    debug(kLogTarget, "echo: Response arrived too late, ignoring");
    return;
  }
  debug(kLogTarget, "echo: Probe complete.");
  r.stop_sending_echo_requests = true;
  r.pending_probe_packets.clear();
}

}  // namespace glenwick::noise::fallback_connectivity
