/*
 * Translates Anthropic streaming events into chat chunks, keeping per-stream state in an
 * AnthropicDecoder across calls. decode_anthropic_event dispatches on the event type.
 * message_start must come first and only once. Content blocks are opened, extended and closed by
 * their index in open_blocks, and message_delta is accepted only once none is open. Each block
 * yields translated deltas plus provider_content snapshots at start and stop. message_stop needs a
 * finish reason already sent, and emits the usage chunk and then the terminal event.
 */
#include "provider_protocols/anthropic_stream.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error_text.hpp"
#include "provider_protocols/chat_request.hpp"
#include "provider_protocols/whole_reply.hpp"

namespace pellorin::provider_protocols {
namespace {

using platform::Json;
using platform::member_or_null;

using platform::fail;

// A block index is a non-negative JSON integer; fractions, negatives and other kinds count as
// missing, so a malformed index can never alias a real block.
std::optional<std::uint64_t> block_index(const Json& event) {
  const Json& index = member_or_null(event, "index");
  if (index.is_number_unsigned()) return index.get<std::uint64_t>();
  if (index.is_number_integer() && index.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(index.get<std::int64_t>());
  }
  return std::nullopt;
}

// Every translated delta goes through here with the decoder's shared stream state; only
// message_delta passes a finish reason.
std::string chunk(const AnthropicDecoder& decoder, const Json& delta,
                  const std::optional<std::string>& finish_reason = std::nullopt) {
  return make_chat_chunk(decoder.stream, 0, delta, finish_reason);
}

Json text_delta(std::string_view text) { return Json{{"content", text}}; }

Json reasoning_delta(std::string_view text) { return Json{{"reasoning_content", text}}; }

// Tagged with the client-side tool index, not the Anthropic block index: a first tool_use block at
// block index 2 is tool 0.
Json tool_arguments_delta(std::uint64_t tool_index, std::string_view fragment) {
  return Json{{"tool_calls", Json::array({Json{{"function", Json{{"arguments", fragment}}},
                                               {"index", tool_index}}})}};
}

// Takes the block by value: the stop hands over the closed block instead of copying it again.
std::string snapshot_chunk(const AnthropicDecoder& decoder, std::uint64_t index, Json block) {
  return chunk(
      decoder,
      Json{{"provider_content",
            Json{{"index", index}, {"part", std::move(block)}, {"protocol", "anthropic"}}}});
}

// Appends a fragment to a text member of the block snapshot; a member that is missing or not
// text starts over from the fragment.
void extend_block_text(Json& block, const char* key, std::string_view fragment) {
  // Indexing the non-const block inserts a null member when it is absent, which the else branch
  // then replaces with the fragment.
  Json& member = block[key];
  if (member.is_string()) {
    member.get_ref<std::string&>().append(fragment);
  } else {
    member = std::string(fragment);
  }
}

StreamResult message_start(AnthropicDecoder& decoder, const Json& event) {
  // A second message_start would reset the id and usage of a message already under way, so it is
  // refused.
  if (decoder.message_started) return fail("Duplicate Anthropic message_start");
  decoder.message_started = true;
  const Json& message = member_or_null(event, "message");
  auto id = require_string_field(message, "id");
  if (!id) return fail(id.error());
  decoder.stream.id = std::string(*id);
  decoder.stream.usage = member_or_null(message, "usage");
  // The first chunk announces the assistant role with empty content, before any block arrives.
  return StreamEvents{chunk(decoder, Json{{"content", ""}, {"role", "assistant"}})};
}

StreamResult content_block_start(AnthropicDecoder& decoder, const Json& event) {
  // Blocks are refused before message_start and after a finish reason has been sent.
  if (!decoder.message_started || decoder.stream.finish_reason_sent) {
    return fail("Anthropic content outside a running message");
  }
  const auto index = block_index(event);
  if (!index) return fail("Anthropic block index is missing");
  const Json& block = member_or_null(event, "content_block");
  auto type = require_string_field(block, "type");
  if (!type) return fail(type.error());
  // Checked only after the block's type is read, so a malformed block fails on its type first.
  if (decoder.open_blocks.contains(*index)) return fail("Duplicate Anthropic block index");

  StreamEvents events;
  OpenBlock open{.tool_index = std::nullopt,
                 .block_type = std::string(*type),
                 .arguments = {},
                 .block = block};
  if (*type == "text" || *type == "thinking") {
    const bool text = *type == "text";
    auto initial = require_string_field(block, text ? "text" : "thinking");
    if (!initial) return fail(initial.error());
    // An empty initial text yields no chunk; the deltas carry the text instead.
    if (!initial->empty()) {
      events.push_back(chunk(decoder, text ? text_delta(*initial) : reasoning_delta(*initial)));
    }
  } else if (*type == "tool_use") {
    // Post-increment numbers tool_use blocks 0, 1, 2 in start order. message_delta later uses the
    // count to tell map_stop_reason whether any tool was called.
    const std::uint64_t tool_index = decoder.tool_calls_started++;
    const Json& input = member_or_null(block, "input");
    // Our JSON writer cannot fail on a parsed value, so there is no write error to report here.
    std::string arguments =
        input.is_object() && !input.empty() ? platform::to_compact(input) : std::string();
    auto id = require_string_field(block, "id");
    if (!id) return fail(id.error());
    auto name = require_string_field(block, "name");
    if (!name) return fail(name.error());
    Json call = {{"function", Json{{"arguments", arguments}, {"name", *name}}},
                 {"id", *id},
                 {"index", tool_index},
                 {"type", "function"}};
    events.push_back(chunk(decoder, Json{{"tool_calls", Json::array({std::move(call)})}}));
    open.tool_index = tool_index;
    open.arguments = std::move(arguments);
  } else if (*type != "redacted_thinking") {
    return fail("Unsupported Anthropic stream content: " + std::string(*type));
  }
  events.push_back(snapshot_chunk(decoder, *index, block));
  // Stored only after every check has passed, so a refused start leaves open_blocks unchanged.
  decoder.open_blocks.emplace(*index, std::move(open));
  return events;
}

StreamResult content_block_delta(AnthropicDecoder& decoder, const Json& event) {
  const auto index = block_index(event);
  if (!index) return fail("Anthropic delta index is missing");
  const auto found = decoder.open_blocks.find(*index);
  if (found == decoder.open_blocks.end()) return fail("Anthropic delta has no open block");
  OpenBlock& open = found->second;
  const Json& delta = member_or_null(event, "delta");
  auto type = require_string_field(delta, "type");
  if (!type) return fail(type.error());

  // Each delta kind is accepted only for its own block type; any other pairing reaches the failure
  // at the end.
  if (*type == "text_delta" && open.block_type == "text") {
    auto text = require_string_field(delta, "text");
    if (!text) return fail(text.error());
    extend_block_text(open.block, "text", *text);
    return StreamEvents{chunk(decoder, text_delta(*text))};
  }
  if (*type == "thinking_delta" && open.block_type == "thinking") {
    auto thinking = require_string_field(delta, "thinking");
    if (!thinking) return fail(thinking.error());
    extend_block_text(open.block, "thinking", *thinking);
    return StreamEvents{chunk(decoder, reasoning_delta(*thinking))};
  }
  // A signature has no chat delta, so it is forwarded only as provider_content for that block
  // index.
  if (*type == "signature_delta" && open.block_type == "thinking") {
    auto signature = require_string_field(delta, "signature");
    if (!signature) return fail(signature.error());
    extend_block_text(open.block, "signature", *signature);
    return StreamEvents{chunk(
        decoder,
        Json{{"provider_content",
              Json{{"index", *index}, {"protocol", "anthropic"}, {"signature", *signature}}}})};
  }
  if (*type == "input_json_delta" && open.block_type == "tool_use") {
    auto partial = require_string_field(delta, "partial_json");
    if (!partial) return fail(partial.error());
    // Checked before appending, so the stored arguments never grow past kMaxToolArgumentBytes.
    if (open.arguments.size() + partial->size() > kMaxToolArgumentBytes) {
      return fail("Provider tool arguments exceed 32 MiB");
    }
    open.arguments.append(*partial);
    return StreamEvents{chunk(decoder, tool_arguments_delta(*open.tool_index, *partial))};
  }
  return fail("Unsupported/mismatched Anthropic delta: " + std::string(*type));
}

StreamResult content_block_stop(AnthropicDecoder& decoder, const Json& event) {
  const auto index = block_index(event);
  if (!index) return fail("Anthropic block stop index is missing");
  // extract removes the block even when the checks below fail, and takes ownership so its snapshot
  // can be moved out.
  auto node = decoder.open_blocks.extract(*index);
  if (node.empty()) return fail("Anthropic block stop has no open block");
  OpenBlock& open = node.mapped();

  StreamEvents events;
  if (open.block_type == "tool_use") {
    const bool empty = open.arguments.empty();
    // The whole argument text is parsed only at the stop; a block that received no fragments
    // counts as "{}".
    auto input = platform::parse_json(empty ? std::string_view("{}") : open.arguments);
    if (!input) return fail(tool_arguments_error(input.error()));
    if (!input->is_object()) return fail("Streamed tool arguments must be an object");
    // The closing snapshot carries the parsed object rather than the fragments, so clients see the
    // complete input.
    open.block["input"] = std::move(*input);
    // A tool with no input would otherwise leave the client with an empty arguments text.
    if (empty) events.push_back(chunk(decoder, tool_arguments_delta(*open.tool_index, "{}")));
  }
  events.push_back(snapshot_chunk(decoder, *index, std::move(open.block)));
  return events;
}

// Later usage reports refine earlier ones member by member. A null never erases a count that is
// already known: providers send null for "not counted yet", not for "zero".
void merge_usage_report(Json& usage, const Json& report) {
  // usage may still be null when message_start sent none.
  if (!usage.is_object()) usage = Json::object();
  for (const auto& [key, value] : report.items()) {
    if (!value.is_null()) usage[key] = value;
  }
}

StreamResult message_delta(AnthropicDecoder& decoder, const Json& event) {
  // A finish reason must follow every block's stop, so a still-open block is refused.
  if (!decoder.message_started || !decoder.open_blocks.empty()) {
    return fail("Anthropic message_delta before content blocks closed");
  }
  const Json& usage = member_or_null(event, "usage");
  if (usage.is_object()) merge_usage_report(decoder.stream.usage, usage);

  const Json& stop_reason = member_or_null(member_or_null(event, "delta"), "stop_reason");
  // A message_delta carrying only usage emits nothing.
  if (!stop_reason.is_string()) return StreamEvents{};
  auto finish =
      map_stop_reason(ProviderProtocol::kAnthropic, stop_reason.get_ref<const std::string&>(),
                      decoder.tool_calls_started > 0);
  if (!finish) return fail(finish.error());
  // A repeated stop reason is still validated above, but is not emitted twice.
  if (decoder.stream.finish_reason_sent) return StreamEvents{};
  decoder.stream.finish_reason_sent = true;
  return StreamEvents{chunk(decoder, Json::object(), std::move(*finish))};
}

StreamResult message_stop(AnthropicDecoder& decoder) {
  // Without a finish reason the client could not tell a complete reply from a cut-off one.
  if (!decoder.stream.finish_reason_sent)
    return fail("Anthropic stream ended without a finish reason");
  decoder.stream.terminal_sent = true;
  // Usage comes last because message_delta may still have refined it; the terminal event closes
  // the stream.
  return StreamEvents{make_usage_chunk(decoder.stream, ProviderProtocol::kAnthropic),
                      std::string(kTerminalEvent)};
}

}  // namespace

StreamResult decode_anthropic_event(AnthropicDecoder& decoder, const Json& event) {
  auto type = require_string_field(event, "type");
  if (!type) return fail(type.error());
  // Keep-alive pings carry no content.
  if (*type == "ping") return StreamEvents{};
  if (*type == "error") {
    // A provider error ends the stream with its error object as compact JSON.
    return fail("Anthropic stream error: " + platform::to_compact(member_or_null(event, "error")));
  }
  if (*type == "message_start") return message_start(decoder, event);
  if (*type == "content_block_start") return content_block_start(decoder, event);
  if (*type == "content_block_delta") return content_block_delta(decoder, event);
  if (*type == "content_block_stop") return content_block_stop(decoder, event);
  if (*type == "message_delta") return message_delta(decoder, event);
  if (*type == "message_stop") return message_stop(decoder);
  return fail("Unsupported Anthropic stream event: " + std::string(*type));
}

}  // namespace pellorin::provider_protocols
