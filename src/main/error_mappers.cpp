/*
 * Small adapters that turn failed or doubtful step results into the router's error forms. A
 * token-count reply without its count becomes a 502 and marks the attempt failed with an unknown
 * completion state. A serialization error gains a prefix, and a dialect reply is normalized only
 * when the step succeeded. A finished chat stream is judged complete or incomplete from its
 * tracker's choices and leftover bytes.
 */
#include "main/error_mappers.hpp"

#include "platform/text.hpp"
#include "provider_protocols/dialect_adaptation.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::main {
namespace {

// Leftover bytes pass when every line is blank or an event-stream comment; lines end at CR or LF
// and the text after the last end counts as a line.
bool leftover_is_harmless(std::string_view bytes) {
  // Invalid UTF-8 fails before any line is looked at.
  if (!platform::is_valid_utf8(bytes)) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = bytes.find_first_of("\r\n", start);
    const std::string_view line =
        bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Example: ": ping" passes as a comment, "   " as blank, "data: x" fails.
    if (!line.starts_with(':') && !platform::trim_unicode_whitespace(line).empty()) return false;
    if (end == std::string_view::npos) return true;
    // CR and LF each end a line, so "\r\n" leaves an empty line between them, which counts as
    // blank.
    start = end + 1;
  }
}

}  // namespace

void mark_attempt_failed(scheduler::InFlightRequest& hold, FailureCode code) {
  telemetry::fail_attempt(hold, code, CompletionState::kUnknown);
}

ReplyResult<std::uint64_t> token_count_reply_error(const platform::Json& reply,
                                                   scheduler::InFlightRequest& hold) {
  if (reply.is_object()) {
    const auto found = reply.find("input_tokens");
    // is_number_unsigned excludes negative and fractional numbers, so -1 or 3.5 fall through to
    // the 502, as does a reply that is not an object.
    if (found != reply.end() && found->is_number_unsigned()) {
      return found->get<std::uint64_t>();
    }
  }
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
  if (!whole) return whole;
  return chat_dialect::normalize_dialect_reply(std::move(*whole), dialect);
}

std::optional<FailureCode> completion_failure_code(std::optional<FailureCode> tracker_failure,
                                                   const completion::ChatStreamTracker& tracker) {
  // A failure the tracker already named wins over both checks below.
  if (tracker_failure) return tracker_failure;
  if (!tracker.error_seen) {
    bool unfinished = tracker.choices.empty();
    // No choices at all, or any choice not finished, makes the stream incomplete; e.g. choice 0
    // finished and choice 1 not gives kIncompleteCompletion.
    for (const auto& [index, choice] : tracker.choices) unfinished = unfinished || !choice.finished;
    if (unfinished) return FailureCode::kIncompleteCompletion;
  }
  // Leftover buffered bytes are checked even after an error event: an undispatched data line still
  // makes the completion incomplete.
  if (!leftover_is_harmless(tracker.sse_buffer)) return FailureCode::kIncompleteCompletion;
  return std::nullopt;
}

}  // namespace pellorin::main
