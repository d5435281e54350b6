/*
 * Shared base of the in-process dispatch fixtures. The constructor fills "{UPSTREAM}" into the
 * registry text, writes it to the temporary directory and creates the state directory, while a
 * subclass loads snapshot_ and supplies site() and clients(). connections, dispatch and records
 * all go through snapshot_ or site(), so they are usable only after the subclass has set these up.
 */
#include "support/dispatch_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "scheduler/failure_classification.hpp"

namespace pellorin::testing {

// `routing` lands inside the braces of "routing" and `extra` after them: routing `"a": 1` with
// extra `, "b": 2` ends the text as `"routing": {"a": 1}, "b": 2}`.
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

// dir_ is declared before state_dir_, so it exists when the default path is formed. The key
// members come earlier still, so the environment is set before anything reads it.
DispatchFixture::DispatchFixture(std::string registry, std::string_view upstream_url,
                                 std::string state_dir)
    : state_dir_(state_dir.empty() ? (dir_.path() / "state").string() : std::move(state_dir)) {
  for (std::size_t at = registry.find("{UPSTREAM}"); at != std::string::npos;
       at = registry.find("{UPSTREAM}", at)) {
    // 10 is the length of "{UPSTREAM}", and every occurrence is replaced.
    registry.replace(at, 10, upstream_url);
  }
  registry_path_ = dir_.write("registry.json", registry);
  std::filesystem::create_directories(state_dir_);
}

std::vector<config::ProfileConnection> DispatchFixture::connections(
    std::initializer_list<std::string_view> profiles) {
  std::vector<config::ProfileConnection> out;
  for (const std::string_view name : profiles) {
    // Built on the loaded snapshot's view with no override. The results keep the order of
    // `profiles`.
    auto connection =
        config::build_profile_connection(clients(), snapshot_->view, name, std::nullopt);
    if (!connection) {
      ADD_FAILURE() << std::string(name) << ": " << connection.error();
      continue;
    }
    out.push_back(std::move(*connection));
  }
  return out;
}

std::expected<scheduler::DispatchedReply, main::ErrorReply> DispatchFixture::dispatch(
    const std::vector<config::ProfileConnection>& candidates, scheduler::Operation operation,
    const std::optional<platform::Json>& body, const platform::Headers* client_headers,
    platform::CancelToken token) {
  // site() is asked again on each dispatch, so changes to the hosting since the last call are
  // seen. A null body pointer stands for no body.
  auto dispatched = scheduler::dispatch_upstream(scheduler::DispatchRequest{
      .candidates = candidates,
      .site = site(),
      .registry = snapshot_->view,
      .operation = std::move(operation),
      .body = body ? &*body : nullptr,
      .client_headers = client_headers,
      .cancel = std::move(token),
  });
  // Only the error's reply is kept from a dispatch failure.
  if (!dispatched) return std::unexpected(std::move(dispatched.error().reply));
  return std::move(*dispatched);
}

std::vector<telemetry::AttemptRecord> DispatchFixture::records() {
  // The copy of the recent records is made while the stats lock is held.
  const auto stats = site().shared.telemetry->stats.lock();
  return {stats->recent.begin(), stats->recent.end()};
}

std::string read_reply_body(scheduler::DispatchedReply& reply) {
  // Reads up to kMaxRejectionBodyBytes. A failed read fails the test and yields an empty string.
  auto body =
      scheduler::read_bounded_body(reply.headers, *reply.body, scheduler::kMaxRejectionBodyBytes);
  EXPECT_TRUE(body.has_value());
  return body.value_or("");
}

}  // namespace pellorin::testing
