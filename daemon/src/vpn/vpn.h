#pragma once
// The running VPN of one session and its tick: the configuration last
// fetched, the configured peers, the endpoint's own addresses and their
// report, exit-node, subnet, relay and route state, and the due times of the
// periodic work. One record per running VPN, in the registry's VPN table next
// to its session record. The record grows with the steps that fill it.
//
// VPN::tick is one pass of the orchestration: it does nothing unless the VPN
// runs (state 2), then walks a fixed sequence of steps, most of them gated by
// a due time, so a pass that finds nothing due is cheap. Only two steps end a
// pass early: a VPN that is not running, and a host without a local IPv4
// address.
//
// Threads: only the connect thread ticks (the VPN start thread builds the
// record before it is registered). The caller holds the sessions table lock
// and then the VPN table lock, both exclusive, for the whole pass, so every
// blocking call inside runs under them; steps take their own locks after
// them. Log target "quillfern_libwendral::vpn".

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/log_throttle.h"
#include "common/ip_address.h"
#include "common/random.h"
#include "common/socket_address.h"
#include "daemon/src/exception.h"
#include "daemon/src/host/pyxo.h"
#include "daemon/src/vpn/config_peer.h"
#include "daemon/src/vpn/config_peers.h"
#include "daemon/src/vpn/device_client.h"
#include "daemon/src/vpn/metrics.h"
#include "daemon/src/vpn/network_info.h"
#include "daemon/src/vpn/peer_stats.h"
#include "daemon/src/vpn/routes.h"
#include "daemon/src/vpn/relay_backoff.h"
#include "daemon/src/vpn/session_fields.h"
#include "daemon/src/vpn/subnets_behind_endpoints.h"
#include "daemon/src/vpn/tunnel_device.h"
#include "netutils/src/ip_network.h"

namespace wendral::vpn {

// The configuration fetch (fetch_config_checked in production).
using ConfigFetch = std::function<ExResult<nlohmann::json>(network::ClientSession&)>;

// Run states (one byte). 1 is not used.
enum class RunState : uint8_t { BringingUp = 0, Running = 2, Stopping = 3, Stopped = 4 };

// A gap longer than this between passes counts as a suspend.
inline constexpr common::Nanos kSuspendGap = common::Seconds(120);
// Spacing of the client-metrics batches.
inline constexpr common::Nanos kMetricsSendInterval = common::Seconds(60);
// The spacing of matching-subnet polls grows up to this.
inline constexpr uint64_t kSubnetPollIntervalCapMs = 300'000;
// The next spacing: 250 ms on a restart (suspend, address change), else
// doubled up to the cap.
[[nodiscard]] uint64_t next_subnet_poll_interval(uint64_t interval_ms, bool restart);
// The routes are recomputed at least this often.
inline constexpr common::Nanos kRouteUpdateInterval = common::Seconds(5);

// The server-event, outbound-message and telemetry side as the tick uses it.
class TickEvents {
 public:
  virtual ~TickEvents() = default;
  // Restarts the server-event handler when it failed, then handles every
  // queued server event, oldest first ("update_config" raises the session's
  // update_config flag).
  virtual void check_server_notifications(const SessionRef& session) = 0;
  // Queues the wake notice for the session's control service; the session's
  // outbound monitor posts it, retrying while the service cannot be reached.
  virtual void queue_wake_notice(const SessionRef& session) = 0;
  // Queues a client-metrics batch for the telemetry service when telemetry
  // is on; otherwise the batch is dropped.
  virtual void queue_metrics(nlohmann::json batch) = 0;
  // Puts the text into the session's message slot for the front end
  // (queue_handle_message with the session's handle).
  virtual void queue_front_end_text(const SessionRef& session, std::string text) = 0;
  // Hands the text to remote logging (severity 1) when telemetry is on;
  // otherwise drops it.
  virtual void remote_log(std::string_view text) = 0;
};

// Takes the place of the VPN's own metric store (tests count samples through it).
class TickMetrics {
 public:
  virtual ~TickMetrics() = default;
  // Latency and packet loss of one peer.
  virtual void record_quality_gauges(const PeerStats& peer) = 0;
  // Received and sent bytes of one peer, stamped with the current time.
  virtual void record_traffic_counters(const PeerStats& peer) = 0;
};

// What the tick takes from outside; every referent outlives the record.
struct VpnEnvironment {
  const common::Clock* clock = &common::SystemClock::instance();
  // The host's outbound local IPv4 address (network::get_local_ipv4).
  std::function<std::optional<common::IpAddress>()> get_local_ipv4;
  std::shared_ptr<TickEvents> events;  // none: server events, wake notices and metrics are skipped
  TickMetrics* metrics = nullptr;  // none: samples go to the VPN's own store
  // Random choices among equally good peers and among STUN servers.
  common::RandomSource* random = &common::SystemRandom::instance();
  // Runs the `ip route` commands; none: routes are computed and recorded but
  // no command runs.
  RouteCommandRunner run_route_command{};
  // The host's own services that stay outside the exit routes
  // (host_service_exclusions); none: there are none.
  std::function<std::vector<netutils::IpNetwork>(const SessionRef&)> host_route_exclusions{};
  // Fetches the configuration; none: fetch_config_checked.
  std::function<ExResult<nlohmann::json>(const SessionRef&)> fetch_config{};
  // The Pyxo gateway thread's slot; none: the process-wide one.
  std::shared_ptr<pyxo::GatewaySlot> pyxo_slot{};
  // Stops the session's relay connection with the reason (first forgetting
  // the previous relay server when `forget_previous`); none: the record in
  // `relays` is stopped that way (nothing happens without `relays`).
  std::function<void(const SessionRef&, bool forget_previous, std::string_view reason)>
      reset_relay{};
  // The empty wake-up datagram to a peer's OVL address; none: send_to_ovl_addr.
  std::function<void(const common::IpAddress&)> send_wake_datagram{};
  // Environment variables (WENDRAL_STUN); none: all unset.
  std::function<std::optional<std::string>(std::string_view)> read_env{};
  // The registry's connection relays table; none: the relay manager is skipped.
  RelayTable* relays = nullptr;
};

// The environment of a VPN on this host: its outbound local address, `ip`
// route commands through the shell runner, the host's own services kept out
// of the exit routes (the telemetry host among them) and the process
// environment. Events, metrics, relay reset and the configuration fetcher
// stay with their defaults.
[[nodiscard]] VpnEnvironment system_vpn_environment(std::string telemetry_host);

// Gauge and counter samples are taken this often while peers are recorded.
inline constexpr common::Nanos kGaugeSampleInterval = common::Seconds(5);
inline constexpr common::Nanos kCounterSampleInterval = common::Seconds(59);
// A changed quality figure is sent at once, an unchanged one this often.
inline constexpr common::Nanos kQualityReportInterval = common::Seconds(60);

// Values one pass carries from a step to a later one.
struct TickPass {
  bool suspended = false;  // as it stood after suspend detection
  common::IpAddress local_ipv4;
  bool address_report_succeeded = false;
  std::string status;  // the tunnel status text of this pass
  bool public_address_changed = false;
  common::SocketAddress new_public_address;  // when it changed
  // The configured peers of a configuration taken on this pass, until the
  // second part of applying it.
  std::optional<ConfigPeers> new_config_peers;
};

// One empty datagram from an ephemeral port to address:65535, which wakes
// the path to a peer; failures are logged.
void send_to_ovl_addr(const common::IpAddress& address);

class VPN {
 public:
  // The record as the bring-up starts it: BringingUp, not suspended, the last
  // tick at now, peer statistics valid, relay reset suppressed.
  VPN(VpnEnvironment environment, DeviceClient device_client);
  VPN(const VPN&) = delete;
  VPN& operator=(const VPN&) = delete;

