// What the dispatcher's fixtures share: the upstream keys in the environment, the registry file
// on a temporary directory that also holds the default state directory, and dispatches made on
// the site the fixture gives.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_connection.hpp"
#include "config/registry.hpp"
#include "failure/error_reply.hpp"
#include "platform/cancel_token.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "scheduler/dispatch_loop.hpp"
#include "scheduler/dispatch_shared.hpp"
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

class DispatchFixture {
 public:
  virtual ~DispatchFixture() = default;

  // What every dispatch shares, the upstream URL and the hosting, as they are now.
  virtual scheduler::DispatchSite site() = 0;

  const platform::Json& registry() const { return snapshot_->document; }
  const config::RegistrySnapshot& snapshot() const { return *snapshot_; }
  const std::string& state_dir() const { return state_dir_; }

  // The connections of `profiles`; one that cannot be built fails the test and is left out.
  std::vector<config::ProfileConnection> connections(
      std::initializer_list<std::string_view> profiles);

  // Dispatches `operation` with `body` (none for a GET) on the candidates, waits with `token`.
  std::expected<scheduler::DispatchedReply, main::ErrorReply> dispatch(
      const std::vector<config::ProfileConnection>& candidates, scheduler::Operation operation,
      const std::optional<platform::Json>& body, const platform::Headers* client_headers = nullptr,
      platform::CancelToken token = platform::CancelToken::never());

  // The attempt records closed so far, oldest first.
  std::vector<telemetry::AttemptRecord> records();

 protected:
  // "{UPSTREAM}" in `registry` stands for `upstream_url`. An empty `state_dir` is one below the
  // temporary directory; either is created.
  DispatchFixture(std::string registry, std::string_view upstream_url, std::string state_dir);

  const std::string& registry_path() const { return registry_path_; }
  virtual config::ClientCache& clients() = 0;

  // The registry as loaded, set by the fixture; the tests never change the file.
  config::RegistrySnapshotPtr snapshot_;

 private:
  ScopedEnv key_a_{"DISPATCH_KEY_A", std::string(kKeyA)};
  ScopedEnv key_b_{"DISPATCH_KEY_B", std::string(kKeyB)};
  ScopedEnv key_c_{"DISPATCH_KEY_C", std::string(kKeyC)};
  TempDir dir_;
  std::string registry_path_;
  std::string state_dir_;
};

// The body of a reply that carries a whole text body.
std::string read_reply_body(scheduler::DispatchedReply& reply);

}  // namespace pellorin::testing
