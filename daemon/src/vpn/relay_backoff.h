#pragma once
// The relay manager's back-off, kept on the session's entry of the connection
// relays table: whether the manager must still wait, a reset, a raise. Each
// call takes the table's write lock for the whole operation. Called on the
// connect thread inside the VPN tick.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "daemon/src/vpn/connection_relay.h"

namespace wendral::vpn {

inline constexpr std::string_view kRelayTarget = "quillfern_libwendral::connection_relay";

// Each raise adds this much, up to kRelayBackoffLimit.
inline constexpr uint64_t kRelayBackoffStepMs = 5'000;
inline constexpr uint64_t kRelayBackoffLimitMs = 60'000;

using ConnectionRelayRows = std::vector<std::unique_ptr<ConnectionRelay>>;

// The connection relays table as the relay manager sees it.
class RelayTable {
 public:
  virtual ~RelayTable() = default;
  // Runs `op` on entry `handle` under the table's write lock. A handle beyond
  // the table or an empty entry logs its Error line, skips `op` and gives
  // false.
  virtual bool with_relay(uint16_t handle, const std::function<void(ConnectionRelay&)>& op) = 0;
  // Runs `op` on slot `handle`, empty or not, under the write lock. A handle
  // beyond the table logs its Error line and gives false.
  virtual bool with_slot(uint16_t handle,
                         const std::function<void(std::unique_ptr<ConnectionRelay>&)>& op) = 0;
};

// The checks of RelayTable::with_relay and with_slot on rows the caller has
// locked.
bool with_relay_in(ConnectionRelayRows& rows, uint16_t handle,
                   const std::function<void(ConnectionRelay&)>& op);
bool with_slot_in(ConnectionRelayRows& rows, uint16_t handle,
                  const std::function<void(std::unique_ptr<ConnectionRelay>&)>& op);

// A RelayTable over any table whose write(why) gives a guard of
// ConnectionRelayRows (the session registry's relays table).
template <class Table>
class RelayTableOf final : public RelayTable {
 public:
  explicit RelayTableOf(Table& table) : table_(table) {}
  bool with_relay(uint16_t handle, const std::function<void(ConnectionRelay&)>& op) override {
    auto rows = table_.write("connection relays table write lock", kRelayTarget);
    return with_relay_in(*rows, handle, op);
  }
  bool with_slot(uint16_t handle,
                 const std::function<void(std::unique_ptr<ConnectionRelay>&)>& op) override {
    auto rows = table_.write("connection relays table write lock", kRelayTarget);
    return with_slot_in(*rows, handle, op);
  }

 private:
  Table& table_;
};

// True while the manager must wait: before backoff_until, or for a Running
// record within its first second. False for a bad handle or an empty entry.
[[nodiscard]] bool relay_backoff_active(RelayTable& table, uint16_t handle,
                                        const common::Clock& clock);
// backoff_ms 0, backoff_until now.
void reset_relay_backoff(RelayTable& table, uint16_t handle, const common::Clock& clock);
// Adds 5 s below 60 s; backoff_until now plus the back-off. `source` names the
// failed handler.
void increase_relay_backoff(RelayTable& table, uint16_t handle, std::string_view source,
                            const common::Clock& clock);

// Switches the relay off: a Running record moves to Stopping (the tunnel's
// relay is switched off there); any other is replaced by a fresh record in
// Stopped that keeps the failed server and the next list fetch.
void stop_connection_relay(RelayTable& table, uint16_t handle, std::string_view reason,
                           const common::Clock& clock);
// Replaces the record (an empty slot is filled) by a fresh one that keeps
// last_failed_server and next_server_fetch.
void reset_connection_relay(RelayTable& table, uint16_t handle, const common::Clock& clock);
// The next server choice may take the server that failed last.
void forget_previous_relay_server(RelayTable& table, uint16_t handle);

}  // namespace wendral::vpn
