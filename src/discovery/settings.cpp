/*
 * Turns a registry's "model_discovery" section into effective settings, falling back to defaults
 * field by field, and builds the settings view. The view is a copy of the document taken under its
 * lock, with the settings laid over it after the lock is let go.
 */
#include "discovery/settings.hpp"

#include <algorithm>
#include <utility>

#include "config/validation.hpp"

namespace pellorin::discovery {

using platform::Json;

DiscoverySettings effective_discovery_settings(const Json* section) {
  DiscoverySettings settings;
  if (section == nullptr || !section->is_object()) return settings;
  // Absent, false or any value other than true leaves it off.
  settings.enabled = platform::is_json_true(platform::find_member(*section, "enabled"));
  if (auto interval = platform::as_unsigned(platform::find_member(*section, "interval_seconds"))) {
    // For example, 30 becomes 60, and 3600 stays 3600.
    settings.interval_seconds = std::max(*interval, config::kMinDiscoveryIntervalSeconds);
  }
  if (auto selection = platform::string_member(*section, "selection")) {
    settings.selection = std::string(*selection);
  }
  return settings;
}

DiscoverySettings registry_discovery_settings(const Json& registry) {
  return effective_discovery_settings(platform::find_member(registry, "model_discovery"));
}

std::expected<Json, platform::Cancelled> read_discovery_settings(
    DiscoveryContext& discovery, const Json& registry, const platform::CancelToken& token) {
  Json view;
  {
    auto held = discovery.document.lock(token);
    if (!held) return std::unexpected(held.error());
    // The whole document is copied so the lock is held only for the copy, not for reading the
    // settings.
    view = **held;
  }
  DiscoverySettings settings = registry_discovery_settings(registry);
  // These three overwrite any keys of the same name in the copy, so the registry's values always
  // win in the view.
  view["enabled"] = settings.enabled;
  view["interval_seconds"] = settings.interval_seconds;
  view["selection"] = std::move(settings.selection);
  return view;
}

}  // namespace pellorin::discovery
