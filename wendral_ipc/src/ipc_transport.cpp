/*
 * Maps sides and error codes to fixed names; neither switch has a default, so a compiler that
 * checks enum switches can point out an enumerator left without a name.
 */
#include "wendral_ipc/src/ipc_transport.h"

namespace wendral::ipc {

std::string_view side_name(IpcSide side) {
  switch (side) {
    case IpcSide::Wendral:
      return "Wendral";
    case IpcSide::UI:
      return "UI";
  }
  // Reached only by a value that is no enumerator, such as one cast from an integer.
  return "?";
}

std::string_view error_code_name(IpcErrorCode code) {
  switch (code) {
    case IpcErrorCode::NoError:
      return "NoError";
    case IpcErrorCode::CreateFailed:
      return "CreateFailed";
    case IpcErrorCode::ConnectFailed:
      return "ConnectFailed";
    case IpcErrorCode::NotConnected:
      return "NotConnected";
    case IpcErrorCode::ReceiveFailed:
      return "ReceiveFailed";
    case IpcErrorCode::SendFailed:
      return "SendFailed";
    case IpcErrorCode::SerializeFailed:
      return "SerializeFailed";
    case IpcErrorCode::DeserializeFailed:
      return "DeserializeFailed";
    case IpcErrorCode::InvalidMessage:
      return "InvalidMessage";
  }
  return "?";
}

}  // namespace wendral::ipc
