// The pacing discipline of a connection, from the registry's typed settings.
#pragma once

#include <string_view>

#include "config/provider_kind.hpp"
#include "config/registry_view.hpp"
#include "pacing/admission_mode.hpp"

namespace pellorin::main {

// Nvidia connections follow "routing"."admission_mode"; every other kind is paced.
AdmissionMode admission_mode_for_provider(const config::RegistryView& registry,
                                          config::ProviderKind kind);

// The mode of a resolved connection, given its provider kind and profile name: a Compatible
// connection whose pacing limit is 0 is Unlimited, otherwise admission_mode_for_provider.
AdmissionMode route_admission_mode(const config::RegistryView& registry, config::ProviderKind kind,
                                   std::string_view profile_name);

}  // namespace pellorin::main
