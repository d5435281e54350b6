// The status report's provider load: the two folds over scheduler statuses, fed the odd values a
// status may hold, and the summaries read from a router state with queues and endpoint stores.
#include "main/handlers/provider_load.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/dispatch_router.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::locked;
using testing::parse_fixture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

Json status_waiting(Json wait) {
  Json status = parse_fixture(R"({"active": 0, "queued": 0})");
  status["retry_after_seconds"] = std::move(wait);
  return status;
}

// The fold sums each per-status counter but skips values it cannot add. Active is 1 because the
// text "5" is not counted, failed is 1 because -4 is not added, and canceled is 1 because null
// adds nothing. The statuses' own queued figures of 7 and 1 are not summed either.
TEST(FoldAccountPoolLoad, SumsTheCountersAndReportsTheNativeQueue) {
  const std::vector<Json> statuses = {
      parse_fixture(R"({"requests_last_minute": 2, "queued": 7, "active": 1, "completed": 3,
                        "failed": 1, "canceled": 1, "total_queue_ms": 10,
                        "total_upstream_header_ms": 20, "stream_bytes": 30,
                        "retry_after_seconds": 2.0})"),
      parse_fixture(R"({"requests_last_minute": 1, "queued": 1, "active": "5", "completed": 1,
                        "failed": -4, "canceled": null, "total_queue_ms": 5,
                        "total_upstream_header_ms": 5, "stream_bytes": 5,
                        "retry_after_seconds": 7.5})")};
  // Summed counters: requests_last_minute 2+1=3, completed 3+1=4, total_queue_ms 10+5=15,
  // total_upstream_header_ms 20+5=25, stream_bytes 30+5=35. retry_after_seconds is the larger
  // wait, 7.5, not 9.5. queued is 0 because it comes from the last argument, the native queue. The
  // limit of 30 is echoed with a per_account scope, and busy is true because active is 1.
  EXPECT_EQ(platform::to_compact(fold_account_pool_load(30, AdmissionMode::kAdaptive, statuses, 0)),
            R"({"active":1,"admission_mode":"adaptive","busy":true,"canceled":1,"completed":4,)"
            R"("failed":1,"local_rpm_limit":30,"local_rpm_limit_scope":"per_account",)"
            R"("queued":0,"rate_state":"durable","requests_last_minute":3,)"
            R"("retry_after_seconds":7.5,"stream_bytes":35,"total_queue_ms":15,)"
            R"("total_upstream_header_ms":25})");

  // With no statuses the pool is idle, and the longest wait prints as the double 0.0, not the
  // integer 0.
  const Json idle = fold_account_pool_load(30, AdmissionMode::kPaced, {}, 0);
  EXPECT_EQ(idle["busy"], false);
  EXPECT_EQ(platform::to_compact(idle["retry_after_seconds"]), "0.0");
  // The native queue alone sets queued, and a nonzero queue makes the pool busy even with no
  // statuses.
  const Json waiting = fold_account_pool_load(30, AdmissionMode::kPaced, {}, 2);
  EXPECT_EQ(waiting["queued"], 2);
  EXPECT_EQ(waiting["busy"], true);
}

