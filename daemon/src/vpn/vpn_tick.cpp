// One pass of the orchestration over a VPN record: the fixed order of the
// steps and the gates between them. The start of the pass, suspend detection,
// the local address check, suspend recovery, the configuration-refresh
// trigger, the wake notice and the client-metrics batch live here; every
// other step belongs to its own part of the orchestration and is only called
// from here.

#include "common/log.h"
#include "daemon/src/dns/default_interface.h"
#include "daemon/src/host/env.h"
#include "daemon/src/vpn/vpn.h"

namespace wendral::vpn {

VpnEnvironment system_vpn_environment(std::string telemetry_host) {
  VpnEnvironment env;
  env.get_local_ipv4 = [] { return network::get_local_ipv4(); };
  env.run_route_command = shell_route_runner();
  env.host_route_exclusions = [host = std::move(telemetry_host)](const SessionRef& session) {
    return host_service_exclusions(session, host);
  };
  env.read_env = env::process();
  return env;
}

VPN::VPN(VpnEnvironment environment, DeviceClient client)
    : last_tick_time(environment.clock->wall_now()),
      device_client(std::move(client)),
      env_(std::move(environment)) {}

void VPN::tick(const SessionRef& session) {
  session.client.errors.clear();  // 1: this pass's control-service failures only
  if (run_state != RunState::Running) return;  // 2
  TickPass pass;
  if (!detect_suspend_and_local_address(session, pass)) return;  // 3 to 5
  if (env_.events) env_.events->check_server_notifications(session);  // 6
  discover_public_address(session, pass);                                         // 7
  const bool reported_before = address_reported;
  if (!address_reported && env_.clock->wall_now() >= next_address_report &&
      (public_address || lan_ip)) {
    report_addresses(session, pass);  // 8
  }
  trigger_config_refresh(session, reported_before, pass);  // 9
  read_tunnel_status(session, pass);
  flush_front_end_texts(session, pass);
  refresh_configuration(session, pass);
  watch_exit_nodes_and_subnets(session, pass);
  apply_new_configuration(session, pass);
  poll_single_exit_node(session, pass);
  step_relay_manager(session, pass);
  run_pyxo_gateway(session, pass);
  renew_expired_key(session, pass);
  note_address_changes(session, pass);
  update_routes(session, pass);
  reset_relay_after_change(session, pass);
  handle_wake_events(session, pass);
  upload_new_key(session, pass);
  report_failures(session, pass);
  send_client_metrics(session, pass);
}

bool VPN::detect_suspend_and_local_address(const SessionRef& session, TickPass& pass) {
  const common::WallTime now = env_.clock->wall_now();
  if (now - last_tick_time > kSuspendGap && !suspended) {
    common::log::debug(kVpnTarget, "Setting suspend flag");
    suspended = true;
  }
  pass.suspended = suspended;
  const auto local = env_.get_local_ipv4 ? env_.get_local_ipv4() : std::nullopt;
  if (!local) return false;  // last_tick_time stays: the gap keeps growing
  last_tick_time = now;
  pass.local_ipv4 = *local;
  if (suspended) {
    common::log::debug(kVpnTarget, "Need to recover from suspend or network outage");
    session.client.http_client.reset();  // the next request builds fresh connections
    session.client.name_resolution.dns_cache.clear();
    common::log::debug(kVpnTarget, "DNS cache cleared following suspend recovery");
    suspended = false;
  }
  return true;
}

void VPN::trigger_config_refresh(const SessionRef& session, bool reported_before,
                                 TickPass& pass) {
  pass.address_report_succeeded = !reported_before && address_reported;
  if (pass.address_report_succeeded) config_refresh_wanted = true;
  if (session.fields.update_config) {
    session.fields.update_config = false;
    config_refresh_wanted = true;
  }
  if (env_.clock->wall_now() >= config_expiry) config_refresh_wanted = true;
}

void VPN::send_client_metrics(const SessionRef& session, TickPass&) {
  const common::WallTime now = env_.clock->wall_now();
  if (now < next_metrics_send) return;
  common::log::debug(kVpnTarget, "Sending client metrics");
  nlohmann::json batch =
      to_json(metrics, host_name, session.client.username, session.client.vpn_server);
  metrics.clear();
  if (env_.events) env_.events->queue_metrics(std::move(batch));
  next_metrics_send = now + kMetricsSendInterval;
}

}  // namespace wendral::vpn
