/*
 * Maps each telemetry enum to the word written in attempt-log lines, and turns a reasoning-effort
 * word back into its level. In each switch one enumerator breaks out to the return after it, so
 * that enumerator, and any value that matches no case, gets the shared fallback word.
 */
#include "telemetry/attempt_words.hpp"

namespace pellorin::telemetry {

std::string_view attempt_outcome_name(AttemptOutcome outcome) {
  switch (outcome) {
    case AttemptOutcome::kSuccess:
      return "success";
    case AttemptOutcome::kFailed:
      return "failed";
    case AttemptOutcome::kCanceled:
      break;
  }
  return "canceled";
}

std::string_view cancellation_stage_name(CancellationStage stage) {
  switch (stage) {
    case CancellationStage::kQueued:
      return "queued";
    case CancellationStage::kAwaitingHeaders:
      return "awaiting_headers";
    case CancellationStage::kAfterHeaders:
      return "after_headers";
    case CancellationStage::kAfterFirstByte:
      return "after_first_byte";
    case CancellationStage::kAfterFirstReasoning:
      return "after_first_reasoning";
    case CancellationStage::kAfterFirstOutput:
      break;
  }
  return "after_first_output";
}

std::string_view cancellation_reason_name(CancellationReason reason) {
  switch (reason) {
    // With a single reason, every value gives "request_future_dropped".
    case CancellationReason::kRequestFutureDropped:
      break;
  }
  return "request_future_dropped";
}

std::string_view cancellation_initiator_name(CancellationInitiator initiator) {
  switch (initiator) {
    case CancellationInitiator::kUnknown:
      break;
  }
  return "unknown";
}

std::string_view backoff_source_name(BackoffSource source) {
  switch (source) {
    case BackoffSource::kRouterBackoff:
      return "router_backoff";
    case BackoffSource::kProviderRetryAfter:
      return "provider_retry_after";
    case BackoffSource::kAccountBlock:
      return "account_block";
    case BackoffSource::kUnknown:
      break;
  }
  return "unknown";
}

std::string_view backoff_scope_name(BackoffScope scope) {
  switch (scope) {
    case BackoffScope::kModel:
      return "model";
    case BackoffScope::kProvider:
      return "provider";
    case BackoffScope::kAccount:
      return "account";
    case BackoffScope::kAccountModel:
      return "account_model";
    case BackoffScope::kUnknown:
      break;
  }
  return "unknown";
}

// These words use hyphens, while the other enums' words use underscores.
std::string_view client_kind_name(ClientKind kind) {
  switch (kind) {
    case ClientKind::kClaudeCode:
      return "claude-code";
    case ClientKind::kClaudeDesktop:
      return "claude-desktop";
    case ClientKind::kCodex:
      return "codex";
    case ClientKind::kOpencode:
      return "opencode";
    case ClientKind::kTarnwick:
      return "tarnwick";
    case ClientKind::kOther:
      return "other";
    case ClientKind::kUnknown:
      break;
  }
  return "unknown";
}

std::string_view reasoning_effort_level_name(ReasoningEffortLevel level) {
  switch (level) {
    case ReasoningEffortLevel::kNone:
      return "none";
    case ReasoningEffortLevel::kMinimal:
      return "minimal";
    case ReasoningEffortLevel::kLow:
      return "low";
    case ReasoningEffortLevel::kMedium:
      return "medium";
    case ReasoningEffortLevel::kHigh:
      return "high";
    case ReasoningEffortLevel::kXhigh:
      return "xhigh";
    case ReasoningEffortLevel::kOther:
      break;
  }
  return "other";
}

// Matching is exact and case-sensitive against the six named levels. For example, "high" gives
// kHigh, while "High", "" or "other" give kOther.
ReasoningEffortLevel reasoning_effort_level(std::string_view word) {
  for (const auto level :
       {ReasoningEffortLevel::kNone, ReasoningEffortLevel::kMinimal, ReasoningEffortLevel::kLow,
        ReasoningEffortLevel::kMedium, ReasoningEffortLevel::kHigh, ReasoningEffortLevel::kXhigh}) {
    if (word == reasoning_effort_level_name(level)) return level;
  }
  return ReasoningEffortLevel::kOther;
}

}  // namespace pellorin::telemetry
