#pragma once
// The get command of the device's text API ("get=1"): the device's state as
// key lines, first the interface block, then one block per peer (in the peer
// map's order, which is not sorted). Each line is key, "=", value, "\n";
// optional values are left out, never written empty.
//
// The reply carries the device's private keys: that is the API's contract
// with its one client, so no caller may log it.
//
// Side effects: the STUN request and response times are trimmed to the last
// 20 s, and STUN requests unanswered for 40 s or more are forgotten.

#include <string>

#include "pq_glenwick/src/device/device.h"

namespace glenwick::device::api {

// Appends the reply body to `out`. The caller holds the device lock (shared
// suffices); the body is built under update_lock (the peer walk) and written
// by the caller after every lock is released.
void api_get(const Device& device, std::string& out);

}  // namespace glenwick::device::api
