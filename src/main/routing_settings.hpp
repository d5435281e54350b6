// Routing settings read from the current registry document each time a request needs them, so
// a registry edit takes effect with the next request. None of these reads can fail: a missing or
// unusable value gives its default (validation keeps refused values out of any snapshot).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/provider_kind.hpp"
#include "main/base/admission_mode.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// Nvidia connections follow "routing"."admission_mode"; every other kind is paced.
AdmissionMode admission_mode_for_provider(const platform::Json& registry,
                                          config::ProviderKind kind);

// The mode of a resolved connection, given its provider kind and profile name: a Compatible
// connection whose pacing limit is 0 is Unlimited, otherwise admission_mode_for_provider.
AdmissionMode route_admission_mode(const platform::Json& registry, config::ProviderKind kind,
                                   std::string_view profile_name);

// "router"."queue_capacity" when it is an unsigned integer, else 1024.
std::uint64_t configured_queue_capacity(const platform::Json& registry);

// routing.model_rotation.cooldown_seconds when it is an unsigned integer, else 90: how long a
// failed model sits out of rotation.
std::uint64_t model_rotation_cooldown_seconds(const platform::Json& registry);

// routing.model_rotation.max_models when it is an unsigned integer, else 3: how many attempts one
// rotating request may start.
std::uint64_t model_rotation_max_models(const platform::Json& registry);

// The "connection_profile" of the model entry named exactly `model`; only when there is no such
// entry, of the first entry (in key order) whose "harness"."alias" is `model`. The text points
// into `registry`.
std::optional<std::string_view> model_connection_profile(const platform::Json& registry,
                                                         std::string_view model);

}  // namespace pellorin::main
