/*
 * Turns the router's chat-form reply into what a Responses client expects, choosing the path by
 * the reply's status. A success gets the capabilities header and then either a streaming converter
 * wrapped around its body or a whole-body conversion in which any failed step becomes a 502
 * "protocol_error" marked not to be retried. A failure is read whole, and only a 400 or 422 whose
 * error message parses as a context overflow is rewritten: as JSON for a whole reply, or as a
 * single "response.failed" event under status 200 for a streaming one. Every other failure keeps
 * its bytes.
 */
#include "responses_protocol/reply_adaptation.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <variant>

#include "failure/context_overflow.hpp"
#include "failure/error_reply.hpp"
#include "platform/whole_stream.hpp"
#include "responses_protocol/event_frame.hpp"
#include "responses_protocol/event_stream.hpp"
#include "responses_protocol/response_object.hpp"
#include "responses_protocol/tool_identity.hpp"

namespace pellorin::responses_protocol {
namespace {

using platform::find_member;
using platform::HttpReply;
using platform::Json;

// The event converter always pulls chunks from a stream, so a body that is already a stream is
// handed over as it is, and a whole string becomes a stream of exactly one chunk.
platform::ReplyStreamPtr into_stream(std::variant<std::string, platform::ReplyStreamPtr> body) {
  if (auto* stream = std::get_if<platform::ReplyStreamPtr>(&body)) return std::move(*stream);
  return std::make_unique<platform::OneChunkStream>(std::move(std::get<std::string>(body)));
}

// Gives {"error": {"message": ..., "type": "protocol_error"}}, the body in which every conversion
// failure in this file is reported.
Json protocol_error(std::string message) {
  Json error = Json::object();
  error["message"] = std::move(message);
  error["type"] = "protocol_error";
  Json body = Json::object();
  body["error"] = std::move(error);
  return body;
}

// The Responses value of a whole successful reply and the status it goes out with: the converted
// response, or the protocol error that says why there is none.
std::pair<unsigned, Json> convert_whole_success(HttpReply& reply, std::string_view model,
                                                const ToolWireMap& tools,
                                                const std::optional<ReplayKey>& replay_key,
                                                const platform::CancelToken& cancel) {
  // The upstream did answer, but its answer could not be turned into a Responses object, so the
  // client gets a gateway error instead of the upstream's success status.
  constexpr unsigned kProtocolErrorStatus = 502;
  unsigned status = reply.status;
  Json response;
  // Reading can fail part way, for example when the client leaves and `cancel` ends the read; the
  // read's error text becomes the message.
  auto bytes = platform::read_whole_body(reply, cancel);
  if (!bytes) {
    status = kProtocolErrorStatus;
    response = protocol_error(std::move(bytes.error()));
  } else if (auto completion = platform::parse_json(*bytes); !completion) {
    status = kProtocolErrorStatus;
    response = protocol_error(completion.error().text());
  } else if (auto converted = chat_completion_to_response(*completion, model, replay_key);
             !converted) {
    status = kProtocolErrorStatus;
    response = protocol_error(std::move(converted.error()));
  } else {
    response = std::move(*converted);
    // A converted response that carries a non-null "error" member is sent as it is, but with 502
    // rather than the upstream's success status.
    if (!platform::member_or_null(response, "error").is_null()) status = kProtocolErrorStatus;
  }
  // Runs on whichever body the branches above produced, protocol errors included; if restoring
  // fails, its error replaces that body and sets the status to 502.
  if (auto restored = restore_tool_identities(tools, response); !restored) {
    status = kProtocolErrorStatus;
    response = protocol_error(std::move(restored.error()));
  }
  return {status, std::move(response)};
}

HttpReply adapt_success(HttpReply reply, std::string model, ToolWireMap tools, bool stream,
                        std::optional<ReplayKey> replay_key, const platform::CancelToken& cancel) {
  // The header is set before the stream check so that both streamed and whole successes carry it;
  // only the presence of a replay key chooses its text.
  reply.headers.insert(std::string(kCapabilitiesHeader),
                       std::string(replay_key ? kReplayCapabilities : kPlainCapabilities));
  // A streamed success keeps the upstream status and is not read here; conversion happens as the
  // client pulls, so a later problem can only show up inside the stream.
  if (stream) {
    reply.headers.insert("content-type", "text/event-stream");
    reply.body = std::make_unique<ResponsesEventStream>(std::move(model), std::move(tools),
                                                        into_stream(std::move(reply.body)),
                                                        std::move(replay_key));
    return reply;
  }
  auto [status, response] = convert_whole_success(reply, model, tools, replay_key, cancel);
  reply.status = status;
  // `reply.status` was a success on entry, so a failing status here means one of the conversion
  // steps failed.
  if (!platform::is_success_status(status)) {
    // The provider may have completed the request: the client must not send it again on its own.
    response["error_details"] = main::no_retry_details(main::CompletionState::kUnknown);
    main::add_should_retry_header(reply.headers, response);
  }
  reply.headers.insert("content-type", "application/json");
  reply.body = platform::to_compact(response);
  return reply;
}

// The body with its "error" restated as the overflow Responses clients compact their history for,
// or nothing when its message is not a context overflow. The provider's own code and type stay
// beside the new ones.
std::optional<Json> restate_context_overflow(const Json& body) {
  // Each missing or mistyped piece returns nullopt, which leaves the failure body untouched.
  const Json* error = find_member(body, "error");
  if (error == nullptr || !error->is_object()) return std::nullopt;
  const auto message = platform::string_member(*error, "message");
  if (!message) return std::nullopt;
  const auto overflow = main::parse_context_overflow(*message);
  if (!overflow) return std::nullopt;

  // Works on a copy because the caller compares the result with the original body; every other
  // member of the body and of its error is kept.
  Json restated = body;
  Json& restated_error = restated["error"];
  // The provider's code and type are saved here because the next two lines overwrite them.
  if (const Json* code = find_member(*error, "code")) restated_error["upstream_code"] = *code;
  if (const Json* type = find_member(*error, "type")) restated_error["upstream_type"] = *type;
  restated_error["code"] = "context_length_exceeded";
  restated_error["type"] = "invalid_request_error";
  restated_error["input_tokens"] = overflow->requested_tokens;
  restated_error["max_context_tokens"] = overflow->available_tokens;
  return restated;
}

// The one event a streaming client gets for a context overflow: a response that failed before
// producing anything, stamped with the clock read once.
Json context_overflow_failed_event(std::string model, Json restated, const platform::Clock& clock) {
  // The clock is read once so that the id and "created_at" agree, and a time before the epoch
  // counts as 0. Example: 5'250'000'000 ns gives id "resp_context_5250000000" and created_at 5.
  const auto since_epoch = clock.system_now().time_since_epoch();
  const std::uint64_t nanoseconds =
      since_epoch.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  Json response = Json::object();
  response["id"] = "resp_context_" + std::to_string(nanoseconds);
  response["object"] = "response";
  response["created_at"] = nanoseconds / 1'000'000'000;
  response["model"] = std::move(model);
  response["status"] = "failed";
  response["output"] = Json::array();
  response["usage"] = nullptr;
  response["error"] = std::move(restated["error"]);
  response["incomplete_details"] = nullptr;
  response["store"] = false;
  // "error_details" is carried over only when the restated body already had it.
  if (auto details = restated.find("error_details"); details != restated.end()) {
    response["error_details"] = std::move(*details);
  }
  Json event = Json::object();
  event["type"] = "response.failed";
  // The sequence number is 0 because this is the only event the stream will ever send.
  event["sequence_number"] = 0;
  event["response"] = std::move(response);
  return event;
}

HttpReply adapt_failure(HttpReply reply, std::string model, bool stream,
                        const platform::CancelToken& cancel, const platform::Clock& clock) {
  // A failure body is always read in full. If the read fails, the status is left as it is and the
  // body becomes a stream built from the read error's text.
  auto bytes = platform::read_whole_body(reply, cancel);
  if (!bytes) {
    reply.body = std::make_unique<ErrorOnceStream>(std::move(bytes.error()));
    return reply;
  }
  // Only a rejected request (400 or 422) can be an overflow; every other failure keeps its bytes,
  // whether they are JSON or not.
  std::optional<Json> restated;
  if (reply.status == 400 || reply.status == 422) {
    if (auto body = platform::parse_json(*bytes)) {
      restated = restate_context_overflow(*body);
      // If restating produced a body equal to the original, for example because the provider
      // already sent these exact codes and counts, it is dropped so that the original bytes go out
      // unchanged.
      if (restated && platform::json_equal(*restated, *body)) restated.reset();
    }
  }
  if (!restated) {
    reply.body = std::move(*bytes);
    return reply;
  }
  if (stream) {
    // A Responses stream reports failure through its events, so the client sees 200, and this
    // header still carries the provider's status.
    reply.headers.insert(std::string(kUpstreamStatusHeader), std::to_string(reply.status));
    reply.status = 200;
    reply.headers.insert("content-type", "text/event-stream");
    reply.body =
        frame_event(context_overflow_failed_event(std::move(model), std::move(*restated), clock));
    return reply;
  }
  reply.headers.insert("content-type", "application/json");
  reply.body = platform::to_compact(*restated);
  return reply;
}

}  // namespace

// If "type" is missing or is not text, the frame is named "error".
std::string frame_event(Json event) {
  const auto type = platform::string_member(event, "type");
  return sse_event_frame(type ? *type : "error", event);
}

HttpReply adapt_router_reply(HttpReply reply, std::string model, ToolWireMap tools, bool stream,
                             std::optional<ReplayKey> replay_key,
                             const platform::CancelToken& cancel, const platform::Clock& clock) {
  // Whatever the body becomes, its length and coding are no longer the router reply's.
  reply.headers.remove("content-length");
  reply.headers.remove("content-encoding");
  if (platform::is_success_status(reply.status)) {
    return adapt_success(std::move(reply), std::move(model), std::move(tools), stream,
                         std::move(replay_key), cancel);
  }
  return adapt_failure(std::move(reply), std::move(model), stream, cancel, clock);
}

}  // namespace pellorin::responses_protocol
