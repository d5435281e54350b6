/*
 * Unit tests for attempt telemetry. Each test opens attempts through a Harness that owns
 * TelemetryCounters driven by a ManualClock, moves them through dispatch, streaming, setters and
 * closing, then reads the JSON lines that reached the log queue and the TelemetryStats snapshot.
 * Guards close their record when destroyed, so scope braces decide when a line is written, and a
 * guard dropped unfinished yields a canceled line. InFlightRequest wraps a guard and adds a
 * separate judgement into QueueCounters plus an optional lane permit. Golden tests fix the exact
 * key order and number formatting of a line.
 */
#include "telemetry/attempt_record.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/semaphore.hpp"
#include "support/fixtures.hpp"
#include "telemetry/attempt_line.hpp"
#include "telemetry/in_flight_request.hpp"

namespace pellorin::telemetry {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using main::CompletionState;
using main::FailureCode;
using platform::Json;
using testing::parse_fixture;

// Counters whose log channel the test reads directly, without a writer thread.
struct Harness {
  // Capacity bounds how many lines the queue holds before further lines are counted as lost; the
  // default is the production capacity, and one test passes 1 to force a full queue.
  explicit Harness(std::size_t capacity = kAttemptLineCapacity) {
    auto ends = LineQueue::open(capacity);
    receiver = std::make_unique<LineQueue::Receiver>(std::move(ends.receiver));
    // The two zeroed shared counters go into the handoff; nothing in these tests reads the string
    // argument.
    AttemptLogHandoff handoff{std::move(ends.sender), "unused",
                              std::make_shared<std::atomic<std::uint64_t>>(0),
                              std::make_shared<std::atomic<std::uint64_t>>(0)};
    // Copied before the handoff is moved into the counters, so the test can still read the
    // lost-line count afterwards.
    lost = handoff.lost_lines;
    counters = std::make_shared<TelemetryCounters>(clock, std::move(handoff));
  }

  // Drains everything queued so far without blocking; a second call returns only lines written
  // since the first.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto line = receiver->try_pop()) out.push_back(std::move(*line));
    return out;
  }

  AttemptGuard open(const Json& body, const platform::Headers& headers = {},
                    std::string_view correlation = "corr") {
    // Every attempt uses route "chat/completions", so a body without a string model reports the
    // route as its model; the trailing 1 matches the "attempt_number":1 in the golden lines.
    return open_attempt(counters, "chat/completions", &body, headers, correlation, 1);
  }

  // Returns a copy taken under the stats lock, so later attempts do not change a snapshot already
  // held.
  TelemetryStats stats() { return *counters->stats.lock(); }

  platform::ManualClock clock;
  std::unique_ptr<LineQueue::Receiver> receiver;
  LineCounterPtr lost;
  TelemetryCountersPtr counters;
};

// The usage object expected whenever no token figures were reported: all five fields present and
// null.
const char* const kNullUsage = R"({"input_tokens":null,"output_tokens":null,"cached_tokens":null,)"
                               R"("cache_creation_tokens":null,"reasoning_tokens":null})";

