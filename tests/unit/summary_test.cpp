/*
 * Tests the JSON status summary built from telemetry counters: the nearest-rank percentile helper,
 * the per-kind usage bucket, and build_status_summary over attempts driven through a Harness. The
 * Harness owns a manual clock and a TelemetryCounters that can be wired to an attempt log queue.
 * Each test opens attempts, advances time and finishes them before reading the summary. Expected
 * values are written as compact JSON, whose keys come out in sorted order.
 */
#include "telemetry/summary.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::telemetry {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;
using testing::parse_fixture;

// Builds one counters object per test; with_log false leaves the log handoff empty, which the
// summary reports as a null history.
struct Harness {
  explicit Harness(bool with_log = true) {
    std::optional<AttemptLogHandoff> handoff;
    if (with_log) {
      auto ends = LineQueue::open(kAttemptLineCapacity);
      receiver = std::make_unique<LineQueue::Receiver>(std::move(ends.receiver));
      // The two atomics start at 3 and 1 and reappear in the history block as written_this_process
      // and lost_this_process, next to this directory string.
      handoff = AttemptLogHandoff{std::move(ends.sender), "/state/telemetry",
                                  std::make_shared<std::atomic<std::uint64_t>>(3),
                                  std::make_shared<std::atomic<std::uint64_t>>(1)};
    }
    // clock is declared before counters, so it is constructed before this body hands it to
    // TelemetryCounters and destroyed after counters.
    counters = std::make_shared<TelemetryCounters>(clock, std::move(handoff));
  }

  AttemptGuard open() {
    const Json body = parse_fixture(R"({"model":"m","messages":[]})");
    // Every attempt uses the same endpoint, correlation string and number; tests set model,
    // timings and usage afterwards through the record.
    return open_attempt(counters, "chat/completions", &body, {}, "corr", 1);
  }

  platform::ManualClock clock;
  std::unique_ptr<LineQueue::Receiver> receiver;
  TelemetryCountersPtr counters;
};

Json figures(std::vector<std::uint64_t> values) { return summarize_latency(values); }

TEST(SummarizeLatency, NearestRankIndexesForTheWorkedSizes) {
  struct Case {
    std::size_t n;
    std::uint64_t p50_index;
    std::uint64_t p95_index;
  };
  // The expected indexes follow ceil(p·n) − 1 on the sorted values: for n = 128, p95 is
  // ceil(121.6) − 1 = 121 and p50 is 64 − 1 = 63; for n = 3, p50 is ceil(1.5) − 1 = 1 and p95 is
  // ceil(2.85) − 1 = 2.
  for (const Case c : {Case{1, 0, 0}, Case{2, 0, 1}, Case{10, 4, 9}, Case{20, 9, 18},
                       Case{128, 63, 121}, Case{3, 1, 2}}) {
    SCOPED_TRACE(c.n);
    // Values 1000 + index, given in descending order so the sort matters.
    std::vector<std::uint64_t> values;
    // Testing i-- > 0 before the body runs yields n−1 down to 0 and stops without the unsigned
    // counter wrapping inside the loop.
    for (std::size_t i = c.n; i-- > 0;) values.push_back(1000 + i);
    const Json out = summarize_latency(values);
    EXPECT_EQ(out["samples"], c.n);
    EXPECT_EQ(out["p50"], 1000 + c.p50_index);
    EXPECT_EQ(out["p95"], 1000 + c.p95_index);
    // The largest value is 1000 + (n − 1).
    EXPECT_EQ(out["max"], 999 + c.n);
    EXPECT_EQ(out["method"], "nearest_rank");
  }
}

// An empty series keeps every key but reports nulls and zero samples. With ties, the sorted values
// are 10,10,70,70,70, so p50 is index ceil(2.5) − 1 = 2 and p95 is index ceil(4.75) − 1 = 4, both
// 70.
TEST(SummarizeLatency, EmptySeriesHasNullFiguresAndTiesAreKept) {
  EXPECT_EQ(platform::to_compact(figures({})),
            R"({"max":null,"method":"nearest_rank","p50":null,"p95":null,"samples":0})");
  EXPECT_EQ(platform::to_compact(figures({70, 10, 70, 70, 10})),
            R"({"max":70,"method":"nearest_rank","p50":70,"p95":70,"samples":5})");
}

TEST(SummarizeUsageBucket, MeansAndUnreportedCounts) {
  // Arguments read as tokens, reporting attempts and finished attempts: 300 / 2 gives a mean of
  // 150.0, written as a float, and 5 − 2 leaves 3 unreported.
  EXPECT_EQ(platform::to_compact(summarize_usage_bucket(300, 2, 5)),
            R"({"mean_per_reporting_attempt":150.0,"reported_attempts":2,)"
            R"("tokens":300,"unreported_attempts":3})");
  // Nothing reported: no mean; more reporters than finished attempts never goes negative.
  EXPECT_EQ(platform::to_compact(summarize_usage_bucket(0, 0, 4)),
            R"({"mean_per_reporting_attempt":null,"reported_attempts":0,)"
            R"("tokens":0,"unreported_attempts":4})");
  // 1 finished minus 3 reporting is held at 0.
  EXPECT_EQ(summarize_usage_bucket(9, 3, 1)["unreported_attempts"], 0u);
}

