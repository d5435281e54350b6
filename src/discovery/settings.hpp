// The "model_discovery" section of the model registry, as discovery reads it, and the settings
// view that the discovery endpoint, the status report and a finished run return.
//
// The operator alone writes the section; discovery never does. The registry check refuses a bad
// section before it is ever served, yet the effective values below take any JSON value on their
// own terms, so nothing here depends on that check having run.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "discovery/discovery_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/json.hpp"

namespace pellorin::discovery {

inline constexpr std::uint64_t kDefaultDiscoveryIntervalSeconds = 21600;
inline constexpr std::string_view kDefaultDiscoverySelection = "all_documented";

struct DiscoverySettings {
  bool enabled = false;
  std::uint64_t interval_seconds = kDefaultDiscoveryIntervalSeconds;
  std::string selection{kDefaultDiscoverySelection};
};

// The effective settings of a registry's "model_discovery" value (nullptr when the registry has
// none). "enabled" counts only as the literal true; "interval_seconds" is an unsigned integer
// raised to 60, any other value gives 21600; "selection" is any string, the empty one included,
// any other value gives "all_documented". A value that is not an object gives the defaults.
DiscoverySettings effective_discovery_settings(const platform::Json* section);

// The same for a whole registry document.
DiscoverySettings registry_discovery_settings(const platform::Json& registry);

// The settings view: a copy of the whole in-memory document with "enabled", "interval_seconds"
// and "selection" set to the registry's effective values. The document's lock is held only for
// the copy. Fails only when `token` fires while waiting for that lock.
std::expected<platform::Json, platform::Cancelled> read_discovery_settings(
    DiscoveryContext& discovery, const platform::Json& registry,
    const platform::CancelToken& token);

}  // namespace pellorin::discovery
