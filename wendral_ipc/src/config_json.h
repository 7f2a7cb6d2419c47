#pragma once
// Internal to this library: the JSON form of Config as the message set embeds
// it.

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "wendral_ipc/src/config.h"
#include "wendral_ipc/src/json_value.h"

namespace wendral::ipc {

// The twelve keys in declaration order.
nlohmann::ordered_json config_to_json(const Config& config);

// Object or array form; errors without the position suffix.
[[nodiscard]] common::Result<Config> config_from_value(const JsonValue& value);

}  // namespace wendral::ipc
