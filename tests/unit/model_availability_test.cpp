// Model availability in the status report: how rotation's record of a model and the accounts of
// the profile's pool decide the effective state, the retry time and the reasons.
#include "main/handlers/model_availability.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// The fixture's system time in milliseconds. Retry times count from it: a wait of 90 s gives
// 1,000,000 + 90,000 = 1,090,000.
constexpr std::uint64_t kNow = 1'000'000;

// A pool entry with a usable key and no unavailable reason. `wait` becomes retry_after_seconds and
// may be any JSON, including NaN or infinity.
Json account(const std::string& profile, const std::string& account_id, Json wait,
             Json cooldowns = Json::array()) {
  return Json::object_t{{"connection_profile", profile},
                        {"account_id", account_id},
                        {"key_available", true},
                        {"unavailable_reason", nullptr},
                        {"retry_after_seconds", std::move(wait)},
                        {"model_cooldowns", std::move(cooldowns)}};
}

// An entry of the profile "default" that could take a request now.
Json usable(const std::string& profile = "default", const std::string& account_id = "") {
  // The account id defaults to "acct-" plus the profile, so entries of different profiles count as
  // different accounts unless they are given the same id.
  return account(profile, account_id.empty() ? "acct-" + profile : account_id, 0.0);
}

Json waiting(double seconds, const std::string& profile = "default",
             const std::string& account_id = "") {
  return account(profile, account_id.empty() ? "acct-" + profile : account_id, seconds);
}

// An account of "default" with no admission wait but one cooldown for `model` lasting `seconds`.
// It blocks only that model.
Json cooling(const std::string& model, double seconds) {
  Json cooldowns = Json::array();
  cooldowns.push_back(
      Json::object_t{{"failures", 1}, {"model", model}, {"retry_after_seconds", seconds}});
  return account("default", "acct-default", 0.0, std::move(cooldowns));
}

class ModelAvailability : public ::testing::Test {
 protected:
  ModelAvailability() { clock_.set_system(platform::SystemTime(std::chrono::milliseconds(kNow))); }

  // The annotated health of model "m", recorded as `health`, on a report for "default" whose
  // pool is `pool` (the profile alone when null).
  Json annotate(const Json& health, const std::vector<Json>& entries, const char* pool = nullptr) {
    // With no pool, the registry has no profile_pools entry for "default".
    Json document = Json::object();
    if (pool != nullptr) document["routing"]["profile_pools"]["default"] = parse_fixture(pool);
    Json block = Json::object_t{{"models", Json::object_t{{"m", health}}}};
    annotate_model_availability(block, entries, config::RegistryView(document), "default", clock_);
    // Every annotation stamps the block with the clock's time and the observation label, whatever
    // the model entries hold.
    EXPECT_EQ(block["availability_observed_at_ms"], kNow);
    EXPECT_EQ(block["observation"], kAvailabilityObservation);
    return block["models"]["m"];
  }

  platform::ManualClock clock_;
};

