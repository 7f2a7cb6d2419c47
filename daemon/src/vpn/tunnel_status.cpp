// Step 10 of the tick: the tunnel status, read once per pass with "get=1",
// becomes the connection-quality text for the front end, one statistics
// record per peer the device reports (with the idle-traffic,
// incomplete-handshake and alive-again checks against the previous record;
// the records of peers it no longer reports are dropped), the metric samples and
// the relay values the relay manager reads. The text stays in the pass for
// the later steps.

#include <charconv>
#include <set>

#include "common/log.h"
#include "daemon/src/host/strings.h"
#include "daemon/src/vpn/interface_peers.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {
namespace {

// The device writes the loss with two decimals ("25.00"); the whole percent
// counts. None for an absent or malformed value.
std::optional<uint32_t> loss_percent(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    text = text.substr(0, dot);
  }
  return strings::parse_u32(text);
}

double parse_double(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// A status line as key and value ("public_key=" and the rest).
struct StatusLine {
  std::string_view key;
  std::string_view value;
};

StatusLine split_line(std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {line, {}};
  return {line.substr(0, eq + 1), line.substr(eq + 1)};
}

// Fills one field of the group; unknown keys are skipped.
void fill(PeerStats& s, std::optional<EndpointId>& id, StatusLine line, common::WallTime now) {
  const auto u64 = [&] { return strings::parse_u64(line.value).value_or(0); };
  const auto u32 = [&] { return strings::parse_u32(line.value).value_or(0); };
  const std::string_view k = line.key;
  if (k == "endpoint_id=") {
    auto parsed = EndpointId::parse(line.value);
    id = parsed ? std::optional<EndpointId>(*parsed) : std::nullopt;
  } else if (k == "endpoint_name=") {
    s.endpoint_name = std::string(line.value);
  } else if (k == "addressinfo=") {
    auto info = glenwick::noise::PeerAddressInfo::from_text(line.value, now);
    s.addressinfo = info ? std::optional(std::move(*info)) : std::nullopt;
  } else if (k == "allowed_ip=") {
    if (auto network = parse_allowed_ip(line.value)) s.allowed_ips.push_back(*network);
  } else if (k == "latency=") {
    s.latency_ms = strings::parse_i64(line.value);
  } else if (k == "failover_status=") {
    s.failover_status = line.value == "alive"          ? FailoverStatus::Alive
                        : line.value == "unresponsive" ? FailoverStatus::Unresponsive
                                                       : FailoverStatus::Unknown;
  } else if (k == "rx_bytes=") {
    s.rx_bytes = u64();
  } else if (k == "tx_bytes=") {
    s.tx_bytes = u64();
  } else if (k == "loss_estimate=") {
    s.loss_estimate = parse_double(line.value);
  } else if (k == "last_hs_rtt=") {
    s.last_hs_rtt = parse_double(line.value);
  } else if (k == "last_handshake_time_sec=") {
    s.last_handshake_time_sec = u32();
  } else if (k == "last_handshake_time_nsec=") {
    s.last_handshake_time_nsec = u32();
  } else if (k == "last_handshake_attempt_time_sec=") {
    s.last_handshake_attempt_time_sec = u32();
  } else if (k == "last_handshake_attempt_time_nsec=") {
    s.last_handshake_attempt_time_nsec = u32();
  } else if (k == "remote_idle_sec=") {
    s.remote_idle_sec = u64();
  } else if (k == "persistent_keepalive_interval=") {
    s.persistent_keepalive_interval = u64();
  }
}

}  // namespace

void VPN::read_tunnel_status(const SessionRef& session, TickPass& pass) {
  pass.status = wg_get(device_client);
  take_tunnel_status(session, pass.status);
  read_back_public_address(session, pass);
}

