// The get reply. Built in memory under the device's locks (update_lock for the
// whole body, the leaf locks one at a time inside it), so a slow reader never
// holds the device: the API server writes the text after releasing them.

#include "pq_glenwick/src/api/api_get.h"

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "common/encoding.h"
#include "pq_glenwick/src/api/api_values.h"
#include "pq_glenwick/src/noise/fallback_connectivity.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::device::api {
namespace {

using common::Nanos;
using common::WallTime;

constexpr Nanos kStunWindow = common::Seconds(20);
// A request is still in flight this long after it was sent.
constexpr Nanos kStunInFlight = common::Millis(2500);
// Fewer requests in the window say nothing about loss.
constexpr size_t kStunLossMinimum = 5;
// A pending request is reported as unresolved after this long, and forgotten
// after kUnresolvedLimit.
constexpr Nanos kUnresolvedAfter = common::Seconds(5);
constexpr Nanos kUnresolvedLimit = common::Seconds(40);

template <class... A>
void line(std::string& out, fmt::format_string<A...> f, A&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<A>(args)...);
  out += '\n';
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// Whole seconds and the remaining nanoseconds of a non-negative duration.
struct SecNsec {
  uint64_t sec = 0;
  uint32_t nsec = 0;
};
SecNsec split(Nanos d) {
  if (d < Nanos(0)) return {};
  const auto sec = std::chrono::duration_cast<common::Seconds>(d);
  return {static_cast<uint64_t>(sec.count()), static_cast<uint32_t>((d - sec).count())};
}

void stun_loss(const Device& device, std::string& out) {
  const StunBook& stun = device.stun();
  const WallTime now = device.clock().wall_now();
  const WallTime cutoff = now - kStunWindow;
  const auto trim = [cutoff](std::deque<WallTime>& times) {
    while (!times.empty() && times.front() < cutoff) times.pop_front();
  };
  auto requests = stun.stun_request_times.write();
  if (requests->empty()) return;
  const WallTime last_request = requests->back();
  trim(*requests);
  size_t responses = 0;
  uint32_t in_flight = 0;
  {
    auto replies = stun.stun_response_times.write();
    if (!replies->empty() && replies->back() >= last_request) {
      in_flight = 0;
    } else {
      in_flight = last_request > now - kStunInFlight ? 1 : 0;
    }
    trim(*replies);
    responses = replies->size();
  }
  if (requests->size() < kStunLossMinimum) return;
  float answered = static_cast<float>(responses + in_flight) /
                   static_cast<float>(requests->size()) * 100.0F;
  if (answered > 100.0F) answered = 100.0F;
  line(out, "stun_packet_loss_pct={:.2f}", 100.0F - answered);
}

void unresolved_stun_requests(const Device& device, std::string& out) {
  std::string joined;
  {
    auto pending = device.stun().stun_requests_by_ip.write();
    for (auto it = pending->begin(); it != pending->end();) {
      const Nanos elapsed = device.clock().wall_now() - it->second;
      if (elapsed >= kUnresolvedLimit) {
        it = pending->erase(it);
        continue;
      }
      if (elapsed > kUnresolvedAfter) {
        if (!joined.empty()) joined += ',';
        joined += it->first.to_string();
      }
      ++it;
    }
  }
  if (!joined.empty()) line(out, "unresolved_stun_requests={}", joined);
}

void interface_block(const Device& device, std::string& out) {
  if (const auto& key = device.private_key()) {
    line(out, "private_key={}", common::hex_encode(key->as_bytes()));
  }
  if (const auto& cert = device.host_cert()) {
    line(out, "host_cert_private_key={}", common::hex_encode(cert->private_key()));
    line(out, "host_cert_public_key={}", cert->public_key().as_hex());
  }
  if (device.listen_port() != 0) line(out, "listen_port={}", device.listen_port());
  {
    auto ip = device.public_ip().read();
    auto port = device.public_port().read();
    if (*ip) line(out, "public_ip={}", **ip);
    if (*port != 0) line(out, "public_port={}", *port);
  }
  stun_loss(device, out);
  line(out, "relay_heartbeat_failing={}", bool_text(*device.relay_heartbeat_failing().read()));
  if (device.turn_listen_port() != 0) line(out, "turn_listen_port={}", device.turn_listen_port());
  if (const auto ip = *device.relayed_ip().read()) line(out, "relayed_ip={}", *ip);
  const std::shared_ptr<UDPSocket>& relay = device.turn_socket();
  line(out, "relay_state={}", relay ? relay->relay_state() : std::string_view("disabled"));
  line(out, "relay_required={}", bool_text(*device.relay_required().read()));
  line(out, "relay_protocol={}", protocol_to_string(device.relay_protocol()));
  {
    auto servers = device.stun().recommended_relay_servers.read();
    if (!servers->empty()) line(out, "recommended_relay_servers={}", *servers);
  }
  if (const auto latency = *device.stun().lowest_relay_latency.read()) {
    // Truncated toward zero: -1.5 s is -1500 ms.
    line(out, "lowest_relay_latency_ms={}",
         std::chrono::duration_cast<common::Millis>(*latency).count());
  }
  if (const uint16_t port = *device.relayed_port().read(); port != 0) {
    line(out, "relayed_port={}", port);
  }
  unresolved_stun_requests(device, out);
  if (const auto address = *device.global_keepalive_addr().read()) {
    line(out, "global_keepalive_addr={}", *address);
  }
  if (const auto mark = device.fwmark()) line(out, "fwmark={}", *mark);
  line(out, "multicast_forwarding={}", bool_text(device.multicast_forwarding()));
  line(out, "pyxo_gateway={}", bool_text(device.pyxo_gateway()));
}

// Under relay protocol auto: whether packets to the peer leave through our
// relay, i.e. the recommendation's path, which the send path takes (never for
// the LAN address). The record's own paths can belong to another address
// than the one in use: the probe's chosen path to the provisional choice
// while the return address is used, the return path while the provisional
// choice is kept, and the peer heard by the other way between the same two
// relays moves the return address without a probe. Only a recommendation
// without a path (a detection not probed yet) leaves the answer to the
// record's paths and then to the address it would choose.
bool is_relayed_auto(const noise::PeerAddressInfo& info,
                     const noise::fallback_connectivity::Recommendation& to) {
  if (to.address_type == noise::AddressType::Lan) return false;
  if (to.path != noise::PathType::None) return to.path == noise::PathType::UdpRelay;
  for (const noise::PathType path : {info.chosen_path, info.return_path}) {
    if (path == noise::PathType::Direct) return false;
    if (path == noise::PathType::UdpRelay) return true;
  }
  const noise::AddressType choice = info.detected_use_addr != noise::AddressType::None
                                        ? info.detected_use_addr
                                        : info.recommended_use_addr;
  return choice != noise::AddressType::Lan;
}

std::string_view failover_text(FailoverStatus status) {
  switch (status) {
    case FailoverStatus::Alive:
      return "alive";
    case FailoverStatus::Unresponsive:
      return "unresponsive";
    case FailoverStatus::Unknown:
      break;
  }
  return "unknown";
}

// "key=value\n" pieces appended in place: a get over many peers writes a
// few dozen lines per peer, and format-string parsing and temporary strings
// would cost more than the locks it holds.
void put(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}
template <std::integral T>
void put_decimal(std::string& out, std::string_view key, T value) {
  out += key;
  out += '=';
  common::decimal_append(out, value);
  out += '\n';
}
void put_hex(std::string& out, std::string_view key, std::span<const uint8_t> bytes) {
  out += key;
  out += '=';
  common::hex_append(out, bytes);
  out += '\n';
}

// One peer's block. Each of the peer's locks is taken once, one at a time:
// the endpoint lock, then the tunnel slot (and the tunnel's own locks inside
// it), then the allowed_ips leaf lock. `label` is scratch space for the log
// label of the address choice, reused across peers.
void peer_block(const Peer& p, uint8_t protocol, std::string& label, std::string& out) {
  if (p.public_key) put_hex(out, "public_key", p.public_key->as_bytes());

  noise::ProtocolVersion client_version;
  std::optional<common::SocketAddress> address;
  bool relayed = protocol == Device::kRelayProtocolUdp;
  std::optional<uint64_t> latency;
  FailoverStatus failover = FailoverStatus::Unknown;
  size_t info_at = 0;  // the addressinfo text within `out`, repeated by no_endpoint
  size_t info_size = 0;
  {
    auto e = p.endpoint.read();
    put(out, "endpoint_id", e->endpoint_id);
    out += "addressinfo=";
    info_at = out.size();
    e->addressinfo.append_text(out);
    info_size = out.size() - info_at;
    out += '\n';
    client_version = e->addressinfo.client_version;
    label.assign("(api) ");
    label += p.name;
    const noise::fallback_connectivity::Recommendation to =
        noise::fallback_connectivity::recommend_address(e->addressinfo, label, protocol);
    address = to.address;
    if (address && protocol != Device::kRelayProtocolNone &&
        protocol != Device::kRelayProtocolUdp) {
      relayed = is_relayed_auto(e->addressinfo, to);
    }
    latency = e->latencyinfo.latest_measurement_msec;
    failover = e->failoverinfo.failover_status;
  }
  const noise::TunnStats stats = noise::Tunn::stats(**p.tunnel.read());

  if (p.preshared_key) put_hex(out, "preshared_key", p.preshared_key->span());
  if (p.cert_public_key) put(out, "peer_cert_public_key", p.cert_public_key->as_hex());
  put(out, "endpoint_name", p.name);
  out += "peer_client_version=";
  client_version.append_to(out);
  out += '\n';
  if (stats.persistent_keepalive) {
    put_decimal(out, "persistent_keepalive_interval", *stats.persistent_keepalive);
  }

  if (address) {
    out += "endpoint=";
    address->append_to(out);
    out += '\n';
    put(out, "is_relayed_addr", bool_text(relayed));
  } else {
    out += "no_endpoint=";
    out.append(out, info_at, info_size);
    out += '\n';
    put(out, "using_protocol", protocol_to_string(protocol));
  }

  {
    auto ranges = p.allowed_ips.read();
    for (const auto& entry : ranges->entries()) {
      out += "allowed_ip=";
      entry.range.addr.append_to(out);
      out += '/';
      common::decimal_append(out, entry.range.cidr);
      out += '\n';
    }
  }

  if (latency) put_decimal(out, "latency", *latency);
  put(out, "failover_status", failover_text(failover));

  const SecNsec idle = split(stats.time_since_last_received);
  put_decimal(out, "remote_idle_sec", idle.sec);
  put_decimal(out, "remote_idle_nsec", idle.nsec);
  if (stats.last_handshake) {
    const SecNsec at = split(*stats.last_handshake);
    put_decimal(out, "last_handshake_time_sec", at.sec);
    put_decimal(out, "last_handshake_time_nsec", at.nsec);
  }
  put(out, "loss_estimate", format_float(stats.loss));
  if (stats.last_rtt_ms) put_decimal(out, "last_hs_rtt", *stats.last_rtt_ms);
  put_decimal(out, "rx_bytes", stats.rx_bytes);
  put_decimal(out, "tx_bytes", stats.tx_bytes);
  put_decimal(out, "last_handshake_attempt_time_sec", stats.last_handshake_attempt_ms / 1000);
  put_decimal(out, "last_handshake_attempt_time_nsec",
              stats.last_handshake_attempt_ms % 1000 * 1'000'000);
}

// A typical peer block is about 600 bytes; reserving for all of them up front
// spares the reply most of its regrowth copies.
constexpr size_t kPeerBlockEstimate = 640;

}  // namespace

void api_get(const Device& device, std::string& out) {
  auto walk = device.update_lock().lock();
  interface_block(device, out);
  auto peers = device.peers().read();
  out.reserve(out.size() + peers->size() * kPeerBlockEstimate);
  const uint8_t protocol = device.relay_protocol();
  std::string label;
  for (const auto& [key, peer] : *peers) peer_block(*peer->read(), protocol, label, out);
}

}  // namespace glenwick::device::api
