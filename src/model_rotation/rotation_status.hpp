// The one read-only view of model rotation that the router publishes: the configured rotation
// settings, every model's recorded health, the last rotation, the last persistence failure, and a
// note on how the states read. The status report embeds it, and the model list reads NVIDIA
// models' availability from it.
#pragma once

#include <string_view>

#include "model_rotation/recovery_state.hpp"
#include "platform/json.hpp"

namespace pellorin::model_rotation {

inline constexpr std::string_view kRotationObservation =
    "Real inference traffic only; responding means HTTP accepted, available means a complete "
    "response. Expired backoff permits retry on future traffic.";

// {"candidates", "enabled", "last_rotation", "models", "observation", "persistence_error"}, keys
// ascending. "candidates" copies routing.model_rotation.candidates of `registry` (null when
// absent); "enabled" is true only for a boolean true there. Models are listed as recorded,
// configured or not, and a backoff reads "backoff" even after its retry time: deciding what is
// usable now is the reader's business. Built under the state lock, so "models" and
// "last_rotation" belong to one state.
platform::Json report_status(const ModelRecoveryStore& store, const platform::Json& registry);

}  // namespace pellorin::model_rotation