TEST_F(ModelAvailability, RecordAndAccountsDecideTheEffectiveState) {
  struct Case {
    const char* name;
    const char* health;
    std::vector<Json> entries;
    const char* pool;
    const char* expected;  // the members to compare, as JSON
  };
  // An entry whose key cannot be used. The same account "a" appears twice in the entries but is
  // counted once.
  const Json key_unusable =
      parse_fixture(R"({"connection_profile": "default", "account_id": "a", "key_available": false,
                        "unavailable_reason": "quota_exhausted"})");
  // The key can be used, but an unavailable reason is set. That reason becomes the availability
  // reason and the state becomes unavailable.
  Json account_blocked = usable();
  account_blocked["unavailable_reason"] = "quota_exhausted";
  // "state" is replaced by the effective state, and the recorded one moves to observed_state. A
  // backoff already past (990,000 < 1,000,000) becomes retryable with no retry time. The retry
  // time is the later of the backoff and the wait of the accounts that are blocked. A wait of 0.2
  // s rounds up to a whole second (1,001,000). Infinite waits, and waits too large for
  // milliseconds (1e17 s is 1e20 ms), saturate at the largest unsigned 64-bit value. A pool with
  // no matching profile entries reads as unknown.
  const Case cases[] = {
      {"responding with a usable account",
       R"({"state": "responding", "updated_at_ms": 900000})",
       {usable()},
       nullptr,
       R"({"state": "responding", "effective_state": "responding", "effective_available": true,
           "eligible_accounts": 1, "total_accounts": 1, "availability_reasons": [],
           "retry_at_ms": null, "observed_state": "responding", "observed_retry_at_ms": null,
           "updated_at_ms": 900000})"},
      {"expired backoff",
       R"({"state": "backoff", "retry_at_ms": 990000})",
       {usable()},
       nullptr,
       R"({"state": "retryable", "effective_state": "retryable", "effective_available": true,
           "retry_at_ms": null, "observed_state": "backoff", "observed_retry_at_ms": 990000})"},
      {"accounts wait longer than the backoff",
       R"({"state": "backoff", "retry_at_ms": 1030000})",
       {waiting(90.0)},
       nullptr,
       R"({"state": "backoff", "effective_available": false, "eligible_accounts": 0,
           "retry_at_ms": 1090000, "availability_reasons": ["account_admission_wait"]})"},
      {"a usable account does not shorten a backoff",
       R"({"state": "backoff", "retry_at_ms": 1030000})",
       {waiting(90.0), usable("p2")},
       R"(["default", "p2"])",
       R"({"state": "backoff", "effective_available": false, "eligible_accounts": 1,
           "total_accounts": 2, "retry_at_ms": 1030000})"},
      {"retired",
       R"({"state": "retired"})",
       {usable()},
       nullptr,
       R"({"state": "retired", "effective_available": false, "retry_at_ms": null,
           "eligible_accounts": 1})"},
      {"a fraction of a second is a whole second",
       R"({"state": "responding"})",
       {waiting(0.2)},
       nullptr,
       R"({"state": "backoff", "effective_available": false, "retry_at_ms": 1001000,
           "eligible_accounts": 0, "availability_reasons": ["account_admission_wait"]})"},
      {"another model's cooldown",
       R"({"state": "responding"})",
       {cooling("other", 50.0)},
       nullptr,
       R"({"state": "responding", "eligible_accounts": 1, "availability_reasons": []})"},
      {"this model's cooldown",
       R"({"state": "responding"})",
       {cooling("m", 50.0)},
       nullptr,
       R"({"state": "backoff", "retry_at_ms": 1050000,
           "availability_reasons": ["account_model_cooldown"]})"},
      {"two profiles of one account count once",
       R"({"state": "responding"})",
       {waiting(30.0, "p1", "shared"), usable("p2", "shared")},
       R"(["p1", "p2"])",
       R"({"state": "responding", "eligible_accounts": 1, "total_accounts": 1,
           "availability_reasons": ["account_admission_wait"]})"},
      {"no usable key",
       R"({"state": "responding"})",
       {key_unusable, key_unusable},
       nullptr,
       R"({"state": "unavailable", "effective_available": false, "total_accounts": 1,
           "availability_reasons": ["credential_unavailable"], "retry_at_ms": null})"},
      {"an account that may not be used",
       R"({"state": "responding"})",
       {account_blocked},
       nullptr,
       R"({"state": "unavailable", "availability_reasons": ["quota_exhausted"]})"},
      {"an empty pool",
       R"({"state": "responding"})",
       {usable()},
       "[]",
       R"({"state": "unknown", "total_accounts": 0, "effective_available": false})"},
      {"a pool of profiles without entries",
       R"({"state": "responding"})",
       {usable()},
       R"(["compat", 7])",
       R"({"state": "unknown", "total_accounts": 0})"},
      {"no recorded state",
       R"({"updated_at_ms": 1})",
       {usable()},
       nullptr,
       R"({"state": "unknown", "effective_state": "unknown", "observed_state": "unknown",
           "effective_available": true})"},
      {"a retry time that is no number",
       R"({"state": "backoff", "retry_at_ms": "soon"})",
       {usable()},
       nullptr,
       R"({"state": "retryable", "effective_available": true, "observed_retry_at_ms": "soon",
           "retry_at_ms": null})"},
      {"a negative retry time",
       R"({"state": "backoff", "retry_at_ms": -5})",
       {usable()},
       nullptr,
       R"({"state": "retryable", "observed_retry_at_ms": -5})"},
      {"an endless wait saturates",
       R"({"state": "responding"})",
       {waiting(std::numeric_limits<double>::infinity())},
       nullptr,
       R"({"state": "backoff", "retry_at_ms": 18446744073709551615})"},
      {"a wait too long for milliseconds saturates",
       R"({"state": "backoff", "retry_at_ms": 1030000})",
       {waiting(1e17)},
       nullptr,
       R"({"state": "backoff", "retry_at_ms": 18446744073709551615})"},
      {"negative and NaN waits are no wait",
       R"({"state": "responding"})",
       {waiting(-3.0), waiting(std::numeric_limits<double>::quiet_NaN(), "p2")},
       R"(["default", "p2"])",
       R"({"state": "responding", "eligible_accounts": 2, "availability_reasons": []})"},
  };
  // The case name is added to any failure report for that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json health = annotate(parse_fixture(c.health), c.entries, c.pool);
    const Json expected_members = parse_fixture(c.expected);
    // Only the members a case lists are compared, each through its compact JSON text. So a case
    // covers just what it is about.
    for (const auto& [key, expected] : expected_members.items()) {
      EXPECT_EQ(platform::to_compact(health[key]), platform::to_compact(expected)) << key;
    }
  }
}

