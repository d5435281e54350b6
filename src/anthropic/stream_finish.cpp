/*
 * Turns a chat-completions SSE byte stream into Messages events, through an AnthropicStreamWriter
 * that keeps state between calls. feed_chat_stream_bytes buffers bytes, cuts out complete events
 * and hands each one to convert_event. convert_event skips blank payloads, finishes on [DONE] and
 * passes any other parsed chunk to chat_chunk_to_message_events. finish_messages_stream checks
 * that a finish reason and content were seen, closes tool calls, then emits the thinking
 * signature, every block stop, message_delta and message_stop. Once finished is set, any further
 * data is refused.
 */
#include "anthropic/stream_finish.hpp"

#include <ranges>
#include <utility>

#include "anthropic/content_blocks.hpp"
#include "anthropic/whole_reply.hpp"
#include "platform/error_text.hpp"
#include "platform/json_array.hpp"
#include "platform/sse_frames.hpp"
#include "platform/text.hpp"
#include "responses_protocol/event_frame.hpp"

namespace pellorin::anthropic {
namespace {

using platform::fail;
using platform::Json;
namespace sse_frames = platform::sse_frames;

constexpr std::string_view kDone = "[DONE]";

// What one complete upstream event means for the writer.
FramesOrRefusal convert_event(AnthropicStreamWriter& writer, std::string_view event) {
  // The whole event is checked as UTF-8 before its payload is extracted with LF-only line ends.
  if (!platform::is_valid_utf8(event)) return fail("Provider SSE is not UTF-8");
  const std::string data = sse_frames::extract_payload(event, sse_frames::LineEnds::kLfOnly);
  const std::string_view trimmed = platform::trim_unicode_whitespace(data);
  if (trimmed.empty()) return Frames{};
  // This comes after the blank check, so empty events after [DONE] are still accepted.
  if (writer.finished) return fail("Provider sent data after stream completion");
  if (trimmed == kDone) {
    auto frames = finish_messages_stream(writer);
    // finished is set only when finishing succeeded, so a failed finish is returned as a refusal.
    if (frames) writer.finished = true;
    return frames;
  }
  auto chunk = platform::parse_json(data);
  if (!chunk) return fail("Invalid provider SSE JSON: " + chunk.error().text());
  return chat_chunk_to_message_events(writer, *chunk);
}

// The tool calls' checks, and the blocks of those that never opened while streaming.
std::expected<void, std::string> close_tool_calls(AnthropicStreamWriter& writer, Frames& frames) {
  // Every call is validated, including those already opened. A call whose block never opened gets
  // the next block index, a start frame and its whole arguments as one delta.
  for (auto& [index, call] : writer.tool_calls) {
    if (call.id.empty() || call.name.empty()) {
      return fail("Provider tool call is missing ID or name");
    }
    auto arguments = platform::parse_json(call.arguments);
    if (!arguments) return fail("Invalid provider tool arguments: " + arguments.error().text());
    if (!arguments->is_object()) return fail("Provider tool arguments must be a JSON object");
    if (call.block_index) continue;
    call.block_index = writer.next_block_index++;
    frames.push_back(tool_use_start_frame(*call.block_index, call));
    frames.push_back(input_json_delta_frame(*call.block_index, call.arguments));
  }
  return {};
}

std::expected<std::string, std::string> thinking_signature(const AnthropicStreamWriter& writer) {
  // Without a key or a replay protocol, the signature is an empty string.
  if (!writer.replay_key || !writer.replay_protocol) return std::string();
  Json provider_content = json_object(
      std::pair("parts", main::json_array_from_values(std::views::values(writer.replay_parts))),
      std::pair("protocol", *writer.replay_protocol));
  return responses_protocol::seal_replay_envelope(
      *writer.replay_key, json_object(std::pair("provider_content", std::move(provider_content))));
}

}  // namespace

FramesOrRefusal feed_chat_stream_bytes(AnthropicStreamWriter& writer, std::string_view bytes,
                                       std::size_t max_pending) {
  std::string& pending = writer.pending;
  // What was pending already held no event boundary, so one can only end within the new bytes:
  // starting three bytes back keeps byte-by-byte feeding linear.
  std::size_t scan_from = pending.size() >= 3 ? pending.size() - 3 : 0;
  pending.append(bytes);
  std::size_t consumed = 0;

  // Events are cut by moving `consumed`; `pending` is shortened once, also after a refusal, so
  // the events taken before it stay taken.
  auto convert_events = [&]() -> FramesOrRefusal {
    Frames frames;
    // scan_from advances past each separator, so each separator is found only once.
    while (const auto separator = sse_frames::find_separator(pending, scan_from)) {
      const std::string_view event =
          std::string_view(pending).substr(consumed, separator->position - consumed);
      consumed = separator->position + separator->length;
      scan_from = consumed;
      auto converted = convert_event(writer, event);
      if (!converted) return converted;
      for (std::string& frame : *converted) frames.push_back(std::move(frame));
    }
    // Once complete events are taken, a leftover partial event longer than max_pending is refused.
    if (pending.size() - consumed > max_pending) {
      return fail("Provider SSE event exceeds 32 MiB");
    }
    return frames;
  };

  FramesOrRefusal result = convert_events();
  pending.erase(0, consumed);
  return result;
}

FramesOrRefusal finish_messages_stream(AnthropicStreamWriter& writer) {
  if (!writer.stop_reason) return fail("Provider stream ended without finish_reason");
  if (!writer.message_started) return fail("Provider stream ended without a message");
  // A refusal or a max_tokens finish may end with no content at all; any other finish needs text
  // or a tool call.
  if (writer.tool_calls.empty() && !writer.content_seen && *writer.stop_reason != "refusal" &&
      *writer.stop_reason != "max_tokens") {
    return fail("Provider finished without text or tool content");
  }
  auto signature = thinking_signature(writer);
  if (!signature) return std::unexpected(signature.error());

  Frames frames;
  if (auto ok = close_tool_calls(writer, frames); !ok) return std::unexpected(ok.error());
  // Every block from 0 to next_block_index - 1 is stopped in order, and the thinking block gets
  // its signature_delta just before its stop.
  for (std::uint64_t index = 0; index < writer.next_block_index; ++index) {
    if (writer.thinking_block == index) {
      frames.push_back(block_delta_frame(index, json_object(std::pair("signature", *signature),
                                                            std::pair("type", "signature_delta"))));
    }
    frames.push_back(responses_protocol::sse_event_frame(
        "content_block_stop",
        json_object(std::pair("index", index), std::pair("type", "content_block_stop"))));
  }
  // stop_sequence is always null here.
  Json delta = json_object(std::pair("stop_reason", *writer.stop_reason),
                           std::pair("stop_sequence", nullptr));
  frames.push_back(responses_protocol::sse_event_frame(
      "message_delta",
      json_object(std::pair("delta", std::move(delta)), std::pair("type", "message_delta"),
                  std::pair("usage", usage_to_messages_usage(writer.usage)))));
  frames.push_back(responses_protocol::sse_event_frame(
      "message_stop", json_object(std::pair("type", "message_stop"))));
  return frames;
}

FramesOrRefusal finish_messages_stream_at_eof(AnthropicStreamWriter& writer) {
  // Non-whitespace left in pending means an event was cut off by the end of the stream.
  if (writer.pending.find_first_not_of(" \t\n\f\r") != std::string::npos) {
    return fail("Provider stream ended within an SSE event");
  }
  // If [DONE] has already finished the stream, end of stream adds no frames.
  if (writer.finished) return Frames{};
  return finish_messages_stream(writer);
}

}  // namespace pellorin::anthropic
