/*
 * Wraps a DispatchRouter built on catalog_registry, whose upstream is the fake's URL plus "/v1",
 * for catalog tests. connection builds one profile's connection through the fixture and throws
 * when none comes back. Both load overloads and fetch then call the catalog functions with the
 * router state, its current snapshot and the test's manual clock. attempt_outcomes polls the
 * attempt log file in the state directory until it holds the asked number of lines.
 */
#include "support/catalog_router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "discovery/discovery_state.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "telemetry/attempt_log.hpp"

namespace pellorin::testing {

std::string catalog_registry() {
  // DispatchFixture replaces every "{UPSTREAM}" with the router's upstream URL, so "compat" gets
  // <fake>/v1 and "gemini" gets <fake>/v1/gemini. The models_path variants are absent, "/models",
  // "models", 7 and "".
  return R"({
    "requests_per_minute": 38,
    "profiles": {
      "nv": {"provider": "nvidia", "account_id": "team-n", "api_key_env": "CATALOG_NV_KEY"},
      "nv-b": {"provider": "nvidia", "account_id": "team-b", "api_key_env": "CATALOG_NV_KEY"},
      "or": {"provider": "openrouter", "api_key_env": "CATALOG_OR_KEY"},
      "compat": {"provider": "compatible", "base_url": "{UPSTREAM}",
                 "api_key_env": "CATALOG_COMPAT_KEY"},
      "compat-slash": {"provider": "compatible", "base_url": "{UPSTREAM}",
                       "api_key_env": "CATALOG_COMPAT_KEY", "models_path": "/models"},
      "compat-bare": {"provider": "compatible", "base_url": "{UPSTREAM}",
                      "api_key_env": "CATALOG_COMPAT_KEY", "models_path": "models"},
      "compat-seven": {"provider": "compatible", "base_url": "{UPSTREAM}",
                       "api_key_env": "CATALOG_COMPAT_KEY", "models_path": 7},
      "local": {"provider": "compatible", "base_url": "{UPSTREAM}",
                "api_key_env": "CATALOG_COMPAT_KEY", "models_path": ""},
      "gemini": {"provider": "compatible", "base_url": "{UPSTREAM}/gemini", "protocol": "gemini",
                 "api_key_env": "CATALOG_COMPAT_KEY"}
    },
    "models": {
      "m": {"connection_profile": "nv", "kind": "chat"},
      "local-model": {"connection_profile": "local", "kind": "chat"}
    },
    "routing": {"admission_mode": "responsive"}
  })";
}

CatalogRouter::CatalogRouter(const FakeUpstream& upstream, std::string state_dir)
    : router_(catalog_registry(), upstream.url() + "/v1", std::move(state_dir)) {}

std::string CatalogRouter::discovery_file() const {
  return state_dir() + "/" + std::string(discovery::kDiscoveryStateFileName);
}

// connections reports a profile that cannot be built as a test failure and returns without it, so
// an empty result is turned into an exception instead of calling front() on an empty vector.
config::ProfileConnection CatalogRouter::connection(std::string_view profile) {
  auto built = router_.connections({profile});
  if (built.empty()) throw std::runtime_error("no connection for " + std::string(profile));
  return std::move(built.front());
}

std::expected<main::ServedCatalog, main::ErrorReply> CatalogRouter::load(
    std::string_view profile, platform::CancelToken token) {
  return load(connection(profile), std::move(token));
}

std::expected<main::ServedCatalog, main::ErrorReply> CatalogRouter::load(
    const config::ProfileConnection& connection, platform::CancelToken token) {
  // The snapshot is read again on each call, and the clock is the member the test steps by hand.
  return main::load_provider_catalog(state(), router_.snapshot(), connection, token, clock);
}

main::CatalogRefresh CatalogRouter::fetch(std::string_view profile) {
  const config::ProfileConnection conn = connection(profile);
  // Never cancelled, and the catalog path is always "models", whatever models_path the profile
  // names.
  return main::fetch_provider_catalog(state(), router_.snapshot().view, conn, "models",
                                      platform::CancelToken::never(), clock);
}

std::vector<std::string> CatalogRouter::attempt_outcomes(std::size_t count) const {
  const std::string path =
      state_dir() + "/telemetry/" + std::string(telemetry::kAttemptLogFileName);
  std::vector<std::string> outcomes;
  // Each pass rereads the whole file from the start and clears what an earlier pass gathered. A
  // missing file reads as empty, and a line without "outcome" gives "?". Reading stops at `count`
  // lines, so a longer log still completes.
  const bool complete = eventually([&] {
    outcomes.clear();
    std::istringstream lines(std::filesystem::exists(path) ? read_text_file(path) : "");
    for (std::string line; std::getline(lines, line) && outcomes.size() < count;) {
      outcomes.push_back(parse_fixture(line).value("outcome", std::string("?")));
    }
    return outcomes.size() == count;
  });
  // A timeout marks the test failed but still returns the outcomes gathered so far.
  EXPECT_TRUE(complete) << "the attempt log holds " << outcomes.size() << " lines";
  return outcomes;
}

Rule reply_rule(int status, std::string body, bool once) {
  // The reply carries no headers, and the rule's first member is left default.
  return Rule{{}, Reply{status, {}, std::move(body)}, once};
}

}  // namespace pellorin::testing
