#include "support/dispatch_router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "accounts/accounts_file.hpp"
#include "scheduler/failure_classification.hpp"

namespace pellorin::testing {

std::string dispatch_registry(std::string_view routing, std::string_view extra) {
  return std::string(R"({
    "requests_per_minute": 38,
    "profiles": {
      "nv-a": {"provider": "nvidia", "account_id": "team-a", "api_key_env": "DISPATCH_KEY_A"},
      "nv-b": {"provider": "nvidia", "account_id": "team-b", "api_key_env": "DISPATCH_KEY_B"},
      "nv-c": {"provider": "nvidia", "account_id": "team-c", "api_key_env": "DISPATCH_KEY_C"},
      "compat": {"provider": "compatible", "base_url": "{UPSTREAM}/v1",
                 "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 30},
      "cohere": {"provider": "compatible", "base_url": "{UPSTREAM}/cohere",
                 "chat_dialect": "cohere", "api_key_env": "DISPATCH_KEY_A"}
    },
    "models": {"m": {"connection_profile": "nv-a", "kind": "chat"}},
    "routing": {)") +
         std::string(routing) + "}" + std::string(extra) + "}";
}

DispatchRouter::DispatchRouter(std::string registry, std::string upstream_url)
    : DispatchRouter(std::move(registry), std::move(upstream_url), std::string()) {}

DispatchRouter::DispatchRouter(std::string registry, std::string upstream_url,
                               std::string state_dir)
    : state_dir_(state_dir.empty() ? (dir_.path() / "state").string() : std::move(state_dir)) {
  for (std::size_t at = registry.find("{UPSTREAM}"); at != std::string::npos;
       at = registry.find("{UPSTREAM}", at)) {
    registry.replace(at, 10, upstream_url);
  }
  main::ServerOptions options;
  options.config_path = dir_.write("registry.json", registry);
  options.state_dir = state_dir_;
  std::filesystem::create_directories(options.state_dir);
  options.router_key = platform::SecretString("router-key-router-key-router-key-0123");
  options.upstream_url = std::move(upstream_url);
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
  snapshot_ = state_->config->snapshot();
}

std::vector<config::ProfileConnection> DispatchRouter::connections(
    std::initializer_list<std::string_view> profiles) {
  std::vector<config::ProfileConnection> out;
  for (const std::string_view name : profiles) {
    auto connection =
        config::build_profile_connection(*state_->clients, snapshot_->view, name, std::nullopt);
    if (!connection) {
      ADD_FAILURE() << std::string(name) << ": " << connection.error();
      continue;
    }
    out.push_back(std::move(*connection));
  }
  return out;
}

std::expected<scheduler::DispatchedReply, main::ErrorReply> DispatchRouter::dispatch(
    const std::vector<config::ProfileConnection>& candidates, scheduler::Operation operation,
    const std::optional<platform::Json>& body, const platform::Headers* client_headers,
    platform::CancelToken token) {
  auto dispatched = scheduler::dispatch_upstream(scheduler::DispatchRequest{
      .candidates = candidates,
      .site = main::dispatch_site(*state_),
      .registry = snapshot_->view,
      .operation = std::move(operation),
      .body = body ? &*body : nullptr,
      .client_headers = client_headers,
      .cancel = std::move(token),
  });
  if (!dispatched) return std::unexpected(std::move(dispatched.error().reply));
  return std::move(*dispatched);
}

std::vector<telemetry::AttemptRecord> DispatchRouter::records() const {
  const auto stats = state_->dispatch.telemetry->stats.lock();
  return {stats->recent.begin(), stats->recent.end()};
}

std::string read_reply_body(scheduler::DispatchedReply& reply) {
  auto body = scheduler::read_bounded_body(*reply.body, scheduler::kMaxRejectionBodyBytes);
  EXPECT_TRUE(body.has_value());
  return body.value_or("");
}

}  // namespace pellorin::testing
