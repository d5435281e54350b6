/*
 * Runs a completion attempt end to end and turns the upstream answer into the client's reply.
 * run_completion_attempt prepares and dispatches the request. A dispatcher failure becomes a reply
 * carrying the copied router headers. An upstream answer goes through upstream_answer, which
 * records image history and applies reply headers, then branches on status: a media poll's 302
 * becomes a JSON download notice, a non-2xx status goes to rejection mapping, and a 2xx goes to
 * accepted_answer. That function picks the token-count, native, whole-chat or streamed relay path,
 * and each draws a request id before the reply is finished.
 */
#include "main/attempt/completion_attempt.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "main/attempt/attempt_headers.hpp"
#include "main/attempt/error_mappers.hpp"
#include "main/attempt/rejection_mapping.hpp"
#include "main/attempt/whole_replies.hpp"
#include "main/relay/relay_stream.hpp"
#include "platform/header_value.hpp"
#include "scheduler/account_state.hpp"
#include "scheduler/failure_classification.hpp"
#include "scheduler/operation.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::main {
namespace {

constexpr std::string_view kEventStreamType = "text/event-stream";

// Whole seconds, a fraction rounded up; written without one.
std::string retry_after_text(double seconds) {
  // Room for the 309 digits of the largest double.
  char text[400];
  // The value is rounded up, then printed with no decimals: 2.1 becomes "3" and 2.0 stays "2".
  std::snprintf(text, sizeof text, "%.0f", std::ceil(seconds));
  return std::string(text);
}

std::uint64_t next_request_id(const std::shared_ptr<telemetry::QueueCounters>& counters) {
  // fetch_add returns the previous value, so the first id drawn is 1. The value 0 marks an attempt
  // with no counters.
  return counters ? counters->reply_sequence.fetch_add(1) + 1 : 0;
}

void store_image_history(AttemptAnswer& answer) {
  // Nothing is recorded when preparation produced no image summary or the reply has no telemetry
  // guard. A null record from open_record is also skipped.
  if (!answer.attempt.image_history || !answer.reply.hold.guard) return;
  telemetry::AttemptRecord* record = answer.reply.hold.guard->open_record();
  if (record == nullptr) return;
  const config::ImageHistorySummary& summary = *answer.attempt.image_history;
  record->image_history =
      telemetry::ImageHistory{summary.original_images, summary.retained_images,
                              summary.omitted_images, summary.latest_turn_images, summary.limit};
}

// A 302 of a media poll: the provider finished and the result waits at its location.
AttemptResult media_result(AttemptAnswer& answer) {
  scheduler::DispatchedReply& reply = answer.reply;
  // The record is finished before the account lookup, so a failed lookup does not leave it open.
  telemetry::finish_attempt_with_result(reply.hold, true);
  const platform::Json body{
      {"location", json_text_or_null(header_value_text(reply.headers.get("location")))},
      {"status", "download_required"}};
  // Unlike the other paths, this one takes its request id from the account's counters, not from
  // the reply hold's.
  auto account = load_account_state(dispatch_site(*answer.context.state), reply.connection,
                                    answer.context.cancel);
  if (!account) return std::unexpected(std::move(account.error()));
  const std::uint64_t request_id = next_request_id((*account)->counters);
  return finish_attempt_reply(answer, platform::HttpReply::json(200, platform::to_compact(body)),
                              request_id);
}

bool is_event_stream(const platform::Headers& headers) {
  const auto type = header_value_text(headers.get("content-type"));
  // Matching the prefix lets parameters such as a charset follow the media type.
  return type && type->starts_with(kEventStreamType);
}

AttemptResult relay_answer(AttemptAnswer& answer, std::uint64_t request_id, bool streamed) {
  scheduler::DispatchedReply& reply = answer.reply;
  const scheduler::Operation& operation = answer.context.endpoint;
  const std::string label = scheduler::operation_label(operation);
  const std::string& model = answer.attempt.model_id;
  RelayInputs inputs{
      .profile = config::clone_profile_connection(reply.connection),
      .hold = std::move(reply.hold),
      .model = model,
      .route_label = scheduler::is_media_operation(operation.kind) ? label : model,
      .operation = operation,
      .reply_instant = reply.reply_at,
      .observation =
          platform::Json{{"provider", config::provider_kind_name(reply.connection.provider_kind)},
                         {"account_id", reply.connection.account_id},
                         {"model", model},
                         {"operation", label},
                         {"connection_profile", reply.connection.profile_name},
                         {"request_id", request_id}},
      .upstream = std::move(reply.body),
      .state = answer.context.state,
      .chat_stream = operation.kind == scheduler::OperationKind::kChat && streamed,
      .dialect = reply.connection.chat_dialect,
      .native_kind = answer.attempt.native_kind,
      .protocol = reply.connection.protocol,
      .cancel = answer.context.cancel,
  };
  platform::HttpReply relayed;
  relayed.status = reply.status;
  // The upstream status passes through unchanged, and the body becomes the relay stream built over
  // the upstream body.
  relayed.body = boxed_stream_body(RelayStream(std::move(inputs)));
  return finish_attempt_reply(answer, std::move(relayed), request_id);
}

AttemptResult accepted_answer(AttemptAnswer& answer) {
  scheduler::DispatchedReply& reply = answer.reply;
  const platform::Json* request = answer.attempt.request ? &*answer.attempt.request : nullptr;
  // A request with no body, such as a media poll, counts as not streamed.
  const bool streamed =
      request != nullptr && platform::is_json_true(platform::find_member(*request, "stream"));
  // A stream was requested but the reply is not an event stream. The attempt is failed and the
  // client gets 502 before any request id is drawn.
  if (streamed && !is_event_stream(reply.headers)) {
    mark_attempt_failed(reply.hold, FailureCode::kInvalidResponse);
    return std::unexpected(build_error_reply(502, FailureCode::kInvalidResponse,
                                             "Provider did not return requested SSE stream"));
  }
  const std::shared_ptr<telemetry::QueueCounters> counters = reply.hold.counters;
  const std::uint64_t request_id = next_request_id(counters);
  const scheduler::OperationKind operation = answer.context.endpoint.kind;
  // Order matters: token counts come first, then native replies, then whole chat, and everything
  // else, streamed or not, is relayed. Example: a non-streamed native request is read whole, while
  // the same request with stream true goes to the relay.
  if (scheduler::is_token_count_operation(operation)) {
    return read_token_count_reply(answer, request_id);
  }
  if (!streamed && answer.attempt.native_kind) {
    return read_native_reply(answer, *answer.attempt.native_kind, request_id);
  }
  if (!streamed && operation == scheduler::OperationKind::kChat) {
    return read_chat_reply(answer, WholeReplyCount{request_id, counters});
  }
  return relay_answer(answer, request_id, streamed);
}

AttemptOutcome upstream_answer(AttemptAnswer& answer) {
  // Image history is stored before any branch, so rejected answers carry it too.
  store_image_history(answer);
  if (auto headers =
          apply_attempt_reply_headers(answer.carrier, answer.attempt, answer.reply.connection);
      !headers) {
    return std::unexpected(std::move(headers.error()));
  }
  const unsigned status = answer.reply.status;
  // A 302 counts as a result only for a media poll. For any other operation it falls into the
  // rejection mapping below.
  if (status == 302 && answer.context.endpoint.kind == scheduler::OperationKind::kMediaPoll) {
    return with_failure(media_result(answer), std::nullopt);
  }
  // Rejection mapping returns its own outcome; the other branches wrap a result with no failure
  // code.
  if (status < 200 || status > 299) return map_provider_rejection(answer);
  return with_failure(accepted_answer(answer), std::nullopt);
}

}  // namespace

