// Load-time validation of the model registry.
//
// Every rule ends with one exact message; the first failing rule decides the result and no later
// rule runs, so an operator fixing a file sees one problem at a time, always the same one first.
// Objects are walked in ascending byte order of their keys (nlohmann keeps them sorted), which
// makes the reported problem independent of how the file orders its members.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/json.hpp"

namespace pellorin::config {

// The shortest "model_discovery"."interval_seconds" a registry may set, and the floor discovery
// raises a smaller value to.
inline constexpr std::uint64_t kMinDiscoveryIntervalSeconds = 60;

// The whole load-time chain: top-level pacing, the "models" and "profiles" sections, model
// discovery, each profile, each model entry, "router", "retry", then
// `validate_routing_and_profiles`.
std::expected<void, std::string> validate_registry(const platform::Json& registry);

// The cross-checks of routing, profiles, accounts and pools.
std::expected<void, std::string> validate_routing_and_profiles(const platform::Json& registry);

// True unless the value is the string "all_documented" or "large_agents".
bool is_unknown_discovery_selection(const platform::Json& value);
// True unless the value is the string "paced", "adaptive" or "responsive".
bool is_unknown_admission_mode(const platform::Json& value);
// True unless the value is the string "omitted".
bool is_not_omitted_value(const platform::Json& value);

}  // namespace pellorin::config
