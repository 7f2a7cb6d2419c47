#include "daemon/src/control/key_policy.h"

#include <fmt/format.h>

#include "common/log.h"
#include "daemon/src/control/control_requests.h"
#include "daemon/src/log/log_targets.h"
#include "daemon/src/log/panic.h"

namespace wendral::key {
namespace {

struct Fallback {
  std::string_view key_function;
  std::string_view algorithm;
};
constexpr Fallback kFallbacks[] = {
    {kHandshakeMethodFunction, "QuillfernPQ"},
    {kMessageSigningFunction, "Dilithium5"},
    {kRotatingKeyTypeFunction, "Curve25519"},
};

}  // namespace

std::optional<std::string_view> fallback_algorithm(std::string_view key_function) {
  for (const auto& f : kFallbacks) {
    if (f.key_function == key_function) return f.algorithm;
  }
  return std::nullopt;
}

nlohmann::json get_encryption_algorithm(network::ClientSession& session,
                                        std::string_view key_function) {
  // The key functions are our own constants: nothing to escape.
  auto reply = network::get_json(
      session, fmt::format("/api/client/encryption/?key_function={}", key_function));
  if (reply) return std::move(*reply);
  common::log::error(kKeyTarget,
                     "Server responded with error on encryption algorithm request.\nFalling back "
                     "to default.\nError was: {}",
                     reply.error().debug());
  const auto fallback = fallback_algorithm(key_function);
  // An unlisted name panics only after a failed request, since a good reply returns before the
  // lookup.
  if (!fallback) {
    panic(fmt::format("No fallback defined for key function '{}', cannot continue.",
                      key_function));
  }
  // The value is a plain string, as in {"ROTATING_KEY_TYPE": "Curve25519"}, so
  // algorithm_from_reply stops at its array check and returns nothing.
  return nlohmann::json{{std::string(key_function), std::string(*fallback)}};
}

std::optional<std::string> algorithm_from_reply(const nlohmann::json& reply,
                                                std::string_view key_function) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find(std::string(key_function));
  // The emptiness check must precede front(), which is undefined on an empty array.
  if (it == reply.end() || !it->is_array() || it->empty()) return std::nullopt;
  const auto& first = it->front();
  if (!first.is_object()) return std::nullopt;
  const auto name = first.find("algorithm_name");
  if (name == first.end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

KeyPolicy get_key_rotation_policy(network::ClientSession& session) {
  const auto reply = get_encryption_algorithm(session, kRotatingKeyTypeFunction);
  // The value_or argument is evaluated even when the reply names an algorithm, so kFallbacks must
  // keep its row for kRotatingKeyTypeFunction; without it this would dereference an empty
  // optional.
  const std::string name = algorithm_from_reply(reply, kRotatingKeyTypeFunction)
                               .value_or(std::string(*fallback_algorithm(kRotatingKeyTypeFunction)));
  return make_key_policy(name);
}

}  // namespace wendral::key