platform::HttpReply dispatcher_error_reply(scheduler::DispatchError error) {
  platform::HttpReply reply = into_error_response(std::move(error.reply));
  const std::array<std::pair<const std::optional<std::string>&, std::string_view>, 3> kCopied = {{
      {error.correlation_id, "x-router-correlation-id"},
      {error.connection_profile, "x-router-account-profile"},
      {error.account_id, "x-router-account-id"},
  }};
  // A header is copied only when its text is present and header_value_from_text accepts it. An
  // unsendable value is left out without failing the reply.
  for (const auto& [text, header] : kCopied) {
    if (!text) continue;
    if (const auto value = header_value_from_text(*text)) {
      reply.headers.set(std::string(header), std::string(*value));
    }
  }
  // Example: a retry-after of 0.4 seconds is sent as "1".
  if (error.retry_after_seconds) {
    reply.headers.set("retry-after", retry_after_text(*error.retry_after_seconds));
  }
  return reply;
}

AttemptOutcome run_completion_attempt(RequestContext& context) {
  auto prepared = prepare_completion_attempt(context);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto dispatched = dispatch_prepared_attempt(*prepared, context);
  if (!dispatched) {
    // The code is read before the error is moved into the reply builder.
    const FailureCode code = dispatched.error().reply.code;
    return AttemptReply{dispatcher_error_reply(std::move(dispatched.error())), code};
  }
  // The dispatched headers are copied into a separate carrier, which is what
  // apply_attempt_reply_headers receives.
  platform::Headers carrier = dispatched->headers;
  AttemptAnswer answer{std::move(*dispatched), std::move(carrier), *prepared, context};
  return upstream_answer(answer);
}

}  // namespace pellorin::main
