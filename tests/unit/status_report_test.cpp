// The status report built in process on a router state over a temporary state directory: its
// members and values for each kind of profile, the refusals, and the choice of profile.
#include "main/handlers/status_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "support/dispatch_router.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// Only "default" is nvidia, and model "m" is bound to it. "or" is used to check a non-nvidia
// chosen profile.
constexpr std::string_view kRegistry = R"({
  "requests_per_minute": 30,
  "profiles": {
    "default": {"provider": "nvidia", "api_key_env": "NV_KEY"},
    "or": {"provider": "openrouter", "api_key_env": "STATUS_OR_KEY"}
  },
  "models": {"m": {"connection_profile": "default"}}
})";

// The timestamps differ so that the report's ordering can be seen: 200.25 must come before 100.5.
constexpr std::string_view kMessages = R"({
  "older": {"id": "older", "kind": "provider_rate_limited", "updated_at_unix": 100.5},
  "newer": {"id": "newer", "kind": "provider_rate_limited", "updated_at_unix": 200.25}
})";

class StatusReport : public ::testing::Test {
 protected:
  // messages.json is written before the router is built over the same directory, so the file is
  // already there whenever the state directory is read.
  StatusReport() {
    state_dir_.write("messages.json", std::string(kMessages));
    router_ = std::make_unique<testing::DispatchRouter>(std::string(kRegistry),
                                                        "http://127.0.0.1:9", state_dir_.str());
  }

  // Every report here uses a token that never cancels. Only the cancellation test builds its own
  // token.
  std::expected<Json, ErrorReply> report(const QueryParams& query = {},
                                         const platform::Headers& headers = {}) {
    return build_status_report(router_->state(), query, headers, platform::CancelToken::never());
  }

  // Turns an error reply into a test failure that shows its status and compact body, then returns
  // an empty object.
  Json report_ok(const QueryParams& query = {}) {
    auto built = report(query);
    if (!built) {
      ADD_FAILURE() << built.error().status << " " << platform::to_compact(built.error().body);
      return Json::object();
    }
    return *built;
  }

  // The key variables and the temporary directory are members built before the constructor body
  // runs, so the router sees both.
  testing::ScopedEnv nv_key_{"NV_KEY", "nvapi-status-key"};
  testing::ScopedEnv or_key_{"STATUS_OR_KEY", "sk-or-status-key"};
  testing::TempDir state_dir_;
  std::unique_ptr<testing::DispatchRouter> router_;
};

// Asserts there is no value first, printing the unexpected report if there is one, and only then
// reads the error's status, code and message.
void expect_error(const std::expected<Json, ErrorReply>& result, unsigned status,
                  std::string_view code, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << platform::to_compact(*result);
  EXPECT_EQ(result.error().status, status);
  EXPECT_EQ(result.error().body["error"]["code"], code);
  EXPECT_EQ(result.error().body["error"]["message"], message);
}

// Collects top-level member names into a set, so the key comparison ignores member order.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

