#pragma once
// VPN bring-up: a started session and its freshly fetched configuration become
// a running VPN. The host interface is prepared with `ip` through the shell
// runner, the tunnel device is created in process, configured through its text
// API (relay protocol, listen port, host certificate, keys, handshake method,
// handshake-init MTU, peers), the DNS search suffix applied (or removed, when
// it is switched off or the control service names no domain) and the
// rotating key uploaded when due.
//
// Only our own tunnel is touched: the interface name is checked before any
// command, and an existing link of that name that is not a TUN device stops
// the bring-up before anything runs. Everything the device or the
// configuration can make fail returns an Exception; nothing here ends the
// process.
//
// Runs on the VPN start thread with the session record held under the
// registry's sessions lock. Log target "quillfern_libwendral::vpn" (device-API
// steps "quillfern_libwendral::vpninterface").

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/ip_address.h"
#include "common/socket_address.h"
#include "daemon/src/control/session_tables.h"
#include "daemon/src/exception.h"
#include "daemon/src/host/shell_runner.h"
#include "daemon/src/host/utils_unix_host.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/keys/keypair_data.h"
#include "daemon/src/vpn/device_operations.h"
#include "daemon/src/vpn/tunnel_device.h"
#include "daemon/src/vpn/vpn.h"
#include "netutils/src/ip_network.h"
#include "pq_glenwick/src/device/device_config.h"

namespace wendral::vpn {

// "address/prefix": the address must parse in full (IPv4 or IPv6); the prefix
// is the text up to a second "/", decimal with one optional "+", 0 to 255;
// an empty, non-numeric or too large prefix, or no "/", gives 32.
[[nodiscard]] std::optional<InterfaceAddress> parse_interface_address(std::string_view text);

// 1 to 15 letters, digits, "_", "." or "-", and neither "." nor "..": a name
// that can only ever be one `ip` argument and one file name
// (ipc::is_valid_interface_name, which the configuration is validated with).
[[nodiscard]] bool interface_name_allowed(std::string_view name);

// What a link of the interface's name is, looked up in the calling thread's
// network namespace.
enum class LinkKind : uint8_t { Absent, Tun, Other };
[[nodiscard]] LinkKind link_kind(const std::string& name);

// The fields of the session record that bring-up reads or writes; the
// session builds it (the orchestration does not know the record's type).
struct BringUpSession {
  explicit BringUpSession(SessionRef session) : ref(session) {}

  SessionRef ref;
  network::SessionTables* tables = nullptr;  // for "/status Running"
  network::SessionHandle handle = 0;
  std::string interface_name;
  uint16_t mtu = 1420;
  uint16_t local_listen_port = 0;
  std::optional<std::string> socket_api_path;
  std::optional<std::string> tunnel_interface_path;
  uint16_t injection_port = 0;
  bool apply_dns_search_suffix = false;
  std::string handshake_method;
  std::optional<common::IpAddress> public_ipv4;
  std::optional<common::IpAddress> dns_server;  // the device's port-53 address
  std::optional<uint16_t> init_mtu;             // none: automatic
  // Key data parts; absent key data is a failure.
  const key::Certificate* handshake_cert = nullptr;
  const common::SecretBytes* pq_secret_key = nullptr;
  std::optional<key::KeypairData>* rotating_key = nullptr;
  // Written.
  bool* log_events = nullptr;
  std::vector<netutils::IpNetwork>* exclusions = nullptr;
  common::WallTime* stun_check_due = nullptr;
};

// What the VPN start thread fetched.
struct FetchedConfig {
  nlohmann::json config;
  common::WallTime expiry{};
  common::WallTime fetched_at{};
  common::WallTime an_hour_before{};
  // How the VPN fetches it again (the tick's refresh).
  ConfigFetch fetch;
};

using DeviceFactory = std::function<ExResult<std::unique_ptr<TunnelDevice>>(
    const std::string& name, glenwick::device::DeviceConfig config)>;

// The in-process device (DeviceHandle::open); a failure gives TunnelCreationFailed
// "Could not create new tunnel {name} device handle: {error}". Dropping the
// device removes its API socket file.
[[nodiscard]] DeviceFactory real_device_factory();

// Pushes the configured peers to the device: the interface peers of the
// status text reconciled with the record's configured peers.
void push_configured_peers(VPN& vpn, const SessionRef& session, const std::string& device_status);

// Parts of bring-up that belong elsewhere or that tests replace.
struct BringUpServices {
  DeviceFactory open_device = real_device_factory();
  // The device's settle pause after creation, and the bound of the wait for
  // its listen sockets (polled every 50 ms; a destroyed session ends it).
  std::chrono::milliseconds settle{1000};
  std::chrono::milliseconds listen_wait{30'000};
  std::chrono::milliseconds listen_poll{50};
  std::function<void(std::chrono::nanoseconds)> sleep;  // none: sleeps
  std::function<LinkKind(const std::string&)> link_kind = vpn::link_kind;
  routing_linux::ShellSettings shell;
  utils_unix::ResolvedPaths resolved;
  const common::Clock* clock = &common::SystemClock::instance();
  // The session's outbound message monitor (step 2); its error ends the bring-up.
  std::function<ExResult<void>()> start_outbound_monitor;
  // The NAT-opening datagram to a peer's address from the listen port.
  std::function<void(const common::SocketAddress&, uint16_t local_port)> send_nat_packet =
      vpn::send_nat_packet;
  // Pushes the configured peers to the device.
  std::function<void(VPN&, const SessionRef&, const std::string& device_status)> update_peers =
      push_configured_peers;
  // The telemetry handle's switch; the record samples metrics only when on.
  bool telemetry_enabled = false;
  VpnEnvironment environment;
};

// The bring-up's 32 steps; the new VPN record, running, or the first failure
// (nothing of the VPN remains: a device already made is dropped).
[[nodiscard]] ExResult<std::unique_ptr<VPN>> bring_up(BringUpSession& session,
                                                      const FetchedConfig& fetched,
                                                      const BringUpServices& services);

}  // namespace wendral::vpn
