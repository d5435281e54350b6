// Building the router state at start-up, from the options and the stores opened before it.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "accounts/accounts_file.hpp"
#include "config/registry.hpp"
#include "main/process/options.hpp"
#include "main/state/router_state.hpp"
#include "pacing/rate_state.hpp"

namespace pellorin::main {

// Reads and validates the registry, then loads the rest of the persisted state.
std::expected<RouterStatePtr, std::string> init_router_state(ServerOptions options,
                                                             scheduler::RateStatePtr rate_store,
                                                             accounts::AccountsStorePtr accounts);

// Creates the state directory, opens the "openrouter" rate store, starts the attempt-log
// writer, and loads discovery, model recovery and message state.
std::expected<RouterStatePtr, std::string> load_persisted_state(
    ServerOptions options, scheduler::RateStatePtr rate_store, accounts::AccountsStorePtr accounts,
    std::shared_ptr<config::ConfigState> config);

}  // namespace pellorin::main
