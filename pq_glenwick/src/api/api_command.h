#pragma once
// One connection of the device's text API: one command line, then for "set=1"
// its key lines, then the reply. Commands (the whole line):
//   "get=1"       the get reply (api_get.h), then "errno=0" and an empty line;
//   "set=1"       the set command (api_set.h), then "errno=<code>" and an
//                 empty line;
//   "shutdown=1"  no reply; the API server stops;
//   anything else Error "Unknown command <line>" (a key line's value shown as
//                 "<redacted>"), then "errno=-1" and an
//                 empty line.
// An empty or failing stream and a command line that is not UTF-8 get no
// reply; a line over the length limit answers 22.
//
// Runs on the API thread. Locks: set reads its whole command first, holding
// no lock, and then takes the device lock line by line and peer by peer
// (api_set.h); get holds it shared while the reply is built, and the reply is
// written after it is released.

#include <cstdint>

#include "common/sync.h"
#include "pq_glenwick/src/api/api_host.h"
#include "pq_glenwick/src/api/api_stream.h"
#include "pq_glenwick/src/device/device.h"

namespace glenwick::device::api {

enum class Served : uint8_t {
  Replied,   // a reply was written (or its write failed)
  Silent,    // nothing to answer: empty stream, read error, bad UTF-8
  Shutdown,  // "shutdown=1": the server ends
};

[[nodiscard]] Served serve_command(ApiStream& stream, common::RwLock<Device>& device,
                                   ApiHost& host);

}  // namespace glenwick::device::api
