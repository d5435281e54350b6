/*
 * Small helpers that fail an attempt's record or carry a failed step's error forward. Records
 * failed here get an unknown completion state. The token-count check fails the record before
 * returning its 502. completion_failure_code decides from a chat stream tracker whether a streamed
 * completion ended incomplete.
 */
#include "main/attempt/error_mappers.hpp"

#include "chat_dialect.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::main {

void mark_attempt_failed(telemetry::InFlightRequest& hold, FailureCode code) {
  telemetry::fail_attempt(hold, code, CompletionState::kUnknown);
}

ReplyResult<std::uint64_t> token_count_reply_error(const platform::Json& reply,
                                                   telemetry::InFlightRequest& hold) {
  // A missing, negative or non-integer input_tokens fails the attempt.
  if (const auto tokens = platform::count_member(reply, "input_tokens")) return *tokens;
  mark_attempt_failed(hold, FailureCode::kInvalidResponse);
  return std::unexpected(
      build_error_reply(502, FailureCode::kInvalidResponse,
                        "Native token count omitted a nonnegative integer input_tokens"));
}

StepResult<std::string> contract_report_serialize_error(StepResult<std::string> step) {
  if (step) return step;
  return std::unexpected("Cannot serialize Claude contract report: " + step.error());
}

StepResult<platform::Json> map_dialect_reply(StepResult<platform::Json> whole,
                                             chat_dialect::ChatDialect dialect) {
  // A failed step passes through unchanged; only a successful body is normalized to the dialect.
  if (!whole) return whole;
  return chat_dialect::normalize_dialect_reply(std::move(*whole), dialect);
}

std::optional<FailureCode> completion_failure_code(std::optional<FailureCode> tracker_failure,
                                                   const completion::ChatStreamTracker& tracker) {
  if (tracker_failure) return tracker_failure;
  // Once the stream reported an error, unfinished choices are not held against it. Without an
  // error, an empty choice set or any unfinished choice marks the completion incomplete.
  if (!tracker.error_seen) {
    bool unfinished = tracker.choices.empty();
    for (const auto& [index, choice] : tracker.choices) unfinished = unfinished || !choice.finished;
    if (unfinished) return FailureCode::kIncompleteCompletion;
  }
  // Even a stream whose choices all finished is incomplete when non-blank data remains in the SSE
  // buffer.
  if (!completion::sse_tail_is_blank(tracker.sse_buffer)) return FailureCode::kIncompleteCompletion;
  return std::nullopt;
}

}  // namespace pellorin::main
