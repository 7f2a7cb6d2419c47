#pragma once
// The algorithm the control service chooses per key function, and the key
// policy of the rotating key built from it. The service may be unreachable:
// then built-in fallbacks hold and nothing fails.
//
// Runs on the thread that holds the session (session start). Log target
// "quillfern_libwendral::key".

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/src/control/client_session.h"
#include "daemon/src/keys/keypair_data.h"

namespace wendral::key {

inline constexpr std::string_view kHandshakeMethodFunction = "P2P_HANDSHAKE_METHOD";
inline constexpr std::string_view kMessageSigningFunction = "JSON_C2S_MESSAGE_SIGNING";
inline constexpr std::string_view kRotatingKeyTypeFunction = "ROTATING_KEY_TYPE";

// "QuillfernPQ", "Dilithium5", "Curve25519"; none for other names.
[[nodiscard]] std::optional<std::string_view> fallback_algorithm(std::string_view key_function);

// The reply of GET "/api/client/encryption/?key_function={key function}".
// When the GET fails: Error "Server responded with error on encryption
// algorithm request.\nFalling back to default.\nError was: {debug}" and
// {key function: fallback text}, in which algorithm_from_reply finds nothing,
// so callers keep their defaults. A key function without a fallback is a
// programming error (panic).
[[nodiscard]] nlohmann::json get_encryption_algorithm(network::ClientSession& session,
                                                      std::string_view key_function);

// The text "algorithm_name" of the first element of the reply's member named
// after the key function, when that member is a non-empty array whose first
// element is an object holding that text; else none.
[[nodiscard]] std::optional<std::string> algorithm_from_reply(const nlohmann::json& reply,
                                                              std::string_view key_function);

// make_key_policy of the control service's ROTATING_KEY_TYPE ("Curve25519"
// when it names none). Never fails.
[[nodiscard]] KeyPolicy get_key_rotation_policy(network::ClientSession& session);

}  // namespace wendral::key
