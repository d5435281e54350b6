/*
 * Builds the status report's telemetry block from one locked TelemetryStats. build_status_summary
 * takes the stats lock, brings the queue clock to the present, and then composes counts, token
 * usage buckets, queue, cache, latency and recent-attempt objects from that single state. Lifetime
 * totals supply the counts, while latency percentiles come only from the bounded deque of recent
 * finished records, sorted and read by nearest rank. Every quotient goes through ratio, which
 * yields null instead of dividing by zero or emitting a non-finite number. Recent attempts are
 * rendered by serializing each record to its log line and parsing that line back.
 */
#include "telemetry/summary.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "platform/saturating.hpp"
#include "telemetry/attempt_line.hpp"

namespace pellorin::telemetry {

namespace {

using platform::Json;
using platform::saturating_add;
using platform::saturating_sub;

// A quotient that is null when the divisor is zero or the result is not finite.
Json ratio(double numerator, double divisor) {
  // Testing the divisor first makes an empty bucket report null rather than infinity or NaN; for
  // example, tokens 500 over 0 reporting attempts gives a null mean.
  if (divisor == 0.0) return nullptr;
  const double q = numerator / divisor;
  // A JSON number cannot be infinite or NaN, so an overflowing or NaN quotient is also reported as
  // null.
  if (!std::isfinite(q)) return nullptr;
  return q;
}

Json history_object(const AttemptLogHandoff& handoff) {
  // A handoff without a counter reads as 0. The relaxed load gives the count itself, unordered
  // against other memory, which is enough for a reported figure.
  auto read = [](const LineCounterPtr& counter) -> std::uint64_t {
    return counter ? counter->load(std::memory_order_relaxed) : 0;
  };
  return Json{
      {"directory", handoff.directory},
      {"format", "jsonl"},
      {"schema_version", std::uint64_t{kAttemptSchemaVersion}},
      {"retained_files", kAttemptLogRetainedFiles},
      {"bytes_per_file", kAttemptLogBytesPerFile},
      {"written_this_process", read(handoff.written_lines)},
      {"lost_this_process", read(handoff.lost_lines)},
      {"delivery", "best_effort_bounded_async; abrupt process exit can lose queued records"},
      {"privacy", "counts and timings only; no prompts, answers, headers or credentials"},
  };
}

Json queue_object(const TelemetryStats& stats) {
  // The observation window runs from telemetry initialization to the last queue change, in
  // nanoseconds.
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(stats.last_queue_change -
                                                                         stats.initialized_at);
  // A zero or negative span becomes 0, which makes both ratios below null. Otherwise,
  // total_queue_nanos of 3e9 over a span of 2e9 gives an average depth of 1.5.
  const double t = span.count() > 0 ? static_cast<double>(span.count()) : 0.0;
  // Nanoseconds to milliseconds: a span of 2'500'000 ns reports 2.5.
  const double observation_ms = t / 1'000'000.0;
  return Json{
      {"scope", "since_telemetry_initialization"},
      {"current_queued", stats.queued},
      {"peak_queued", stats.peak_queued},
      {"observation_ms", std::isfinite(observation_ms) ? Json(observation_ms) : Json(nullptr)},
      {"average_depth", ratio(static_cast<double>(stats.total_queue_nanos), t)},
      {"fraction_time_nonempty", ratio(static_cast<double>(stats.nonempty_queue_nanos), t)},
      {"definition", "attempts awaiting dispatch; nonempty fraction is not capacity utilization"},
  };
}

// The hit rate is taken over attempts that reported cached tokens, not over all attempts, and the
// cached share is cached tokens over input tokens.
Json cache_object(const TelemetryStats& stats) {
  return Json{
      {"hit_attempts", stats.cache_hit_attempts},
      {"reporting_attempts", stats.cached.reported},
      {"hit_rate_when_reported", ratio(static_cast<double>(stats.cache_hit_attempts),
                                       static_cast<double>(stats.cached.reported))},
      {"share_reporting_attempts", stats.share_reporting_attempts},
      {"share_input_tokens", stats.share_input_tokens},
      {"share_cached_tokens", stats.share_cached_tokens},
      {"cached_input_share_when_reported", ratio(static_cast<double>(stats.share_cached_tokens),
                                                 static_cast<double>(stats.share_input_tokens))},
  };
}

Json latency_object(const std::deque<AttemptRecord>& recent) {
  // Each vector collects one measurement across the recent records. elapsed takes every record,
  // the others only records where the value is set, so their sample counts can differ.
  std::vector<std::uint64_t> elapsed, queue, headers, first_byte, first_output, first_reasoning,
      generation;
  for (const AttemptRecord& r : recent) {
    elapsed.push_back(r.elapsed_ms);
    if (r.queue_ms) queue.push_back(*r.queue_ms);
    if (r.header_ms) headers.push_back(*r.header_ms);
    if (r.first_byte_ms) first_byte.push_back(*r.first_byte_ms);
    // A record whose streaming flag is absent counts as not streaming, so its first output, first
    // reasoning and generation time are left out.
    if (r.streaming.value_or(false)) {
      if (r.first_output_ms) {
        first_output.push_back(*r.first_output_ms);
        // Generation time is elapsed minus first output, for example 900 - 300 = 600. Saturation
        // gives 0 instead of wrapping if first output exceeds elapsed.
        generation.push_back(saturating_sub(r.elapsed_ms, *r.first_output_ms));
      }
      if (r.first_reasoning_ms) first_reasoning.push_back(*r.first_reasoning_ms);
    }
  }
  return Json{
      {"scope", "recent_finished_attempts"},
      {"unit", "milliseconds"},
      {"elapsed", summarize_latency(elapsed)},
      {"queue", summarize_latency(queue)},
      {"headers", summarize_latency(headers)},
      {"first_byte", summarize_latency(first_byte)},
      {"first_output", summarize_latency(first_output)},
      {"first_reasoning", summarize_latency(first_reasoning)},
      {"generation_after_first_output", summarize_latency(generation)},
      {"first_event_definition",
       "milliseconds since attempt start including local queue; first output is first streamed "
       "content, reasoning, refusal or tool arguments; first reasoning is also measured "
       "separately; transport bytes may be keepalives"},
      {"generation_after_first_output_definition",
       "observed time from first streamed output to attempt completion, failure or "
       "cancellation, not necessarily a complete generation"},
  };
}

// The 1-based nearest rank ceil(p * n / 100), as a 0-based index.
std::size_t nearest_rank_index(std::size_t n, std::size_t p) {
  // Adding 99 before dividing rounds up. With n = 20 and p = 95, (1900 + 99) / 100 = 19, so index
  // 18; with n = 1 and p = 50, the rank is 1, so index 0.
  const std::size_t rank = (p * n + 99) / 100;
  // The rank is 0 only when p * n is 0; mapping it to index 0 avoids an unsigned wrap.
  return rank == 0 ? 0 : rank - 1;
}

}  // namespace

Json summarize_latency(std::vector<std::uint64_t>& values) {
  // The sort reorders the caller's vector; latency_object passes its own locals.
  std::ranges::sort(values);
  const std::size_t n = values.size();
  Json out{{"samples", static_cast<std::uint64_t>(n)}, {"method", "nearest_rank"}};
  // Without samples there is no index to read, so all three figures are null.
  if (n == 0) {
    out["p50"] = nullptr;
    out["p95"] = nullptr;
    out["max"] = nullptr;
  } else {
    out["p50"] = values[nearest_rank_index(n, 50)];
    out["p95"] = values[nearest_rank_index(n, 95)];
    // After sorting, the last element is the largest.
    out["max"] = values.back();
  }
  return out;
}

Json summarize_usage_bucket(std::uint64_t tokens, std::uint64_t reported, std::uint64_t finished) {
  return Json{
      {"tokens", tokens},
      {"reported_attempts", reported},
      {"unreported_attempts", saturating_sub(finished, reported)},
      {"mean_per_reporting_attempt",
       ratio(static_cast<double>(tokens), static_cast<double>(reported))},
  };
}

std::vector<Json> recent_attempt_values(const std::deque<AttemptRecord>& recent) {
  std::vector<Json> out;
  out.reserve(recent.size());
  for (const AttemptRecord& record : recent) {
    // The log line is the one description of a record's keys and values; reading it back into a
    // value tree puts its keys into byte order.
    auto line = serialize_attempt_line(record);
    std::optional<Json> value;
    // A record that fails to serialize, or whose line fails to parse, becomes null in its slot, so
    // the array stays position for position with the deque.
    if (line) {
      if (auto parsed = platform::parse_json(*line)) value = std::move(*parsed);
    }
    out.push_back(value ? std::move(*value) : Json(nullptr));
  }
  return out;
}

Json build_status_summary(TelemetryCounters& counters) {
  // The lock is held until the function returns, so every figure below comes from the same state.
  auto locked = counters.stats.lock();
  locked->advance_queue_clock(counters.clock->monotonic_now());
  const TelemetryStats& s = *locked;

  // The sums saturate instead of wrapping, and active is started minus finished, or 0 if finished
  // somehow exceeds started.
  const std::uint64_t finished = saturating_add(saturating_add(s.succeeded, s.failed), s.canceled);
  const std::uint64_t active = saturating_sub(s.started, finished);
  Json usage{
      {"input", summarize_usage_bucket(s.input.tokens, s.input.reported, finished)},
      {"output", summarize_usage_bucket(s.output.tokens, s.output.reported, finished)},
      {"cached", summarize_usage_bucket(s.cached.tokens, s.cached.reported, finished)},
      {"cache_creation",
       summarize_usage_bucket(s.cache_creation.tokens, s.cache_creation.reported, finished)},
      {"reasoning", summarize_usage_bucket(s.reasoning.tokens, s.reasoning.reported, finished)},
  };
  Json recent = Json::array();
  for (Json& value : recent_attempt_values(s.recent)) recent.push_back(std::move(value));

  return Json{
      {"scope", "process_lifetime_attempts"},
      {"persistent", false},
      {"history", counters.log_handoff ? history_object(*counters.log_handoff) : Json(nullptr)},
      {"started_attempts", s.started},
      {"finished_attempts", finished},
      {"active_attempts", active},
      {"active_attempts_definition", "queued plus dispatched unfinished attempts"},
      {"in_flight_attempts", saturating_sub(active, s.queued)},
      {"queue", queue_object(s)},
      {"succeeded_attempts", s.succeeded},
      {"failed_attempts", s.failed},
      {"canceled_attempts", s.canceled},
      {"usage", std::move(usage)},
      {"cache", cache_object(s)},
      {"latency", latency_object(s.recent)},
      {"recent_limit", static_cast<std::uint64_t>(kRecentAttemptCapacity)},
      {"recent_attempts", std::move(recent)},
  };
}

}  // namespace pellorin::telemetry
