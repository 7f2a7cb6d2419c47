#pragma once
// The set command of the device's text API ("set=1"): reads key lines and
// applies each in turn until an empty line or the end of the stream ends the
// command. The first "public_key" line hands the rest of the command to the
// peer sections (api_peer_section.h). A failing line ends the command with its
// reply code; the lines before it stay applied.
//
// Locks: each interface key takes the device lock exclusively for its own
// line only, so that traffic waits for one change at a time and never for
// the whole command; the peer sections take it per peer. "replace_peers=true"
// is the exception: the old peers go and the rest of the command comes in
// under one exclusive hold, so that traffic finds the old peers or the new
// ones, never none (the new peers are built before that hold, under the
// shared lock, when nothing in between changes what they are built from).
//
// Interface keys: fwmark, public_ip, relayed_ip, encryption, listen_port,
// private_key, peer_to_poll, replace_peers, relay_protocol, pq_private_key,
// host_cert_public_key, host_cert_private_key, multicast_forwarding,
// global_keepalive_addr, pyxo_gateway; enable_turn and the STUN keys go to
// api_turn_keys.h.
//
// No value of a set line is ever logged: the lines carry private keys.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.h"
#include "common/sync.h"
#include "pq_glenwick/src/api/api_host.h"
#include "pq_glenwick/src/api/api_stream.h"
#include "pq_glenwick/src/api/api_turn_keys.h"
#include "pq_glenwick/src/device/device.h"

namespace glenwick::device::api {

// Reply codes: Linux error numbers, written as numbers.
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kUnknownCommand = -1;
inline constexpr int32_t kIoError = 5;       // EIO
inline constexpr int32_t kInvalid = 22;       // EINVAL
inline constexpr int32_t kProtocol = 71;      // EPROTO
inline constexpr int32_t kAddressInUse = 98;  // EADDRINUSE

// What a key handler makes of its line: none, the line is accepted; a code,
// the command ends with it.
using KeyOutcome = std::optional<int32_t>;

// What lives for one set command and is dropped with it.
struct SetState {
  // The host certificate's halves, installed once both came in this command.
  std::optional<std::array<uint8_t, 32>> cert_public_key;
  std::optional<common::SecretArray<32>> cert_private_key;
  StunCredentials stun;
};

// What every handler gets: the device locked exclusively for its line.
struct SetContext {
  Device& device;
  ApiHost& host;
  SetState& state;
};

// The peers a replace built before it took the device lock, one slot per
// peer section of its command in their order (none where a section was not
// built): the outcome of Device::prepare_peer.
using PrebuiltPeers = std::vector<std::optional<common::Result<Device::PreparedPeer>>>;

// The device as a set command reaches it: locked for each change (the usual
// way), or held exclusively by a replace for the rest of its command,
// together with the peers the replace built beforehand.
class DeviceAccess {
 public:
  explicit DeviceAccess(common::RwLock<Device>& locked) : locked_(&locked) {}
  DeviceAccess(Device& held, PrebuiltPeers prebuilt)
      : held_(&held), prebuilt_(std::move(prebuilt)) {}

  // The lock, when it is taken per change; null while held.
  [[nodiscard]] common::RwLock<Device>* locked() const { return locked_; }

  // `f` with the device shared (const Device&) or exclusively (Device&); its
  // result by value.
  template <class F>
  auto shared(F&& f) const {
    if (held_ != nullptr) return f(std::as_const(*held_));
    auto d = locked_->read();
    return f(*d);
  }
  template <class F>
  auto exclusive(F&& f) {
    if (held_ != nullptr) return f(*held_);
    auto d = locked_->write();
    return f(*d);
  }

  // What building the peer of section `ordinal` gave beforehand; none when it
  // was not built. Each is taken once.
  [[nodiscard]] std::optional<common::Result<Device::PreparedPeer>> take_prebuilt(size_t ordinal);

 private:
  common::RwLock<Device>* locked_ = nullptr;
  Device* held_ = nullptr;
  PrebuiltPeers prebuilt_;
};

// Runs the command's lines from `reader` (the line after "set=1" first) and
// returns the reply code: 0 at the empty line or the end of the stream, 71 for
// a line without "=" or a read error (a time-out included), 22 for a key that
// is not known, a refused value or a line over the length limit, 98 when
// listen_port or fwmark cannot be applied to the sockets.
[[nodiscard]] int32_t run_set_command(LineReader& reader, common::RwLock<Device>& device,
                                      ApiHost& host);

// The next line of a set command, split at its first "=".
struct KeyLine {
  enum class Kind : uint8_t {
    Key,     // `key` and `value` view into the caller's buffer
    End,     // the empty line or the end of the stream: the command is done
    Failed,  // the command ends with `code`
  };
  Kind kind = Kind::End;
  int32_t code = kOk;
  std::string_view key;
  std::string_view value;
};

// Reads it into `buffer`. Failed: 71 for a read error (a time-out included)
// or a line without "=", 22 for a line over the length limit.
[[nodiscard]] KeyLine next_key_line(LineReader& reader, std::string& buffer);

// The "Invalid <key>: <error>" line at Error; returns kInvalid.
int32_t invalid(std::string_view key, std::string_view error);

}  // namespace glenwick::device::api
