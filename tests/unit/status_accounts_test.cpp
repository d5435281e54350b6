// The status report's account entries: which profiles are listed, in which form, with which
// dispatch counts, and which connection each entry is described with.
#include "main/handlers/status_accounts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/dispatch_router.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/scoped_env.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::locked;
using testing::parse_fixture;

// The router is built on a registry that validates; each case then reads its own document, which
// may hold what validation would have refused.
constexpr std::string_view kRouterRegistry = R"({
  "requests_per_minute": 30,
  "profiles": {"p1": {"account_id": "team", "api_key_env": "STATUS_ACCOUNTS_KEY"}},
  "models": {"m": {"connection_profile": "p1"}}
})";

// The profiles are not in name order, and they mix in non-nvidia providers and "odd", whose
// provider is not valid. The tests expect entries back as p1 then p2, and p1 has no provider
// member at all.
constexpr std::string_view kProfiles = R"({
  "requests_per_minute": 30,
  "profiles": {
    "p2": {"provider": "nvidia", "account_id": "team", "api_key_env": "STATUS_ACCOUNTS_KEY"},
    "p1": {"account_id": "team", "api_key_env": "STATUS_ACCOUNTS_KEY"},
    "compat": {"provider": "compatible", "base_url": "http://127.0.0.1:9/v1"},
    "free": {"provider": "openrouter", "api_key_env": "STATUS_ACCOUNTS_KEY"},
    "odd": {"provider": "nvidia-ish", "api_key_env": "STATUS_ACCOUNTS_KEY"}
  }
})";

class AccountEntries : public ::testing::Test {
 protected:
  // Builds a snapshot over the given document and builds the chosen profile's connection against
  // the router's clients, with the optional request-scoped key. It then collects the entries. A
  // collection error is recorded as a test failure and gives an empty vector, so the size
  // assertions that follow fail.
  std::vector<Json> entries(const Json& document, std::string_view chosen,
                            std::optional<std::string_view> request_key = std::nullopt) {
    const config::RegistrySnapshot snapshot(platform::FileStamp{}, document);
    const ConnectionOutcome connection = config::build_profile_connection(
        *router_.state().clients, snapshot.view, chosen, request_key);
    auto listed = collect_account_entries(router_.state(), snapshot, chosen, connection,
                                          platform::CancelToken::never());
    if (!listed) {
      ADD_FAILURE() << listed.error();
      return {};
    }
    return *listed;
  }

  static std::vector<std::string> profiles_of(const std::vector<Json>& listed) {
    std::vector<std::string> names;
    for (const Json& entry : listed) names.push_back(entry["connection_profile"]);
    return names;
  }

  // Members are initialised in declaration order, so the key variable is set before the router is
  // built, and stays set while profiles are read.
  testing::ScopedEnv key_{"STATUS_ACCOUNTS_KEY", "nvapi-status-accounts"};
  testing::DispatchRouter router_{std::string(kRouterRegistry), "http://127.0.0.1:9"};
  Json profiles_ = parse_fixture(kProfiles);
};

TEST_F(AccountEntries, OnlyNvidiaProfilesAreListedWhicheverProfileIsChosen) {
  const Json others = parse_fixture(R"({"requests_per_minute": 30, "profiles": {
    "compat": {"provider": "compatible", "base_url": "http://127.0.0.1:9/v1"},
    "free": {"provider": "openrouter", "api_key_env": "STATUS_ACCOUNTS_KEY"}}})");
  // Neither an openrouter nor a compatible profile yields an entry, even when it is the chosen
  // one.
  EXPECT_TRUE(entries(others, "free").empty());

  // An invalid "provider" is passed over unless it is the chosen profile's own fault.
  using Names = std::vector<std::string>;
  // "odd" is skipped, not reported as an error, because the invalid provider belongs to a profile
  // that was not chosen.
  EXPECT_EQ(profiles_of(entries(profiles_, "free")), (Names{"p1", "p2"}));
  EXPECT_EQ(profiles_of(entries(profiles_, "compat")), (Names{"p1", "p2"}));
}

TEST_F(AccountEntries, ProfilesOfOneAccountAreListedApartWithTheirOwnDispatchCounts) {
  (*locked(router_.state().dispatch.connection_uses))["p1"] = 3;
  const std::vector<Json> listed = entries(profiles_, "p1");
  ASSERT_EQ(listed.size(), 2u);
  for (std::size_t index = 0; index < 2; ++index) {
    EXPECT_EQ(listed[index]["account_id"], "team");
    EXPECT_EQ(listed[index]["key_available"], true);
    EXPECT_TRUE(listed[index]["unavailable_reason"].is_null());
    EXPECT_EQ(listed[index]["local_rpm_limit"], 30);
    EXPECT_EQ(listed[index]["key_dispatches_scope"], "since_router_start");
  }
  EXPECT_EQ(listed[0]["key_dispatches"], 3);
  EXPECT_EQ(listed[1]["key_dispatches"], 0);
}

TEST_F(AccountEntries, TheChosenConnectionServesOnlyTheEntryOfItsOwnName) {
  // Neither profile takes a client's own key, so the chosen profile's build refuses it.
  const std::vector<Json> listed = entries(profiles_, "p1", "nvapi-client-key");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(platform::to_compact(listed[0]),
            R"({"account_id":"team","connection_profile":"p1","key_available":false,)"
            R"("unavailable_reason":"This profile does not accept OpenCode credentials"})");
  EXPECT_EQ(listed[1]["connection_profile"], "p2");
  EXPECT_EQ(listed[1]["key_available"], true);
  EXPECT_EQ(listed[1]["key_dispatches"], 0);
}

TEST_F(AccountEntries, AProfileWithoutAKeyGetsTheErrorFormWithItsOwnAccountId) {
  // p2 now names an unset variable, and p3 is added with no account_id, so three entries come back
  // in the order p1, p2, p3.
  profiles_["profiles"]["p2"]["api_key_env"] = "STATUS_ACCOUNTS_UNSET";
  profiles_["profiles"]["p3"] = parse_fixture(R"({"api_key_env": "STATUS_ACCOUNTS_UNSET"})");
  const std::vector<Json> listed = entries(profiles_, "p1");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(platform::to_compact(listed[1]),
            R"({"account_id":"team","connection_profile":"p2","key_available":false,)"
            R"("unavailable_reason":"Credential unavailable for profile p2; no credential )"
            R"(fallback"})");
  // The error form of a profile without account_id carries null, and no error form holds a
  // dispatch count.
  EXPECT_TRUE(listed[2]["account_id"].is_null());
  EXPECT_FALSE(listed[2].contains("key_dispatches"));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
