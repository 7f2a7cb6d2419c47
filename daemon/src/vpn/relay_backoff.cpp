#include "daemon/src/vpn/relay_backoff.h"

#include "common/log.h"

namespace wendral::vpn {

bool with_relay_in(ConnectionRelayRows& rows, uint16_t handle,
                   const std::function<void(ConnectionRelay&)>& op) {
  if (handle >= rows.size()) {
    common::log::error(kRelayTarget, "Session handle {} is invalid", handle);
    return false;
  }
  if (!rows[handle]) {
    common::log::error(kRelayTarget, "Connection relay object for session {} is None", handle);
    return false;
  }
  op(*rows[handle]);
  return true;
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
    relay.backoff_until = clock.wall_now();
  });
}

void increase_relay_backoff(RelayTable& table, uint16_t handle, std::string_view source,
                            const common::Clock& clock) {
  common::log::trace(kRelayTarget, "increase backoff source={}", source);
  table.with_relay(handle, [&](ConnectionRelay& relay) {
    if (relay.backoff_ms < kRelayBackoffLimitMs) relay.backoff_ms += kRelayBackoffStepMs;
    relay.backoff_until = clock.wall_now() + common::Millis(relay.backoff_ms);
  });
}

}  // namespace wendral::vpn