TEST(TelemetryCounters, InstanceIdIsProcessIdAndUnixMilliseconds) {
  platform::ManualClock clock;
  // 1 700 000 000 s plus 123 456 µs; the id keeps whole milliseconds, 1700000000123, dropping the
  // trailing 456 µs.
  clock.set_system(platform::SystemTime{} + 1'700'000'000'123'456us);
  // nullopt gives counters with no log channel.
  TelemetryCounters counters(clock, std::nullopt);
  EXPECT_EQ(counters.instance_id, std::to_string(::getpid()) + "-1700000000123");
}

TEST(AttemptLine, CanceledWhileQueuedGolden) {
  Harness h;
  const std::string inst = h.counters->instance_id;
  // Attempt ids and new_attempt_id draw from one per-counters sequence: this call takes suffix -0,
  // so the attempt opened next gets -1, as the expected line shows.
  const std::string correlation = new_attempt_id(*h.counters);
  {
    AttemptGuard guard =
        h.open(parse_fixture(R"({"model":"m1","messages":[{},{}],"stream":true,"tools":[{}],
                          "max_tokens":4096,"reasoning_effort":"high"})"),
               {{"User-Agent", "claude-cli/1.0"}, {"Content-Length", "42"}}, correlation);
    EXPECT_EQ(h.stats().queued, 1u);
    // 1500 ms pass without dispatch, so queue_ms and elapsed_ms both come out 1500 and the stage
    // is "queued".
    h.clock.advance(1500ms);
  }  // dropped before admission
  const std::vector<std::string> lines = h.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The client "claude-code" comes from the User-Agent, request_bytes 42 from Content-Length,
  // tool_count 1 and message_count 2 from the body arrays; started_unix_ms is the ManualClock's
  // default system time, and every stream field is null because no chunk was read.
  const std::string expected =
      R"({"schema_version":1,"attempt_number":1,"upstream_http_status":null,)"
      R"("transport_error":null,"failure_code":null,"completion_state":"unknown",)"
      R"("provider_retry_after_seconds":null,"effective_cooldown_seconds":null,)"
      R"("backoff_source":null,"backoff_scope":null,"tool_count":1,)"
      R"("requested_output_tokens":4096,"reasoning_effort":"high","response_bytes":null,)"
      R"("response_chunks":null,"last_byte_ms":null,"max_inter_chunk_gap_ms":null,)"
      R"("gaps_over_30s":0,"terminal_silence_ms":null,"id":")" +
      inst + R"(-1","correlation_id":")" + inst +
      R"(-0","model":"m1","route":"chat/completions","provider":null,"profile":null,)"
      R"("started_unix_ms":1767225600000,"outcome":"canceled","elapsed_ms":1500,)"
      R"("queue_ms":1500,"header_ms":null,"streaming":true,"client":"claude-code",)"
      R"("message_count":2,"request_bytes":42,"dispatched_in_flight":null,)"
      R"("first_byte_ms":null,"first_output_ms":null,"first_reasoning_ms":null,)"
      R"("cancellation_stage":"queued","cancellation_reason":"request_future_dropped",)"
      R"("cancellation_initiator":"unknown","usage":)" +
      std::string(kNullUsage) + "}";
  EXPECT_EQ(lines[0], expected);

  // Closing a queued attempt removes it from queued, and its 1.5 s wait goes into both
  // total_queue_nanos and nonempty_queue_nanos.
  const TelemetryStats stats = h.stats();
  EXPECT_EQ(stats.queued, 0u);
  EXPECT_EQ(stats.started, 1u);
  EXPECT_EQ(stats.canceled, 1u);
  EXPECT_EQ(stats.peak_queued, 1u);
  EXPECT_EQ(stats.total_queue_nanos, 1'500'000'000u);
  EXPECT_EQ(stats.nonempty_queue_nanos, 1'500'000'000u);
  ASSERT_EQ(stats.recent.size(), 1u);
  EXPECT_EQ(*h.lost, 0u);
}

TEST(AttemptLine, CompletedStreamWithGapsGolden) {
  Harness h;
  const std::string inst = h.counters->instance_id;
  // Fed only by the InFlightRequest's own judgement, not by the record's outcome.
  auto queue_counters = std::make_shared<telemetry::QueueCounters>();
  {
    telemetry::InFlightRequest hold(
        h.open(parse_fixture(R"({"model":"m2","stream":true,"messages":[{}]})"), {}, "c-9"),
        queue_counters);
    AttemptGuard& guard = *hold.guard;
    h.clock.advance(200ms);
    // Dispatch at 200 ms ends queue time; queue_ms and header_ms are then written directly through
    // open_record.
    mark_attempt_dispatched(guard, "nvidia", "main");
    guard.open_record()->queue_ms = 200;
    h.clock.advance(300ms);
    guard.open_record()->header_ms = 300;
    guard.open_record()->upstream_http_status = 200;
    // First chunk at 500 ms sets first_byte_ms; mark_first_output with false as first argument
    // sets first_reasoning_ms, with true it sets first_output_ms.
    record_stream_chunk(guard, 100);  // 500 ms
    mark_first_output(guard, false, true);
    h.clock.advance(10'000ms);
    record_stream_chunk(guard, 50);  // 10 500 ms
    mark_first_output(guard, true, true);
    h.clock.advance(30'000ms);
    record_stream_chunk(guard, 0);   // an empty read is no chunk
    // The 30 000 ms gap from 10 500 to 40 500 is both the largest gap and, being exactly 30 s, the
    // one counted in gaps_over_30s.
    record_stream_chunk(guard, 25);  // 40 500 ms: a gap of exactly 30 s counts
    h.clock.advance(29'999ms);
    // From 40 500 to 70 499 is 29 999 ms, below the threshold; this chunk sets last_byte_ms. Bytes
    // total 100+50+25+5 = 180 over 4 chunks, the zero-byte read excluded.
    record_stream_chunk(guard, 5);  // 70 499 ms: one millisecond short does not
    // Chat-style names map onto the line's names: prompt_tokens to input, completion_tokens to
    // output, and the two detail objects to cached and reasoning tokens.
    set_usage_tokens(guard, parse_fixture(R"({"usage":{"prompt_tokens":10,"completion_tokens":20,
        "prompt_tokens_details":{"cached_tokens":4},
        "completion_tokens_details":{"reasoning_tokens":3}}})"));
    // Five seconds of silence before finishing give terminal_silence_ms 5000 and elapsed_ms 75
    // 499.
    h.clock.advance(5'000ms);
    finish_attempt_with_result(hold, true);
  }
  const std::vector<std::string> lines = h.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The id ends in -0 because this harness never called new_attempt_id; with no headers the client
  // is unknown and request_bytes null; dispatched_in_flight 1 counts this attempt itself.
  const std::string expected =
      R"({"schema_version":1,"attempt_number":1,"upstream_http_status":200,)"
      R"("transport_error":null,"failure_code":null,"completion_state":"completed",)"
      R"("provider_retry_after_seconds":null,"effective_cooldown_seconds":null,)"
      R"("backoff_source":null,"backoff_scope":null,"tool_count":0,)"
      R"("requested_output_tokens":null,"reasoning_effort":null,"response_bytes":180,)"
      R"("response_chunks":4,"last_byte_ms":70499,"max_inter_chunk_gap_ms":30000,)"
      R"("gaps_over_30s":1,"terminal_silence_ms":5000,"id":")" +
      inst +
      R"(-0","correlation_id":"c-9","model":"m2","route":"chat/completions",)"
      R"("provider":"nvidia","profile":"main","started_unix_ms":1767225600000,)"
      R"("outcome":"success","elapsed_ms":75499,"queue_ms":200,"header_ms":300,)"
      R"("streaming":true,"client":"unknown","message_count":1,"request_bytes":null,)"
      R"("dispatched_in_flight":1,"first_byte_ms":500,"first_output_ms":10500,)"
      R"("first_reasoning_ms":500,"cancellation_stage":null,"cancellation_reason":null,)"
      R"("cancellation_initiator":null,"usage":{"input_tokens":10,"output_tokens":20,)"
      R"("cached_tokens":4,"cache_creation_tokens":null,"reasoning_tokens":3}})";
  EXPECT_EQ(lines[0], expected);
  EXPECT_EQ(queue_counters->completed.load(), 1u);
  EXPECT_EQ(queue_counters->canceled.load(), 0u);  // the counted hold was dropped afterwards

  const TelemetryStats stats = h.stats();
  EXPECT_EQ(stats.succeeded, 1u);
  EXPECT_EQ(stats.input.tokens, 10u);
  // The reported counts track which figures an attempt carried at all: cached tokens were reported
  // here, cache-creation tokens were not.
  EXPECT_EQ(stats.cached.reported, 1u);
  EXPECT_EQ(stats.cache_creation.reported, 0u);
  EXPECT_EQ(stats.cache_hit_attempts, 1u);
  EXPECT_EQ(stats.share_reporting_attempts, 1u);
  // Queue time stops at dispatch, so only the first 200 ms count, not the whole 75 s.
  EXPECT_EQ(stats.total_queue_nanos, 200'000'000u);  // left the queue at dispatch
}

TEST(AttemptLifecycle, ClosingTwiceWritesOneLine) {
  Harness h;
  auto queue_counters = std::make_shared<telemetry::QueueCounters>();
  {
    telemetry::InFlightRequest hold(h.open(Json::object()), queue_counters);
    mark_attempt_dispatched(*hold.guard, "compatible", "p");
    // fail_attempt closes the record and judges the hold as failed in one step.
    fail_attempt(hold, FailureCode::kStreamInterrupted, CompletionState::kFailed);
    // Closed: no effect, no second line.
    set_failure_code(*hold.guard, FailureCode::kOverloaded);
    finish_attempt_with_result(hold, true);  // already counted as failed
  }  // the drop finds the record closed and the hold counted
  const std::vector<std::string> lines = h.lines();
  ASSERT_EQ(lines.size(), 1u);
  const Json line = parse_fixture(lines[0]);
  // The first closing wins: the later overloaded code and success judgement leave no trace, and a
  // failed attempt has no cancellation stage.
  EXPECT_EQ(line["outcome"], "failed");
  EXPECT_EQ(line["failure_code"], "stream_interrupted");
  EXPECT_EQ(line["completion_state"], "failed");
  EXPECT_TRUE(line["cancellation_stage"].is_null());
  const TelemetryStats stats = h.stats();
  EXPECT_EQ(stats.failed, 1u);
  EXPECT_EQ(stats.canceled, 0u);
  EXPECT_EQ(stats.recent.size(), 1u);
  // Exactly one of the three hold counters moved, so destroying the hold did not count it again.
  EXPECT_EQ(queue_counters->failed.load(), 1u);
  EXPECT_EQ(queue_counters->completed.load(), 0u);
  EXPECT_EQ(queue_counters->canceled.load(), 0u);
}

TEST(AttemptLifecycle, JudgementAfterAnErrorPathCountsTheHoldOnce) {
  Harness h;
  auto queue_counters = std::make_shared<telemetry::QueueCounters>();
  telemetry::InFlightRequest hold(h.open(Json::object()), queue_counters);
  // finish_attempt closes only the record; the hold stays unjudged, so the next call still counts
  // it.
  finish_attempt(*hold.guard, AttemptOutcome::kFailed);  // an error path closed the record itself
  // This first judgement counts completed; the false one that follows is ignored.
  finish_attempt_with_result(hold, true);
  finish_attempt_with_result(hold, false);
  EXPECT_EQ(queue_counters->completed.load(), 1u);
  EXPECT_EQ(queue_counters->failed.load(), 0u);
  // The hold is still alive here; the one line was written by finish_attempt.
  EXPECT_EQ(h.lines().size(), 1u);
}

TEST(AttemptLifecycle, DispatchedHoldIsActiveUntilItGoesAndCarriesTheLanePermit) {
  Harness h;
  auto queue_counters = std::make_shared<telemetry::QueueCounters>();
  platform::Semaphore lane(1);
  {
    // With nullptr nothing is counted until dispatch_on attaches counters.
    telemetry::InFlightRequest hold(h.open(Json::object()), nullptr);
    // The lane has one permit; taking it leaves none available until the hold is destroyed.
    hold.lane_permit.emplace(lane.try_acquire().value());
    hold.dispatch_on(queue_counters);
    // The checks below show the active mark and the permit move with the hold: the moved-from one
    // releases and counts nothing when destroyed.
    telemetry::InFlightRequest moved(std::move(hold));  // travels with the reply
    EXPECT_EQ(queue_counters->active.load(), 1u);
    EXPECT_EQ(lane.available(), 0u);
    finish_attempt_with_result(moved, true);
  }
  // Destroying the judged hold clears active, returns the permit and adds no cancel.
  EXPECT_EQ(queue_counters->active.load(), 0u);
  EXPECT_EQ(queue_counters->completed.load(), 1u);
  EXPECT_EQ(queue_counters->canceled.load(), 0u);
  EXPECT_EQ(lane.available(), 1u);

  // Dropped before it was dispatched: nothing was counted in the counters, nothing is undone.
  { telemetry::InFlightRequest queued(h.open(Json::object()), nullptr); }
  // Counters never attached stay untouched, while the record itself is still closed as canceled in
  // the telemetry stats.
  EXPECT_EQ(queue_counters->canceled.load(), 0u);
  EXPECT_EQ(h.stats().canceled, 1u);
}

TEST(AttemptLifecycle, UnjudgedHoldCountsAsCanceled) {
  Harness h;
  auto queue_counters = std::make_shared<telemetry::QueueCounters>();
  { telemetry::InFlightRequest hold(h.open(Json::object()), queue_counters); }
  // A hold destroyed without finish_attempt_with_result counts canceled in both the queue counters
  // and the telemetry stats.
  EXPECT_EQ(queue_counters->canceled.load(), 1u);
  EXPECT_EQ(h.stats().canceled, 1u);
}

TEST(AttemptLifecycle, CancellationStages) {
  // Each case advances an attempt to some point and names the stage its canceled line must report.
  struct Case {
    const char* stage;
    std::function<void(AttemptGuard&)> progress;
  };
  // The after_first_byte case records a chunk with no dispatch, so the stage follows the furthest
  // mark reached rather than requiring dispatch.
  const std::vector<Case> cases = {
      {"queued", [](AttemptGuard&) {}},
      {"awaiting_headers", [](AttemptGuard& g) { mark_attempt_dispatched(g, "nvidia", "p"); }},
      {"after_headers",
       [](AttemptGuard& g) {
         mark_attempt_dispatched(g, "nvidia", "p");
         g.open_record()->header_ms = 5;
       }},
      {"after_first_byte", [](AttemptGuard& g) { record_stream_chunk(g, 3); }},
      {"after_first_reasoning",
       [](AttemptGuard& g) {
         record_stream_chunk(g, 3);
         mark_first_output(g, false, true);
       }},
      {"after_first_output",
       [](AttemptGuard& g) {
         mark_first_output(g, false, true);  // reasoning first, output later still wins
         mark_first_output(g, true, true);
       }},
  };
  for (const Case& c : cases) {
    // A fresh harness per case, so each case reads only its own line.
    Harness h;
    // The lambda builds and advances the guard and returns it by value; drop_attempt_guard then
    // closes it unfinished, which yields outcome canceled.
    drop_attempt_guard([&] {
      AttemptGuard guard = h.open(parse_fixture(R"({"stream":true})"));
      c.progress(guard);
      return guard;
    }());
    const std::vector<std::string> lines = h.lines();
    ASSERT_EQ(lines.size(), 1u) << c.stage;
    const Json line = parse_fixture(lines[0]);
    EXPECT_EQ(line["cancellation_stage"], c.stage);
    EXPECT_EQ(line["outcome"], "canceled");
  }
}

TEST(AttemptLifecycle, CompletionStateDefaultsAndRejectedSurvives) {
  Harness h;
  {
    // Lines appear in the order attempts are finished, not the order the guards are destroyed at
    // the closing brace.
    AttemptGuard ok = h.open(Json::object());
    finish_attempt(ok, AttemptOutcome::kSuccess);
    AttemptGuard failed = h.open(Json::object());
    finish_attempt(failed, AttemptOutcome::kFailed);
    AttemptGuard rejected = h.open(Json::object());
    // An explicitly set state survives finish_attempt; otherwise success gives completed and
    // failure gives unknown.
    rejected.open_record()->completion_state = CompletionState::kRejected;
    finish_attempt(rejected, AttemptOutcome::kFailed);
  }
  const std::vector<std::string> lines = h.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(parse_fixture(lines[0])["completion_state"], "completed");
  EXPECT_EQ(parse_fixture(lines[1])["completion_state"], "unknown");
  EXPECT_EQ(parse_fixture(lines[2])["completion_state"], "rejected");
}

TEST(AttemptOpening, RequestAndHeaderFigures) {
  struct Case {
    const char* body;
    std::vector<platform::Headers::Field> headers;
    const char* expected;  // members of the line that the case checks
  };
  // A non-integer max_completion_tokens (1.5) falls back to max_tokens; otherwise it wins, even at
  // 0. Effort words match in lower case only (HIGH gives other, a number null); client names match
  // case-insensitively anywhere in the User-Agent, and a control or non-ASCII byte gives unknown.
  // Content-Length accepts a leading plus and up to 18446744073709551615, the largest 64-bit
  // value, but not a trailing space, a minus, empty text or one past that maximum. A non-string
  // model reports the route, a non-boolean stream is false, and non-array messages count 0.
  const std::vector<Case> cases = {
      {R"({"max_completion_tokens":0,"max_tokens":4096,"reasoning_effort":"HIGH"})",
       {{"user-agent", "Claude-Desktop/0.9"}, {"content-length", "+42"}},
       R"({"requested_output_tokens":0,"reasoning_effort":"other","client":"claude-desktop",
           "request_bytes":42,"model":"chat/completions"})"},
      {R"({"max_completion_tokens":1.5,"max_tokens":4096,"reasoning_effort":3,"model":7})",
       {{"user-agent", "OpenCode"}, {"content-length", "42 "}},
       R"({"requested_output_tokens":4096,"reasoning_effort":null,"client":"opencode",
           "request_bytes":null,"model":"chat/completions"})"},
      {R"({"reasoning_effort":"xhigh","stream":"yes","messages":{}})",
       {{"user-agent", "curl/8.0"}, {"content-length", "-1"}},
       R"({"reasoning_effort":"xhigh","client":"other","request_bytes":null,"streaming":false,
           "message_count":0})"},
      {R"([])",
       {{"user-agent", "codex\x01"}, {"content-length", ""}},
       R"({"client":"unknown","request_bytes":null,"tool_count":0,"streaming":false})"},
      {R"({})",
       {{"user-agent", "my-CODEX-cli"}, {"content-length", "18446744073709551616"}},
       R"({"client":"codex","request_bytes":null})"},
      {R"({})",
       {{"user-agent", "claude \x80"}, {"content-length", "7"}},
       R"({"client":"unknown","request_bytes":7})"},
      {R"({})",
       {{"user-agent", ""}, {"content-length", "18446744073709551615"}},
       R"({"client":"unknown","request_bytes":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    Harness h;
    platform::Headers headers;
    // The lower-case header names here reach the same fields the golden test sets as User-Agent
    // and Content-Length, so the spelling of names does not matter.
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    { AttemptGuard guard = h.open(parse_fixture(c.body), headers); }
    const std::vector<std::string> lines = h.lines();
    ASSERT_EQ(lines.size(), 1u);
    const Json line = parse_fixture(lines[0]);
    const Json expected = parse_fixture(c.expected);
    // Only the keys a case lists are compared, and a failure message names the body and the key.
    for (const auto& [key, value] : expected.items()) {
      EXPECT_TRUE(platform::json_equal(line[key], value))
          << c.body << " " << key << ": " << line[key].dump();
    }
  }
}

