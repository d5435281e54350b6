// The discovery run bound to the router's state: its catalog build reads through the router's
// clients and catalog cache, and its merge writes the router's registry and discovery document.
#pragma once

#include "config/registry.hpp"
#include "discovery/catalog_build.hpp"
#include "main/state/router_state.hpp"
#include "platform/clock.hpp"

namespace pellorin::main {

// The catalog build's catalog load: load_provider_catalog on `state` with `registry`, the served
// status given as its word.
discovery::LoadCatalog discovery_catalog_loader(RouterState& state,
                                                const config::RegistrySnapshot& registry,
                                                const platform::Clock& clock);

}  // namespace pellorin::main
