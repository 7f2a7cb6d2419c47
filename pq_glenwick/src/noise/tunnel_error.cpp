/*
 * Gives each tunnel error its name as text; the fmt formatter in the header and TunnResult's debug
 * text both take their wording from here.
 */
#include "pq_glenwick/src/noise/tunnel_error.h"

namespace glenwick::noise {

// The view points to a string literal, so it stays valid for the whole program and callers needn't
// copy it.
std::string_view to_string(TunnelError e) {
  switch (e) {
    case TunnelError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case TunnelError::DroppedFragment: return "DroppedFragment";
    case TunnelError::IncorrectPacketLength: return "IncorrectPacketLength";
    case TunnelError::UnexpectedPacket: return "UnexpectedPacket";
    case TunnelError::WrongPacketType: return "WrongPacketType";
    case TunnelError::WrongIndex: return "WrongIndex";
    case TunnelError::WrongKey: return "WrongKey";
    case TunnelError::InvalidTai64nTimestamp: return "InvalidTai64nTimestamp";
    case TunnelError::WrongTai64nTimestamp: return "WrongTai64nTimestamp";
    case TunnelError::InvalidMac: return "InvalidMac";
    case TunnelError::InvalidAeadTag: return "InvalidAeadTag";
    case TunnelError::InvalidCounter: return "InvalidCounter";
    case TunnelError::InvalidPacket: return "InvalidPacket";
    case TunnelError::NoCurrentSession: return "NoCurrentSession";
    case TunnelError::LockFailed: return "LockFailed";
    case TunnelError::ConnectionExpired: return "ConnectionExpired";
    case TunnelError::UnderLoad: return "UnderLoad";
    case TunnelError::PQImplementationIncomplete: return "PQImplementationIncomplete";
    case TunnelError::CertNotSet: return "CertNotSet";
    case TunnelError::StaleNonce: return "StaleNonce";
    case TunnelError::Other: return "Other";
    case TunnelError::IncorrectValue: return "IncorrectValue";
  }
  // A value outside the enum, such as 22, reads the same as TunnelError::Other, so the text alone
  // can't tell the two apart.
  return "Other";
}

}  // namespace glenwick::noise
