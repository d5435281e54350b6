/*
 * Tracks one upstream attempt from open to close. open_attempt counts the attempt as started and
 * queued under the stats lock and fills a record from the request body and headers.
 * mark_attempt_dispatched takes it off the queue, and the set_, record_ and mark_ calls update the
 * open record through its AttemptGuard. finish_attempt closes the record: it stamps the timings,
 * hands the line to the attempt log and folds the record into the shared TelemetryStats. Every
 * change to `queued` is preceded by advance_queue_clock so the queue integrals cover the time
 * before the change.
 */
#include "telemetry/attempt_record.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/header_value.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"
#include "telemetry/attempt_line.hpp"
#include "telemetry/in_flight_request.hpp"

namespace pellorin::telemetry {
namespace {

using platform::count_member;
using platform::Json;
using platform::MonotonicTime;
using platform::saturating_add;
using platform::saturating_sub;

constexpr std::uint64_t kGapThresholdMs = 29'999;  // a gap above this is 30 s or more

// Returns 0 when `to` is not after `from`, so a clock read that lands earlier never turns into a
// huge unsigned value.
std::uint64_t nanos_between(MonotonicTime from, MonotonicTime to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

std::uint64_t millis_between(MonotonicTime from, MonotonicTime to) {
  // Truncates, so 1,999,999 ns gives 1 ms.
  return nanos_between(from, to) / 1'000'000;
}

// A missing or empty agent, or one that is not header text, gives kUnknown, while a readable agent
// that matches none of the words gives kOther. The lowercase copy makes the checks
// case-insensitive. The "claude" plus "desktop" test must come before the plain "claude" test, or
// desktop clients would be classed as kClaudeCode.
ClientKind client_kind(const platform::Headers& headers) {
  const auto agent = headers.get("user-agent");
  if (!agent || agent->empty() || !platform::is_header_text(*agent)) return ClientKind::kUnknown;
  const std::string lower = platform::ascii_lowercase(*agent);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("claude") && has("desktop")) return ClientKind::kClaudeDesktop;
  if (has("claude")) return ClientKind::kClaudeCode;
  if (has("codex")) return ClientKind::kCodex;
  if (has("opencode")) return ClientKind::kOpencode;
  if (has("tarnwick")) return ClientKind::kTarnwick;
  return ClientKind::kOther;
}

void read_request_body(AttemptRecord& record, const Json* body) {
  // These two are set before the body check, so even a record without an object body carries
  // streaming=false and message_count=0 rather than leaving them absent.
  record.streaming = false;
  record.message_count = 0;
  if (body == nullptr || !body->is_object()) return;
  if (const auto tools = body->find("tools"); tools != body->end() && tools->is_array()) {
    record.tool_count = tools->size();
  }
  record.requested_output_tokens = count_member(*body, "max_completion_tokens");
  // max_tokens is read only when max_completion_tokens gives no count.
  if (!record.requested_output_tokens) {
    record.requested_output_tokens = count_member(*body, "max_tokens");
  }
  if (const auto effort = body->find("reasoning_effort");
      effort != body->end() && effort->is_string()) {
    record.reasoning_effort = reasoning_effort_level(effort->get_ref<const std::string&>());
  }
  if (const auto stream = body->find("stream"); stream != body->end() && stream->is_boolean()) {
    record.streaming = stream->get<bool>();
  }
  if (const auto messages = body->find("messages");
      messages != body->end() && messages->is_array()) {
    record.message_count = messages->size();
  }
}

// NaN, infinities and negative values are stored as absent.
std::optional<double> finite_non_negative(std::optional<double> value) {
  if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
  return value;  // -0 compares equal to 0 and is kept as it is
}

// Returns empty when the details member is missing; callers reach it only after checking that
// `usage` is an object.
std::optional<std::uint64_t> nested_count(const Json& usage, std::string_view details,
                                          std::string_view key) {
  const auto it = usage.find(details);
  if (it == usage.end()) return std::nullopt;
  return count_member(*it, key);
}

// Checks run from the latest milestone to the earliest, so the furthest one reached wins. For
// example, a record with header_ms and first_byte_ms set gives kAfterFirstByte. With no milestone
// at all, only the dispatch flag separates kAwaitingHeaders from kQueued.
CancellationStage cancellation_stage(const AttemptRecord& record, bool dispatched) {
  if (record.first_output_ms) return CancellationStage::kAfterFirstOutput;
  if (record.first_reasoning_ms) return CancellationStage::kAfterFirstReasoning;
  if (record.first_byte_ms) return CancellationStage::kAfterFirstByte;
  if (record.header_ms) return CancellationStage::kAfterHeaders;
  if (dispatched) return CancellationStage::kAwaitingHeaders;
  return CancellationStage::kQueued;
}

// `reported` counts records that carried this count, including a count of zero; an absent count
// changes neither field.
void add_usage(UsageSum& sum, const std::optional<std::uint64_t>& tokens) {
  if (!tokens) return;
  sum.tokens = saturating_add(sum.tokens, *tokens);
  sum.reported += 1;
}

// Without a hand-off nothing is made or counted. A record that fails to serialize or exceeds
// kMaxAttemptLineBytes never reaches the channel and is counted lost here; offer_line counts its
// own drops.
void hand_off_line(const TelemetryCounters& counters, const AttemptRecord& record) {
  if (!counters.log_handoff) return;
  auto line = serialize_attempt_line(record);
  if (!line || line->size() > kMaxAttemptLineBytes) {
    counters.log_handoff->lost_lines->fetch_add(1, std::memory_order_relaxed);
    return;
  }
  counters.log_handoff->offer_line(std::move(*line));
}

void fold_into_stats(TelemetryCounters& counters, AttemptRecord record, bool dispatched) {
  auto locked = counters.stats.lock();
  TelemetryStats& stats = *locked;
  // An attempt closed without ever being dispatched is still counted in `queued`, so it leaves the
  // queue here, after the integrals are brought up to now.
  if (!dispatched) {
    stats.advance_queue_clock(counters.clock->monotonic_now());
    stats.queued = saturating_sub(stats.queued, 1);
  }
  if (record.outcome == AttemptOutcome::kSuccess) {
    stats.succeeded += 1;
  } else if (record.outcome == AttemptOutcome::kFailed) {
    stats.failed += 1;
  } else {
    stats.canceled += 1;
  }
  const UsageTokens& usage = record.usage;
  add_usage(stats.input, usage.input_tokens);
  add_usage(stats.output, usage.output_tokens);
  add_usage(stats.cached, usage.cached_tokens);
  add_usage(stats.cache_creation, usage.cache_creation_tokens);
  add_usage(stats.reasoning, usage.reasoning_tokens);
  if (usage.cached_tokens && *usage.cached_tokens > 0) stats.cache_hit_attempts += 1;
  // The share figures take only attempts that reported both counts, so the cached and input totals
  // come from the same attempts.
  if (usage.input_tokens && usage.cached_tokens) {
    stats.share_reporting_attempts += 1;
    stats.share_input_tokens = saturating_add(stats.share_input_tokens, *usage.input_tokens);
    stats.share_cached_tokens = saturating_add(stats.share_cached_tokens, *usage.cached_tokens);
  }
  // Keeps the newest kRecentAttemptCapacity records; the 129th push drops the oldest.
  if (stats.recent.size() >= kRecentAttemptCapacity) stats.recent.pop_front();
  stats.recent.push_back(std::move(record));
}

}  // namespace

TelemetryCounters::TelemetryCounters(const platform::Clock& clock_in,
                                     std::optional<AttemptLogHandoff> handoff)
    : clock(&clock_in),
      instance_id(std::to_string(::getpid()) + "-" + std::to_string(clock_in.unix_ms())),
      log_handoff(std::move(handoff)) {
  // Both marks start at the same instant, so the first advance_queue_clock integrates from
  // construction.
  auto locked = stats.lock();
  locked->initialized_at = clock->monotonic_now();
  locked->last_queue_change = locked->initialized_at;
}

// total_queue_nanos adds queue length times elapsed time, while nonempty_queue_nanos adds only the
// time with at least one attempt queued. For example, 3 queued for 2,000,000 ns adds 6,000,000 and
// 2,000,000 respectively. The max keeps last_queue_change from moving backwards when `now` is
// earlier.
void TelemetryStats::advance_queue_clock(MonotonicTime now) {
  const std::uint64_t d = nanos_between(last_queue_change, now);
  total_queue_nanos = saturating_add(total_queue_nanos, static_cast<unsigned __int128>(d) * queued);
  if (queued > 0) nonempty_queue_nanos = saturating_add(nonempty_queue_nanos, d);
  last_queue_change = std::max(now, last_queue_change);
}

AttemptGuard::AttemptGuard(TelemetryCountersPtr counters, AttemptRecord record,
                           MonotonicTime started_at)
    : record_(std::move(record)), started_at_(started_at), counters_(std::move(counters)) {}

AttemptGuard::AttemptGuard(AttemptGuard&& other) noexcept
    : record_(std::move(other.record_)),
      started_at_(other.started_at_),
      counters_(std::move(other.counters_)),
      dispatched_(other.dispatched_) {
  // Moving from an optional leaves it engaged, so the reset is what stops the moved-from guard's
  // destructor from closing the same record a second time.
  other.record_.reset();
}

AttemptGuard& AttemptGuard::operator=(AttemptGuard&& other) noexcept {
  if (this != &other) {
    // This guard's own open record is closed as canceled before it is overwritten, so its line and
    // counts are not lost.
    finish_attempt(*this, AttemptOutcome::kCanceled);
    record_ = std::move(other.record_);
    other.record_.reset();
    started_at_ = other.started_at_;
    counters_ = std::move(other.counters_);
    dispatched_ = other.dispatched_;
  }
  return *this;
}

AttemptGuard::~AttemptGuard() { finish_attempt(*this, AttemptOutcome::kCanceled); }

std::string new_attempt_id(TelemetryCounters& counters) {
  // A relaxed increment is enough because only the uniqueness of n matters, not its ordering with
  // other memory.
  const std::uint64_t n = counters.next_sequence.fetch_add(1, std::memory_order_relaxed);
  return counters.instance_id + "-" + std::to_string(n);
}

AttemptGuard open_attempt(const TelemetryCountersPtr& counters, std::string_view route,
                          const Json* body, const platform::Headers& headers,
                          std::string_view correlation_id, std::uint64_t attempt_number) {
  MonotonicTime started_at;
  {
    auto locked = counters->stats.lock();
    // The start time is read inside the lock so the queue clock sees this instant in order with
    // the other queue changes.
    started_at = counters->clock->monotonic_now();
    TelemetryStats& stats = *locked;
    stats.started += 1;
    stats.advance_queue_clock(started_at);
    stats.queued += 1;
    stats.peak_queued = std::max(stats.peak_queued, stats.queued);
  }
  AttemptRecord record;
  record.id = new_attempt_id(*counters);
  record.correlation_id = std::string(correlation_id);
  record.route = std::string(route);
  // The route stands in as the model unless the body carries a string "model".
  record.model = record.route;
  if (body != nullptr && body->is_object()) {
    if (const auto model = body->find("model"); model != body->end() && model->is_string()) {
      record.model = model->get<std::string>();
    }
  }
  record.started_unix_ms = counters->clock->unix_ms();
  record.attempt_number = attempt_number;
  read_request_body(record, body);
  record.client = client_kind(headers);
  record.request_bytes = main::declared_content_length(headers);
  return AttemptGuard(counters, std::move(record), started_at);
}

void mark_attempt_dispatched(AttemptGuard& guard, std::string_view provider,
                             std::string_view profile) {
  // Does nothing on a closed record.
  if (!guard.record_) return;
  // Only the first call moves the attempt off the queue and takes the in-flight figure; later
  // calls only replace provider and profile.
  if (!guard.dispatched_) {
    TelemetryCounters& counters = *guard.counters_;
    auto locked = counters.stats.lock();
    TelemetryStats& stats = *locked;
    stats.advance_queue_clock(counters.clock->monotonic_now());
    stats.queued = saturating_sub(stats.queued, 1);
    const std::uint64_t closed = stats.succeeded + stats.failed + stats.canceled;
    // Attempts started, minus those closed, minus those still queued, counting this one. For
    // example, 10 started, 6 closed and 1 still queued after the decrement give 3.
    guard.record_->dispatched_in_flight =
        saturating_sub(saturating_sub(stats.started, closed), stats.queued);
    guard.dispatched_ = true;
  }
  guard.record_->provider = std::string(provider);
  guard.record_->profile = std::string(profile);
}

void set_transport_error(AttemptGuard& guard, const platform::TransportError& error) {
  AttemptRecord* record = guard.open_record();
  if (record == nullptr) return;
  record->transport_error = error.kind;
}

void set_backoff(AttemptGuard& guard, std::optional<double> retry_after_seconds,
                 double cooldown_seconds, BackoffSource source, BackoffScope scope) {
  AttemptRecord* record = guard.open_record();
  if (record == nullptr) return;
  record->provider_retry_after_seconds = finite_non_negative(retry_after_seconds);
  record->effective_cooldown_seconds = finite_non_negative(cooldown_seconds);
  record->backoff_source = source;
  record->backoff_scope = scope;
}

void set_failure_code(AttemptGuard& guard, main::FailureCode code) {
  AttemptRecord* record = guard.open_record();
  if (record == nullptr) return;
  record->failure_code = main::is_attempt_failure_code(code) ? code : main::FailureCode::kOther;
}

void set_usage_tokens(AttemptGuard& guard, const Json& value) {
  AttemptRecord* record = guard.open_record();
  if (record == nullptr) return;
  const Json* usage = &value;
  // Either a usage object or an object wrapping one as "usage" is accepted.
  if (value.is_object()) {
    if (const auto inner = value.find("usage"); inner != value.end()) usage = &*inner;
  }
  const auto first_of = [](std::initializer_list<std::optional<std::uint64_t>> counts) {
    for (const auto& count : counts) {
      if (count) return count;
    }
    return std::optional<std::uint64_t>();
  };
  const auto keep_or_set = [](std::optional<std::uint64_t>& field,
                              std::optional<std::uint64_t> count) {
    if (count) field = count;
  };
  const Json& u = *usage;
  UsageTokens& tokens = record->usage;
  // Chat names (prompt_tokens, completion_tokens) are tried before the input_tokens and
  // output_tokens names. A count found in neither keeps the value from an earlier call, so a later
  // partial usage report does not erase it.
  keep_or_set(tokens.input_tokens,
              first_of({count_member(u, "prompt_tokens"), count_member(u, "input_tokens")}));
  keep_or_set(tokens.output_tokens,
              first_of({count_member(u, "completion_tokens"), count_member(u, "output_tokens")}));
  // The nested details lookups need an object, so a non-object stops after the two top-level
  // counts.
  if (!u.is_object()) return;
  keep_or_set(tokens.cached_tokens,
              first_of({nested_count(u, "prompt_tokens_details", "cached_tokens"),
                        nested_count(u, "input_tokens_details", "cached_tokens")}));
  // Cache creation also falls back to the top-level cache_creation_input_tokens member.
  keep_or_set(tokens.cache_creation_tokens,
              first_of({nested_count(u, "prompt_tokens_details", "cache_creation_tokens"),
                        nested_count(u, "input_tokens_details", "cache_creation_tokens"),
                        count_member(u, "cache_creation_input_tokens")}));
  keep_or_set(tokens.reasoning_tokens,
              first_of({nested_count(u, "completion_tokens_details", "reasoning_tokens"),
                        nested_count(u, "output_tokens_details", "reasoning_tokens")}));
}

void record_stream_chunk(AttemptGuard& guard, std::uint64_t bytes) {
  AttemptRecord* record = guard.open_record();
  // A zero-byte chunk changes nothing, not even the first-byte time.
  if (record == nullptr || bytes == 0) return;
  const platform::Clock& clock = *guard.counters()->clock;
  if (!record->first_byte_ms) {
    record->first_byte_ms = millis_between(guard.started_at(), clock.monotonic_now());
  }
  const std::uint64_t t = millis_between(guard.started_at(), clock.monotonic_now());
  // The gap is measured from the previous chunk's time. For example, chunks at 1,000 ms and 31,500
  // ms give a gap of 30,500, which raises the maximum and counts as one gap over 30 s.
  if (record->last_byte_ms) {
    const std::uint64_t gap = saturating_sub(t, *record->last_byte_ms);
    record->max_inter_chunk_gap_ms = std::max(record->max_inter_chunk_gap_ms.value_or(0), gap);
    if (gap > kGapThresholdMs) record->gaps_over_30s += 1;
  }
  record->last_byte_ms = t;
  record->response_bytes = saturating_add(record->response_bytes.value_or(0), bytes);
  record->response_chunks = record->response_chunks.value_or(0) + 1;
}

void mark_first_output(AttemptGuard& guard, bool output_seen, bool reasoning_seen) {
  AttemptRecord* record = guard.open_record();
  // Only records whose body asked for streaming get first-output or first-reasoning times; each is
  // set once.
  if (record == nullptr || record->streaming != true) return;
  const std::uint64_t t =
      millis_between(guard.started_at(), guard.counters()->clock->monotonic_now());
  if (output_seen && !record->first_output_ms) record->first_output_ms = t;
  if (reasoning_seen && !record->first_reasoning_ms) record->first_reasoning_ms = t;
}

void finish_attempt(AttemptGuard& guard, AttemptOutcome outcome) {
  if (!guard.record_ || !guard.counters_) return;
  // The record is moved out and the guard reset before any other work, so the destructor or a
  // second call finds it closed. A guard without counters (moved from) returns above.
  AttemptRecord record = std::move(*guard.record_);
  guard.record_.reset();
  TelemetryCounters& counters = *guard.counters_;

  record.outcome = outcome;
  record.elapsed_ms = millis_between(guard.started_at_, counters.clock->monotonic_now());
  if (record.last_byte_ms) {
    // Time from the last received byte to the close.
    record.terminal_silence_ms = saturating_sub(record.elapsed_ms, *record.last_byte_ms);
  }
  if (!record.completion_state) {
    record.completion_state = outcome == AttemptOutcome::kSuccess
                                  ? main::CompletionState::kCompleted
                                  : main::CompletionState::kUnknown;
  }
  if (outcome == AttemptOutcome::kCanceled) {
    record.cancellation_stage = cancellation_stage(record, guard.dispatched_);
    if (!record.cancellation_reason) {
      record.cancellation_reason = CancellationReason::kRequestFutureDropped;
    }
    record.cancellation_initiator = CancellationInitiator::kUnknown;
  }
  // An attempt never dispatched spent its whole life queued.
  if (!guard.dispatched_) record.queue_ms = record.elapsed_ms;

  // The line is made from the record before fold_into_stats moves it into the recent list.
  hand_off_line(counters, record);
  fold_into_stats(counters, std::move(record), guard.dispatched_);
}

void fail_attempt(InFlightRequest& hold, main::FailureCode code, main::CompletionState completion) {
  // A missing guard or an already closed record skips the record update, but the request is still
  // counted as failed once through `counted`.
  if (hold.guard) {
    AttemptGuard& guard = *hold.guard;
    set_failure_code(guard, code);
    if (AttemptRecord* record = guard.open_record()) {
      // Any completion other than kFailed is recorded as kUnknown.
      record->completion_state = completion == main::CompletionState::kFailed
                                     ? main::CompletionState::kFailed
                                     : main::CompletionState::kUnknown;
      finish_attempt(guard, AttemptOutcome::kFailed);
    }
  }
  if (!hold.counted) {
    if (hold.counters) hold.counters->failed.fetch_add(1);
    hold.counted = true;
  }
}

void finish_attempt_with_result(InFlightRequest& hold, bool success) {
  if (hold.guard) {
    finish_attempt(*hold.guard, success ? AttemptOutcome::kSuccess : AttemptOutcome::kFailed);
  }
  // `counted` keeps the request counters from being bumped twice when both this and fail_attempt
  // run for one request.
  if (!hold.counted) {
    if (hold.counters) (success ? hold.counters->completed : hold.counters->failed).fetch_add(1);
    hold.counted = true;
  }
}

// Taking the guard by value closes its record here as canceled; the destructor of the parameter
// then finds it already closed.
void drop_attempt_guard(AttemptGuard guard) { finish_attempt(guard, AttemptOutcome::kCanceled); }

}  // namespace pellorin::telemetry
