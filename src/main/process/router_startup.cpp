/*
 * Builds the router's shared state at start-up. init_router_state loads the registry from the
 * config path, wraps it in a ConfigState and hands it to load_persisted_state. That function
 * creates the state directory, then opens or loads each persisted store under it in turn,
 * returning the first error as text. The RouterState is created only after every fallible load has
 * succeeded. The options' key and URLs, and the caller's rate and accounts stores, are then moved
 * into it.
 */
#include "main/process/router_startup.hpp"

#include "credential_store/store.hpp"
#include "discovery/rewrite_journal.hpp"
#include "main/observe/provider_observations.hpp"
#include "pacing/state_dir.hpp"
#include "platform/files.hpp"

namespace pellorin::main {

std::expected<RouterStatePtr, std::string> init_router_state(ServerOptions options,
                                                             scheduler::RateStatePtr rate_store,
                                                             accounts::AccountsStorePtr accounts) {
  // A registry error ends start-up before the state directory is created or anything under it is
  // opened.
  auto snapshot = config::load_registry(options.config_path);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto config = std::make_shared<config::ConfigState>(options.config_path, std::move(*snapshot));
  return load_persisted_state(std::move(options), std::move(rate_store), std::move(accounts),
                              std::move(config));
}

// Taking the options by value lets their strings and the key be moved into the state instead of
// copied.
std::expected<RouterStatePtr, std::string> load_persisted_state(
    ServerOptions options, scheduler::RateStatePtr rate_store, accounts::AccountsStorePtr accounts,
    std::shared_ptr<config::ConfigState> config) {
  const std::string& state_dir = options.state_dir;
  // This failure is reported without the underlying reason.
  if (!platform::create_directories(state_dir)) {
    return std::unexpected("Cannot create pellorin state directory");
  }
  // This rate store lives in its own subdirectory of the state directory.
  auto openrouter =
      scheduler::open_state_dir(platform::join_path(state_dir, "openrouter"), std::nullopt);
  if (!openrouter) return std::unexpected(openrouter.error());

  // The attempt-log writer starts before the discovery and recovery loads, which can still fail;
  // on such an error the entry point ends the process with this writer still running.
  auto telemetry = std::make_shared<telemetry::TelemetryCounters>(
      platform::system_clock(), telemetry::start_attempt_log_writer(state_dir));

  auto discovery_path = platform::join_path(state_dir, discovery::kDiscoveryStateFileName);
  auto discovery_document = discovery::load_discovery_state(discovery_path);
  if (!discovery_document) return std::unexpected(discovery_document.error());
  // A fixed snapshot is never rewritten by discovery, so no journal of its rewrite can exist.
  if (!config->is_fixed_snapshot()) {
    // Given the loaded document and both file paths; this runs before that document is moved into
    // the DiscoveryContext below.
    auto settled = discovery::settle_rewrite_journal(*discovery_document, discovery_path,
                                                     config->registry_path());
    if (!settled) return std::unexpected(std::move(settled.error()));
  }

  auto recovery = model_rotation::load_model_recovery_store(state_dir);
  if (!recovery) return std::unexpected(recovery.error());

  auto state = std::make_shared<RouterState>();
  scheduler::DispatchShared& dispatch = state->dispatch;
  dispatch.telemetry = std::move(telemetry);
  state->config = std::move(config);
  // The cache's secret reader fetches a binding's secret from the credential store.
  state->clients = std::make_shared<config::ClientCache>(
      config::ClientCache::Factory{}, [](const credential_store::Binding& binding) {
        return credential_store::read_secret(binding);
      });
  state->discovery = std::make_shared<DiscoveryContext>(
      std::move(discovery_path), std::move(options.discovery_docs_url),
      std::move(options.discovery_openapi_url), std::move(*discovery_document));
  state->recovery = std::move(*recovery);
  state->rate_store = std::move(rate_store);
  dispatch.openrouter_rate_store = std::move(*openrouter);
  // state_dir refers into options, so dispatch gets its own copy of the path.
  dispatch.state_dir = state_dir;
  state->messages = messages::load_message_store(state_dir);
  // The writer shares the message store loaded on the line before, so that store must be set
  // first.
  dispatch.notices = std::make_shared<messages::NoticeWriter>(state->messages);
  dispatch.accounts = std::move(accounts);
  // The router state owns the dispatcher's shared part, so the hook never outlives it.
  dispatch.observe_failure =
      [router = state.get()](platform::Json::object_t observation,
                             const config::ProfileConnection& connection, std::string_view model,
                             const scheduler::Operation& operation,
                             const platform::CancelToken& cancel, const platform::Clock& clock) {
        (void)record_provider_failure(std::move(observation), *router, connection, model, operation,
                                      cancel, clock);
      };
  // Moved last, after every other use of options.
  state->router_key = std::move(options.router_key);
  state->upstream_url = std::move(options.upstream_url);
  return state;
}

}  // namespace pellorin::main