TEST(BuildStatusSummary, FreshCountersReportZerosNullsAndTheLogSettings) {
  Harness h;
  // Five milliseconds pass before the summary, so the observation window is 5.0 ms and the queue
  // ratios are float zeros rather than nulls.
  h.clock.advance(5ms);
  const Json s = build_status_summary(*h.counters);
  EXPECT_EQ(s["scope"], "process_lifetime_attempts");
  EXPECT_EQ(s["persistent"], false);
  EXPECT_EQ(s["started_attempts"], 0u);
  EXPECT_EQ(s["active_attempts"], 0u);
  EXPECT_EQ(s["recent_limit"], 128u);
  EXPECT_TRUE(s["recent_attempts"].is_array());
  EXPECT_TRUE(s["recent_attempts"].empty());
  // The history block joins the fixed log settings with the directory and the 3 written and 1 lost
  // counts set up in the Harness.
  EXPECT_EQ(platform::to_compact(s["history"]),
            R"({"bytes_per_file":8388608,"delivery":"best_effort_bounded_async; abrupt process )"
            R"(exit can lose queued records","directory":"/state/telemetry","format":"jsonl",)"
            R"("lost_this_process":1,"privacy":"counts and timings only; no prompts, answers, )"
            R"(headers or credentials","retained_files":4,"schema_version":1,)"
            R"("written_this_process":3})");
  const Json& q = s["queue"];
  EXPECT_EQ(q["current_queued"], 0u);
  EXPECT_DOUBLE_EQ(q["observation_ms"].get<double>(), 5.0);
  EXPECT_TRUE(q["average_depth"].is_number_float());
  EXPECT_DOUBLE_EQ(q["average_depth"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(q["fraction_time_nonempty"].get<double>(), 0.0);
  for (const char* kind : {"input", "output", "cached", "cache_creation", "reasoning"}) {
    EXPECT_TRUE(s["usage"][kind]["mean_per_reporting_attempt"].is_null()) << kind;
  }
  EXPECT_TRUE(s["cache"]["hit_rate_when_reported"].is_null());
  EXPECT_TRUE(s["cache"]["cached_input_share_when_reported"].is_null());
  // latency may hold entries that are not series; only object entries are checked for zero samples
  // and a null p50.
  for (const auto& [name, series] : s["latency"].items()) {
    if (!series.is_object()) continue;
    EXPECT_EQ(series["samples"], 0u) << name;
    EXPECT_TRUE(series["p50"].is_null()) << name;
  }
}

// With no time passed the window is 0 ms, so average depth and nonempty fraction are null rather
// than a ratio over no time; with no handoff the history is null.
TEST(BuildStatusSummary, WithoutALogWriterHistoryIsNullAndAtStartTheQueueRatiosAreNull) {
  Harness h(false);
  const Json s = build_status_summary(*h.counters);
  EXPECT_TRUE(s["history"].is_null());
  EXPECT_DOUBLE_EQ(s["queue"]["observation_ms"].get<double>(), 0.0);
  EXPECT_TRUE(s["queue"]["average_depth"].is_null());
  EXPECT_TRUE(s["queue"]["fraction_time_nonempty"].is_null());
}

TEST(BuildStatusSummary, AnAttemptWaitingTheWholeTimeFillsTheQueue) {
  Harness h;
  // The attempt is opened but never dispatched, so it counts as active and queued but not in
  // flight.
  AttemptGuard waiting = h.open();
  h.clock.advance(2s);
  const Json s = build_status_summary(*h.counters);
  EXPECT_EQ(s["active_attempts"], 1u);
  EXPECT_EQ(s["in_flight_attempts"], 0u);
  EXPECT_EQ(s["queue"]["current_queued"], 1u);
  // Depth 1 held for the whole 2 s window averages to 1, and the queue was nonempty for all of it.
  EXPECT_NEAR(s["queue"]["average_depth"].get<double>(), 1.0, 1e-9);
  EXPECT_NEAR(s["queue"]["fraction_time_nonempty"].get<double>(), 1.0, 1e-9);
  // Building the summary brought the queue clock to the present.
  EXPECT_EQ(h.counters->stats.lock()->last_queue_change, h.clock.monotonic_now());
}

TEST(BuildStatusSummary, LatencyOverFinishedAttemptsLeavesNonStreamingOutOfStreamSeries) {
  Harness h;
  // Ten attempts with elapsed 10..100 ms, finished in scrambled order.
  for (std::uint64_t ms : {70, 10, 100, 40, 20, 90, 30, 60, 80, 50}) {
    // Each guard lives for one iteration only, so one attempt is open at a time and its elapsed
    // time is the clock step of that iteration.
    AttemptGuard g = h.open();
    h.clock.advance(std::chrono::milliseconds(ms));
    AttemptRecord* r = g.open_record();
    r->streaming = ms != 100;  // the slowest one is a whole reply
    // First output at half the elapsed time: the 100 ms attempt is not streaming and drops out of
    // this series, leaving 9 samples whose largest is 90 / 2 = 45.
    r->first_output_ms = ms / 2;
    r->header_ms = 5;
    finish_attempt(g, AttemptOutcome::kSuccess);
  }
  const Json s = build_status_summary(*h.counters);
  const Json& lat = s["latency"];
  // Sorted elapsed values are 10..100: p50 is index 4 (50) and p95 is index 9 (100).
  EXPECT_EQ(platform::to_compact(lat["elapsed"]),
            R"({"max":100,"method":"nearest_rank","p50":50,"p95":100,"samples":10})");
  EXPECT_EQ(lat["headers"]["samples"], 10u);
  EXPECT_EQ(lat["first_output"]["samples"], 9u);
  EXPECT_EQ(lat["first_output"]["max"], 45u);
  // Generation after first output is elapsed minus first output, largest at 90 − 45 = 45.
  EXPECT_EQ(lat["generation_after_first_output"]["max"], 45u);
  // No attempt sets a reasoning time, so that series is empty.
  EXPECT_EQ(lat["first_reasoning"]["samples"], 0u);
  // Never dispatched, so each spent its whole time in the queue.
  EXPECT_EQ(lat["queue"]["samples"], 10u);
  // Queue times equal the elapsed times, so index 4 of the sorted ten is again 50.
  EXPECT_EQ(lat["queue"]["p50"], 50u);
  EXPECT_EQ(s["finished_attempts"], 10u);
  EXPECT_EQ(s["succeeded_attempts"], 10u);
}

TEST(BuildStatusSummary, CacheHitRateAndCachedShareFromReportedUsage) {
  Harness h;
  {
    AttemptGuard g = h.open();
    g.open_record()->usage.input_tokens = 1000;
    // Setting cached_tokens to 0 still counts as reporting it, which is why the cache figures
    // below are 0.0 rather than null.
    g.open_record()->usage.cached_tokens = 0;
    finish_attempt(g, AttemptOutcome::kSuccess);
  }
  {
    AttemptGuard g = h.open();
    // This attempt reports only output tokens, so it is unreported for cached tokens and left out
    // of the input mean's denominator: 1000 / 1 = 1000.0.
    g.open_record()->usage.output_tokens = 7;
    finish_attempt(g, AttemptOutcome::kFailed);
  }
  const Json s = build_status_summary(*h.counters);
  EXPECT_EQ(s["usage"]["cached"]["reported_attempts"], 1u);
  EXPECT_EQ(s["usage"]["cached"]["unreported_attempts"], 1u);
  EXPECT_EQ(s["cache"]["hit_attempts"], 0u);
  // Zero hits over the one attempt that reported cached tokens.
  EXPECT_DOUBLE_EQ(s["cache"]["hit_rate_when_reported"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(s["usage"]["input"]["mean_per_reporting_attempt"].get<double>(), 1000.0);
  EXPECT_EQ(s["failed_attempts"], 1u);

  // A fresh Harness keeps the first one's attempts out of these figures.
  Harness shared;
  AttemptGuard g = shared.open();
  g.open_record()->usage.input_tokens = 1000;
  g.open_record()->usage.cached_tokens = 250;
  finish_attempt(g, AttemptOutcome::kSuccess);
  const Json t = build_status_summary(*shared.counters);
  // 250 cached out of 1000 input tokens.
  EXPECT_DOUBLE_EQ(t["cache"]["cached_input_share_when_reported"].get<double>(), 0.25);
  EXPECT_EQ(t["cache"]["hit_attempts"], 1u);
}

TEST(BuildStatusSummary, RecentAttemptsKeepTheLast128OldestFirstWithKeysInByteOrder) {
  Harness h;
  // 200 attempts against a limit of 128, so the oldest kept is attempt 200 − 128 = 72.
  for (int i = 0; i < 200; ++i) {
    AttemptGuard g = h.open();
    // A distinct model per attempt marks its order in the recent list.
    g.open_record()->model = "m" + std::to_string(i);
    finish_attempt(g, AttemptOutcome::kSuccess);
  }
  const Json s = build_status_summary(*h.counters);
  const Json& recent = s["recent_attempts"];
  ASSERT_EQ(recent.size(), 128u);
  EXPECT_EQ(recent.front()["model"], "m72");
  EXPECT_EQ(recent.back()["model"], "m199");

  const std::string text = platform::to_compact(recent.back());
  // Keys are compared by their position in the compact text to show byte order; the usage object's
  // own keys are sorted the same way.
  EXPECT_LT(text.find("\"attempt_number\""), text.find("\"backoff_scope\""));
  EXPECT_GT(text.find("\"usage\""), text.find("\"upstream_http_status\""));
  EXPECT_EQ(text.find("\"image_history\""), std::string::npos);
  EXPECT_EQ(recent.back()["usage"].begin().key(), "cache_creation_tokens");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::telemetry