// Both folds read the same wait member, so each case runs through the account pool fold and the
// compatible fold, and the two must agree.
TEST(FoldAccountPoolLoad, TheLongestWaitSkipsNaNAndIsNullOnlyWhenEndless) {
  struct Case {
    const char* name;
    std::vector<Json> waits;
    const char* expected;
  };
  // NaN is ignored, so "3.0" wins and NaN alone leaves the floor 0.0. Only a positive infinity
  // turns the result into null. Negative values, negative infinity, text, null and booleans never
  // beat 0.0. Integers are read as doubles, so 4 prints as "4.0".
  const Case cases[] = {
      {"NaN skipped", {Json(kNaN), Json(3.0)}, "3.0"},
      {"NaN alone", {Json(kNaN)}, "0.0"},
      {"endless", {Json(3.0), Json(kInfinity)}, "null"},
      {"negative endless", {Json(-kInfinity)}, "0.0"},
      {"negative", {Json(-2.5)}, "0.0"},
      {"not numbers", {Json("9"), Json(nullptr), Json(true)}, "0.0"},
      {"integers", {Json(4), Json(-1)}, "4.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> statuses;
    for (const Json& wait : c.waits) statuses.push_back(status_waiting(wait));
    statuses.push_back(Json::object());  // a status without the member counts as 0.0
    // The native queue is 0, so only the waits differ between statuses.
    const Json nvidia = fold_account_pool_load(30, AdmissionMode::kPaced, statuses, 0);
    EXPECT_EQ(platform::to_compact(nvidia["retry_after_seconds"]), c.expected);
    std::vector<EndpointLoad> endpoints;
    // Each status is wrapped as a paced endpoint; the mode does not affect the wait.
    for (const Json& status : statuses) endpoints.push_back({AdmissionMode::kPaced, status});
    const Json compatible = fold_compatible_load(endpoints);
    EXPECT_EQ(platform::to_compact(compatible["retry_after_seconds"]), c.expected);
  }
}

TEST(FoldCompatibleLoad, ModesThatDifferReadPerConnection) {
  constexpr AdmissionMode kPaced = AdmissionMode::kPaced;
  constexpr AdmissionMode kUnlimited = AdmissionMode::kUnlimited;
  struct Case {
    std::vector<AdmissionMode> modes;
    const char* expected;
  };
  // No endpoints defaults to "paced", endpoints that all share one mode report it, and any mix
  // reports "per_connection" whatever the order.
  const Case cases[] = {
      {{}, "paced"},
      {{kPaced}, "paced"},
      {{kUnlimited}, "unlimited"},
      {{kUnlimited, kUnlimited}, "unlimited"},
      {{kUnlimited, kPaced}, "per_connection"},
      {{kPaced, kUnlimited, kUnlimited}, "per_connection"},
  };
  for (const Case& c : cases) {
    std::vector<EndpointLoad> endpoints;
    for (const AdmissionMode mode : c.modes) {
      // Every endpoint gets identical figures, so each counter in the summary is that figure times
      // the endpoint count n; for three endpoints, queued is 6 and failed is 12.
      endpoints.push_back({mode, parse_fixture(R"({"active": 1, "queued": 2, "completed": 3,
          "failed": 4, "requests_last_minute": 5, "canceled": 9, "retry_after_seconds": 1.0})")});
    }
    const Json summary = fold_compatible_load(endpoints);
    EXPECT_EQ(summary["admission_mode"], c.expected) << c.modes.size();
    const std::uint64_t n = c.modes.size();
    // The compatible summary has no canceled or busy member even though the fixture sets canceled
    // to 9. retry_after_seconds is a maximum, so it stays 1.0 for any nonzero n and is 0.0 with no
    // endpoints.
    EXPECT_EQ(
        platform::to_compact(summary),
        platform::to_compact(Json(Json::object_t{{"active", n},
                                                 {"admission_mode", c.expected},
                                                 {"completed", 3 * n},
                                                 {"failed", 4 * n},
                                                 {"queued", 2 * n},
                                                 {"requests_last_minute", 5 * n},
                                                 {"retry_after_seconds", n == 0 ? 0.0 : 1.0}})));
  }
}

// A registry with a 30 requests-per-minute limit, one profile and one model, so the router has a
// snapshot to summarize.
constexpr std::string_view kRegistry = R"({
  "requests_per_minute": 30,
  "profiles": {"default": {"api_key_env": "STATUS_LOAD_KEY"}},
  "models": {"m": {"connection_profile": "default"}}
})";

// Tests change the router's dispatch state directly, such as the queue depth, rate stores and
// endpoint map, and then summarize it.
class ProviderLoadSummary : public ::testing::Test {
 protected:
  RouterState& state() { return router_.state(); }

  // An endpoint whose store was opened with `limit`, carrying `queued` waiting requests; or,
  // without a limit, an endpoint that was never opened.
  void add_endpoint(const std::string& key, std::optional<std::uint64_t> limit,
                    std::uint64_t queued = 0) {
    // The entry exists in the map either way. Only with a limit does it get a rate state, with its
    // own fresh counters holding the queued figure and the pacing limit. Both are set while the
    // entry's lock is held, so the summary sees them together.
    auto entry = std::make_shared<platform::Guarded<scheduler::ProviderEndpointStore>>();
    if (limit) {
      auto store = std::make_shared<scheduler::RateState>();
      store->counters = std::make_shared<telemetry::QueueCounters>();
      store->counters->queued = queued;
      auto held = locked(*entry);
      held->store = std::move(store);
      held->pacing_limit = *limit;
    }
    (*locked(state().dispatch.provider_endpoints))[key] = std::move(entry);
  }

  // summary_provider_load takes base by reference and may rewrite it, as the nvidia test shows.
  // With a never-firing token a value is expected; if none comes, the EXPECT records the failure,
  // and an empty ProviderLoad lets later checks fail instead of crashing.
  ProviderLoad summarize(Json& base, config::ProviderKind kind) {
    auto load = summarize_provider_load(state(), router_.snapshot(), base, kind,
                                        platform::CancelToken::never());
    EXPECT_TRUE(load.has_value());
    return load.value_or(ProviderLoad{});
  }

