// The get reply. Built in memory under the device's locks (update_lock for the
// whole body, the leaf locks one at a time inside it), so a slow reader never
// holds the device: the API server writes the text after releasing them.

#include "pq_glenwick/src/device/api_get.h"

#include <fmt/format.h>

#include <chrono>
#include <iterator>
#include <vector>

#include "common/encoding.h"
#include "pq_glenwick/src/device/api_values.h"
#include "pq_glenwick/src/noise/tunn.h"

namespace glenwick::device::api {
namespace {

using common::Nanos;
using common::WallTime;

// Requests and replies older than this are dropped before the loss is computed.
constexpr Nanos kStunWindow = common::Seconds(20);
// A request is still in flight this long after it was sent.
constexpr Nanos kStunInFlight = common::Millis(2500);
// Fewer requests in the window say nothing about loss.
constexpr size_t kStunLossMinimum = 5;
// A pending request is reported as unresolved after this long, and forgotten
// after kUnresolvedLimit.
constexpr Nanos kUnresolvedAfter = common::Seconds(5);
constexpr Nanos kUnresolvedLimit = common::Seconds(40);

// Appends one formatted "key=value" line to the reply; the caller's format string is checked
// against its arguments at compile time.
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
  // A negative duration becomes 0 s, 0 ns; the casts to unsigned below would turn it into a huge
  // number.
  if (d < Nanos(0)) return {};
  const auto sec = std::chrono::duration_cast<common::Seconds>(d);
  // 1.5 s gives sec 1 and nsec 500,000,000; the remainder is below one second, so it fits 32 bits.
  return {static_cast<uint64_t>(sec.count()), static_cast<uint32_t>((d - sec).count())};
}

// Loss is the share of requests in the window that have no reply, counted by number and not by
// matching pairs. Building the reply also prunes both time lists, which is why they are locked for
// writing although the device is const.
void stun_loss(const Device& device, std::string& out) {
  const StunBook& stun = device.stun();
  const WallTime now = device.clock().wall_now();
  const WallTime cutoff = now - kStunWindow;
  const auto trim = [cutoff](std::deque<WallTime>& times) {
    while (!times.empty() && times.front() < cutoff) times.pop_front();
  };
  auto requests = stun.stun_request_times.write();
  if (requests->empty()) return;
  // Taken before trim, which may empty the list and leave no back() to read.
  const WallTime last_request = requests->back();
  trim(*requests);
  size_t responses = 0;
  uint32_t in_flight = 0;
  {
    auto replies = stun.stun_response_times.write();
    // A reply at or after the newest request means that nothing is still under way; otherwise a
    // request younger than kStunInFlight counts as one in flight.
    if (!replies->empty() && replies->back() >= last_request) {
      in_flight = 0;
    } else {
      in_flight = last_request > now - kStunInFlight ? 1 : 0;
    }
    trim(*replies);
    responses = replies->size();
  }
  // Comes after both trims, so old times are dropped even when no loss is reported. It also keeps
  // the divisor below from being zero.
  if (requests->size() < kStunLossMinimum) return;
  // The request in flight counts as answered, so that one just sent does not look lost: 10
  // requests, 8 replies and 1 in flight give 90, reported as a loss of 10.00.
  float answered = static_cast<float>(responses + in_flight) /
                   static_cast<float>(requests->size()) * 100.0F;
  // Replies can outnumber requests, as when a request has left the window but its reply has not: 6
  // replies to 5 requests give 120, which would print a negative loss.
  if (answered > 100.0F) answered = 100.0F;
  line(out, "stun_packet_loss_pct={:.2f}", 100.0F - answered);
}

// Lists the addresses whose request is older than 5 s and younger than 40 s, joined by commas, and
// erases older entries on the way. The line is written after the map's lock is released.
void unresolved_stun_requests(const Device& device, std::string& out) {
  std::string joined;
  {
    auto pending = device.stun().stun_requests_by_ip.write();
    for (auto it = pending->begin(); it != pending->end();) {
      const Nanos elapsed = device.clock().wall_now() - it->second;
      if (elapsed >= kUnresolvedLimit) {
        // erase returns the next entry, so the loop continues without advancing again.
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

// Writes the device's own lines ahead of any peer. Optional values that are unset and ports that
// are 0 get no line, so a missing key means "not set"; the flags are written either way.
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
  // The value is copied out in the condition, so the read guard is gone before the line is
  // formatted.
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

// Under relay protocol auto: the path the peer's record proves or, failing
// that, the address it would choose; only the LAN address is direct.
bool is_relayed_auto(const noise::PeerAddressInfo& info) {
  // chosen_path is looked at first, so it wins when the two disagree: chosen Direct with return
  // UdpRelay gives false. Any other path value falls through to the address types.
  for (const noise::PathType path : {info.chosen_path, info.return_path}) {
    if (path == noise::PathType::Direct) return false;
    if (path == noise::PathType::UdpRelay) return true;
  }
  const noise::AddressType choice = info.detected_use_addr != noise::AddressType::None
                                        ? info.detected_use_addr
                                        : info.recommended_use_addr;
  // With neither a detected nor a recommended address the choice is None, which also counts as
  // relayed.
  return choice != noise::AddressType::Lan;
}

// Unknown leaves the switch for the final return, so a value outside the enumerators also reads
// "unknown".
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

// Writes one peer's lines. The caller holds the peer's read lock throughout; the endpoint,
// allowed_ips and tunnel locks are taken here as needed, so values read under separate guards may
// come from slightly different moments.
void peer_block(const Device& device, const Peer& p, std::string& out) {
  if (p.public_key) line(out, "public_key={}", common::hex_encode(p.public_key->as_bytes()));
  line(out, "endpoint_id={}", p.endpoint_id());
  const noise::PeerAddressInfo info = p.addressinfo();
  line(out, "addressinfo={}", info.to_text());
  if (p.preshared_key) line(out, "preshared_key={}", common::hex_encode(p.preshared_key->span()));
  if (p.cert_public_key) line(out, "peer_cert_public_key={}", p.cert_public_key->as_hex());
  line(out, "endpoint_name={}", p.name);
  line(out, "peer_client_version={}", info.client_version);
  const SharedTunnel tunnel = p.current_tunnel();
  if (const auto keepalive = tunnel->read()->persistent_keepalive()) {
    line(out, "persistent_keepalive_interval={}", *keepalive);
  }

  const uint8_t protocol = device.relay_protocol();
  if (const auto address = p.packet_addr(protocol, false)) {
    line(out, "endpoint={}", *address);
    // UDP relay is relayed and no relay protocol is not; under the remaining protocols the peer's
    // address record decides.
    bool relayed = protocol == Device::kRelayProtocolUdp;
    if (protocol != Device::kRelayProtocolNone && protocol != Device::kRelayProtocolUdp) {
      relayed = is_relayed_auto(p.endpoint.read()->addressinfo);
    }
    line(out, "is_relayed_addr={}", bool_text(relayed));
  } else {
    line(out, "no_endpoint={}", p.addressinfo().to_text());
    line(out, "using_protocol={}", protocol_to_string(protocol));
  }

  // Only the range is kept from each entry, because its value pointer is valid only until the
  // table changes. The order is that of entries(): IPv4 first, then by address and prefix.
  std::vector<AllowedIp> ranges;
  for (const auto& entry : p.allowed_ips.read()->entries()) ranges.push_back(entry.range);
  for (const AllowedIp& r : ranges) line(out, "allowed_ip={}/{}", r.addr, r.cidr);

  if (const auto latency = p.endpoint.read()->latencyinfo.latest_measurement_msec) {
    line(out, "latency={}", *latency);
  }
  line(out, "failover_status={}", failover_text(p.endpoint.read()->failoverinfo.failover_status));

  // This guard lives to the end of the function, so the statistics, idle time and handshake
  // attempt below all describe the same tunnel even if another thread wants to replace it.
  auto slot = p.tunnel.read();
  const noise::TunnStats stats = noise::Tunn::stats(**slot);
  const SecNsec idle = split((*slot)->read()->time_since_last_received());
  line(out, "remote_idle_sec={}", idle.sec);
  line(out, "remote_idle_nsec={}", idle.nsec);
  if (stats.last_handshake) {
    const SecNsec at = split(*stats.last_handshake);
    line(out, "last_handshake_time_sec={}", at.sec);
    line(out, "last_handshake_time_nsec={}", at.nsec);
  }
  line(out, "loss_estimate={}", format_float(stats.loss));
  if (stats.last_rtt_ms) line(out, "last_hs_rtt={}", *stats.last_rtt_ms);
  line(out, "rx_bytes={}", stats.rx_bytes);
  line(out, "tx_bytes={}", stats.tx_bytes);
  const uint64_t attempt = (*slot)->read()->last_handshake_attempt_ms();
  // Splits milliseconds into seconds and nanoseconds: 1,234,567 ms gives 1234 and 567,000,000.
  line(out, "last_handshake_attempt_time_sec={}", attempt / 1000);
  line(out, "last_handshake_attempt_time_nsec={}", attempt % 1000 * 1'000'000);
}

}  // namespace

// Appends to `out` without clearing it. update_lock is taken first and kept to the end, and the
// peer map stays read-locked during the walk.
void api_get(const Device& device, std::string& out) {
  auto walk = device.update_lock().lock();
  interface_block(device, out);
  auto peers = device.peers().read();
  // The temporary peer guard lasts for the whole call, which keeps the reference passed to
  // peer_block valid.
  for (const auto& [key, peer] : *peers) peer_block(device, *peer->read(), out);
}

}  // namespace glenwick::device::api
