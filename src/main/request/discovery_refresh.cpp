/*
 * Binds a discovery run to the router state. refresh_discovery hands run_discovery_refresh two
 * steps. The build loads each connection's catalog through load_provider_catalog and evicts
 * profiles from state.catalogs. The merge writes the built result into the held discovery state at
 * the discovery state path. Every lambda here captures state, registry, clock or discovery by
 * reference, so none may outlive the call that made it.
 */
#include "main/request/discovery_refresh.hpp"

#include <string>
#include <utility>

#include "discovery/merge.hpp"
#include "discovery/refresh_run.hpp"
#include "main/request/provider_catalog.hpp"

namespace pellorin::main {

discovery::LoadCatalog discovery_catalog_loader(RouterState& state,
                                                const config::RegistrySnapshot& registry,
                                                const platform::Clock& clock) {
  return [&state, &registry, &clock](const config::ProfileConnection& connection,
                                     const platform::CancelToken& token)
             -> std::expected<discovery::LoadedCatalog, ErrorReply> {
    auto served = load_provider_catalog(state, registry, connection, token, clock);
    // A failed load, a cancelled one included, passes its ErrorReply on unchanged.
    if (!served) return std::unexpected(std::move(served.error()));
    // A catalog served without a status, the local list of a compatible profile without a models
    // path, gets the empty text as its status word.
    std::string status(served->status ? catalog_status_name(*served->status) : "");
    return discovery::LoadedCatalog{std::move(served->catalog), std::move(status)};
  };
}

std::expected<platform::Json, std::string> refresh_discovery(RouterState& state,
                                                             const platform::CancelToken& token,
                                                             const platform::Clock& clock) {
  DiscoveryContext& discovery = *state.discovery;
  const discovery::RefreshSteps steps{
      .build =
          [&](const config::RegistrySnapshot& registry, const platform::CancelToken& cancel) {
            return discovery::build_provider_catalog(discovery::CatalogBuildInputs{
                .registry = registry,
                .clients = *state.clients,
                .docs_url = discovery.docs_url,
                .openapi_url = discovery.openapi_url,
                .clock = clock,
                .cancel = cancel,
                .load_catalog = discovery_catalog_loader(state, registry, clock),
                .evict_catalog =
                    [&state](std::string_view profile, const platform::CancelToken& evicting) {
                      // Eviction goes to state.catalogs, the same cache that load_provider_catalog
                      // reads and fills.
                      return state.catalogs.evict_profile(profile, evicting);
                    },
                .memory_budget = state.memory_budget,
            });
          },
      .merge =
          [&](discovery::CatalogBuildResult built, discovery::DiscoveryState& held,
              const config::RegistrySnapshot& registry, const platform::CancelToken& cancel) {
            return discovery::merge_discovered_catalog(std::move(built), held, registry.document,
                                                       *state.config, discovery.state_path, clock,
                                                       cancel);
          },
  };
  // The caller's token goes to the run; each step receives its own `cancel` from
  // run_discovery_refresh and passes that on, not `token`.
  return discovery::run_discovery_refresh(discovery, *state.config, steps, clock, token);
}

}  // namespace pellorin::main
