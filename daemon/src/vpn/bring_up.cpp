// VPN bring-up, in a fixed order: configuration reads, the host interface with
// `ip`, the device, its configuration through the text API, peers, DNS suffix
// and key upload. Safe forms applied here:
//  - the interface name is checked before any command (interface_name_allowed);
//  - an existing link of that name is cleaned up only when it is a TUN device:
//    any other link stops the bring-up before a command runs;
//  - the host certificate's private key never reaches the log;
//  - a "set=1" the device refuses to take, a handshake certificate of another
//    kind and a device whose listen sockets never open are TunnelCreationFailed,
//    not the end of the process;
//  - the wait for the listen sockets is bounded and ends on Destroy.
#include "daemon/src/vpn/bring_up.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "daemon/src/control/keypair_to_server.h"
#include "daemon/src/host/strings.h"
#include "daemon/src/vpn/config_values.h"
#include "daemon/src/vpn/interface_peers.h"
#include "daemon/src/vpn/peer_reconciliation.h"
#include "pq_glenwick/src/device_unix/device_handle.h"
#include "pq_glenwick/src/device_unix/turn_client_unix.h"
#include "wendral_ipc/src/config.h"

namespace wendral::vpn {
namespace log = common::log;

namespace {


Exception tunnel_failure(std::string message) {
  return Exception(ExceptionType::TunnelCreationFailed, std::move(message));
}

// The in-process device behind the factory. Dropping it stops the device,
// then removes the API socket file the device made (the engine leaves it for
// the next device of the name), unless the path holds another file by then.
class InProcessDevice final : public TunnelDevice {
 public:
  explicit InProcessDevice(std::unique_ptr<glenwick::device_unix::DeviceHandle> handle)
      : handle_(std::move(handle)), api_path_(handle_->api_path()) {
    struct stat st {};
    if (::lstat(api_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      api_file_.emplace(st.st_dev, st.st_ino);
    }
  }
  ~InProcessDevice() override {
    handle_.reset();
    struct stat st {};
    if (api_file_ && ::lstat(api_path_.c_str(), &st) == 0 &&
        *api_file_ == std::pair<dev_t, ino_t>(st.st_dev, st.st_ino)) {
      (void)::unlink(api_path_.c_str());
    }
  }
  InProcessDevice(const InProcessDevice&) = delete;
  InProcessDevice& operator=(const InProcessDevice&) = delete;
  bool listening() const override { return handle_->device()->read()->udp4() != nullptr; }

  common::Status turn_allocate(const common::SocketAddress& server, std::string_view username,
                               std::string_view password) override {
    namespace device = glenwick::device;
    // The device stays read-locked for the whole allocation, so nothing
    // replaces its TURN relay record meanwhile.
    const auto held = handle_->device()->read();
    const std::shared_ptr<device::TurnAdmin> admin = held->turn_admin();
    if (!admin) return common::fail("Turn admin not set");
    device::TurnRelay::Shared record = *admin->read();
    if (!record) return common::fail("Turn admin not set");
    device::TurnRelay::set_username(*record, username);
    device::TurnRelay::set_password(*record, password);
    device::TurnRelay::set_server(*record, server);
    glenwick::device_unix::UnixTurnAllocator allocator;
    return device::TurnRelay::allocate_blocking(*record, allocator);
  }

  std::optional<common::SocketAddress> relayed_address() const override {
    namespace device = glenwick::device;
    const auto held = handle_->device()->read();
    if (const std::shared_ptr<device::TurnAdmin>& admin = held->turn_admin()) {
      device::TurnRelay::Shared record = *admin->write();
      if (record) {
        if (auto address = record->read()->relayed_addr) return address;
      }
    }
    const auto& transport = held->turn_socket();
    if (!transport || transport->kind() != device::UDPSocket::Kind::Relayed) return std::nullopt;
    return static_cast<const device::RelayTransport&>(*transport).relayed_addr();
  }

 private:
  std::unique_ptr<glenwick::device_unix::DeviceHandle> handle_;
  std::string api_path_;
  std::optional<std::pair<dev_t, ino_t>> api_file_;  // the socket file it made
};

const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const nlohmann::json* first_endpoint(const nlohmann::json& config) {
  const auto* endpoints = member(config, "endpoints");
  if (endpoints == nullptr || !endpoints->is_array() || endpoints->empty()) return nullptr;
  return &(*endpoints)[0];
}

bool flag(const nlohmann::json& config, std::string_view key) {
  const auto* c = member(config, "config");
  const auto* v = c == nullptr ? nullptr : member(*c, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// "set=1" with a body whose failure ends the bring-up with `what`.
ExResult<std::string> set_or_fail(const DeviceClient& client, const SetBody& body,
                                  std::string_view what) {
  auto text = body.joined();
  if (!text) return common::fail(tunnel_failure(fmt::format("{}: {}", what, text.error().message)));
  auto reply = wg_send(client, "set=1", *text);
  if (!reply) return common::fail(tunnel_failure(fmt::format("{}: {}", what, reply.error().debug())));
  return reply;
}

// The listen port of a device status: the first "listen_port=" line, 0 when
// there is none or its value is no port.
uint16_t reported_listen_port(std::string_view status) {
  constexpr std::string_view kKey = "listen_port=";
  size_t start = 0;
  while (start <= status.size()) {
    size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(start, end - start);
    if (line.starts_with(kKey)) return strings::parse_u16(line.substr(kKey.size())).value_or(0);
    start = end + 1;
  }
  return 0;
}

ExResult<void> run(std::string_view command, const BringUpServices& services) {
  auto r = routing_linux::run_shell_command(command, services.shell);
  if (!r) return common::fail(r.error());
  return {};
}

bool destroyed(const BringUpSession& s) {
  return s.tables != nullptr && s.tables->get_session_status(s.handle) ==
                                    network::SessionStatus::Destroy;
}

}  // namespace

std::string InterfaceAddress::text() const { return fmt::format("{}/{}", ip.to_string(), prefix); }

std::optional<InterfaceAddress> parse_interface_address(std::string_view text) {
  const size_t slash = text.find('/');
  auto ip = common::IpAddress::parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  uint8_t prefix = 32;
  if (slash != std::string_view::npos) {
    std::string_view rest = text.substr(slash + 1);
    rest = rest.substr(0, rest.find('/'));
    const auto value = strings::parse_u16(rest);
    if (value && *value <= 255) prefix = static_cast<uint8_t>(*value);
  }
  return InterfaceAddress{*ip, prefix};
}

bool interface_name_allowed(std::string_view name) { return ipc::is_valid_interface_name(name); }

LinkKind link_kind(const std::string& name) {
  // A socket of the calling thread's namespace: /sys shows the namespace it
  // was mounted in, which need not be ours.
  common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return LinkKind::Other;  // cannot tell: touch nothing
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  if (::ioctl(fd.get(), SIOCGIFINDEX, &request) != 0) {
    return errno == ENODEV ? LinkKind::Absent : LinkKind::Other;
  }
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  request.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(fd.get(), SIOCETHTOOL, &request) != 0) return LinkKind::Other;
  info.driver[sizeof(info.driver) - 1] = '\0';
  return std::strcmp(info.driver, "tun") == 0 ? LinkKind::Tun : LinkKind::Other;
}

void push_configured_peers(VPN& vpn, const SessionRef& session, const std::string& device_status) {
  update_peers_to_reflect_config(vpn, session, vpn.config_peers,
                                 get_minimal_interface_peers(device_status, *vpn.environment().clock,
                                                             &vpn.peer_lines()));
}

DeviceFactory real_device_factory() {
  return [](const std::string& name,
            glenwick::device::DeviceConfig config) -> ExResult<std::unique_ptr<TunnelDevice>> {
    auto handle = glenwick::device_unix::DeviceHandle::open(name, std::move(config));
    if (!handle) {
      return common::fail(tunnel_failure(fmt::format(
          "Could not create new tunnel {} device handle: {}", name, handle.error().to_string())));
    }
    return std::unique_ptr<TunnelDevice>(std::make_unique<InProcessDevice>(std::move(*handle)));
  };
}

ExResult<std::unique_ptr<VPN>> bring_up(BringUpSession& session, const FetchedConfig& fetched,
                                        const BringUpServices& services) {
  const nlohmann::json& config = fetched.config;
  const std::string& name = session.interface_name;
  const auto pause = [&](std::chrono::nanoseconds d) {
    if (services.sleep) {
      services.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };

  // 1. Log events.
  const bool log_events = flag(config, "log_events");
  log::debug(kVpnTarget, "Log events set to {}", log_events);
  if (session.log_events != nullptr) *session.log_events = log_events;

  // 2. Outbound monitor (which logs its start).
  if (services.start_outbound_monitor) {
    if (auto r = services.start_outbound_monitor(); !r) return common::fail(r.error());
  }

  // 3. Interface address.
  log::debug(kConfigTarget, "Get interface vpn address from {}",
             log::lazy([&] { return config.dump(); }));
  const nlohmann::json* endpoint = first_endpoint(config);
  const nlohmann::json* econfig = endpoint == nullptr ? nullptr : member(*endpoint, "config");
  const nlohmann::json* iface = econfig == nullptr ? nullptr : member(*econfig, "interface");
  const nlohmann::json* address_json = iface == nullptr ? nullptr : member(*iface, "address");
  std::optional<InterfaceAddress> address;
  if (address_json != nullptr && address_json->is_string()) {
    address = parse_interface_address(address_json->get_ref<const std::string&>());
  }
  if (!address) {
    return ex(ExceptionType::ConfigurationIncomplete,
              "Endpoint IP from server is invalid, cannot start VPN");
  }
  const std::string address_text = address->text();

  // 4. DNS text.
  log::debug(kConfigTarget, "Get dns address from {}", log::lazy([&] { return config.dump(); }));
  const nlohmann::json* dns_json = member(*endpoint, "dns");
  const std::string dns = dns_json != nullptr && dns_json->is_string() ? dns_json->get<std::string>() : "";

  // 5. The name decides every command below and the API socket's file name.
  if (!interface_name_allowed(name)) {
    return common::fail(tunnel_failure(fmt::format("Invalid interface name {:?}", name)));
  }
  log::debug(kVpnTarget, "Bringing up vpn {} on addr {} port {}...", name, address_text,
             session.local_listen_port);

  // 6.-8. Exit-node flag, a first reading of the peers, NAT ports.
  ExitNodeState first_exit_nodes;
  first_exit_nodes.this_endpoint_is_exit_node = this_endpoint_is_exit_node(config);
  {
    const ConfigPeers first = get_peers_from_config(config, session.ref, {}, first_exit_nodes);
    log::debug(kVpnTarget, "Open config NAT ports for interface {}", name);
    if (services.send_nat_packet) {
      for (const auto& [id, peer] : first) {
        for (const auto* a : {&peer.addressinfo.lan_addr_v4, &peer.addressinfo.public_addr_v4,
                              &peer.addressinfo.relay_addr_v4}) {
          if (*a) services.send_nat_packet(**a, session.local_listen_port);
        }
      }
    }
    log::debug(kVpnTarget, "Port opening ends.");
  }

  // 9. Clean-up of an earlier tunnel of ours; a link that is not a TUN device
  // belongs to someone else, and with no link there is nothing to clean up
  // (the commands would only fail, each with an error line).
  const LinkKind existing = services.link_kind(name);
  if (existing == LinkKind::Other) {
    return common::fail(tunnel_failure(fmt::format(
        "Interface {} exists and is not a tunnel device; it is left as it is", name)));
  }
  if (existing == LinkKind::Absent) {
    log::debug(kVpnTarget, "No interface {} yet: nothing to clean up", name);
  } else {
    for (const std::string& command :
         {fmt::format("ip addr del {} dev {}", address_text, name),
          fmt::format("ip addr flush dev {}", name), fmt::format("ip link del dev {}", name)}) {
      if (auto r = run(command, services); !r) return common::fail(r.error());
    }
  }

  // 10.-12. Device.
  log::debug(kVpnTarget, "# ip link add {} type glenwick", name);
  log::debug(kDeviceClientTarget, "Attempting to create tunnel {}", name);
  glenwick::device::DeviceConfig device_config;
  device_config.tunnel_interface_path_external = session.tunnel_interface_path;
  device_config.socket_api_path = session.socket_api_path;
  device_config.injection_port = session.injection_port;
  if (session.dns_server) {
    *device_config.dns_address->write() = common::SocketAddress(*session.dns_server, 53);
  }
  auto device = services.open_device(name, std::move(device_config));
  if (!device) return common::fail(device.error());
  pause(services.settle);

  // 13. Address.
  log::debug(kVpnTarget, "set v4 address to '{}'", address_text);
  if (auto r = run(fmt::format("ip address add {} dev {}", address_text, name), services); !r) {
    return common::fail(r.error());
  }

  // 14. The record, with its relay protocol.
  DeviceClient client{name, session.socket_api_path, {}};
  auto vpn = std::make_unique<VPN>(services.environment, client);
  vpn->device = std::move(*device);
  vpn->config = config;
  vpn->config_expiry = fetched.expiry;
  vpn->config_fetch = fetched.fetch;
  vpn->metrics_enabled = services.telemetry_enabled;
  vpn->config_changed_at = fetched.fetched_at;
  vpn->interface_address = *address;
  vpn->dns = dns;
  vpn->public_address =
      session.public_ipv4 ? std::optional(common::SocketAddress(*session.public_ipv4, 0)) : std::nullopt;
  vpn->host_name = session.ref.client.client_host_name;
  vpn->exit_nodes.this_endpoint_is_exit_node = first_exit_nodes.this_endpoint_is_exit_node;
  for (auto* due : {&vpn->next_quality_report, &vpn->next_gauge_sample, &vpn->next_counter_sample,
                    &vpn->next_metrics_send, &vpn->next_route_update, &vpn->next_address_report,
                    &vpn->next_subnet_poll}) {
    *due = fetched.an_hour_before;
  }
  vpn->last_tick_time = fetched.fetched_at;
  {
    std::string protocol = connection_relay_protocol(config);
    if (protocol != "udp" && protocol != "auto" && protocol != "none") protocol = "auto";
    if (protocol != vpn->relay_protocol) {
      if (auto r = set_or_fail(client, SetBody().add("relay_protocol", protocol),
                               "Fatal: Could not set relay protocol");
          !r) {
        return common::fail(r.error());
      }
      vpn->relay_protocol = protocol;
    }
  }
  vpn->kill_switch = flag(vpn->config, "kill_switch");

  // 15. Listen port.
  if (auto r = set_or_fail(client,
                           SetBody().add("listen_port", std::to_string(session.local_listen_port)),
                           "Fatal: Could not set interface listen port");
      !r) {
    return common::fail(r.error());
  }
  vpn->listen_port = reported_listen_port(wg_get(client));
  if (vpn->listen_port == 0) {
    log::warn(kVpnTarget, "WARNING - interface listen port reported as 0, VPN may refuse to listen.");
  }
  log::debug(kVpnTarget, "Active interface listen port={}", vpn->listen_port);
  log::debug(kVpnTarget, "public ip:port='{}'",
             session.public_ipv4 ? session.public_ipv4->to_string() : std::string("None"));

  // 16.-17. Host certificate.
  if (session.handshake_cert == nullptr || session.pq_secret_key == nullptr ||
      session.rotating_key == nullptr || !*session.rotating_key) {
    return common::fail(tunnel_failure("Key data should have existed by now"));
  }
  const key::Certificate& cert = *session.handshake_cert;
  if (cert.algorithm != key::kHandshakeCertAlgorithm) {
    return common::fail(tunnel_failure(
        fmt::format("Host certificate of kind {:?} cannot be used; \"ed25519\" expected",
                    cert.algorithm)));
  }
  const std::string cert_public_hex = common::hex_encode(cert.public_key);
  log::debug(kDeviceClientTarget, ">>>>> Set interface cert privkey to <redacted>");
  log::debug(kDeviceClientTarget, ">>>>> Set interface cert pubkey to {}", cert_public_hex);
  if (auto r = set_or_fail(client,
                           SetBody()
                               .add("host_cert_private_key", common::hex_encode(cert.private_key.span()))
                               .add("host_cert_public_key", cert_public_hex),
                           "Fatal: Could not set interface cert private key");
      !r) {
    return common::fail(r.error());
  }

  // 18.-20. Keys and handshake method.
  if (auto r = set_or_fail(client,
                           SetBody().add("private_key", (*session.rotating_key)->private_key.hex_text),
                           "Fatal: Could not set interface private key");
      !r) {
    return common::fail(r.error());
  }
  if (auto r = set_or_fail(client,
                           SetBody().add("pq_private_key",
                                         common::hex_encode(session.pq_secret_key->span())),
                           "Fatal: Could not set interface pq private key");
      !r) {
    return common::fail(r.error());
  }
  log::debug(kVpnTarget, "Setting handshake method to {}", session.handshake_method);
  if (auto r = set_or_fail(client,
                           SetBody().add("encryption",
                                         "P2P_HANDSHAKE_METHOD=" + session.handshake_method),
                           "Fatal: Could not set P2P_HANDSHAKE_METHOD");
      !r) {
    return common::fail(r.error());
  }
  // The device takes no such key (it answers errno 22): the reply is dropped.
  const std::string init_mtu = session.init_mtu ? std::to_string(*session.init_mtu) : "auto";
  log::debug(kDeviceClientTarget, "Setting handshake init packet max mtu to {}", init_mtu);
  if (auto r = set_or_fail(client, SetBody().add("init_mtu", init_mtu),
                           "Fatal: Could not set handshake init packet max mtu");
      !r) {
    return common::fail(r.error());
  }

  // 21.-22. Wait for the listen sockets.
  log::debug(kVpnTarget, "            (interface {} session.handshake_certificate.public()={})",
             name, cert_public_hex);
  log::debug(kVpnTarget, "start tunnel {}...", name);
  for (std::chrono::milliseconds waited{0}; !vpn->device->listening(); waited += services.listen_poll) {
    if (waited >= services.listen_wait || destroyed(session)) {
      return common::fail(tunnel_failure(
          fmt::format("Tunnel {} did not open its listen sockets", name)));
    }
    pause(services.listen_poll);
  }

  // 23. Link up.
  if (auto r = run(fmt::format("ip link set mtu {} up dev {}", session.mtu, name), services); !r) {
    return common::fail(r.error());
  }

  // 24.-26. Exclusions, configured peers, networks several peers expose.
  if (session.exclusions != nullptr) *session.exclusions = custom_exclude_list(vpn->config);
  ConfigPeers peers = get_peers_from_config(vpn->config, session.ref, {}, vpn->exit_nodes);
  for (auto& [id, peer] : peers) peer.allowed_ips_for_routing = peer.allowed_ips_from_config;
  // Networks that two or more peers expose leave their exposers' routing
  // lists; the result is not committed (the tick does that).
  const SubnetExposers shared = subnets_behind_endpoints_update(vpn->subnets, peers, std::nullopt);
  for (const auto& [subnet, exposers] : shared) {
    for (const EndpointId& id : exposers) {
      auto it = peers.find(id);
      if (it == peers.end()) continue;
      std::erase(it->second.allowed_ips_for_routing, subnet);
    }
  }
  for (auto& [id, peer] : peers) vpn->config_peers.insert_or_assign(id, std::move(peer));

  // 27. Peers on the device.
  const std::string status = wg_get(client);
  if (services.update_peers) services.update_peers(*vpn, session.ref, status);
  vpn->run_state = RunState::Running;

  // 28. The front end.
  if (session.tables != nullptr) session.tables->queue_handle_message(session.handle, "/status Running");

  // 29. DNS search suffix. No name from the control service means no domain
  // to apply, which is no failure: the drop-in of an earlier name goes, as
  // when the suffix is switched off.
  if (session.apply_dns_search_suffix && !dns.empty()) {
    if (auto r = utils_unix::apply_dns_search_suffix(dns, services.resolved); !r) {
      log::error(kVpnTarget, "Error applying DNS search suffix: {}", r.error().debug());
    }
  } else {
    if (session.apply_dns_search_suffix) log::debug(kVpnTarget, "No DNS search suffix to apply");
    if (auto r = utils_unix::remove_dns_search_suffix(services.resolved); !r) {
      log::error(kVpnTarget, "Error removing DNS search suffix: {}", r.error().debug());
    }
  }

  // 30. The first tick checks the public address.
  if (session.stun_check_due != nullptr) *session.stun_check_due = services.clock->wall_now();

  // 31. Key upload.
  auto& rotating = *session.rotating_key;
  if (!rotating->activated && rotating->next_upload_attempt <= services.clock->wall_now()) {
    // What the upload has for the user waits for the first tick's flush.
    keypair_to_server::send_keypair(session.ref.client, rotating, session.ref.fields.front_end_texts,
                                    /*reset=*/true);
    keypair_to_server::schedule_time_update(*services.clock, rotating);
  }
  return vpn;
}

}  // namespace wendral::vpn