TEST(AttemptOpening, IdentifiersAndInFlightCount) {
  Harness h;
  const std::string inst = h.counters->instance_id;
  // The instance id ends with the ManualClock's default system time in milliseconds.
  EXPECT_TRUE(inst.ends_with("-1767225600000"));
  EXPECT_EQ(new_attempt_id(*h.counters), inst + "-0");
  AttemptGuard closed = h.open(Json::object());
  AttemptGuard waiting = h.open(Json::object());
  AttemptGuard sending = h.open(Json::object());
  // Opening takes the next number in the sequence, -1 after new_attempt_id took -0.
  EXPECT_EQ(closed.open_record()->id, inst + "-1");
  finish_attempt(closed, AttemptOutcome::kSuccess);
  mark_attempt_dispatched(sending, "openrouter", "a");
  mark_attempt_dispatched(sending, "compatible", "b");  // names replaced, counted once
  // Only sending has been dispatched: closed was finished first and waiting never left the queue.
  EXPECT_EQ(sending.open_record()->dispatched_in_flight, 1u);
  EXPECT_EQ(sending.open_record()->profile, "b");
  // Finishing closed and dispatching sending both took them out of the queue; peak_queued keeps
  // the three queued right after opening.
  EXPECT_EQ(h.stats().queued, 1u);  // only `waiting`
  EXPECT_EQ(h.stats().peak_queued, 3u);
}