  // One pass (see above). `session` is the record this VPN belongs to.
  void tick(const SessionRef& session);

  // Step 10 on a status text already read ("get=1"'s reply; empty when the
  // read failed): the quality text, the peer statistics with their checks,
  // the metric samples and the relay values (tunnel_status.cpp).
  void take_tunnel_status(const SessionRef& session, std::string_view status);

  [[nodiscard]] const VpnEnvironment& environment() const { return env_; }

  // Lines the status read repeats for one peer on every pass: one per peer
  // and minute (get_minimal_interface_peers).
  [[nodiscard]] common::log::Throttle& peer_lines() { return peer_lines_; }

  // The front end's network information (network_info.h), peers in name
  // order; none, with a debug line, while the peer statistics are not valid.
  [[nodiscard]] std::optional<NetworkInfo> collate_statistics() const;

  RunState run_state = RunState::BringingUp;
  common::WallTime last_tick_time{};  // last pass that found a local IPv4 address
  bool suspended = false;
  std::optional<common::MonoTime> ip_change_instant;

  DeviceClient device_client;
  std::unique_ptr<TunnelDevice> device;  // set by bring-up; dropping it stops the device
  std::optional<InterfaceAddress> interface_address;
  std::string dns;  // the DNS search suffix text of the configuration
  uint16_t listen_port = 0;

  // The endpoint's addresses and their report.
  std::optional<common::SocketAddress> public_address;
  std::optional<common::SocketAddress> last_public_address;
  std::optional<common::IpAddress> lan_ip;
  std::optional<uint16_t> lan_port;
  bool address_reported = false;
  common::WallTime next_address_report{};
  uint64_t address_report_backoff_ms = 1000;
  std::string address_signature;
  std::string address_signature_algorithm;

