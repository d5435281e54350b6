// A router state on a temporary state directory, built by init_router_state from a registry the
// test writes, for tests that call the router's dispatch path in process against a FakeUpstream.
#pragma once

#include <string>

#include "config/profile_connection.hpp"
#include "main/process/router_startup.hpp"
#include "main/state/router_state.hpp"
#include "scheduler/dispatch_shared.hpp"
#include "support/dispatch_fixture.hpp"

namespace pellorin::testing {

class DispatchRouter final : public DispatchFixture {
 public:
  // `registry` is the registry's JSON text; "{UPSTREAM}" in it stands for `upstream_url`, which
  // is also the router's "--upstream-url".
  DispatchRouter(std::string registry, std::string upstream_url);
  // The same on the state directory `state_dir`, which may hold another router's state: a
  // restart.
  DispatchRouter(std::string registry, std::string upstream_url, std::string state_dir);
  // The same with the documentation and API reference bases that model discovery reads
  // ("--discovery-docs-url" and "--discovery-openapi-url"), which are otherwise empty.
  struct DiscoveryBases {
    std::string docs_url;
    std::string openapi_url;
  };
  DispatchRouter(std::string registry, std::string upstream_url, std::string state_dir,
                 DiscoveryBases discovery);

  main::RouterState& state() { return *state_; }
  const main::RouterStatePtr& shared_state() const { return state_; }
  // The router's site, with the hosting its state has now.
  scheduler::DispatchSite site() override { return main::dispatch_site(*state_); }

 private:
  config::ClientCache& clients() override { return *state_->clients; }

  main::RouterStatePtr state_;
};

}  // namespace pellorin::testing
