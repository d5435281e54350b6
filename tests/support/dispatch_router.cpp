/*
 * The shorter constructors chain to the last with an empty state directory and empty discovery
 * bases. It points the server options at the fixture's registry file and state directory, loads
 * the accounts file, then builds the router state from them. A failure at either step is recorded
 * as a test failure and leaves state_ and snapshot_ unset, so state() and site() must not be
 * called afterward.
 */
#include "support/dispatch_router.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "accounts/accounts_file.hpp"

namespace pellorin::testing {

DispatchRouter::DispatchRouter(std::string registry, std::string upstream_url)
    : DispatchRouter(std::move(registry), std::move(upstream_url), std::string()) {}

DispatchRouter::DispatchRouter(std::string registry, std::string upstream_url,
                               std::string state_dir)
    : DispatchRouter(std::move(registry), std::move(upstream_url), std::move(state_dir),
                     DiscoveryBases{}) {}

DispatchRouter::DispatchRouter(std::string registry, std::string upstream_url,
                               std::string state_dir, DiscoveryBases discovery)
    : DispatchFixture(std::move(registry), upstream_url, std::move(state_dir)) {
  main::ServerOptions options;
  options.config_path = registry_path();
  options.state_dir = this->state_dir();
  options.router_key = platform::SecretString("router-key-router-key-router-key-0123");
  options.upstream_url = std::move(upstream_url);
  options.discovery_docs_url = std::move(discovery.docs_url);
  options.discovery_openapi_url = std::move(discovery.openapi_url);
  auto accounts = accounts::load_accounts_file(options.state_dir, std::nullopt);
  if (!accounts) {
    ADD_FAILURE() << accounts.error();
    return;
  }
  auto state =
      main::init_router_state(std::move(options), accounts->rate_store, accounts->accounts);
  if (!state) {
    ADD_FAILURE() << state.error();
    return;
  }
  state_ = std::move(*state);
  // snapshot_ comes from the router's own config, so the fixture sees the registry the router
  // loaded.
  snapshot_ = state_->config->snapshot();
}

}  // namespace pellorin::testing
