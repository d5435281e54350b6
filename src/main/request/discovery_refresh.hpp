// The discovery run bound to the router's state: its catalog build reads through the router's
// clients and catalog cache, and its merge writes the router's registry and discovery document.
//
// Start-up's discovery schedule and the refresh route both run discovery through
// refresh_discovery, so the two kinds of run are the same run.
#pragma once

#include <expected>
#include <string>

#include "config/registry.hpp"
#include "discovery/catalog_build.hpp"
#include "main/state/router_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// The catalog build's catalog load: load_provider_catalog on `state` with `registry`, the served
// status given as its word.
discovery::LoadCatalog discovery_catalog_loader(RouterState& state,
                                                const config::RegistrySnapshot& registry,
                                                const platform::Clock& clock);

// One discovery run on `state` for a caller holding `token`: the request's on the refresh route,
// the schedule's in the discovery task. Returns the settings view, or the failure text.
std::expected<platform::Json, std::string> refresh_discovery(
    RouterState& state, const platform::CancelToken& token,
    const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::main
