/*
 * Reads successful provider answers in full, parses them as JSON within the answer's memory
 * reservation, and checks them before building the client's reply. Token counts are reduced to a
 * single input_tokens object. Native replies are checked by a tracker and relayed as sent. Chat
 * replies are converted to the connection's dialect, serialised and tracked as one chunk to catch
 * unfinished completions. Replies that report a failure have the connection credential redacted
 * before they go out.
 */
#include "main/attempt/whole_replies.hpp"

#include <string>
#include <utility>

#include "completion.hpp"
#include "failure/redaction.hpp"
#include "main/attempt/error_mappers.hpp"
#include "main/observe/provider_observations.hpp"
#include "provider_protocols/whole_reply.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::main {
namespace {

// These are the two messages a failed whole read chooses between. One is for a body that could not
// be read or whose tree was over budget; the other is for a body that was read but did not parse.
struct ReadMessages {
  std::string_view unreadable;
  std::string_view not_json;
};
constexpr ReadMessages kTokenCountMessages{"Cannot read native token count",
                                           "Native token count was not JSON"};
constexpr ReadMessages kCompletionMessages{"Cannot read provider completion",
                                           "Provider completion was not JSON"};

// The body as sent and as parsed, and what they hold of the memory budget.
struct WholeBody {
  std::string bytes;
  platform::Json value;
  platform::MemoryReservation held;
};

// Cancellation returns at once without marking the attempt, and every other failure marks it
// invalid_response and answers 502. Both the bytes and the tree are kept because native replies
// relay the bytes as sent.
std::expected<WholeBody, ErrorReply> read_json_answer(AttemptAnswer& answer,
                                                      const ReadMessages& messages) {
  platform::MemoryReservation held = answer_reservation(answer);
  auto body = read_answer_body(answer, held);
  if (!body && body.error().cancelled) return std::unexpected(request_cancelled_reply());
  bool readable = body.has_value();
  if (body) {
    // The parsed tree is charged to the same reservation as the body, so one budget bounds both.
    auto value = platform::parse_json(*body, platform::ParseOptions{.reservation = &held});
    if (value) return WholeBody{std::move(*body), std::move(*value), std::move(held)};
    // A tree the budget cannot hold fails as a body too long to read does.
    readable = !value.error().over_budget;
  }
  mark_attempt_failed(answer.reply.hold, FailureCode::kInvalidResponse);
  return std::unexpected(build_error_reply(502, FailureCode::kInvalidResponse,
                                           readable ? messages.not_json : messages.unreadable));
}

// A reply that reports a failure may quote the key back; any other is relayed as the road gives
// it, since a short key (`x`) would match in every reply.
void redact_failure_report(std::string& json, std::string_view credential) {
  if (auto redacted = redact_string_values(json, credential)) json = std::move(*redacted);
}

void record_answered(AttemptAnswer& answer) {
  telemetry::finish_attempt_with_result(answer.reply.hold, true);
  record_provider_success(answer.reply.reply_at, *answer.context.state, answer.reply.connection,
                          answer.attempt.model_id, answer.context.endpoint, answer.context.cancel);
}

void set_usage(AttemptAnswer& answer, const platform::Json& usage) {
  // Usage is written only while the attempt record is still open.
  if (answer.reply.hold.guard && answer.reply.hold.guard->is_open()) {
    telemetry::set_usage_tokens(*answer.reply.hold.guard, usage);
  }
}

platform::HttpReply json_reply(unsigned status, std::string body) {
  return platform::HttpReply::json(status, std::move(body));
}

constexpr std::string_view kIncompleteMessage =
    "Provider completion ended without a complete finish reason. No automatic resubmission.";
constexpr std::string_view kReasoningOnlyMessage =
    "Provider stopped after reasoning without an answer or tool call. No automatic resubmission.";

// An incomplete completion may still exist upstream, so its state is unknown, while a
// reasoning-only stop is a definite failure. The record is closed and the failure is recorded
// against the model before the 502 is built.
ErrorReply unfinished_completion(AttemptAnswer& answer, FailureCode code) {
  const CompletionState state = code == FailureCode::kIncompleteCompletion
                                    ? CompletionState::kUnknown
                                    : CompletionState::kFailed;
  telemetry::fail_attempt(answer.reply.hold, code, state);
  platform::Json::object_t observation{
      {"code", std::string(failure_code_name(code))},
      {"http_status", 502},
      {"completion_state", std::string(completion_state_name(state))},
      {"retryable", false}};
  (void)record_provider_failure(std::move(observation), *answer.context.state,
                                answer.reply.connection, answer.attempt.model_id,
                                answer.context.endpoint, answer.context.cancel);
  return build_error_reply(
      502, code,
      code == FailureCode::kIncompleteCompletion ? kIncompleteMessage : kReasoningOnlyMessage);
}

}  // namespace

