// One record per upstream attempt, opened before admission and closed exactly once.
//
// An AttemptGuard owns the open record and travels with the request path that runs the attempt.
// Closing renders the record as one attempt-log line, hands it to the writer without waiting and
// folds it into the process-wide TelemetryCounters; a guard destroyed while still open closes its
// record as "canceled", so a client that goes away still leaves its line. Records carry counts,
// timings, words and identifiers only, never prompt, answer, header value or credential text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "failure/failure_code.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "platform/http_client.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "telemetry/attempt_log.hpp"
#include "telemetry/attempt_words.hpp"

namespace pellorin::telemetry {

inline constexpr std::size_t kRecentAttemptCapacity = 128;
inline constexpr std::size_t kMaxAttemptLineBytes = 65536;
inline constexpr std::uint32_t kAttemptSchemaVersion = 1;

struct ImageHistory {
  std::uint64_t original_images = 0;
  std::uint64_t retained_images = 0;
  std::uint64_t omitted_images = 0;
  std::uint64_t latest_turn_images = 0;
  std::uint64_t limit = 0;
};

struct UsageTokens {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> cache_creation_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
};

// Fields in the order of the attempt-log line. Millisecond fields count from the guard's
// `started_at` and saturate.
struct AttemptRecord {
  std::uint32_t schema_version = kAttemptSchemaVersion;
  std::uint64_t attempt_number = 1;
  std::optional<std::uint16_t> upstream_http_status;
  std::optional<platform::TransportErrorKind> transport_error;
  std::optional<main::FailureCode> failure_code;  // an attempt code or kOther
  std::optional<main::CompletionState> completion_state;
  std::optional<double> provider_retry_after_seconds;
  std::optional<double> effective_cooldown_seconds;
  std::optional<BackoffSource> backoff_source;
  std::optional<BackoffScope> backoff_scope;
  std::uint64_t tool_count = 0;
  std::optional<std::uint64_t> requested_output_tokens;
  std::optional<ReasoningEffortLevel> reasoning_effort;
  std::optional<ImageHistory> image_history;
  std::optional<std::uint64_t> response_bytes;
  std::optional<std::uint64_t> response_chunks;
  std::optional<std::uint64_t> last_byte_ms;
  std::optional<std::uint64_t> max_inter_chunk_gap_ms;
  std::uint64_t gaps_over_30s = 0;
  std::optional<std::uint64_t> terminal_silence_ms;
  std::string id;
  std::string correlation_id;
  std::string model;
  std::string route;
  std::optional<std::string> provider;
  std::optional<std::string> profile;
  std::uint64_t started_unix_ms = 0;
  AttemptOutcome outcome = AttemptOutcome::kCanceled;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> queue_ms;
  std::optional<std::uint64_t> header_ms;
  std::optional<bool> streaming;
  std::optional<ClientKind> client;
  std::optional<std::uint64_t> message_count;
  std::optional<std::uint64_t> request_bytes;
  std::optional<std::uint64_t> dispatched_in_flight;
  std::optional<std::uint64_t> first_byte_ms;
  std::optional<std::uint64_t> first_output_ms;
  std::optional<std::uint64_t> first_reasoning_ms;
  std::optional<CancellationStage> cancellation_stage;
  std::optional<CancellationReason> cancellation_reason;
  std::optional<CancellationInitiator> cancellation_initiator;
  UsageTokens usage;
};

struct UsageSum {
  std::uint64_t tokens = 0;    // saturating
  std::uint64_t reported = 0;  // closed records that reported this kind
};

// The figures behind the telemetry stats lock.
struct TelemetryStats {
  // Brings the queue integrals up to `now`.
  void advance_queue_clock(platform::MonotonicTime now);

