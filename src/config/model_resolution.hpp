// Turning the model name a client asked for into the configured model and its options, and
// narrowing the registry to the models one connection can serve.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/profile_connection.hpp"
#include "platform/json.hpp"

namespace pellorin::config {

struct ModelProfile {
  std::string model;       // the model key (never an alias), a role candidate, or a catalog id
  platform::Json options;  // effective request options; null when the entry has none
};

// Look-ups of many names against one registry and one provider catalog: the catalog's entries by
// id and the registry's models by harness alias, the first of each. A catalog lists hundreds of
// models, and scanning it, or the registry's aliases, once per name makes a whole model list
// quadratic. Both documents must outlive the index, unchanged.
class ModelIndex {
 public:
  ModelIndex(const platform::Json& registry, const platform::Json& catalog);

  const platform::Json& registry() const { return registry_; }
  // The first catalog entry whose "id" is the string `id`, or nullptr.
  const platform::Json* catalog_entry(std::string_view id) const;
  bool lists(std::string_view id) const { return catalog_entry(id) != nullptr; }

  struct AliasOwner {
    std::string_view model;
    const platform::Json* entry;
  };
  // The first model, in key order, whose "harness" is an object with "alias" the string `alias`.
  std::optional<AliasOwner> alias_owner(std::string_view alias) const;

 private:
  const platform::Json& registry_;
  std::unordered_map<std::string_view, const platform::Json*> catalog_;
  std::unordered_map<std::string_view, AliasOwner> aliases_;
};

// Exact key, then harness alias (first in key order), then role (first candidate the catalog
// lists), then the provider catalog. A variant other than "default" is honoured only through a
// harness alias. Errors are the messages clients see.
std::expected<ModelProfile, std::string> resolve_model_profile(
    const platform::Json& registry, std::string_view requested,
    std::optional<std::string_view> variant, const platform::Json* catalog);

// The same against the index's registry and catalog.
std::expected<ModelProfile, std::string> resolve_model_profile(
    const ModelIndex& index, std::string_view requested, std::optional<std::string_view> variant);

// A copy of the registry whose "models" holds only what the connection's provider serves; a
// Compatible connection serves only the models that name its profile.
platform::Json filter_models_by_provider(const platform::Json& registry,
                                         const ProfileConnection& connection);
platform::Json filter_models_by_provider(const platform::Json& registry, ProviderKind kind,
                                         std::string_view profile_name);

}  // namespace pellorin::config