TEST_F(StatusReport, NvidiaProfileReportsEveryMemberWithItsValue) {
  const Json r = report_ok();
  // The expected set is every top-level member. The main rate store's status members sit beside
  // the profile, authentication, capabilities, providers, discovery, rotation and accounts
  // members. Any member added or dropped fails here.
  const std::set<std::string> expected_keys = {"account_id",
                                               "accounts",
                                               "active",
                                               "adaptive_concurrency_limit",
                                               "admission_mode",
                                               "api_key_env",
                                               "authentication",
                                               "busy",
                                               "canceled",
                                               "capabilities",
                                               "completed",
                                               "connection_profile",
                                               "display_name",
                                               "effective_rpm_limit",
                                               "failed",
                                               "key_available",
                                               "last_error",
                                               "local_rpm_limit",
                                               "messages",
                                               "messages_error",
                                               "model_cooldowns",
                                               "model_discovery",
                                               "model_rotation",
                                               "ok",
                                               "operations",
                                               "provider",
                                               "providers",
                                               "proxy_mode",
                                               "queued",
                                               "rate_state",
                                               "requests_last_minute",
                                               "retry_after_seconds",
                                               "routing",
                                               "service",
                                               "session_affinity_enabled",
                                               "stream_bytes",
                                               "token_telemetry",
                                               "total_active",
                                               "total_queue_ms",
                                               "total_queued",
                                               "total_upstream_header_ms",
                                               "unavailable_reason",
                                               "update_draining",
                                               "version",
                                               "waiting_for_in_flight"};
  EXPECT_EQ(keys_of(r), expected_keys);

  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["service"], "pellorin");
  EXPECT_EQ(r["display_name"], "Tarnwick");
  EXPECT_EQ(r["version"], "0.9.18");
  EXPECT_EQ(r["connection_profile"], "default");
  EXPECT_EQ(r["provider"], "nvidia");
  EXPECT_EQ(r["key_available"], true);
  // The profile gives no account_id, yet with its key available the report names it
  // "legacy-nvidia".
  EXPECT_EQ(r["account_id"], "legacy-nvidia");
  EXPECT_TRUE(r["unavailable_reason"].is_null());
  EXPECT_EQ(r["api_key_env"], "NV_KEY");
  for (const char* key : {"proxy_mode", "routing", "last_error", "messages_error"}) {
    EXPECT_TRUE(r[key].is_null()) << key;
  }
  EXPECT_EQ(r["session_affinity_enabled"], false);
  EXPECT_EQ(r["update_draining"], false);
  EXPECT_EQ(platform::to_compact(r["authentication"]),
            R"({"loopback_key_optional":false,"remote_key_required":true})");
  EXPECT_EQ(platform::to_compact(r["capabilities"]),
            R"(["/v1/chat/completions","/v1/messages","/v1/models","/claude/v1/messages",)"
            R"("/claude/v1/models","/v1/embeddings","/v1/ranking",)"
            R"("/v1/cosmos/nvidia/cosmos3-nano","/v1/cv/nvidia/nemotron-ocr-v2",)"
            R"("/v1/audio/enhance","/v1/media/requests/:id"])");
  // Messages come out newest first by updated_at_unix, so "newer" (200.25) leads "older" (100.5).
  ASSERT_EQ(r["messages"].size(), 2u);
  EXPECT_EQ(r["messages"][0]["id"], "newer");
  EXPECT_EQ(r["messages"][1]["id"], "older");

  // Local token counting is reported with bounded concurrency and a limit of 4, separate from the
  // paced providers.
  EXPECT_EQ(platform::to_compact(r["operations"]),
            R"({"local_token_count":{"active":0,"admission_mode":"bounded_concurrency",)"
            R"("canceled":0,"completed":0,"concurrency_limit":4,"failed":0,"queued":0}})");
  // The nvidia provider block carries the per-account limit of 30 from the registry. The
  // compatible block holds a smaller set of members, and openrouter reports a limit of 20, not the
  // registry's 30.
  EXPECT_EQ(platform::to_compact(r["providers"]["nvidia"]),
            R"({"active":0,"admission_mode":"paced","busy":false,"canceled":0,"completed":0,)"
            R"("failed":0,"local_rpm_limit":30,"local_rpm_limit_scope":"per_account",)"
            R"("queued":0,"rate_state":"durable","requests_last_minute":0,)"
            R"("retry_after_seconds":0.0,"stream_bytes":0,"total_queue_ms":0,)"
            R"("total_upstream_header_ms":0})");
  EXPECT_EQ(platform::to_compact(r["providers"]["compatible"]),
            R"({"active":0,"admission_mode":"paced","completed":0,"failed":0,"queued":0,)"
            R"("requests_last_minute":0,"retry_after_seconds":0.0})");
  EXPECT_EQ(r["providers"]["openrouter"]["local_rpm_limit"], 20);
  EXPECT_EQ(r["total_active"], 0);
  EXPECT_EQ(r["total_queued"], 0);

  // Discovery is off by default and has never run, with a 21600-second interval and nothing
  // pending.
  EXPECT_EQ(platform::to_compact(r["model_discovery"]),
            R"({"enabled":false,"interval_seconds":21600,"models":{},"pending":[],)"
            R"("selection":"all_documented","status":"never_run"})");
  const Json& rotation = r["model_rotation"];
  for (const char* key : {"candidates", "last_rotation", "persistence_error"}) {
    EXPECT_TRUE(rotation[key].is_null()) << key;
  }
  EXPECT_EQ(rotation["enabled"], false);
  EXPECT_EQ(rotation["models"], Json::object());
  EXPECT_EQ(rotation["observation"],
            "State reflects current selected-pool admission and model recovery. observed_state "
            "preserves real traffic history; effective availability is a snapshot, not a "
            "provider health probe.");
  // Only an nvidia chosen profile carries this timestamp and the observation text above; the
  // OpenRouter test checks both are absent or different.
  EXPECT_TRUE(rotation["availability_observed_at_ms"].is_number_unsigned());

  // Only the nvidia "default" profile is listed, because "or" is not nvidia.
  ASSERT_EQ(r["accounts"].size(), 1u);
  const Json& entry = r["accounts"][0];
  EXPECT_EQ(entry["connection_profile"], "default");
  EXPECT_EQ(entry["account_id"], "legacy-nvidia");
  EXPECT_EQ(entry["key_available"], true);
  EXPECT_TRUE(entry["unavailable_reason"].is_null());
  EXPECT_EQ(entry["local_rpm_limit"], 30);
  EXPECT_EQ(entry["key_dispatches"], 0);
  EXPECT_EQ(entry["key_dispatches_scope"], "since_router_start");
}