// The entries have a missing account id, a wait given as a string, cooldowns that are a string or
// odd objects, and an entry with no profile. None of them blocks: all three pool profiles count as
// eligible, and "available" is kept as the state.
TEST_F(ModelAvailability, EntriesWithMistypedMembersNeitherCrashNorBlock) {
  const std::vector<Json> entries = {
      parse_fixture(R"({"connection_profile": "default", "key_available": true})"),
      parse_fixture(R"({"connection_profile": "p2", "key_available": true,
                        "retry_after_seconds": "90", "model_cooldowns": "m"})"),
      parse_fixture(R"({"connection_profile": "p3", "key_available": true,
                        "model_cooldowns": [1, "m", null, {"model": "m"},
                                            {"model": "m", "retry_after_seconds": "9"},
                                            {"model": 5, "retry_after_seconds": 9}]})"),
      parse_fixture(R"({"account_id": 4, "key_available": "true"})"),
  };
  const Json health =
      annotate(parse_fixture(R"({"state": "available"})"), entries, R"(["default", "p2", "p3"])");
  EXPECT_EQ(health["state"], "available");
  EXPECT_EQ(health["eligible_accounts"], 3);
  EXPECT_EQ(health["total_accounts"], 3);
}

// A block whose "models" is not an object is returned unchanged, without even the observation
// stamp.
TEST_F(ModelAvailability, ABlockWithoutAModelMapIsLeftAlone) {
  const config::RegistryView registry{Json::object()};
  for (const char* text : {R"({"models": []})", R"({"models": null})", R"({})"}) {
    Json block = parse_fixture(text);
    annotate_model_availability(block, {}, registry, "default", clock_);
    EXPECT_EQ(block, parse_fixture(text));
  }
  // A model member that is not an object is skipped. An object member is annotated, and with no
  // entries it shows zero accounts.
  Json block = parse_fixture(R"({"models": {"odd": 5, "m": {"state": "retired"}}})");
  annotate_model_availability(block, {}, registry, "default", clock_);
  EXPECT_EQ(block["models"]["odd"], 5);
  EXPECT_EQ(block["models"]["m"]["state"], "retired");
  EXPECT_EQ(block["models"]["m"]["total_accounts"], 0);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
