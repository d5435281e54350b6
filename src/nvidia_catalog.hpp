// The NVIDIA catalog view of a model list: for every listed id, the canonical model it stands for
// and how, whether the registry configures it and the provider lists it, its task kind and
// capabilities as configured or documented, how fresh that documentation is, and its
// availability as real inference traffic saw it; a summary that counts the entries; and the
// optional narrowing to chat models, utility models or aliases.
//
// The view states what is known and nothing more: being listed is not being entitled, and only
// real requests of the last day make a model "responding" or "available".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/model_resolution.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// The "view" query value of the model list. It narrows the list only on NVIDIA profiles, whose
// entries carry the kinds it filters on.
enum class ModelsView : std::uint8_t { kAll, kChat, kUtility, kAliases };

// Exactly "all", "chat", "utility" or "aliases"; anything else is the reader's unknown-variant
// message, which the route reports as a malformed query.
std::expected<ModelsView, std::string> parse_models_view(std::string_view text);

}  // namespace pellorin::main

namespace pellorin::nvidia_catalog {

inline constexpr std::string_view kCatalogDescription =
    "Provider listing and documented tasks; account entitlement and usable answers require real "
    "inference. Aliases are local names for canonical IDs.";

// An observation of a model by real traffic counts for one day.
inline constexpr std::uint64_t kObservationLifetimeMs = 86'400'000;

// What the view reads besides the list; nothing here is changed.
struct CatalogSources {
  // The registry restricted to the profile's provider: its "models" and "roles".
  const platform::Json& registry;
  // The provider catalog as stored: its "data" and its "tarnwick_catalog" status block.
  const platform::Json& catalog;
  // The status word the catalog is served with ("fresh", "cached", "stale"); it replaces the
  // stored block's own "status", which tells only how the catalog was stored. nullopt keeps the
  // block's.
  std::optional<std::string_view> served_status;
  // The discovery document, of which only "status", "last_success" and "catalog_entries" are
  // read.
  const platform::Json& discovery;
  // The model rotation block, of which only "models" (model name to health record) is read.
  const platform::Json& rotation;
  // The index of `registry` and `catalog` when the caller has already made one; else the view
  // makes its own.
  const config::ModelIndex* index = nullptr;
};

// Adds the view's members to every entry of `list`'s "data" (replacing "vision" and "reasoning"),
// counts the entries, keeps only those `view` includes, and adds the summary as "catalog". `now_ms`
// is the current Unix time in milliseconds. Never fails: a missing or mistyped input falls back
// to null copies, the "unknown" kind, the "never_fetched" status and a listing-based availability.
void build_nvidia_catalog(platform::Json& list, const CatalogSources& sources,
                          main::ModelsView view, std::uint64_t now_ms);

// Whether `view` keeps an entry that build_nvidia_catalog has finished.
bool view_includes(main::ModelsView view, const platform::Json& entry);

}  // namespace pellorin::nvidia_catalog
