#pragma once
// The peer sections of a set command: from the first "public_key" line on,
// the command describes peers, one section per "public_key" line. The keys
// of a section are gathered in a PeerSection and applied to the device when
// the next section opens or the command ends (next_peer_section,
// finish_peer_section); "exposes_matching_subnet" acts when its line is read.
// Interface keys are not accepted inside the sections.
//
// Locks: each takes the device lock itself (through DeviceAccess, api_set.h),
// shared to read a section and to apply what touches only a peer's own locks
// (address updates, rotations, session expiry, exposes_matching_subnet) and
// to build a new peer, exclusively only to register, remove or re-range one
// peer: traffic waits for one peer's change at a time. Under a replace the
// device is held throughout, and the new peers were built beforehand
// (build_sections_ahead).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/secret.h"
#include "common/sync.h"
#include "pq_glenwick/src/api/api_set.h"
#include "pq_glenwick/src/api/api_stream.h"
#include "pq_glenwick/src/device/device.h"
#include "pq_glenwick/src/device/peer_update.h"
#include "pq_glenwick/src/handshakecert/public_key.h"

namespace glenwick::device::api {

// One section: the update for Device::update_peer (its public_key is the
// section's key) and what the section does besides adding or removing.
struct PeerSection {
  PeerUpdate update;
  std::optional<bool> exposes_matching_subnet;         // applied when read
  std::optional<handshakecert::PublicKey> new_public_key;  // rotate to this key
  bool expire_peer_session = false;                    // last section only
  bool request_keepalive = false;                      // last section only
  size_t ordinal = 0;  // the command's first section is 0
};

// What applying a section gave: `done` after a key rotation (code 0) and
// after a refusal (code 22); a result is a failure when done with a code
// other than 0.
struct SectionResult {
  bool done = false;
  int32_t code = 0;
  [[nodiscard]] bool failed() const { return done && code != 0; }
};

// Applies one section: an address update of a known peer (by its
// certificate key) with a keepalive request, a key rotation, or
// Device::update_peer (add, remove, replace the ranges). An add that the
// device refuses answers 22.
[[nodiscard]] SectionResult next_peer_section(DeviceAccess& device, PeerSection section);

// Closes the command's last section, with its expire_peer_session and
// request_keepalive; returns the command's reply code.
[[nodiscard]] int32_t finish_peer_section(DeviceAccess& device, PeerSection section);

// Runs the sections from the first one (`key` from its "public_key" line)
// to the end of the command; returns the reply code.
[[nodiscard]] int32_t run_peer_sections(LineReader& reader, DeviceAccess& device,
                                        const handshakecert::PublicKey& key);

// For a replace: builds the peers that the sections in `ahead` (the lines
// after "replace_peers=true") add, each under the shared device lock, as
// Device::prepare_peer with replacing set; nothing is applied or logged but
// the builds' own refusals. Builds nothing when an interface key before the
// first section changes what peers are built from (private_key,
// pq_private_key, the host certificate's halves, encryption), and stops at
// the first line that would end the command and after the first refused
// build.
[[nodiscard]] PrebuiltPeers build_sections_ahead(LineReader& ahead, common::RwLock<Device>& device);

}  // namespace glenwick::device::api
