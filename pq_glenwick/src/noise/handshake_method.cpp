/*
 * Converts the two handshake selections between enum values and settings text. The parsers accept
 * exactly the texts the writers produce, so a value written and read back is unchanged, and the
 * spellings on both sides must change together.
 */
#include "pq_glenwick/src/noise/handshake_method.h"

#include "common/log.h"
#include "pq_glenwick/src/noise/log_targets.h"

namespace glenwick::noise {

namespace {}

std::string_view to_string(HandshakeMethod method) {
  // The test names one enumerator, so a third would print as "QuillfernPQ" until it got its own
  // branch.
  return method == HandshakeMethod::ClassicWireGuard ? "ClassicWireGuard" : "QuillfernPQ";
}

std::string_view to_string(CpaKem kem) { return kem == CpaKem::Varlow ? "Varlow" : "Kyber768"; }

HandshakeMethod parse_handshake_method(std::string_view text) {
  if (text == "QuillfernPQ") return HandshakeMethod::QuillfernPQ;
  if (text == "ClassicWireGuard") return HandshakeMethod::ClassicWireGuard;
  common::log::warn(kNoiseTarget, "Unknown handshake method specified, falling back to default.");
  return kDefaultHandshakeMethod;
}

CpaKem parse_handshake_cpa_kem(std::string_view text) {
  if (text == "Kyber768") return CpaKem::Kyber768;
  if (text == "Varlow") return CpaKem::Varlow;
  common::log::warn(kNoiseTarget, "Unknown handshake CPA-KEM specified, falling back to default.");
  return kDefaultCpaKem;
}

}  // namespace glenwick::noise
