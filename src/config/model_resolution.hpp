// Turning the model name a client asked for into the configured model and its options, and
// narrowing the registry to the models one connection can serve.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/profile_connection.hpp"
#include "platform/json.hpp"

namespace pellorin::config {

struct ModelProfile {
  std::string model;       // the model key (never an alias), a role candidate, or a catalog id
  platform::Json options;  // effective request options; null when the entry has none
};

// Exact key, then harness alias (first in key order), then role (first candidate the catalog
// lists), then the provider catalog. A variant other than "default" is honoured only through a
// harness alias. Errors are the messages clients see.
std::expected<ModelProfile, std::string> resolve_model_profile(
    const platform::Json& registry, std::string_view requested,
    std::optional<std::string_view> variant, const platform::Json* catalog);

// A copy of the registry whose "models" holds only what the connection's provider serves; a
// Compatible connection serves only the models that name its profile.
platform::Json filter_models_by_provider(const platform::Json& registry,
                                         const ProfileConnection& connection);
platform::Json filter_models_by_provider(const platform::Json& registry, ProviderKind kind,
                                         std::string_view profile_name);

}  // namespace pellorin::config
