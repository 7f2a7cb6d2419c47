#pragma once
// What a replaced tunnel leaves behind so that traffic keeps flowing while the
// successor's first handshake completes: its sessions and which one was
// current. The slots are fresh, but each holds the very same Session object as
// the old tunnel's slot (never a copy): the old and new paths share one sending
// counter and one replay window, so no nonce repeats and no replay is accepted
// across a key rotation.
//
// Immutable after construction apart from the slot contents (each slot has its
// own read-write lock); shared by reference (std::shared_ptr) between
// successive tunnels of one peer.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/sync.h"
#include "pq_glenwick/src/handshakecert/public_key.h"
#include "pq_glenwick/src/noise/session.h"

namespace glenwick::noise {

inline constexpr size_t kSessionSlots = 8;

// A session slot: empty, or a shared Session. Taken shared to send or
// receive, exclusively to install, expire or clear.
using SessionSlot = common::RwLock<std::shared_ptr<Session>>;
using SessionSlots = std::array<std::shared_ptr<SessionSlot>, kSessionSlots>;

// Eight newly allocated empty slots.
[[nodiscard]] SessionSlots new_session_slots();

struct ChainedTunnel {
  std::string name;
  SessionSlots sessions;
  uint32_t current = 0;  // the old tunnel's current session index
  std::optional<handshakecert::PublicKey> peer_public_key;
};

}  // namespace glenwick::noise
