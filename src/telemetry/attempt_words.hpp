// The closed vocabularies of the attempt record. Each word field of the attempt-log line holds
// one of these words, spelled only by the name functions here.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellorin::telemetry {

// How an attempt closed.
enum class AttemptOutcome : std::uint8_t { kSuccess, kFailed, kCanceled };

// "success", "failed" or "canceled".
std::string_view attempt_outcome_name(AttemptOutcome outcome);

// The last milestone a canceled attempt had reached, earliest first.
enum class CancellationStage : std::uint8_t {
  kQueued,
  kAwaitingHeaders,
  kAfterHeaders,
  kAfterFirstByte,
  kAfterFirstReasoning,
  kAfterFirstOutput,
};

// "queued", "awaiting_headers", "after_headers", "after_first_byte", "after_first_reasoning" or
// "after_first_output".
std::string_view cancellation_stage_name(CancellationStage stage);

// Why a canceled attempt ended: its guard went away while the record was open.
enum class CancellationReason : std::uint8_t { kRequestFutureDropped };

// "request_future_dropped".
std::string_view cancellation_reason_name(CancellationReason reason);

// Who canceled; a dropped guard cannot tell.
enum class CancellationInitiator : std::uint8_t { kUnknown };

// "unknown".
std::string_view cancellation_initiator_name(CancellationInitiator initiator);

// What made the dispatcher wait before another attempt.
enum class BackoffSource : std::uint8_t {
  kRouterBackoff,
  kProviderRetryAfter,
  kAccountBlock,
  kUnknown,
};

// "router_backoff", "provider_retry_after", "account_block" or "unknown".
std::string_view backoff_source_name(BackoffSource source);

// What the wait applies to.
enum class BackoffScope : std::uint8_t { kModel, kProvider, kAccount, kAccountModel, kUnknown };

// "model", "provider", "account", "account_model" or "unknown".
std::string_view backoff_scope_name(BackoffScope scope);

// The agent behind a request, as its User-Agent tells.
enum class ClientKind : std::uint8_t {
  kClaudeCode,
  kClaudeDesktop,
  kCodex,
  kOpencode,
  kTarnwick,
  kOther,    // a readable User-Agent naming none of the above
  kUnknown,  // no User-Agent, or one that is not plain header text
};

// "claude-code", "claude-desktop", "codex", "opencode", "tarnwick", "other" or "unknown".
std::string_view client_kind_name(ClientKind kind);

// A request's "reasoning_effort" word, folded onto the levels the log tells apart.
enum class ReasoningEffortLevel : std::uint8_t {
  kNone,
  kMinimal,
  kLow,
  kMedium,
  kHigh,
  kXhigh,
  kOther,  // any other word
};

// "none", "minimal", "low", "medium", "high", "xhigh" or "other".
std::string_view reasoning_effort_level_name(ReasoningEffortLevel level);

// The level a request's word names exactly; any other word is kOther.
ReasoningEffortLevel reasoning_effort_level(std::string_view word);

}  // namespace pellorin::telemetry
