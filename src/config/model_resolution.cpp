/*
 * Turns a requested model name into a ModelProfile by looking it up in a JSON registry and a
 * provider catalog, and narrows a registry's models to one provider. Both resolve_model_profile
 * overloads end in resolve_with, and they differ only in how alias owners and catalog membership
 * are found. One overload scans the documents each time. The other uses a ModelIndex, built once,
 * whose maps hold string_views and pointers into those same documents. Names are tried in a fixed
 * order: exact key, then harness alias, then role candidates, then the catalog, and only the alias
 * path accepts a non-default variant. filter_models_by_provider works on a copy and erases the
 * models whose connection profile resolves to another kind.
 */
#include "config/model_resolution.hpp"

#include "config/model_options.hpp"
#include "platform/json.hpp"

namespace pellorin::config {
namespace {

using platform::find_member;
using platform::Json;
using Failure = std::unexpected<std::string>;

// Returns a copy of the entry's "options", or JSON null when it has none, which is what
// ModelProfile carries for an entry without options.
Json options_of(const Json& entry) {
  const Json* options = find_member(entry, "options");
  return options == nullptr ? Json(nullptr) : *options;
}

// Walks the catalog's "data" entries in order until one has the string "id" equal to `id`; a null
// catalog, or a missing or non-array "data", lists nothing.
bool catalog_lists(const Json* catalog, std::string_view id) {
  if (catalog == nullptr) return false;
  const Json* data = find_member(*catalog, "data");
  if (data == nullptr || !data->is_array()) return false;
  for (const Json& item : *data) {
    if (platform::is_string_equal_to(find_member(item, "id"), id)) return true;
  }
  return false;
}

// An absent variant and the literal "default" mean the same, so "default" is accepted on every
// resolution path.
bool is_default_variant(std::optional<std::string_view> variant) {
  return !variant || *variant == "default";
}

// Exact key, role candidate and catalog model take no variant.
std::expected<ModelProfile, std::string> without_variant(ModelProfile profile,
                                                         std::optional<std::string_view> variant) {
  // For example, requesting an exact model key with variant "fast" fails here even when that
  // model's harness declares "fast"; only aliased_profile looks variants up.
  if (!is_default_variant(variant)) {
    return Failure("Variants require an explicit named model profile");
  }
  return profile;
}

// Entries without a string "connection_profile" fall back to kNvidia, as do a missing profiles
// document, an unknown profile name and a profile whose kind does not parse, so filtering by
// kNvidia keeps all of them.
ProviderKind model_provider_kind(const Json& entry, const Json* profiles) {
  auto profile_name = platform::string_member(entry, "connection_profile");
  if (!profile_name || profiles == nullptr) return ProviderKind::kNvidia;
  const Json* profile = find_member(*profiles, *profile_name);
  if (profile == nullptr) return ProviderKind::kNvidia;
  return parse_provider_kind(*profile).value_or(ProviderKind::kNvidia);
}

// The harness alias of a model entry, when it has one.
std::optional<std::string_view> harness_alias(const Json& entry) {
  const Json* harness = find_member(entry, "harness");
  if (harness == nullptr || !harness->is_object()) return std::nullopt;
  return platform::string_member(*harness, "alias");
}

// Linear search in the JSON object's key order, so when several models share an alias the first
// key wins, the same one ModelIndex keeps; a model with no alias never matches.
std::optional<ModelIndex::AliasOwner> first_alias_owner(const Json& models,
                                                        std::string_view alias) {
  for (const auto& [key, entry] : models.items()) {
    if (harness_alias(entry) == alias) return ModelIndex::AliasOwner{key, &entry};
  }
  return std::nullopt;
}

// The profile of a model named by its harness alias: harness options over the model's, and a
// variant's over both.
std::expected<ModelProfile, std::string> aliased_profile(const ModelIndex::AliasOwner& owner,
                                                         std::optional<std::string_view> variant) {
  // An AliasOwner is only produced for an entry whose "harness" is an object with a string alias,
  // so this member is present.
  const Json& harness = *find_member(*owner.entry, "harness");
  const Json* harness_options = find_member(harness, "options");
  // Harness options override the model's: model {"temperature":0.2,"top_p":0.9} under harness
  // {"temperature":0.7} gives {"temperature":0.7,"top_p":0.9}. When both are absent the merge
  // yields an empty object, not null.
  Json options = merge_model_options(harness_options == nullptr ? Json(nullptr) : *harness_options,
                                     options_of(*owner.entry));
  if (!is_default_variant(variant)) {
    const Json* variants = find_member(harness, "variants");
    const Json* chosen = variants == nullptr ? nullptr : find_member(*variants, *variant);
    // A harness without "variants", or one without this name, fails instead of falling back to the
    // unvaried options.
    if (chosen == nullptr) return Failure("Unsupported model variant");
    // The chosen variant is laid over the combined options, winning on every member it sets, with
    // "chat_template_kwargs" merged member by member.
    options = merge_model_options(*chosen, options);
  }
  // The profile carries the owning model key, never the alias the client sent.
  return ModelProfile{std::string(owner.model), std::move(options)};
}

// Resolution with `alias_owner(name)` finding the model a harness alias names and `lists(id)`
// telling whether the provider catalog lists `id`.
template <typename AliasOwnerOf, typename Lists>
std::expected<ModelProfile, std::string> resolve_with(const Json& registry,
                                                      std::string_view requested,
                                                      std::optional<std::string_view> variant,
                                                      const AliasOwnerOf& alias_owner,
                                                      const Lists& lists) {
  const Json* models = find_member(registry, "models");
  // Without a "models" object every name fails here, including names only the catalog lists.
  if (models == nullptr || !models->is_object()) return Failure("Missing model registry");

  // An exact key wins even when another model's harness alias has the same text.
  if (const Json* entry = find_member(*models, requested)) {
    return without_variant({std::string(requested), options_of(*entry)}, variant);
  }

  // The indexed caller ignores the models argument and uses its prebuilt map.
  if (auto owner = alias_owner(*models, requested)) return aliased_profile(*owner, variant);

  const Json* roles = find_member(registry, "roles");
  if (const Json* role = roles == nullptr ? nullptr : find_member(*roles, requested)) {
    const Json* candidates = find_member(*role, "candidates");
    // A role whose candidates are missing or not an array fails outright rather than falling
    // through to the catalog.
    if (candidates == nullptr || !candidates->is_array()) {
      return Failure("Invalid role candidates");
    }
    // Candidates are tried in array order, skipping non-strings, names absent from "models" and
    // names the catalog does not list. With candidates ["a","b"] and only "b" listed, the profile
    // is "b". With a null catalog nothing is listed, so every role fails.
    for (const Json& candidate : *candidates) {
      if (!candidate.is_string()) continue;
      const auto& name = candidate.get_ref<const Json::string_t&>();
      const Json* entry = find_member(*models, name);
      if (entry == nullptr || !lists(name)) continue;
      return without_variant({name, options_of(*entry)}, variant);
    }
    return Failure("No available configured model for role");
  }

  if (lists(requested)) {
    // A catalog-only model gets an empty options object, unlike a registry entry without options,
    // which yields null.
    return without_variant({std::string(requested), Json::object()}, variant);
  }
  return Failure("Model unavailable in selected provider registry");
}

}  // namespace

// The maps point into both documents, so they must outlive the index. emplace keeps the first
// entry for a duplicate id or alias, which matches the first-match scans; catalog items without a
// string "id" are left out.
ModelIndex::ModelIndex(const Json& registry, const Json& catalog) : registry_(registry) {
  if (const Json* data = find_member(catalog, "data"); data != nullptr && data->is_array()) {
    catalog_.reserve(data->size());
    for (const Json& item : *data) {
      if (auto id = platform::string_member(item, "id")) catalog_.emplace(*id, &item);
    }
  }
  if (const Json* models = find_member(registry, "models");
      models != nullptr && models->is_object()) {
    for (const auto& [key, entry] : models->items()) {
      if (auto alias = harness_alias(entry)) aliases_.emplace(*alias, AliasOwner{key, &entry});
    }
  }
}

const Json* ModelIndex::catalog_entry(std::string_view id) const {
  const auto found = catalog_.find(id);
  return found == catalog_.end() ? nullptr : found->second;
}

std::optional<ModelIndex::AliasOwner> ModelIndex::alias_owner(std::string_view alias) const {
  const auto found = aliases_.find(alias);
  if (found == aliases_.end()) return std::nullopt;
  return found->second;
}

std::expected<ModelProfile, std::string> resolve_model_profile(
    const Json& registry, std::string_view requested, std::optional<std::string_view> variant,
    const Json* catalog) {
  // The lambda copies the catalog pointer, and each lists call rescans the catalog.
  return resolve_with(registry, requested, variant, first_alias_owner,
                      [catalog](std::string_view id) { return catalog_lists(catalog, id); });
}

std::expected<ModelProfile, std::string> resolve_model_profile(
    const ModelIndex& index, std::string_view requested, std::optional<std::string_view> variant) {
  return resolve_with(
      index.registry(), requested, variant,
      [&index](const Json&, std::string_view alias) { return index.alias_owner(alias); },
      [&index](std::string_view id) { return index.lists(id); });
}

Json filter_models_by_provider(const Json& registry, const ProfileConnection& connection) {
  return filter_models_by_provider(registry, connection.provider_kind, connection.profile_name);
}

Json filter_models_by_provider(const Json& registry, ProviderKind kind,
                               std::string_view profile_name) {
  // The copy is taken up front so that a non-object registry, or one without a "models" object,
  // comes back unchanged.
  Json copy = registry;
  if (!copy.is_object()) return copy;
  auto models = copy.find("models");
  if (models == copy.end() || !models->is_object()) return copy;
  const Json* profiles = find_member(registry, "profiles");
  for (auto it = models->begin(); it != models->end();) {
    bool keep = model_provider_kind(*it, profiles) == kind;
    // For kCompatible the model must also name profile_name itself, so models of another
    // Compatible profile are removed although their kind matches.
    if (keep && kind == ProviderKind::kCompatible) {
      keep = platform::is_string_equal_to(find_member(*it, "connection_profile"), profile_name);
    }
    // erase returns the following element, so the iterator advances only on a kept model;
    // incrementing after an erase would skip one.
    it = keep ? std::next(it) : models->erase(it);
  }
  return copy;
}

}  // namespace pellorin::config