  // Tunnel status.
  std::optional<uint32_t> last_loss_pct;
  common::WallTime next_quality_report{};
  bool peer_stats_valid = true;
  PeerStatsMap peer_stats;
  std::map<EndpointId, PeerTraffic> peer_traffic;
  bool metrics_enabled = false;
  MetricSet metrics;  // samples waiting for the next client-metrics batch
  std::string host_name;  // the "hostname" label of every metric sample
  common::WallTime next_gauge_sample{};
  common::WallTime next_counter_sample{};
  uint8_t relay_state = 0;  // 0 invalid, 1 valid, 2 allocation failed, 4 disabled
  bool relay_required = false;
  bool relay_heartbeat_failing = false;
  std::vector<common::SocketAddress> recommended_relay_servers;
  std::string relay_protocol = "none";  // as last sent to the tunnel
  common::WallTime last_relay_step{};

  // Configuration and peers.
  nlohmann::json config = nlohmann::json::object();
  bool config_refresh_wanted = false;
  common::WallTime config_fetch_not_before{};
  common::Nanos config_fetch_backoff{};
  common::WallTime config_changed_at{};
  common::WallTime config_expiry{};
  ConfigFetch config_fetch;  // how the configuration is fetched again
  ConfigPeers config_peers;
  std::map<std::string, ConfigPeer> added_peers;  // by the peer's public key hex text
  ExitNodeState exit_nodes;
  bool kill_switch = false;
  bool multicast_forwarding = false;
  bool pyxo_gateway = false;
  // The device did not take the three switches above (a failed exchange);
  // every pass sends them again until it does.
  bool device_switches_unsent = false;

  // Subnets, exit-node choice, relay reset, metrics and routes.
  common::Nanos subnet_readdress_window = common::Seconds(10);
  common::Nanos subnet_repoll_guard = common::Millis(1500);
  SubnetsBehindEndpoints subnets;
  std::set<EndpointId> subnet_poll_peers;
  uint64_t subnet_poll_interval_ms = 250;
  common::WallTime next_subnet_poll{};
  bool subnet_poll_now = false;
  std::optional<common::WallTime> exit_node_choice_since;
  bool relay_reset_suppressed = true;
  common::WallTime next_metrics_send{};
  common::WallTime next_route_update{};
  std::vector<netutils::IpNetwork> installed_high_routes;
  std::vector<netutils::IpNetwork> installed_low_routes;
  bool routes_update_wanted = false;

 private:
  // Steps 3 to 5: false ends the pass (no local IPv4 address).
  bool detect_suspend_and_local_address(const SessionRef& session, TickPass& pass);
  // Step 9.
  void trigger_config_refresh(const SessionRef& session, bool reported_before, TickPass& pass);
  // Step 21: on a pass that found a suspend, the wake notice for the control
  // service and a forced handshake with every peer that has a certificate
  // key; otherwise an empty datagram to the OVL addresses of each peer that
  // announced a wake. The notices are emptied either way.
  void handle_wake_events(const SessionRef& session, TickPass& pass);
  // Step 24: once a minute, the collected samples as one batch for the
  // telemetry service; the samples are emptied either way.
  void send_client_metrics(const SessionRef& session, TickPass& pass);

  // Steps that their own parts of the orchestration fill; until then each
  // does nothing and the pass goes on.
  void discover_public_address(const SessionRef& session, TickPass& pass);  // 7
  // After the status read: a new public address the tunnel learnt.
  void read_back_public_address(const SessionRef& session, TickPass& pass);
  void report_addresses(const SessionRef& session, TickPass& pass);      // 8
  void read_tunnel_status(const SessionRef& session, TickPass& pass);  // 10
  void flush_front_end_texts(const SessionRef& session, TickPass& pass);  // 11
  void refresh_configuration(const SessionRef& session, TickPass& pass);  // 12
  void watch_exit_nodes_and_subnets(const SessionRef& session, TickPass& pass);  // 13
  void apply_new_configuration(const SessionRef& session, TickPass& pass);  // 14
  // The configuration's multicast_forwarding, pyxo_gateway and relay protocol
  // to the device; false (each failure logged) when one did not get there.
  bool send_device_switches();
  // After the settings: aliveness polling of a single exit node.
  void poll_single_exit_node(const SessionRef& session, TickPass& pass);
  void step_relay_manager(const SessionRef& session, TickPass&) {      // 15
    ConnectionRelay::step(session, *this);
  }
  void run_pyxo_gateway(const SessionRef& session, TickPass& pass);     // 16
  void renew_expired_key(const SessionRef& session, TickPass& pass);    // 17
  void note_address_changes(const SessionRef& session, TickPass& pass);  // 18
  void update_routes(const SessionRef& session, TickPass& pass);       // 19
  void reset_relay_after_change(const SessionRef& session, TickPass& pass);  // 20
  void upload_new_key(const SessionRef& session, TickPass& pass);       // 22
  void report_failures(const SessionRef& session, TickPass& pass);     // 23

  VpnEnvironment env_;
  common::log::Throttle peer_lines_{*env_.clock, 1, common::Seconds(60)};
};

}  // namespace wendral::vpn
