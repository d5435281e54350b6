/*
 * Reads a profile's "provider" member into a ProviderKind and turns a kind back into its name. A
 * missing member means Nvidia. A member that is present must be a string spelled exactly as one of
 * the three names, and is_non_nvidia_profile counts any other value as not Nvidia.
 */
#include "config/provider_kind.hpp"

#include "platform/json.hpp"

namespace pellorin::config {

std::expected<ProviderKind, std::string> parse_provider_kind(const platform::Json& profile) {
  const platform::Json* provider = platform::find_member(profile, "provider");
  if (provider == nullptr) return ProviderKind::kNvidia;
  if (provider->is_string()) {
    const auto& name = provider->get_ref<const std::string&>();
    if (name == "nvidia") return ProviderKind::kNvidia;
    if (name == "openrouter") return ProviderKind::kOpenRouter;
    if (name == "compatible") return ProviderKind::kCompatible;
  }
  return std::unexpected("Unsupported connection provider");
}

std::string_view provider_kind_name(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::kNvidia:
      return "nvidia";
    case ProviderKind::kOpenRouter:
      return "openrouter";
    case ProviderKind::kCompatible:
      return "compatible";
  }
  // Only a value outside the three enumerators gets here.
  return "nvidia";
}

bool is_non_nvidia_profile(const platform::Json& profile) {
  auto kind = parse_provider_kind(profile);
  return !kind || *kind != ProviderKind::kNvidia;
}

}  // namespace pellorin::config
