// A router state for provider catalog tests: a registry with one profile of each kind of catalog
// connection, all reaching one FakeUpstream, and a manual clock the tests step by hand.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"
#include "main/request/catalog_fetch.hpp"
#include "main/request/provider_catalog.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "support/dispatch_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/scoped_env.hpp"

namespace pellorin::testing {

// The credentials of the registry's profiles.
inline constexpr std::string_view kNvidiaCatalogKey = "nvapi-catalog-credential-0001";
inline constexpr std::string_view kCompatibleCatalogKey = "sk-test-1";

// Profiles, all on the router's upstream URL:
//   "nv", "nv-b"     NVIDIA (accounts team-n and team-b), key CATALOG_NV_KEY;
//   "or"             OpenRouter;
//   "compat"         compatible, no "models_path", key sk-test-1;
//   "compat-slash", "compat-bare", "compat-seven"   the same with "models_path" "/models",
//                    "models" and 7;
//   "local"          compatible with "models_path" "", the profile of the model "local-model";
//   "gemini"         compatible, protocol gemini, base URL <upstream>/gemini.
std::string catalog_registry();

class CatalogRouter {
 public:
  // The router's upstream URL is the fake's URL followed by "/v1", so an NVIDIA catalog is
  // GET /v1/models. `state_dir` as for DispatchRouter.
  explicit CatalogRouter(const FakeUpstream& upstream, std::string state_dir = "");

  DispatchRouter& router() { return router_; }
  main::RouterState& state() { return router_.state(); }
  const std::string& state_dir() const { return router_.state_dir(); }
  std::string discovery_file() const;

  config::ProfileConnection connection(std::string_view profile);
  std::expected<main::ServedCatalog, main::ErrorReply> load(
      std::string_view profile, platform::CancelToken token = platform::CancelToken::never());
  std::expected<main::ServedCatalog, main::ErrorReply> load(
      const config::ProfileConnection& connection,
      platform::CancelToken token = platform::CancelToken::never());
  // One refresh of the profile's catalog at the path "models".
  main::CatalogRefresh fetch(std::string_view profile);

  // The "outcome" of the first `count` lines of the attempt log, once it holds that many.
  std::vector<std::string> attempt_outcomes(std::size_t count) const;

  // Unix seconds on the clock.
  std::uint64_t now() const { return clock.unix_seconds(); }

  platform::ManualClock clock;

 private:
  ScopedEnv nvidia_key_{"CATALOG_NV_KEY", std::string(kNvidiaCatalogKey)};
  ScopedEnv openrouter_key_{"CATALOG_OR_KEY", std::string("sk-or-catalog")};
  ScopedEnv compatible_key_{"CATALOG_COMPAT_KEY", std::string(kCompatibleCatalogKey)};
  DispatchRouter router_;
};

// A whole reply, answered to any request.
Rule reply_rule(int status, std::string body, bool once = false);

}  // namespace pellorin::testing
