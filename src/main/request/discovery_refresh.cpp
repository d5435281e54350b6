#include "main/request/discovery_refresh.hpp"

#include <string>
#include <utility>

#include "main/request/provider_catalog.hpp"

namespace pellorin::main {

discovery::LoadCatalog discovery_catalog_loader(RouterState& state,
                                                const config::RegistrySnapshot& registry,
                                                const platform::Clock& clock) {
  return [&state, &registry, &clock](const config::ProfileConnection& connection,
                                     const platform::CancelToken& token)
             -> std::expected<discovery::LoadedCatalog, ErrorReply> {
    auto served = load_provider_catalog(state, registry, connection, token, clock);
    if (!served) return std::unexpected(std::move(served.error()));
    std::string status(served->status ? catalog_status_name(*served->status) : "");
    return discovery::LoadedCatalog{std::move(served->catalog), std::move(status)};
  };
}

}  // namespace pellorin::main
