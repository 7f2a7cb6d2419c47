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

#include "common/clock.h"
#include "common/random.h"
#include "daemon/src/control/client_session.h"
#include "daemon/src/exception.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/vpn/session_fields.h"

namespace glenwick::device_unix {
class DirectUdpSocket;
}

namespace wendral::session {

inline constexpr std::string_view kSessionTarget = "quillfern_libwendral::session";

class Registry;

// The rotating tunnel key: an X25519 pair with its type and validity.
struct RotatingKey {
  std::string key_type;  // "curve25519"
  key::WgKey private_key;
  key::WgKey public_key;
  common::WallTime created_at{};
  std::optional<common::WallTime> expiry;  // none: not yet activated by the control service
};

// The session's current key material, made by session start.
struct KeyData {
  key::PqKeyPair pq_keypair;
  RotatingKey rotating_key;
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

  // The session as orchestration code takes it.
  [[nodiscard]] vpn::SessionRef vpn_ref() { return {*this, vpn_fields, key_dir}; }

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

 private:
  friend class Registry;
  ExResult<void> bind_tunnel_socket(std::string_view value);
  void use_external_path(std::string_view value);

  Registry* registry_ = nullptr;  // set when the registry takes the record
  const key::Host* host_;
};

}  // namespace wendral::session