TEST(AttemptSetters, WordsAndBackoffValues) {
  Harness h;
  {
    AttemptGuard guard = h.open(Json::object());
    set_failure_code(guard, FailureCode::kInvalidApiKey);  // a reply's code, not an attempt's
    // A negative retry-after is written as null, while the cooldown keeps its value.
    set_backoff(guard, -1.0, 30.0, BackoffSource::kProviderRetryAfter, BackoffScope::kAccountModel);
    finish_attempt(guard, AttemptOutcome::kFailed);
    AttemptGuard second = h.open(Json::object());
    set_failure_code(second, FailureCode::kOverloaded);
    set_backoff(second, -0.0, 2.0, BackoffSource::kUnknown, BackoffScope::kUnknown);
    set_transport_error(second, {platform::TransportErrorKind::kConnect, "refused", false});
    finish_attempt(second, AttemptOutcome::kFailed);
    AttemptGuard third = h.open(Json::object());
    set_failure_code(third, FailureCode::kOther);
    // NaN and infinity both come out as null.
    set_backoff(third, std::numeric_limits<double>::quiet_NaN(),
                std::numeric_limits<double>::infinity(), BackoffSource::kAccountBlock,
                BackoffScope::kAccount);
    // An empty transport error is written as "other".
    set_transport_error(third, {});
    finish_attempt(third, AttemptOutcome::kFailed);
    AttemptGuard fourth = h.open(Json::object());
    // Small whole values such as 30 print as 30.0, while 1e16 keeps exponent form.
    set_backoff(fourth, 1.5, 1e16, BackoffSource::kRouterBackoff, BackoffScope::kProvider);
    finish_attempt(fourth, AttemptOutcome::kFailed);
  }
  const std::vector<std::string> lines = h.lines();
  ASSERT_EQ(lines.size(), 4u);
  // Cuts each line from failure_code up to tool_count, relying on the fixed key order of a line.
  const auto slice = [](const std::string& line) {
    const auto from = line.find("\"failure_code\"");
    return line.substr(from, line.find(",\"tool_count\"") - from);
  };
  // The invalid-api-key code is written as other.
  EXPECT_EQ(slice(lines[0]),
            R"("failure_code":"other","completion_state":"unknown",)"
            R"("provider_retry_after_seconds":null,"effective_cooldown_seconds":30.0,)"
            R"("backoff_source":"provider_retry_after","backoff_scope":"account_model")");
  // -0.0 keeps its sign.
  EXPECT_EQ(slice(lines[1]),
            R"("failure_code":"overloaded","completion_state":"unknown",)"
            R"("provider_retry_after_seconds":-0.0,"effective_cooldown_seconds":2.0,)"
            R"("backoff_source":"unknown","backoff_scope":"unknown")");
  EXPECT_EQ(slice(lines[2]),
            R"("failure_code":"other","completion_state":"unknown",)"
            R"("provider_retry_after_seconds":null,"effective_cooldown_seconds":null,)"
            R"("backoff_source":"account_block","backoff_scope":"account")");
  // With no failure code set the field is null.
  EXPECT_EQ(slice(lines[3]),
            R"("failure_code":null,"completion_state":"unknown",)"
            R"("provider_retry_after_seconds":1.5,"effective_cooldown_seconds":1e16,)"
            R"("backoff_source":"router_backoff","backoff_scope":"provider")");
  EXPECT_EQ(parse_fixture(lines[1])["transport_error"], "connect");
  EXPECT_EQ(parse_fixture(lines[2])["transport_error"], "other");
}