  testing::DispatchRouter router_{std::string(kRegistry), "http://127.0.0.1:9"};
  // queued is 5 here so the nvidia case can show it being replaced by the native queue depth, not
  // added to it.
  Json base_ = parse_fixture(R"({"active": 0, "busy": false, "queued": 5})");
};

TEST_F(ProviderLoadSummary, TheNativeQueueMakesNvidiaBusyAndReachesOnlyAnNvidiaBase) {
  *state().dispatch.queue_depth = 2;
  Json nvidia_base = base_;
  const ProviderLoad load = summarize(nvidia_base, config::ProviderKind::kNvidia);
  // The nvidia summary takes queued (2) from the dispatch queue depth, with no active requests,
  // and is busy because of the queue.
  EXPECT_EQ(load.providers["nvidia"]["busy"], true);
  EXPECT_EQ(load.providers["nvidia"]["queued"], 2);
  EXPECT_EQ(load.providers["nvidia"]["active"], 0);
  // The same depth overwrites the nvidia base's queued of 5, and busy is recomputed to true.
  EXPECT_EQ(nvidia_base["queued"], 2);
  EXPECT_EQ(nvidia_base["busy"], true);

  *state().dispatch.queue_depth = 0;
  // With an empty native queue the base drops to queued 0 and busy false.
  nvidia_base = base_;
  summarize(nvidia_base, config::ProviderKind::kNvidia);
  EXPECT_EQ(nvidia_base["queued"], 0);
  EXPECT_EQ(nvidia_base["busy"], false);
  // With active at 1 on the base itself, busy becomes true even with an empty queue, so busy is
  // derived from the base's active and queued.
  nvidia_base["active"] = 1;
  summarize(nvidia_base, config::ProviderKind::kNvidia);
  EXPECT_EQ(nvidia_base["busy"], true);

  *state().dispatch.queue_depth = 2;
  // Other provider kinds leave their base exactly as given, despite a nonzero native queue.
  for (const auto kind : {config::ProviderKind::kOpenRouter, config::ProviderKind::kCompatible}) {
    Json other_base = base_;
    summarize(other_base, kind);
    EXPECT_EQ(other_base, base_);
  }
}

TEST_F(ProviderLoadSummary, CompatibleEndpointsAreJudgedByTheirOwnLimits) {
  struct Case {
    std::vector<std::uint64_t> limits;
    const char* expected;
  };
  // An endpoint limit of 0 reads as unlimited and a nonzero limit as paced. Endpoints with
  // different limits give per_connection.
  const Case cases[] = {
      {{0, 30}, "per_connection"},
      {{0}, "unlimited"},
      {{30}, "paced"},
  };
  for (const Case& c : cases) {
    // The map is cleared on each pass so endpoints from an earlier case cannot change the mode.
    locked(state().dispatch.provider_endpoints)->clear();
    for (std::size_t index = 0; index < c.limits.size(); ++index) {
      add_endpoint("endpoint-" + std::to_string(index), c.limits[index]);
    }
    add_endpoint("never-opened", std::nullopt);  // no scheduler yet: neither a mode nor figures
    Json base = base_;
    EXPECT_EQ(summarize(base, config::ProviderKind::kCompatible)
                  .providers["compatible"]["admission_mode"],
              c.expected);
  }
}

TEST_F(ProviderLoadSummary, TotalQueuedCountsTheNativeQueueOnceAndAddsTheOthers) {
  *state().dispatch.queue_depth = 2;
  // The openrouter store gets fresh counters before its figures are set.
  state().dispatch.openrouter_rate_store->counters = std::make_shared<telemetry::QueueCounters>();
  state().dispatch.openrouter_rate_store->counters->queued = 3;
  state().dispatch.openrouter_rate_store->counters->active = 1;
  add_endpoint("a", 30, 5);
  add_endpoint("b", 0, 7);
  state().dispatch.token_count_counters->queued = 11;
  state().dispatch.token_count_counters->active = 4;

  Json base = base_;
  const ProviderLoad load = summarize(base, config::ProviderKind::kNvidia);
  // Compatible queued is 5+7=12 from both endpoints, whether the endpoint is paced or unlimited.
  EXPECT_EQ(load.providers["compatible"]["queued"], 12);
  EXPECT_EQ(load.providers["openrouter"]["queued"], 3);
  EXPECT_EQ(load.operations["local_token_count"]["queued"], 11);
  // Total queued is 2+3+12+11=28: the native depth, openrouter, compatible and the local token
  // count. The native depth is counted once, even though the nvidia base also receives it.
  EXPECT_EQ(load.total_queued, 2u + 3u + 12u + 11u);
  // Only openrouter (1) and the token counter (4) set active, so the total is 5.
  EXPECT_EQ(load.total_active, 1u + 4u);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
