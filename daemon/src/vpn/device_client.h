#pragma once
// The client side of the tunnel device's text API: one command per Unix-socket
// connection to "<dir>/<interface>.sock" ("get=1", "set=1" with a body,
// "shutdown=1"), the status read, and the single-purpose setters the
// orchestration uses. The device's "errno=" result is not examined here (a
// rejected "set=1" comes back as its reply); get_status_value reads values
// only from replies that end in "errno=0".
//
// A device that vanished must not hold the caller's table locks for ever: a
// refused or missing socket is retried every 15 ms with at most one warning
// per 5 s (with the count of failed attempts), connecting gives up after 30 s,
// and each read and write times out after 10 s (settings). A failed exchange
// is an error for the caller, never the end of the process: the setters log
// it and leave the next tick to try again.
//
// Every "set=1" body built from outside data goes through SetBody, which
// refuses values holding LF, CR or NUL (a value could otherwise add lines).
//
// Calls block their caller; the client keeps no state and takes no lock (the
// device serialises commands). Called from the connect thread and the VPN
// start thread. Log target "quillfern_libwendral::vpninterface".

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/src/exception.h"
#include "daemon/src/keys/key.h"
#include "daemon/src/vpn/config_peer.h"
#include "daemon/src/vpn/endpoint_id.h"

namespace wendral::vpn {

inline constexpr std::string_view kVpnTarget = "quillfern_libwendral::vpn";
inline constexpr std::string_view kDeviceClientTarget = "quillfern_libwendral::vpninterface";
inline constexpr const char* kDefaultSocketDir = "/var/run/wireguard";

struct DeviceClientSettings {
  std::chrono::milliseconds retry_pause{15};
  std::chrono::milliseconds warn_interval{5'000};
  std::chrono::milliseconds connect_limit{30'000};
  std::chrono::milliseconds io_timeout{10'000};
};

// The device-API client record of a VPN.
struct DeviceClient {
  std::string interface_name;
  std::optional<std::string> socket_dir;  // none: /var/run/wireguard
  DeviceClientSettings settings;

  // directory + "/" + interface name + ".sock", joined as text.
  [[nodiscard]] std::string socket_path() const;
};

// Lines of a "set=1" body: key=value each. A value holding LF, CR or NUL is
// refused (InvalidValue "Refusing device API value for {key}: it holds a line
// break or NUL"); the first refusal is kept and returned by the text getters.
class SetBody {
 public:
  SetBody& add(std::string_view key, std::string_view value);
  // The lines each ending in LF.
  [[nodiscard]] ExResult<std::string> lines() const;
  // The lines joined by LF, without a final one.
  [[nodiscard]] ExResult<std::string> joined() const;

 private:
  std::vector<std::string> lines_;
  std::optional<Exception> refused_;
};

// The buffer a thread reads device replies into, each reply then copied out
// at its exact size. Kept from one reply to the next: growing a fresh string
// for a status of hundreds of peers on every tick touched new pages each
// time, and those page faults cost thirty times the transfer itself. Given
// back once it is over kKeep and four times what the last reply needed, so
// that one status of ten thousand peers does not hold its megabytes for good.
class ReplyBuffer {
 public:
  static constexpr size_t kKeep = size_t{1} << 20;
  static constexpr size_t kFirst = 16384;

  // Where to read the next bytes, `used` bytes being read already; grows
  // (doubling) when the buffer is full.
  [[nodiscard]] std::span<char> room(size_t used);
  // The `used` bytes read, copied out; then the buffer goes back when it is
  // oversized for them.
  [[nodiscard]] std::string take(size_t used);
  [[nodiscard]] size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

// One command and its reply (empty for "shutdown=1"). Failures: kind 0 "wg_send
// get failed: {error}" / "wg_send set failed: {error}" (write), "wg_send
// connect failed: {path}: {error}" (no connection within the limit);
// VpnSocketWriteError "Socket write error: {error}" for a failed read or a
// reply that is not UTF-8 ("stream did not contain valid UTF-8"); kind 0
// "wg_send shutdown failed: {error}" for a failed "shutdown=1" write (the
// device may be gone already; callers ignore it). An unknown command is a
// broken invariant (panic).
[[nodiscard]] ExResult<std::string> wg_send(const DeviceClient& client, std::string_view command,
                                            std::string_view body = {});

// "get=1"'s reply, or empty after Warn "wg_get returned error: {debug}".
[[nodiscard]] std::string wg_get(const DeviceClient& client);

// The value of `key` (a "=" is added when it lacks one) from the first line
// that begins with it, every occurrence of the key removed; empty unless the
// reply ends with "errno=0" LF LF.
[[nodiscard]] std::string get_status_value(std::string_view reply, std::string_view key);

// "private_key={hex}" with "set=1"; the reply. The key is logged as
// "<redacted>". A failed exchange: Error "Could not set interface private
// key: {debug}" and the error (the caller keeps its old key and tries again).
[[nodiscard]] ExResult<std::string> set_interface_private_key(const DeviceClient& client,
                                                              const key::WgKey& private_key);

// Brings the device's relay protocol in line with the configuration:
// connection_relay_protocol, with anything but "udp", "auto", "none" as
// "auto"; sent only when it differs from `relay_protocol`, which then takes
// it. A failed exchange: Error "Could not set relay protocol: {debug}", the
// error, and `relay_protocol` unchanged, so that the next call sends again.
[[nodiscard]] ExResult<void> set_relay_protocol(const DeviceClient& client,
                                                const nlohmann::json& config,
                                                std::string& relay_protocol);

// "peer_to_poll={id}" LF; the outcome is dropped.
void send_peer_to_poll(const DeviceClient& client, const EndpointId& id);

// Switches aliveness polling of one configured peer; true when the device was
// told (a peer without a certificate key cannot be found by the device).
bool set_aliveness_polling(const DeviceClient& client, const ConfigPeers& peers,
                           const EndpointId& id, bool enable);

// The text unchanged when it is an even number of hex digits (either case);
// else InvalidHexString "Invalid hex string".
[[nodiscard]] ExResult<std::string> check_hex_text(std::string_view text);

}  // namespace wendral::vpn