TEST(AttemptSetters, UsageTokens) {
  Harness h;
  AttemptGuard guard = h.open(Json::object());
  // Responses-style names and nested detail objects fill all five fields,
  // cache_creation_input_tokens included.
  set_usage_tokens(guard, parse_fixture(R"({"input_tokens":7,"output_tokens":8,
      "input_tokens_details":{"cached_tokens":2},"output_tokens_details":{"reasoning_tokens":1},
      "cache_creation_input_tokens":3})"));
  set_usage_tokens(guard, parse_fixture(R"({"usage":null,"prompt_tokens":99})"));
  // A non-object prompt_tokens_details leaves cached tokens at 2, while prompt_tokens 5 replaces
  // input.
  set_usage_tokens(guard, parse_fixture(R"({"prompt_tokens":5,"prompt_tokens_details":7})"));
  // completion_tokens replaces output; input_tokens written as the float 1.0 leaves input at 5.
  set_usage_tokens(guard, parse_fixture(R"({"completion_tokens":9,"input_tokens":1.0})"));
  const UsageTokens& usage = guard.open_record()->usage;
  EXPECT_EQ(usage.input_tokens, 5u);
  EXPECT_EQ(usage.output_tokens, 9u);
  EXPECT_EQ(usage.cached_tokens, 2u);
  EXPECT_EQ(usage.cache_creation_tokens, 3u);
  EXPECT_EQ(usage.reasoning_tokens, 1u);
  finish_attempt(guard, AttemptOutcome::kSuccess);
  set_usage_tokens(guard, parse_fixture(R"({"prompt_tokens":1})"));  // closed: ignored
  // recent holds the record as it was at closing.
  EXPECT_EQ(h.stats().recent.back().usage.input_tokens, 5u);
}

