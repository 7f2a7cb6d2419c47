#pragma once
// The record of the device's TURN allocation and the slot that holds it.
// Every successful opening of the listen sockets installs a new slot with an
// empty record (no allocation).
//
// Lock order: the device lock, then the slot's lock (TurnAdmin), then the
// record's own locks.

#include <memory>

#include "common/sync.h"

namespace glenwick::device {

// One TURN allocation; empty until the relay has been allocated.
struct TurnRelay {};

// The device's `turn_admin`: the current allocation record behind its lock.
using TurnAdmin = common::RwLock<std::shared_ptr<TurnRelay>>;

}  // namespace glenwick::device