AttemptResult read_token_count_reply(AttemptAnswer& answer, std::uint64_t request_id) {
  auto reply = read_json_answer(answer, kTokenCountMessages);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const auto tokens = token_count_reply_error(reply->value, answer.reply.hold);
  if (!tokens) return std::unexpected(tokens.error());
  telemetry::finish_attempt_with_result(answer.reply.hold, true);
  // The reply is rebuilt to hold only input_tokens, so other fields the provider sent do not reach
  // the client.
  return finish_attempt_reply(
      answer, json_reply(200, platform::to_compact(platform::Json{{"input_tokens", *tokens}})),
      request_id);
}

AttemptResult read_native_reply(AttemptAnswer& answer, native_wire::NativeReplyKind kind,
                                std::uint64_t request_id) {
  auto body = read_json_answer(answer, kCompletionMessages);
  if (!body) return std::unexpected(std::move(body.error()));
  native_wire::NativeReplyTracker tracker = native_wire::new_native_tracker(kind);
  // A reply that fails the tracker's check marks the attempt failed and becomes a 502
  // invalid_provider_response.
  if (auto checked = native_reply_error(native_wire::check_native_reply(tracker, body->value),
                                        answer.reply.hold);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  set_usage(answer, native_wire::chat_usage_from_native(tracker));
  // A well-formed reply with an error object is still relayed with the provider's status. Its
  // record closes as a provider_error failure instead of counting a success for the model.
  if (tracker.error_seen) {
    telemetry::fail_attempt(answer.reply.hold, FailureCode::kProviderError,
                            CompletionState::kFailed);
  } else {
    record_answered(answer);
  }
  if (tracker.error_seen || reports_failure(body->value)) {
    redact_failure_report(body->bytes, answer.reply.connection.credential.view());
  }
  platform::HttpReply reply = json_reply(answer.reply.status, std::move(body->bytes));
  return finish_attempt_reply(answer, std::move(reply), request_id);
}

AttemptResult read_chat_reply(AttemptAnswer& answer, const WholeReplyCount& count) {
  auto reply = read_json_answer(answer, kCompletionMessages);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const config::ProfileConnection& used = answer.reply.connection;
  // The body is converted from the connection's protocol to a chat completion and then to its
  // dialect. A failure in either step marks the attempt failed and quotes the provider with the
  // credential redacted.
  auto completion = provider_reply_error(
      map_dialect_reply(provider_protocols::reply_to_chat_completion(used.protocol, reply->value,
                                                                     answer.attempt.model_id),
                        used.chat_dialect),
      answer.reply.hold, used.credential.view());
  if (!completion) return std::unexpected(std::move(completion.error()));
  set_usage(answer, platform::member_or_null(*completion, "usage"));
  // The text is serialised once, so the client receives exactly the bytes the counter adds.
  std::string serialized = platform::to_compact(*completion);
  if (reports_failure(*completion)) redact_failure_report(serialized, used.credential.view());

  completion::ChatStreamTracker tracker = completion::new_chat_stream_tracker();
  // The whole completion is fed to a fresh tracker as a single chunk, so the stream checks for
  // finish reasons and choices also apply to whole replies.
  const auto tracked = completion::track_chat_chunk(tracker, *completion);
  if (const auto code = completion_failure_code(tracked, tracker)) {
    return std::unexpected(unfinished_completion(answer, *code));
  }
  // Bytes are counted only for replies that pass the completeness check, and only when the rate
  // store supplied counters.
  if (count.counters) count.counters->stream_bytes.fetch_add(serialized.size());
  const platform::Json& error = platform::member_or_null(*completion, "error");
  if (!error.is_null()) {
    telemetry::fail_attempt(answer.reply.hold, FailureCode::kProviderError,
                            CompletionState::kFailed);
  } else {
    record_answered(answer);
  }
  return finish_attempt_reply(answer, json_reply(answer.reply.status, std::move(serialized)),
                              count.request_id);
}

}  // namespace pellorin::main
