/*
 * Runs the Chat Completions checks against a ChatOperations. run_sample_chat_request_with sends a
 * fixed request through build_upstream_body and a fixed reply through reply_to_chat_completion. It
 * passes only when each comes back JSON-equal to its input. check_chat_stream_completion_with
 * feeds a completed SSE sample through a fresh decoder and tracker at three piece sizes, comparing
 * the output bytes and the tracked completion tokens. It then checks that an interrupted sample
 * cannot finish and that an error event sets the tracker's error_seen. Tracker failure codes
 * become failure text by their names.
 */
#include "client_contract/chat_checks.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "failure/failure_code.hpp"
#include "platform/sse_frames.hpp"
#include "provider_protocols/upstream_body.hpp"
#include "provider_protocols/whole_reply.hpp"

namespace pellorin::client_contract {
namespace {

using platform::Json;
using wire_protocol::ProviderProtocol;

// The same name goes into the request, into the reply conversion and into the decoder, so a
// conversion that keeps everything returns it unchanged.
constexpr std::string_view kSelectedModel = "selected";

// Carries the settings and history that a conversion could drop: streaming, token limit, reasoning
// effort, temperature, a system message, an assistant tool call with null content and its tool
// result, one tool definition and an automatic tool choice.
Json sample_chat_request() {
  return {
      {"model", kSelectedModel},
      {"stream", true},
      {"max_tokens", 128U},
      {"reasoning_effort", "high"},
      {"temperature", 0.7},
      {"messages",
       Json::array({
           {{"role", "system"}, {"content", "Keep instructions"}},
           {{"role", "user"}, {"content", "Inspect"}},
           {{"role", "assistant"},
            {"content", nullptr},
            {"tool_calls",
             Json::array({{{"id", "c"},
                           {"type", "function"},
                           {"function", {{"name", "inspect"}, {"arguments", "{}"}}}}})}},
           {{"role", "tool"}, {"tool_call_id", "c"}, {"content", "Verified result"}},
       })},
      {"tools",
       Json::array({{{"type", "function"},
                     {"function", {{"name", "inspect"}, {"parameters", {{"type", "object"}}}}}}})},
      {"tool_choice", "auto"},
  };
}

// Usage is included so that the reply comparison also catches token counts that are dropped or
// altered.
Json sample_chat_reply() {
  return {
      {"id", "r"},
      {"choices", Json::array({{{"message", {{"content", "Done"}}}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 12U}, {"completion_tokens", 1U}}},
  };
}

// One chunk with multi-byte text, a stop reason and usage of 3 completion tokens, followed by the
// [DONE] terminator. The fragmented check expects these exact bytes back.
std::string completed_stream_sample() {
  const Json chunk = {
      {"choices", Json::array({{{"delta", {{"content", "Verified 日本語"}}},
                                {"finish_reason", "stop"},
                                {"index", 0U}}})},
      {"usage", {{"completion_tokens", 3U}, {"prompt_tokens", 12U}}},
  };
  return platform::sse_frames::json_data_frame(chunk) + "data: [DONE]\n\n";
}

// A content frame with no finish_reason and no [DONE], so the stream never reaches a finished
// state.
std::string interrupted_stream_sample() {
  return platform::sse_frames::json_data_frame(
      {{"choices", Json::array({{{"delta", {{"content", "partial"}}}, {"index", 0U}}})}});
}

// An error object in place of choices; the tracker must set error_seen for it.
std::string provider_error_event() {
  return platform::sse_frames::json_data_frame(
      {{"error", {{"code", "rate_limit_exceeded"}, {"message", "Wait"}}}});
}

// Tracker failures are reported by their code name, not by any message.
std::string failure_text(main::FailureCode code) {
  return std::string(main::failure_code_name(code));
}

void append_events(std::string& out, const completion::SseEvents& events) {
  for (const std::string& event : events) out += event;
}

// One delivery of the completed sample in pieces of `piece_size` bytes.
CheckOutcome check_fragmented_delivery(const ChatOperations& operations, std::size_t piece_size) {
  const std::string sample = completed_stream_sample();
  auto decoder =
      operations.new_stream_decoder(ProviderProtocol::kChatCompletions, std::string(kSelectedModel),
                                    chat_dialect::ChatDialect::kStandard);
  completion::ChatStreamTracker tracker = operations.new_chat_stream_tracker();
  std::string output;
  // With sample size n and piece size p, the loop makes ceil(n/p) pieces, and substr clips the
  // last one. A piece size equal to n therefore gives one piece.
  for (std::size_t start = 0; start < sample.size(); start += piece_size) {
    const std::string_view piece = std::string_view(sample).substr(start, piece_size);
    auto decoded = operations.decode_stream_bytes(decoder, piece);
    // A decoder failure ends this delivery, and the whole check, with the decoder's own text.
    if (decoded.failure) return std::move(*decoded.failure);
    // Each piece's decoded events are joined into one byte run for the tracker, so the tracker
    // receives decoder output in order whatever the piece boundaries.
    std::string joined;
    for (const std::string& text : decoded.events) joined += text;
    auto events = operations.feed_sse_bytes(tracker, joined);
    if (!events) return failure_text(events.error());
    append_events(output, *events);
  }
  // After the last piece, finish_chat_sse yields whatever the tracker still holds. Those events
  // are part of the output compared below.
  auto last = operations.finish_chat_sse(tracker);
  if (!last) return failure_text(last.error());
  append_events(output, *last);
  const std::optional<std::uint64_t> completion_tokens =
      platform::count_member(tracker.usage, "completion_tokens");
  // The output must equal the fed sample byte for byte, the [DONE] line included, and usage must
  // show the chunk's 3 completion tokens.
  if (output != sample || completion_tokens != 3U) {
    return "Fragmented UTF-8 chat stream or usage changed";
  }
  return std::nullopt;
}

}  // namespace

const ChatOperations& real_chat_operations() {
  // Built once on first call and shared; each field forwards to the provider_protocols or
  // completion function of the same name.
  static const ChatOperations kOperations{
      .build_upstream_body =
          [](ProviderProtocol protocol, Json request) {
            return provider_protocols::build_upstream_body(protocol, std::move(request));
          },
      .reply_to_chat_completion =
          [](ProviderProtocol protocol, const Json& reply, std::string_view model) {
            return provider_protocols::reply_to_chat_completion(protocol, reply, model);
          },
      .new_stream_decoder =
          [](ProviderProtocol protocol, std::string model, chat_dialect::ChatDialect dialect) {
            return provider_protocols::new_stream_decoder(protocol, std::move(model), dialect);
          },
      .decode_stream_bytes = provider_protocols::decode_stream_bytes,
      .new_chat_stream_tracker = completion::new_chat_stream_tracker,
      .feed_sse_bytes = completion::feed_sse_bytes,
      .drain_sse_events = completion::drain_sse_events,
      .finish_chat_sse = completion::finish_chat_sse,
  };
  return kOperations;
}

CheckOutcome run_sample_chat_request() {
  return run_sample_chat_request_with(real_chat_operations());
}

CheckOutcome run_sample_chat_request_with(const ChatOperations& operations) {
  const Json request = sample_chat_request();
  auto body = operations.build_upstream_body(ProviderProtocol::kChatCompletions, request);
  if (!body) return std::move(body.error());
  // The chat-completions path must pass the request on as it came; any difference that json_equal
  // sees fails the check.
  if (!platform::json_equal(*body, request)) {
    return "Chat request changed selected model, reasoning, instructions, tools or history";
  }
  const Json reply = sample_chat_reply();
  auto converted = operations.reply_to_chat_completion(ProviderProtocol::kChatCompletions, reply,
                                                       kSelectedModel);
  if (!converted) return std::move(converted.error());
  // The converted reply must equal the sample, usage included, as judged by json_equal.
  if (!platform::json_equal(*converted, reply)) return "Chat response or usage changed";
  return std::nullopt;
}

CheckOutcome check_chat_stream_completion() {
  return check_chat_stream_completion_with(real_chat_operations());
}

CheckOutcome check_chat_stream_completion_with(const ChatOperations& operations) {
  const std::size_t whole = completed_stream_sample().size();
  // Pieces of 1 and 7 bytes split the multi-byte text and the frame lines, while whole delivers
  // the sample in one piece. The first failing size ends the check.
  for (const std::size_t piece_size : std::array<std::size_t, 3>{1, 7, whole}) {
    if (CheckOutcome failure = check_fragmented_delivery(operations, piece_size)) return failure;
  }

  completion::ChatStreamTracker interrupted = operations.new_chat_stream_tracker();
  // The interrupted sample goes straight into the tracker's buffer and is drained with at_end
  // false and chat_mode true. This leaves the decision about completion to finish_chat_sse alone.
  interrupted.sse_buffer += interrupted_stream_sample();
  if (auto drained = operations.drain_sse_events(interrupted, false, true); drained.failure) {
    return failure_text(*drained.failure);
  }
  // A finish result that holds a value means the tracker accepted the stream as complete, which
  // must not happen without a stop reason or [DONE].
  if (operations.finish_chat_sse(interrupted)) return "Interrupted chat stream reported completion";

  completion::ChatStreamTracker failed = operations.new_chat_stream_tracker();
  // Feeding the error event must itself succeed; the provider failure is read from error_seen, not
  // from the feed's result.
  if (auto drained = operations.feed_sse_bytes(failed, provider_error_event()); !drained) {
    return failure_text(drained.error());
  }
  return failure_unless(failed.error_seen, "Provider error lost its failure classification");
}

}  // namespace pellorin::client_contract
