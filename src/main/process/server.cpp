#include "main/process/server.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "accounts/accounts_file.hpp"
#include "config/registry.hpp"
#include "discovery/schedule.hpp"
#include "main/http/routes.hpp"
#include "main/process/router_startup.hpp"
#include "main/request/discovery_refresh.hpp"
#include "main/state/router_state.hpp"
#include "platform/http_server.hpp"

namespace pellorin::main {
namespace {

// Blocks the console interrupt in this thread and every thread started after it, so that only the
// waiter below receives it. The interrupt alone stops the server gracefully: every other signal
// keeps its default action, SIGTERM's included, which ends the process at once.
sigset_t block_interrupt() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void print_listening_line(std::string_view host, std::string_view port) {
  std::string line = "Pellorin listening on ";
  line += host;
  line += ':';
  line += port;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The discovery task: each pass reloads the registry on the state's ConfigState and runs
// discovery on the state, both with the schedule's token, so stopping it ends a wait in either.
std::expected<std::unique_ptr<discovery::DiscoverySchedule>, std::string> start_discovery_schedule(
    const RouterStatePtr& state) {
  discovery::ScheduleSteps steps{
      .registry = [state](const platform::CancelToken& token)
          -> std::expected<std::shared_ptr<const platform::Json>, std::string> {
        auto snapshot = config::reload_snapshot_if_changed(*state->config, token);
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        // The document shares its snapshot's lifetime.
        return std::shared_ptr<const platform::Json>(*snapshot, &(*snapshot)->document);
      },
      .refresh =
          [state](const platform::CancelToken& token) {
            // The run records its own outcome in the discovery document.
            (void)refresh_discovery(*state, token);
          },
  };
  return discovery::DiscoverySchedule::start(state->discovery, std::move(steps));
}

}  // namespace

std::expected<void, std::string> run_server(const OptionMap& options) {
  sigset_t interrupt = block_interrupt();

  auto config_path = option(options, "--config");
  if (!config_path) return std::unexpected("--config is required");
  auto state_dir = option(options, "--state-dir");
  if (!state_dir) return std::unexpected("--state-dir is required");
  auto router_key = read_router_key(options);
  if (!router_key) return std::unexpected(router_key.error());
  auto host = option(options, "--host").value_or(kDefaultHost);
  auto port = option(options, "--port").value_or(kDefaultPort);
  auto upstream_url = check_upstream_url(options);
  if (!upstream_url) return std::unexpected(upstream_url.error());

  std::optional<std::string> legacy_rate_state;
  if (auto legacy = option(options, "--legacy-rate-state"))
    legacy_rate_state = std::string(*legacy);
  auto loaded = accounts::load_accounts_file(std::string(*state_dir), legacy_rate_state);
  if (!loaded) return std::unexpected(loaded.error());

  auto docs_url =
      resolve_discovery_source_url(options, "--discovery-docs-url", kDefaultDiscoveryDocsUrl);
  if (!docs_url) return std::unexpected(docs_url.error());
  auto openapi_url =
      resolve_discovery_source_url(options, "--discovery-openapi-url", kDefaultDiscoveryOpenapiUrl);
  if (!openapi_url) return std::unexpected(openapi_url.error());

  ServerOptions server_options{
      .config_path = std::string(*config_path),
      .state_dir = std::string(*state_dir),
      .router_key = std::move(*router_key),
      .upstream_url = std::move(*upstream_url),
      .discovery_docs_url = std::move(*docs_url),
      .discovery_openapi_url = std::move(*openapi_url),
  };
  auto state = init_router_state(std::move(server_options), std::move(loaded->rate_store),
                                 std::move(loaded->accounts));
  if (!state) return std::unexpected(state.error());

  // Runs until serving ends; destroying it on an early return stops it too.
  auto discovery_schedule = start_discovery_schedule(*state);
  if (!discovery_schedule) return std::unexpected(discovery_schedule.error());

  platform::Router router = build_served_router(*state, port);

  auto server = platform::HttpServer::bind(host, port);
  if (!server) return std::unexpected("Cannot bind pellorin listener");
  print_listening_line(host, port);

  std::thread stop_waiter([&interrupt, &server] {
    int received = 0;
    sigwait(&interrupt, &received);
    (*server)->stop();
  });
  (*server)->serve(router);
  stop_waiter.join();
  // A run under way is abandoned at its next wait, so stopping takes no longer than that.
  (*discovery_schedule)->stop();
  // Every request has finished: the notices they posted are stored before the process ends, so
  // a graceful stop loses none that was accepted.
  (*state)->dispatch.notices->stop();
  return {};
}

}  // namespace pellorin::main
