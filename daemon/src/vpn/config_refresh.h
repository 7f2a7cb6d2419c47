#pragma once
// Configuration refresh: when the tick wants a new configuration it is
// fetched, failed fetches are spaced by a back-off that grows by half each
// time up to 60 s, and a new configuration is applied (kill switch, peers,
// key validity, multicast forwarding, Pyxo gateway, relay protocol,
// exit-node exclusions). The Pyxo gateway thread follows its flag on every
// tick.
//
// Runs on the connect thread inside the tick. Log targets
// "quillfern_libwendral::config", "::vpn" and "::pyxo".

#include <memory>

#include "common/clock.h"
#include "daemon/src/host/pyxo.h"

namespace wendral::vpn {

inline constexpr common::Nanos kConfigFetchBackoffCap = common::Seconds(60);

// The back-off after one more failed fetch: the old one in whole ms as a
// 32-bit float times 1.5, truncated to whole ms, exactly 60 s above 60 s.
[[nodiscard]] common::Nanos next_config_fetch_backoff(common::Nanos backoff);

// The process-wide Pyxo gateway slot, made on first use.
[[nodiscard]] std::shared_ptr<pyxo::GatewaySlot> process_pyxo_slot();

}  // namespace wendral::vpn