TEST_F(StatusReport, OpenRouterProfileNarrowsItsCapabilitiesAndSkipsAvailability) {
  // The "profile" query parameter picks "or" over the registry's default.
  const Json r = report_ok({{"profile", "or"}});
  EXPECT_EQ(r["provider"], "openrouter");
  EXPECT_EQ(r["connection_profile"], "or");
  EXPECT_EQ(platform::to_compact(r["capabilities"]),
            R"(["/v1/chat/completions","/v1/messages","/v1/models"])");
  // A non-nvidia profile adds free_only and leaves out the account description members.
  EXPECT_EQ(r["free_only"], true);
  EXPECT_FALSE(r.contains("account_id"));
  EXPECT_FALSE(r.contains("unavailable_reason"));
  ASSERT_EQ(r["accounts"].size(), 1u);
  // The accounts list does not follow the chosen profile: it still holds the nvidia "default"
  // entry.
  EXPECT_EQ(r["accounts"][0]["connection_profile"], "default");
  EXPECT_FALSE(r["model_rotation"].contains("availability_observed_at_ms"));
  EXPECT_NE(r["model_rotation"]["observation"],
            "State reflects current selected-pool admission and model recovery. observed_state "
            "preserves real traffic history; effective availability is a snapshot, not a "
            "provider health probe.");
}

TEST_F(StatusReport, AProfileThatIsNotConfiguredIsRefused) {
  // An empty query value is still a choice, as the selection cases show, and it names no
  // configured profile, so it is refused like "missing".
  for (const char* name : {"missing", ""}) {
    SCOPED_TRACE(name);
    expect_error(report({{"profile", name}}), 400, "connection_config_error",
                 "Unknown connection profile");
  }
}

TEST_F(StatusReport, AnUnusableKeyStillGivesTheWholeReport) {
  // Unsets NV_KEY for this test only, so the default profile's credential cannot be resolved.
  testing::ScopedEnv unset{"NV_KEY", std::nullopt};
  const Json r = report_ok();
  EXPECT_EQ(r["key_available"], false);
  EXPECT_EQ(r["connection_profile"], "default");
  // The base object is the main rate store's status, not an account description.
  EXPECT_FALSE(r.contains("account_id"));
  EXPECT_FALSE(r.contains("unavailable_reason"));
  EXPECT_EQ(r["local_rpm_limit"], 30);
  ASSERT_EQ(r["accounts"].size(), 1u);
  // The account entry takes the error form, with null account_id and no limit or dispatch count.
  EXPECT_EQ(platform::to_compact(r["accounts"][0]),
            R"({"account_id":null,"connection_profile":"default","key_available":false,)"
            R"("unavailable_reason":"Credential unavailable for profile default; no credential )"
            R"(fallback"})");
}

TEST_F(StatusReport, TheDrainFlagShows) {
  // The flag is set directly on the shared state, and the report reads it from there.
  router_->state().update_draining = true;
  EXPECT_EQ(report_ok()["update_draining"], true);
}