TEST(AttemptSetters, WholeReplyAndNonStreamingLeaveStreamFieldsNull) {
  Harness h;
  {
    AttemptGuard guard = h.open(parse_fixture(R"({"stream":false})"));
    // On this non-streaming attempt the mark leaves first_output_ms null.
    mark_first_output(guard, true, true);
    finish_attempt(guard, AttemptOutcome::kSuccess);
  }
  const Json line = parse_fixture(h.lines().at(0));
  for (const char* key :
       {"response_bytes", "response_chunks", "first_byte_ms", "last_byte_ms",
        "max_inter_chunk_gap_ms", "terminal_silence_ms", "first_output_ms", "first_reasoning_ms"}) {
    EXPECT_TRUE(line[key].is_null()) << key;
  }
  // gaps_over_30s is 0 rather than null, and image_history is omitted when unset.
  EXPECT_EQ(line["gaps_over_30s"], 0);
  EXPECT_FALSE(line.contains("image_history"));
}

TEST(AttemptLine, ImageHistoryAndEscapes) {
  // A default record serialized directly, without counters or a guard.
  AttemptRecord record;
  record.model = "a\"b\\c\n\x01\xC3\xA9";
  record.image_history = ImageHistory{5, 3, 2, 1, 4};
  record.completion_state = CompletionState::kCompleted;
  const auto line = serialize_attempt_line(record);
  // Serializing returns an optional; here it holds a line.
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"("model":"a\"b\\c\n\u0001é")"), std::string::npos) << *line;
  EXPECT_NE(line->find(R"("reasoning_effort":null,"image_history":{"original_images":5,)"
                       R"("retained_images":3,"omitted_images":2,"latest_turn_images":1,)"
                       R"("limit":4},"response_bytes":null)"),
            std::string::npos);
  // The escaped newline leaves no raw newline in the line.
  EXPECT_EQ(line->find('\n'), std::string::npos);
  EXPECT_TRUE(line->starts_with(R"({"schema_version":1,)"));
  EXPECT_TRUE(line->ends_with(std::string(R"("usage":)") + kNullUsage + "}"));
  // 43 keys here, each appearing once.
  EXPECT_EQ(parse_fixture(*line).size(), 43u);  // every key once, image_history included
}

