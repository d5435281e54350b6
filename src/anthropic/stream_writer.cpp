/*
 * Turns one parsed upstream chat chunk into Messages event frames while updating an
 * AnthropicStreamWriter. chat_chunk_to_message_events refuses an error member, records usage, and
 * emits message_start at the first chunk whose choices array is not empty. It then runs
 * choice_step on each choice, which handles replay metadata, reasoning, text, tool calls and
 * finally finish_reason, in that order. Each block takes its index from next_block_index the first
 * time it is needed and keeps it, so indexes follow the order in which blocks first appear. Frames
 * build up in a local vector and are returned only if every step succeeds, but writer changes made
 * before a refusal remain.
 */
#include "anthropic/stream_writer.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "anthropic/content_blocks.hpp"
#include "anthropic/field_checks.hpp"
#include "anthropic/whole_reply.hpp"
#include "platform/error_text.hpp"
#include "responses_protocol/event_frame.hpp"

namespace pellorin::anthropic {
namespace {

using platform::fail;
using platform::find_member;
using platform::Json;
using platform::member_or_null;

using Step = std::expected<void, std::string>;

// The only members a streamed provider_content may carry; reject_unknown_fields refuses any other,
// so a new upstream field ends the stream rather than being dropped.
constexpr std::array<std::string_view, 4> kReplayDeltaFields = {"protocol", "index", "part",
                                                                "signature"};

// A text member that holds at least one byte.
const std::string* non_empty_text(const Json& object, std::string_view key) {
  const Json* member = find_member(object, key);
  if (member == nullptr || !member->is_string()) return nullptr;
  const auto& text = member->get_ref<const std::string&>();
  // An empty string counts as absent, so tool_call_step ignores an empty id or name fragment
  // instead of treating it as a change after the block opened.
  return text.empty() ? nullptr : &text;
}

// Start and delta frames share one shape, {member: value, "index": n, "type": event}, where the
// JSON "type" repeats the event name.
std::string block_event_frame(std::string_view type, std::string_view member, Json value,
                              std::uint64_t index) {
  return responses_protocol::sse_event_frame(
      type, json_object(std::pair(member, std::move(value)), std::pair("index", index),
                        std::pair("type", type)));
}

std::string message_start_frame(const AnthropicStreamWriter& writer, std::string_view id) {
  // Uses whatever usage the writer holds so far; before any usage chunk that is the empty object,
  // which converts to zero input tokens.
  Json usage = usage_to_messages_usage(writer.usage);
  // Output tokens are forced to 0 at the start, whatever the held usage says.
  usage["output_tokens"] = 0;
  Json message = json_object(std::pair("content", Json::array()), std::pair("id", id),
                             std::pair("model", writer.model), std::pair("role", "assistant"),
                             std::pair("stop_reason", nullptr), std::pair("stop_sequence", nullptr),
                             std::pair("type", "message"), std::pair("usage", std::move(usage)));
  return responses_protocol::sse_event_frame(
      "message_start",
      json_object(std::pair("message", std::move(message)), std::pair("type", "message_start")));
}

// Post-increment: the first block gets 0 and the next 1, and an index is never handed out twice.
std::uint64_t open_block(AnthropicStreamWriter& writer) { return writer.next_block_index++; }

// The words of one kind of delta text: what a value of another kind is, and what the same
// text arriving after the finish reason is.
struct DeltaText {
  std::string_view key;
  std::string_view not_text;
  std::string_view after_finish;
};
constexpr DeltaText kReasoningText = {"reasoning_content", "Unsupported local streamed reasoning",
                                      "Provider sent reasoning after finish_reason"};
constexpr DeltaText kContentText = {"content", "Unsupported provider streamed content",
                                    "Provider sent text after finish_reason"};

// The delta's text of that kind when there is some to write; nullptr when it is absent, null or
// empty, which is nothing at any point of the stream.
std::expected<const std::string*, std::string> delta_text(const AnthropicStreamWriter& writer,
                                                          const Json& delta,
                                                          const DeltaText& kind) {
  const Json* member = find_member(delta, kind.key);
  // Absent or null text is checked before the finish test, so a trailing chunk with "content":
  // null after finish_reason passes.
  if (!has_value(member)) return nullptr;
  if (!member->is_string()) return fail(kind.not_text);
  const auto& text = member->get_ref<const std::string&>();
  // An empty string is also checked before the finish test, so "content": "" after finish_reason
  // is tolerated, while any non-empty text is refused.
  if (text.empty()) return nullptr;
  if (writer.stop_reason) return fail(kind.after_finish);
  return &text;
}

// Runs only when local_thinking is set; otherwise reasoning_content is ignored, even when it is
// not a string.
Step reasoning_step(AnthropicStreamWriter& writer, Frames& frames, const Json& delta) {
  auto text = delta_text(writer, delta, kReasoningText);
  if (!text) return std::unexpected(text.error());
  if (*text == nullptr) return {};
  // Opens the thinking block on the first non-empty reasoning; later calls reuse its index and
  // write no second start frame.
  const std::uint64_t index = start_thinking_block(writer, frames);
  frames.push_back(block_delta_frame(
      index, json_object(std::pair("thinking", **text), std::pair("type", "thinking_delta"))));
  return {};
}

Step text_step(AnthropicStreamWriter& writer, Frames& frames, const Json& delta) {
  auto text = delta_text(writer, delta, kContentText);
  if (!text) return std::unexpected(text.error());
  if (*text == nullptr) return {};
  // The text block opens on the first non-empty text with an empty "text"; if reasoning came
  // first, thinking is block 0 and text is block 1.
  if (!writer.text_block) {
    writer.text_block = open_block(writer);
    frames.push_back(block_start_frame(
        *writer.text_block, json_object(std::pair("text", ""), std::pair("type", "text"))));
  }
  // Set only here, once a non-empty text delta has been written.
  writer.content_seen = true;
  frames.push_back(block_delta_frame(
      *writer.text_block, json_object(std::pair("text", **text), std::pair("type", "text_delta"))));
  return {};
}

Step tool_call_step(AnthropicStreamWriter& writer, Frames& frames, const Json& element) {
  // Checked before anything else, so no tool fragment of any kind is accepted after finish_reason.
  if (writer.stop_reason) return fail("Provider sent tool content after finish_reason");
  const std::optional<std::uint64_t> index = platform::as_unsigned(find_member(element, "index"));
  if (!element.is_object() || !index) return fail("Provider tool delta has no index");
  // operator[] creates an empty state for a tool-call index not seen before, so upstream indexes
  // need not be contiguous or start at 0.
  ToolCallState& call = writer.tool_calls[*index];

  // A chat stream names a call once and then only adds argument text; a name or id arriving after
  // the client was told them would change a call it already acted on.
  if (const std::string* id = non_empty_text(element, "id")) {
    if (call.block_index) return fail("Provider changed tool ID after its input began");
    // Fragments are appended: an id sent as "call_" and then "1" becomes "call_1", as long as the
    // block has not opened.
    call.id += *id;
  }
  const Json& function = member_or_null(element, "function");
  if (const std::string* name = non_empty_text(function, "name")) {
    if (call.block_index) return fail("Provider changed tool name after its input began");
    call.name += *name;
  }
  const Json* arguments = find_member(function, "arguments");
  const std::string* fragment = arguments != nullptr && arguments->is_string()
                                    ? &arguments->get_ref<const std::string&>()
                                    : nullptr;
  // Arguments are gathered even before the block opens, and an empty fragment appends nothing.
  if (fragment != nullptr) call.arguments += *fragment;

  // Once the block is open, each non-empty new fragment goes straight out as an input_json_delta.
  if (call.block_index) {
    if (fragment != nullptr && !fragment->empty()) {
      frames.push_back(input_json_delta_frame(*call.block_index, *fragment));
    }
  } else if (!call.id.empty() && !call.name.empty() && !call.arguments.empty()) {
    call.block_index = open_block(writer);
    frames.push_back(tool_use_start_frame(*call.block_index, call));
    frames.push_back(input_json_delta_frame(*call.block_index, call.arguments));
  }
  return {};
}

Step finish_reason_step(AnthropicStreamWriter& writer, const Json& choice) {
  const Json* finish_reason = find_member(choice, "finish_reason");
  // Only a string counts; the null finish_reason of mid-stream chunks is ignored.
  if (finish_reason == nullptr || !finish_reason->is_string()) return {};
  if (writer.stop_reason) return fail("Provider sent duplicate finish_reason");
  auto stop_reason = finish_reason_to_stop_reason(finish_reason->get_ref<const std::string&>());
  if (!stop_reason) return std::unexpected(stop_reason.error());
  // Storing the mapped reason makes every later non-empty text, reasoning, tool or replay fragment
  // a refusal.
  writer.stop_reason = std::string(*stop_reason);
  return {};
}

Step choice_step(AnthropicStreamWriter& writer, Frames& frames, const Json& choice) {
  // Only an index above 0 is refused; a choice with no readable index is treated as the first.
  if (const auto index = platform::as_unsigned(find_member(choice, "index")); index && *index > 0) {
    return fail("Anthropic Messages requires exactly one provider choice");
  }
  const Json& delta = member_or_null(choice, "delta");
  // provider_content is read only with a replay key; without one it is ignored.
  if (const Json* content = find_member(delta, "provider_content");
      writer.replay_key && has_value(content)) {
    if (auto ok = collect_replay_metadata(writer, frames, *content); !ok) return ok;
  }
  if (writer.local_thinking) {
    if (auto ok = reasoning_step(writer, frames, delta); !ok) return ok;
  }
  if (has_value(find_member(delta, "function_call"))) {
    return fail("Provider returned legacy function_call without a tool ID");
  }
  // Text is handled before tool calls and finish_reason, so content arriving in the same chunk as
  // finish_reason is still written.
  if (auto ok = text_step(writer, frames, delta); !ok) return ok;
  if (const Json* calls = find_member(delta, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const Json& element : *calls) {
      if (auto ok = tool_call_step(writer, frames, element); !ok) return ok;
    }
  }
  // Runs last, so the finish reason blocks only content from later chunks, not from this one.
  return finish_reason_step(writer, choice);
}

}  // namespace

std::string block_start_frame(std::uint64_t index, Json content_block) {
  return block_event_frame("content_block_start", "content_block", std::move(content_block), index);
}

std::string block_delta_frame(std::uint64_t index, Json delta) {
  return block_event_frame("content_block_delta", "delta", std::move(delta), index);
}

// The block starts with an empty input object; the arguments follow as input_json_delta frames.
std::string tool_use_start_frame(std::uint64_t index, const ToolCallState& call) {
  return block_start_frame(
      index, json_object(std::pair("id", call.id), std::pair("input", Json::object()),
                         std::pair("name", call.name), std::pair("type", "tool_use")));
}

std::string input_json_delta_frame(std::uint64_t index, std::string_view partial_json) {
  return block_delta_frame(index, json_object(std::pair("partial_json", partial_json),
                                              std::pair("type", "input_json_delta")));
}

FramesOrRefusal chat_chunk_to_message_events(AnthropicStreamWriter& writer, const Json& chunk) {
  // An error member ends the stream with its "message" text, or with the whole error as compact
  // JSON when there is no message text.
  if (const Json* error = find_member(chunk, "error"); has_value(error)) {
    if (auto message = platform::string_member(*error, "message")) return fail(*message);
    return fail(platform::to_compact(*error));
  }
  if (const Json* usage = find_member(chunk, "usage"); usage != nullptr && usage->is_object()) {
    // Replaced whole, not merged, and recorded before the choices check, so the latest usage
    // object wins even from a chunk that is then refused.
    writer.usage = *usage;
  }
  const Json* choices = find_member(chunk, "choices");
  // A choices array is required, but an empty one passes and yields no frames, as in a usage-only
  // chunk.
  if (choices == nullptr || !choices->is_array()) {
    return fail("Provider SSE has no choices array");
  }

  Frames frames;
  // message_start waits for the first chunk with a choice, and its id is read from that chunk.
  if (!writer.message_started && !choices->empty()) {
    auto id = platform::require_string_field(chunk, "id");
    if (!id) return std::unexpected(id.error());
    frames.push_back(message_start_frame(writer, *id));
    writer.message_started = true;
  }
  for (const Json& choice : *choices) {
    if (auto ok = choice_step(writer, frames, choice); !ok) return std::unexpected(ok.error());
  }
  return frames;
}

std::uint64_t start_thinking_block(AnthropicStreamWriter& writer, Frames& frames) {
  if (writer.thinking_block) return *writer.thinking_block;
  writer.thinking_block = open_block(writer);
  frames.push_back(
      block_start_frame(*writer.thinking_block,
                        json_object(std::pair("thinking", ""), std::pair("type", "thinking"))));
  return *writer.thinking_block;
}

std::expected<void, std::string> collect_replay_metadata(AnthropicStreamWriter& writer,
                                                         Frames& frames,
                                                         const Json& provider_content) {
  // Replay metadata after finish_reason is refused like any other content.
  if (writer.stop_reason) return fail("Provider sent replay metadata after finish_reason");
  if (auto ok = reject_unknown_fields(provider_content, kReplayDeltaFields,
                                      "streamed provider replay metadata");
      !ok) {
    return ok;
  }
  auto protocol = platform::require_string_field(provider_content, "protocol");
  if (!protocol) return std::unexpected(protocol.error());
  if (!is_replay_protocol(*protocol)) return fail("Unsupported provider replay protocol");
  // The protocol must match the first accepted one; it is recorded only at the end of this call,
  // after every check passes.
  if (writer.replay_protocol && *writer.replay_protocol != *protocol) {
    return fail("Provider replay protocol changed midstream");
  }
  const auto index = platform::as_unsigned(find_member(provider_content, "index"));
  if (!index) return fail("Provider replay part lacks index");

  if (const Json* part = find_member(provider_content, "part")) {
    if (!part->is_object()) return fail("Provider replay part must be an object");
    // A new piece replaces the old one together with the signature gathered for it.
    writer.replay_parts[*index] = *part;
  }
  // Looked up after a possible insert, so a part and its signature fragment may arrive in the same
  // delta.
  const auto stored = writer.replay_parts.find(*index);
  if (const Json* fragment = find_member(provider_content, "signature")) {
    if (!fragment->is_string()) return fail("Provider replay signature must be text");
    if (stored == writer.replay_parts.end()) {
      return fail("Provider replay signature lacks its original part");
    }
    Json& piece = stored->second;
    // Fragments join onto the stored piece's signature: "ab" then "cd" gives "abcd".
    std::string signature(platform::string_member(piece, "signature").value_or(""));
    signature += fragment->get_ref<const std::string&>();
    piece["signature"] = std::move(signature);
  }
  // A delta that carries only protocol and index is accepted if its index already has a stored
  // part.
  if (stored == writer.replay_parts.end()) return fail("Provider replay metadata has no part");

  writer.replay_protocol = std::string(*protocol);
  // Opens the thinking block even when no reasoning text came, so the sealed signature has a block
  // to travel in.
  start_thinking_block(writer, frames);
  return {};
}

}  // namespace pellorin::anthropic
