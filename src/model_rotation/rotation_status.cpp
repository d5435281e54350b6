/*
 * Builds the status block from one snapshot of the recovery store plus the registry's
 * routing.model_rotation settings. The state lock is held for the whole build, and
 * persistence_error is locked inside it, in the order the store requires.
 */
#include "model_rotation/rotation_status.hpp"

#include <string>
#include <utility>

namespace pellorin::model_rotation {

platform::Json report_status(const ModelRecoveryStore& store, const platform::Json& registry) {
  using platform::Json;
  using platform::member_or_null;
  const Json& rotation = member_or_null(member_or_null(registry, "routing"), "model_rotation");
  const Json& enabled = member_or_null(rotation, "enabled");

  auto data = store.state.lock();
  // The conversion fails only when memory runs out; the block then still carries the settings.
  auto document = recovery_state_json(*data);
  Json block = document ? std::move(*document) : Json::object();
  // Only a JSON boolean true enables rotation; a missing value or the string "true" gives false.
  block["enabled"] = enabled.is_boolean() && enabled.get<bool>();
  block["candidates"] = member_or_null(rotation, "candidates");
  {
    auto error = store.persistence_error.lock();
    block["persistence_error"] = error->has_value() ? Json(**error) : Json(nullptr);
  }
  block["observation"] = kRotationObservation;
  return block;
}

}  // namespace pellorin::model_rotation
