#pragma once
// The session record: the daemon's state towards the control service for one
// VPN start. Its client part (network::ClientSession: identity, server, request
// headers, connection) is what a control-service client needs; the session
// part adds the tunnel's settings, the start's settings and state, and the key
// material. Settings arrive one at a time as a key and a text value
// (set_config), from the VPN start thread, session start and the registry's
// by-handle setter alike.
//
// Threads: one at a time. Before the registry takes the record only its
// creator touches it; afterwards every access holds the registry's sessions
// write lock (Registry::sessions). sleep_unless_destroyed, called with that
// lock held, takes only the status table's lock. Log target
// "quillfern_libwendral::session"; the auth token, cookies and keys never
// reach a log line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/ip_address.h"
#include "common/random.h"
#include "common/socket_address.h"
#include "daemon/src/control/client_session.h"
#include "daemon/src/exception.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/session/outbound_channel.h"
#include "daemon/src/keys/keypair_data.h"
#include "daemon/src/vpn/session_fields.h"
#include "netutils/src/ip_network.h"

namespace glenwick::device_unix {
class DirectUdpSocket;
}

namespace wendral::session {

inline constexpr std::string_view kSessionTarget = "quillfern_libwendral::session";

class Registry;
struct StartServices;

// The session's current key material, made by session start.
struct KeyData {
  key::PqKeyPair pq_keypair;
  std::optional<key::KeypairData> rotating_key;  // none only while bring-up has none to upload
  key::Certificate handshake_cert;
  key::Certificate signing_cert;
};

// True exactly when the text, lower-cased (Unicode), is "true", "yes" or "1".
[[nodiscard]] bool parse_truthy(std::string_view text);

struct Session : network::ClientSession {
  static constexpr uint16_t kDefaultMtu = 1420;

  // A new record with the start values below; nothing opened or registered.
  // `host` answers "~" in key_dir (HOME, the user database); `clock`,
  // `random` and `host` must outlive the session.
  explicit Session(std::string session_name,
                   const common::Clock& clock = common::SystemClock::instance(),
                   common::RandomSource& random = common::SystemRandom::instance(),
                   const key::Host& host = key::Host::system());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Tunnel and start settings (the client part holds identity and server).
  std::string key_dir;
  std::string temp_dir;
  uint16_t local_listen_port = 0;
  uint16_t mtu = kDefaultMtu;
  std::optional<uint16_t> init_mtu;  // none: automatic
  bool apply_dns_search_suffix = false;
  bool session_listener = false;
  std::optional<std::string> socket_api_path;
  std::optional<std::string> tunnel_interface_path;
  // The UDP socket bound for tunnel_interface_path, held open until the tunnel
  // takes over its address or the setting changes.
  std::shared_ptr<glenwick::device_unix::DirectUdpSocket> tunnel_socket;

  // Settings session start insists on; each name goes when its key is set.
  std::vector<std::string> required_settings = {"interface_name", "key_dir",  "local_listen_port",
                                                "temp_dir",       "username", "vpn_server"};
  std::string signing_algorithm = "Dilithium5";  // until the control service names its own
  std::string handshake_method = "QuillfernPQ";
  std::optional<KeyData> key_data;
  uint16_t secure_relay_port = 8080;
  uint32_t max_connection_attempts = 0;  // 0: no bound
  uint16_t injection_port = 0;
  // Relay servers, STUN servers, peer key update cache, "update_config".
  vpn::SessionVpnFields vpn_fields;
  // Notices for the control service and their monitor; dropping the record
  // stops the monitor and waits for it.
  OutboundChannel outbound;

  // Set by the VPN tick once it learns the endpoint's public IPv4 address;
  // the registration names it.
  std::optional<common::IpAddress> public_ipv4;
  // Kept beside the public address; absent unless set. Its address, with
  // port 53, is the tunnel device's DNS address.
  std::optional<common::SocketAddress> public_socket_address;
  bool turn_check_passed = false;
  // Written by the VPN bring-up.
  bool log_events = false;
  nlohmann::json key_policy = nlohmann::json::object();

  // The session as orchestration code takes it.
  [[nodiscard]] vpn::SessionRef vpn_ref() {
    return {*this, vpn_fields, key_dir, &key_policy, key_data ? &key_data->rotating_key : nullptr};
  }

  // One setting by key (exact, case-sensitive). Unknown key: InvalidKey "Key
  // '{key}' is invalid"; a value a key refuses: InvalidValue (empty
  // client_host_name, a port that is no number, an address that cannot be
  // bound). A refused value changes nothing; numbers are decimal with one
  // optional "+"; mtu and init_mtu fall back to 1420 and automatic instead of
  // failing. server_csrftoken and server_sessionid set cookies.
  [[nodiscard]] ExResult<void> set_config(std::string_view key, std::string value);

  // Sets the cookie `name` in the "Cookie" request header (appended when
  // missing) and returns the header's new value: the same name is replaced,
  // or removed for an empty value; a new name is added, also with an empty
  // value; other cookies keep their order, trimmed, joined by "; ".
  std::string set_cookie(std::string_view name, std::string_view value);

  // Pauses about half a second. Fails with ClientRequestedToStop "The session
  // was destroyed" when, at the start of the pause, the registry marks the
  // session Destroy. An unregistered session just pauses.
  [[nodiscard]] ExResult<void> sleep_unless_destroyed();

  // Debug "Queueing message {text}", then the registry's waiting
  // queue_handle_message for this session.
  void queue_message(std::string text);

  // The registry that holds the record; none before it is registered.
  [[nodiscard]] Registry* registry() const { return registry_; }
  [[nodiscard]] const key::Host& host() const { return *host_; }

  // Session start (session_start.cpp): required settings, keys, login,
  // algorithms, certificate update, registration and approval, rotating key,
  // TURN servers. Runs under the registry's sessions write lock on a
  // registered session; a failure leaves what was done (the caller destroys
  // the session).
  [[nodiscard]] ExResult<void> start(const StartServices& services);
  // Asks the control service for the handshake method; keeps the current one
  // when it names none or cannot be asked.
  void update_handshake_method();
  // Replace one part of the key data (which session start has made).
  void install_signing_cert(key::Certificate certificate);
  void store_rotating_key(key::KeypairData rotating_key);
  // Refreshes the relay server list (vpn::fetch_relay_servers) and sets
  // turn_check_passed (at least three servers). Passed: the resolved TURN
  // addresses are stored.
  [[nodiscard]] ExResult<void> check_turn_servers();

  // Signing-certificate update and approval wait (approval.cpp).
  [[nodiscard]] ExResult<void> update_signing_cert_on_server(std::string_view old_algorithm,
                                                             const key::Certificate& old_cert,
                                                             std::string_view new_algorithm);
  [[nodiscard]] ExResult<uint64_t> wait_for_approval(const StartServices& services,
                                                     const key::Certificate& handshake_cert,
                                                     const key::Certificate& signing_cert,
                                                     const key::PqKeyPair& pq_keypair,
                                                     const key::KeypairData& registration_keypair);

 private:
  friend class Registry;
  ExResult<void> bind_tunnel_socket(std::string_view value);
  void use_external_path(std::string_view value);

  Registry* registry_ = nullptr;  // set when the registry takes the record
  const key::Host* host_;
};

}  // namespace wendral::session