TEST(AttemptLog, LostLines) {
  // Find the model length that makes the line exactly the largest size that is sent.
  Harness probe;
  { AttemptGuard guard = probe.open(parse_fixture(R"({"model":""})")); }
  // The line size with an empty model; 'x' needs no escaping, so each model character adds exactly
  // one byte.
  const std::size_t base = probe.lines().at(0).size();
  const std::size_t fill = kMaxAttemptLineBytes - base;

  Harness h;
  { AttemptGuard guard = h.open(Json{{"model", std::string(fill, 'x')}}); }
  { AttemptGuard guard = h.open(Json{{"model", std::string(fill + 1, 'x')}}); }
  const std::vector<std::string> lines = h.lines();
  // fill characters give exactly kMaxAttemptLineBytes and are sent; one more exceeds it, so that
  // line is dropped and counted lost.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), kMaxAttemptLineBytes);
  EXPECT_EQ(*h.lost, 1u);
  EXPECT_EQ(h.stats().recent.size(), 2u);  // a lost line still counts

  // Capacity 1 and no draining between attempts, so the second line finds the queue full.
  Harness full(1);
  { AttemptGuard first = full.open(Json::object()); }
  { AttemptGuard second = full.open(Json::object()); }
  EXPECT_EQ(*full.lost, 1u);
  // Both are still counted as canceled attempts.
  EXPECT_EQ(full.stats().canceled, 2u);

  platform::ManualClock clock;
  // No log channel, yet the record still reaches recent, and with no body the route "r" is
  // reported as model.
  auto silent = std::make_shared<TelemetryCounters>(clock, std::nullopt);
  { AttemptGuard guard = open_attempt(silent, "r", nullptr, {}, "c", 1); }
  auto stats = silent->stats.lock();
  EXPECT_EQ(stats->recent.size(), 1u);
  EXPECT_EQ(stats->recent.back().model, "r");
}

TEST(AttemptLog, RecentKeepsTheLatest128) {
  Harness h;
  // Each guard leaves the loop body unfinished and closes as canceled; 129 attempts exceed the
  // capacity by one.
  for (int i = 0; i < 129; ++i) {
    AttemptGuard guard = h.open(Json{{"model", "m" + std::to_string(i)}});
  }
  const TelemetryStats stats = h.stats();
  ASSERT_EQ(stats.recent.size(), kRecentAttemptCapacity);
  // Size equal to the capacity with m1 in front means m0 was evicted and the capacity is 128.
  EXPECT_EQ(stats.recent.front().model, "m1");
  EXPECT_EQ(stats.recent.back().model, "m128");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::telemetry
