/*
 * Decides when a session's relay may be tried again, and stops or replaces its record. The work is
 * done in callbacks that the table runs under its write lock, and answers come out through
 * captured locals, which stay false when the handle or entry is missing. Back-off changes edit the
 * record in place, while stopping a relay that is not Running swaps in a fresh record.
 */
#include "daemon/src/vpn/relay_backoff.h"

#include "common/log.h"

namespace wendral::vpn {

bool with_slot_in(ConnectionRelayRows& rows, uint16_t handle,
                  const std::function<void(std::unique_ptr<ConnectionRelay>&)>& op) {
  if (handle >= rows.size()) {
    common::log::error(kRelayTarget, "Session handle {} is invalid", handle);
    return false;
  }
  op(rows[handle]);
  return true;
}

bool with_relay_in(ConnectionRelayRows& rows, uint16_t handle,
                   const std::function<void(ConnectionRelay&)>& op) {
  // with_slot_in also gives true for an empty slot, so its result cannot stand for a found relay.
  bool found = false;
  with_slot_in(rows, handle, [&](std::unique_ptr<ConnectionRelay>& slot) {
    if (!slot) {
      common::log::error(kRelayTarget, "Connection relay object for session {} is None", handle);
      return;
    }
    op(*slot);
    found = true;
  });
  return found;
}

bool relay_backoff_active(RelayTable& table, uint16_t handle, const common::Clock& clock) {
  bool active = false;
  table.with_relay(handle, [&](ConnectionRelay& relay) {
    const common::WallTime now = clock.wall_now();
    active = now < relay.backoff_until ||
             (relay.status == RelayStatus::Running && now < relay.created_at + common::Seconds(1));
  });
  return active;
}

void reset_relay_backoff(RelayTable& table, uint16_t handle, const common::Clock& clock) {
  table.with_relay(handle, [&](ConnectionRelay& relay) {
    relay.backoff_ms = 0;
    // The wait test is a strict less-than, so setting the present time ends the wait at once.
    relay.backoff_until = clock.wall_now();
  });
}

void increase_relay_backoff(RelayTable& table, uint16_t handle, std::string_view source,
                            const common::Clock& clock) {
  common::log::trace(kRelayTarget, "increase backoff source={}", source);
  table.with_relay(handle, [&](ConnectionRelay& relay) {
    // The limit is tested before the step is added: 5000, 10000 and so on reach 60000 on the
    // twelfth raise and stay there, as the limit is a multiple of the step.
    if (relay.backoff_ms < kRelayBackoffLimitMs) relay.backoff_ms += kRelayBackoffStepMs;
    relay.backoff_until = clock.wall_now() + common::Millis(relay.backoff_ms);
  });
}

void stop_connection_relay(RelayTable& table, uint16_t handle, std::string_view reason,
                           const common::Clock& clock) {
  common::log::debug(kRelayTarget, "Stopping connection relay. Reason given was {}", reason);
  bool running = false;
  table.with_relay(handle, [&](ConnectionRelay& relay) {
    running = relay.status == RelayStatus::Running;
    if (running) relay.status = RelayStatus::Stopping;
  });
  if (running) return;
  // Called outside the callback above because it takes the table's write lock itself. An empty
  // slot also gets here, with running still false, and is filled.
  reset_connection_relay(table, handle, clock);
  table.with_relay(handle, [](ConnectionRelay& relay) { relay.status = RelayStatus::Stopped; });
}

void reset_connection_relay(RelayTable& table, uint16_t handle, const common::Clock& clock) {
  table.with_slot(handle, [&](std::unique_ptr<ConnectionRelay>& slot) {
    auto fresh = std::make_unique<ConnectionRelay>(clock.wall_now());
    // Only these two fields survive; the back-off and status start anew.
    if (slot) {
      fresh->last_failed_server = slot->last_failed_server;
      fresh->next_server_fetch = slot->next_server_fetch;
    }
    slot = std::move(fresh);
  });
}

void forget_previous_relay_server(RelayTable& table, uint16_t handle) {
  table.with_relay(handle, [](ConnectionRelay& relay) { relay.last_failed_server.reset(); });
}

}  // namespace wendral::vpn
