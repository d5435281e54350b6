// A router state on a temporary state directory, built by init_router_state from a registry the
// test writes, for tests that call the dispatcher in process against a FakeUpstream.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"
#include "main/process/router_startup.hpp"
#include "main/state/router_state.hpp"
#include "platform/json.hpp"
#include "scheduler/dispatch_loop.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::testing {

// The upstream keys the registries below name: "api_key_env": "DISPATCH_KEY_A" is "key-a", and so
// on for B and C.
inline constexpr std::string_view kKeyA = "key-a";
inline constexpr std::string_view kKeyB = "key-b";
inline constexpr std::string_view kKeyC = "key-c";

// A registry with three NVIDIA accounts ("nv-a", "nv-b", "nv-c": accounts team-a, team-b and
// team-c, keys A, B and C), a paced compatible endpoint ("compat", key A) and a Cohere-dialect one
// ("cohere"); `routing` holds the members of "routing", `extra` more top-level members (with
// their leading comma).
std::string dispatch_registry(std::string_view routing, std::string_view extra = "");

class DispatchRouter {
 public:
  // `registry` is the registry's JSON text; "{UPSTREAM}" in it stands for `upstream_url`, which
  // is also the router's "--upstream-url".
  DispatchRouter(std::string registry, std::string upstream_url);
  // The same on the state directory `state_dir`, which may hold another router's state: a
  // restart.
  DispatchRouter(std::string registry, std::string upstream_url, std::string state_dir);

  main::RouterState& state() { return *state_; }
  const main::RouterStatePtr& shared_state() const { return state_; }
  const platform::Json& registry() const { return snapshot_->document; }
  const config::RegistrySnapshot& snapshot() const { return *snapshot_; }
  const std::string& state_dir() const { return state_dir_; }

  std::vector<config::ProfileConnection> connections(
      std::initializer_list<std::string_view> profiles);

  // Dispatches `operation` with `body` (none for a GET) on the candidates, waits with `token`.
  std::expected<scheduler::DispatchedReply, main::ErrorReply> dispatch(
      const std::vector<config::ProfileConnection>& candidates, scheduler::Operation operation,
      const std::optional<platform::Json>& body, const platform::Headers* client_headers = nullptr,
      platform::CancelToken token = platform::CancelToken::never());

  // The attempt records closed so far, oldest first.
  std::vector<telemetry::AttemptRecord> records() const;

 private:
  ScopedEnv key_a_{"DISPATCH_KEY_A", std::string(kKeyA)};
  ScopedEnv key_b_{"DISPATCH_KEY_B", std::string(kKeyB)};
  ScopedEnv key_c_{"DISPATCH_KEY_C", std::string(kKeyC)};
  TempDir dir_;
  std::string state_dir_;
  main::RouterStatePtr state_;
  // The registry as loaded; the tests never change the file.
  config::RegistrySnapshotPtr snapshot_;
};

// The body of a reply that carries a whole text body.
std::string read_reply_body(scheduler::DispatchedReply& reply);

}  // namespace pellorin::testing