void VPN::take_tunnel_status(const SessionRef& session, std::string_view status) {
  const common::WallTime now = env_.clock->wall_now();

  // Quality text.
  const auto loss = loss_percent(get_status_value(status, "stun_packet_loss_pct="));
  const bool due = (loss && loss != last_loss_pct) || (!loss && last_loss_pct) ||
                   now >= next_quality_report;
  if (due) {
    last_loss_pct = loss;
    next_quality_report = now + kQualityReportInterval;
    if (loss) {
      std::string text = fmt::format("quality: STUN_PACKET_LOSS_PCT={}", *loss);
      common::log::debug(kVpnTarget, "{}", text);
      session.fields.front_end_texts.push_back(std::move(text));
    }
  }

  // Peers: one group per "public_key=" line, closed by the next one or by
  // the "errno=" line.
  bool refresh = false;
  std::optional<PeerStats> group;
  std::optional<EndpointId> group_id;
  std::set<EndpointId> reported;
  bool complete = false;  // the status ran to its "errno=" line
  const auto close_group = [&] {
    if (!group || group->public_key.empty() || !group_id) return;
    if (!check_hex_text(group->public_key) || !key::keypair_from_hex(group->public_key)) return;
    reported.insert(*group_id);
    PeerStats& next = *group;
    next.endpoint_id = *group_id;
    if (const auto prev_it = peer_stats.find(*group_id); prev_it != peer_stats.end()) {
      const PeerStats& prev = prev_it->second;
      if (next.persistent_keepalive_interval != 0) {
        PeerTraffic& mark = peer_traffic[*group_id];
        const uint64_t d = next.remote_idle_sec > mark.remote_idle_sec
                               ? next.remote_idle_sec - mark.remote_idle_sec
                               : next.remote_idle_sec;
        if (d <= next.persistent_keepalive_interval) {
          mark.remote_idle_sec = next.remote_idle_sec;
        } else if (next.rx_bytes > mark.rx_bytes) {
          mark = {next.remote_idle_sec, next.rx_bytes};
          refresh = true;
        }
      }
      next.incomplete_handshake_attempts = prev.incomplete_handshake_attempts;
      if (prev.tx_bytes == 0 &&
          next.last_handshake_attempt_time_sec != prev.last_handshake_attempt_time_sec) {
        ++next.incomplete_handshake_attempts;
        common::log::debug(kVpnTarget, "incomplete_handshake_attempts={}",
                           next.incomplete_handshake_attempts);
        if (next.incomplete_handshake_attempts >= 3) refresh = true;
      }
      if (prev.failover_status == FailoverStatus::Unresponsive &&
          next.failover_status == FailoverStatus::Alive) {
        common::log::info(kVpnTarget,
                          "Peer {} is alive again so re-poll it for latency measurements",
                          next.endpoint_name);
        subnet_poll_peers.insert(*group_id);
      }
    }
    peer_stats.insert_or_assign(*group_id, std::move(next));
  };
  size_t start = 0;
  while (start < status.size()) {
    const size_t end = std::min(status.find('\n', start), status.size());
    const StatusLine line = split_line(status.substr(start, end - start));
    start = end + 1;
    if (line.key == "public_key=" || line.key == "errno=") {
      close_group();
      complete = line.key == "errno=";
      group.reset();
      group_id.reset();
      if (line.key == "public_key=") {
        group.emplace();
        group->public_key = std::string(line.value);
      }
    } else if (group) {
      fill(*group, group_id, line, now);
    }
  }
  // The records of peers the device no longer has go with them: peers that
  // come and go (each with an id of its own) would otherwise pile up until
  // the next configuration. A status that did not come whole keeps them all.
  if (complete) {
    std::erase_if(peer_stats, [&](const auto& entry) { return !reported.contains(entry.first); });
    std::erase_if(peer_traffic,
                  [&](const auto& entry) { return !reported.contains(entry.first); });
  }
  peer_stats_valid = true;
  if (refresh) config_refresh_wanted = true;

  // Metric samples.
  if (metrics_enabled && !peer_stats.empty()) {
    const bool gauges = now >= next_gauge_sample;
    const bool counters = now >= next_counter_sample;
    for (const auto& [id, stats] : peer_stats) {
      if (env_.metrics != nullptr) {
        if (gauges) env_.metrics->record_quality_gauges(stats);
        if (counters) env_.metrics->record_traffic_counters(stats);
        continue;
      }
      // The VPN's own store, sent with the next client-metrics batch. A peer
      // without a latency measurement reports 0 ms.
      PeerMetricInput input;
      input.host_name = stats.endpoint_name;
      input.endpoint_id = id;
      input.received_bytes = stats.rx_bytes;
      input.sent_bytes = stats.tx_bytes;
      input.latency_ms = static_cast<float>(stats.latency_ms.value_or(0));
      input.loss_ratio = stats.loss_estimate;
      if (gauges) record_quality_gauges(metrics, input, *env_.clock);
      if (counters) record_traffic_counters(metrics, input);
    }
    if (gauges) next_gauge_sample = now + kGaugeSampleInterval;
    if (counters) next_counter_sample = now + kCounterSampleInterval;
  }

  // Relay values.
  const std::string state = get_status_value(status, "relay_state");
  if (state == "valid") relay_state = 1;
  if (state == "invalid") relay_state = 0;
  if (state == "alloc_failed") relay_state = 2;
  if (state == "disabled") relay_state = 4;
  const auto flag = [&](std::string_view key, bool& field) {
    const std::string value = get_status_value(status, key);
    if (value == "true") field = true;
    if (value == "false") field = false;
  };
  flag("relay_required", relay_required);
  flag("relay_heartbeat_failing", relay_heartbeat_failing);
  recommended_relay_servers.clear();
  const std::string servers = get_status_value(status, "recommended_relay_servers");
  size_t from = 0;
  while (from < servers.size()) {
    const size_t comma = std::min(servers.find(',', from), servers.size());
    if (auto address = common::SocketAddress::parse(
            std::string_view(servers).substr(from, comma - from))) {
      recommended_relay_servers.push_back(*address);
    }
    from = comma + 1;
  }
}

}  // namespace wendral::vpn
