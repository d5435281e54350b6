/*
 * Picks a connection's admission mode from its provider kind and, for Compatible, its profile's
 * pacing limit.
 */
#include "scheduler/routing_settings.hpp"

namespace pellorin::main {

AdmissionMode admission_mode_for_provider(const config::RegistryView& registry,
                                          config::ProviderKind kind) {
  if (kind != config::ProviderKind::kNvidia) return AdmissionMode::kPaced;
  return registry.routing().nvidia_admission;
}

AdmissionMode route_admission_mode(const config::RegistryView& registry, config::ProviderKind kind,
                                   std::string_view profile_name) {
  const config::ProfileSettings* profile = registry.profile(profile_name);
  // Only a Compatible profile that the registry finds, with a limit of 0, is Unlimited. An unknown
  // profile name falls back to the provider's mode.
  if (kind == config::ProviderKind::kCompatible && profile != nullptr &&
      profile->requests_per_minute == 0) {
    return AdmissionMode::kUnlimited;
  }
  return admission_mode_for_provider(registry, kind);
}

}  // namespace pellorin::main