TEST_F(StatusReport, TheLoopbackKeyIsOptionalOnlyWhereALocalRegistryWaivesIt) {
  std::string waived(kRegistry);
  // rfind('}') finds the brace that closes the top-level object, so "router" becomes a top-level
  // registry member.
  waived.insert(waived.rfind('}'), R"(, "router": {"require_api_key": false})");
  // The old router is destroyed before a new one is built over the same state directory.
  router_.reset();
  router_ =
      std::make_unique<testing::DispatchRouter>(waived, "http://127.0.0.1:9", state_dir_.str());
  EXPECT_EQ(platform::to_compact(report_ok()["authentication"]),
            R"({"loopback_key_optional":true,"remote_key_required":true})");
  // Hosted operation never waives the key, whatever the registry says.
  router_->state().hosted = HostedOperation{.account = std::string(64, 'a')};
  EXPECT_EQ(platform::to_compact(report_ok()["authentication"]),
            R"({"loopback_key_optional":false,"remote_key_required":true})");
}

TEST_F(StatusReport, AnAccountStoreThatCannotBeSavedFailsTheReport) {
  // A directory at accounts.tmp makes saving the account state fail. The whole report is then
  // refused with 503 instead of being built without accounts.
  std::filesystem::create_directory(std::filesystem::path(state_dir_.str()) / "accounts.tmp");
  expect_error(report(), 503, "account_state_unavailable", "Cannot save account state");
}

// A client that goes away while the report waits to read the accounts gets the reply of a
// cancelled wait, as at every other wait, not a refusal of the account store.
TEST_F(StatusReport, ACancelledAccountReadGivesTheCancelledReply) {
  // Holding the connection_uses lock makes the report's read of dispatch counts block. The test
  // waits until exactly one waiter is seen, then cancels the token.
  auto& counts = router_->state().dispatch.connection_uses;
  auto held = counts.lock(platform::CancelToken::never());
  ASSERT_TRUE(held.has_value());
  const platform::CancelToken token;
  std::expected<Json, ErrorReply> result;
  std::thread reader([&] { result = build_status_report(router_->state(), {}, {}, token); });
  const bool waiting = testing::eventually([&] { return counts.waiters() == 1; });
  token.cancel();
  reader.join();
  // The check on waiting comes after join, so the reader thread has always finished before an
  // assertion can end the test.
  ASSERT_TRUE(waiting);
  expect_error(result, 503, "scheduler_unavailable", "Cancelled");
}

TEST_F(StatusReport, ARequestScopedKeyThatTheProfileRefusesLeavesTheKeyUnavailable) {
  // The header supplies a request-scoped key, which the default profile does not accept. Both the
  // top-level status and the account entry then report the key as unavailable.
  const auto r = report({}, {{"x-nvidia-upstream-key", "nvapi-client-key"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["key_available"], false);
  EXPECT_EQ((*r)["accounts"][0]["key_available"], false);
}

// The "profile" query member wins even when empty. Next comes the header, if its bytes are
// acceptable: a tab passes, but byte 0x01 or non-ASCII bytes make it ignored. Then comes the
// registry's active_profile, but only when it is a string, and "default" is the last resort.
TEST(SelectStatusProfile, QueryThenVisibleHeaderThenActiveProfileThenDefault) {
  struct Case {
    const char* name;
    QueryParams query;
    platform::Headers headers;
    const char* active_profile;  // the registry's member as JSON text, or none
    const char* expected;
  };
  const Case cases[] = {
      {"query wins", {{"profile", "q"}}, {{"x-nvidia-connection-profile", "h"}}, R"("a")", "q"},
      {"empty query wins", {{"profile", ""}}, {{"x-nvidia-connection-profile", "h"}}, R"("a")", ""},
      {"header", {}, {{"x-nvidia-connection-profile", "h\tx"}}, R"("a")", "h\tx"},
      {"empty header", {}, {{"x-nvidia-connection-profile", ""}}, R"("a")", ""},
      {"non-ASCII header", {}, {{"x-nvidia-connection-profile", "h\xC3\xA9"}}, R"("a")", "a"},
      {"control byte in header", {}, {{"x-nvidia-connection-profile", "h\x01"}}, R"("a")", "a"},
      {"other query names", {{"prof", "q"}}, {}, R"("a")", "a"},
      {"active profile", {}, {}, R"("a")", "a"},
      {"active profile a number", {}, {}, "5", "default"},
      {"active profile null", {}, {}, "null", "default"},
      {"no active profile", {}, {}, nullptr, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = Json::object();
    // active_profile is parsed from JSON text, so the number and null cases give real JSON types.
    // A null pointer leaves the member out entirely.
    if (c.active_profile != nullptr) document["active_profile"] = parse_fixture(c.active_profile);
    EXPECT_EQ(select_status_profile(c.query, c.headers, config::RegistryView(document)),
              c.expected);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
