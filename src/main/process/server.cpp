#include "main/process/server.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "accounts/accounts_file.hpp"
#include "main/http/routes.hpp"
#include "main/process/router_startup.hpp"
#include "main/state/router_state.hpp"
#include "platform/http_server.hpp"

namespace pellorin::main {
namespace {

// Blocks the stop signals in this thread and every thread started after it, so that only the
// waiter below receives them.
sigset_t block_stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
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

}  // namespace

std::expected<void, std::string> run_server(const OptionMap& options) {
  sigset_t stop_signals = block_stop_signals();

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

  platform::Router router = build_served_router(*state, port);

  auto server = platform::HttpServer::bind(host, port);
  if (!server) return std::unexpected("Cannot bind pellorin listener");
  print_listening_line(host, port);

  std::thread stop_waiter([&stop_signals, &server] {
    int received = 0;
    sigwait(&stop_signals, &received);
    (*server)->stop();
  });
  (*server)->serve(router);
  stop_waiter.join();
  // Every request has finished: the notices they posted are stored before the process ends, so
  // a graceful stop loses none that was accepted.
  (*state)->dispatch.notices->stop();
  return {};
}

}  // namespace pellorin::main
