// Routing settings read from the current registry document each time a request needs them, so
// a registry edit takes effect with the next request. None of these reads can fail: a missing or
// unusable value gives its default (validation keeps refused values out of any snapshot).
#pragma once

#include <cstdint>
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

}  // namespace pellorin::main