  std::deque<AttemptRecord> recent;  // oldest first, at most kRecentAttemptCapacity
  unsigned __int128 total_queue_nanos = 0;
  unsigned __int128 nonempty_queue_nanos = 0;
  std::uint64_t queued = 0;
  std::uint64_t peak_queued = 0;
  platform::MonotonicTime initialized_at{};
  platform::MonotonicTime last_queue_change{};
  std::uint64_t started = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t canceled = 0;
  UsageSum input;
  UsageSum output;
  UsageSum cached;
  UsageSum cache_creation;
  UsageSum reasoning;
  std::uint64_t cache_hit_attempts = 0;
  std::uint64_t share_reporting_attempts = 0;
  std::uint64_t share_input_tokens = 0;
  std::uint64_t share_cached_tokens = 0;
};

// The process-wide telemetry state. The stats lock is always taken alone and only for constant
// arithmetic (and for building the summary).
struct TelemetryCounters {
  // `clock` must outlive the counters. Without a hand-off no line is ever made.
  TelemetryCounters(const platform::Clock& clock, std::optional<AttemptLogHandoff> handoff);

  const platform::Clock* clock;
  std::string instance_id;  // "<pid>-<unix ms at creation>"
  std::atomic<std::uint64_t> next_sequence{0};
  std::optional<AttemptLogHandoff> log_handoff;
  platform::Guarded<TelemetryStats, std::mutex> stats;
};

using TelemetryCountersPtr = std::shared_ptr<TelemetryCounters>;

// Holder of one attempt's record; moved, never shared. Destroying it while open closes the
// record as "canceled".
class AttemptGuard {
 public:
  AttemptGuard(TelemetryCountersPtr counters, AttemptRecord record,
               platform::MonotonicTime started_at);
  AttemptGuard(AttemptGuard&& other) noexcept;
  AttemptGuard& operator=(AttemptGuard&& other) noexcept;
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;
  ~AttemptGuard();

  bool is_open() const { return record_.has_value(); }
  // The open record for the owner's direct updates (queue_ms, header_ms, the status, ...);
  // null once closed.
  AttemptRecord* open_record() { return record_ ? &*record_ : nullptr; }
  platform::MonotonicTime started_at() const { return started_at_; }
  bool dispatched() const { return dispatched_; }
  const TelemetryCountersPtr& counters() const { return counters_; }

 private:
  friend void mark_attempt_dispatched(AttemptGuard&, std::string_view, std::string_view);
  friend void finish_attempt(AttemptGuard&, AttemptOutcome);

  std::optional<AttemptRecord> record_;
  platform::MonotonicTime started_at_{};
  TelemetryCountersPtr counters_;
  bool dispatched_ = false;
};

// "<instance id>-<n>", n counting from 0 across the process.
std::string new_attempt_id(TelemetryCounters& counters);

// Opens the record of one attempt and counts it as started and queued. `body` may be null.
AttemptGuard open_attempt(const TelemetryCountersPtr& counters, std::string_view route,
                          const platform::Json* body, const platform::Headers& headers,
                          std::string_view correlation_id, std::uint64_t attempt_number);

void mark_attempt_dispatched(AttemptGuard& guard, std::string_view provider,
                             std::string_view profile);
// Records the kind the HTTP client gave the failed exchange.
void set_transport_error(AttemptGuard& guard, const platform::TransportError& error);
void set_backoff(AttemptGuard& guard, std::optional<double> retry_after_seconds,
                 double cooldown_seconds, BackoffSource source, BackoffScope scope);
// Keeps an attempt code as it is and records any other code as kOther.
void set_failure_code(AttemptGuard& guard, main::FailureCode code);
// Copies the counts of a usage object (chat, Anthropic or Responses shape), or of an object
// holding one as "usage"; counts not reported keep their earlier values.
void set_usage_tokens(AttemptGuard& guard, const platform::Json& value);
void record_stream_chunk(AttemptGuard& guard, std::uint64_t bytes);
void mark_first_output(AttemptGuard& guard, bool output_seen, bool reasoning_seen);
// Closes the record: nothing happens when it is already closed.
void finish_attempt(AttemptGuard& guard, AttemptOutcome outcome);

struct InFlightRequest;  // in_flight_request.hpp, which holds an AttemptGuard
// Records `code`, closes the record as failed with completion state kFailed when `completion` is
// kFailed and kUnknown otherwise, and counts the attempt as failed once.
void fail_attempt(InFlightRequest& hold, main::FailureCode code, main::CompletionState completion);
void finish_attempt_with_result(InFlightRequest& hold, bool success);
void drop_attempt_guard(AttemptGuard guard);

}  // namespace pellorin::telemetry
