/*
 * Turns the bytes of a streamed chat-completions reply into numbered Responses event frames, with
 * all progress kept on one ResponsesEventWriter. chat_chunk_to_response_events cuts the bytes into
 * SSE payloads and hands each to payload_step. "[DONE]" appends the closing events from
 * finish_response_events. Any other payload is parsed, and chunk_step either sends an upstream
 * error event or starts the response on the first chunk, records usage and finish_reason, and
 * passes the single choice's delta to delta_steps. Items open lazily and take output indexes in
 * the order they are first seen. Every event goes through emit_event, so frames leave numbered in
 * the order they were built.
 */
#include "responses_protocol/event_writer.hpp"

#include <iterator>
#include <utility>

#include "platform/error_text.hpp"
#include "platform/sse_frames.hpp"
#include "responses_protocol/stream_finish.hpp"
#include "responses_protocol/tool_identity.hpp"

namespace pellorin::responses_protocol {
namespace {

using platform::fail;
using platform::find_member;
using platform::Json;
using platform::member_or_null;

// Compared against a whole SSE data payload, not a substring of one.
constexpr std::string_view kTerminalMarker = "[DONE]";

// A missing member (null pointer) and a JSON null are treated alike.
bool has_value(const Json* value) { return value != nullptr && !value->is_null(); }

// Item ids are stems of response_id, which is set from the first chunk, so every event of one item
// carries the same id.
std::string message_id(const ResponsesEventWriter& writer) {
  return writer.response_id + "_message";
}
std::string reasoning_id(const ResponsesEventWriter& writer) {
  return writer.response_id + "_reasoning";
}

// The item receives the next output index and is announced at once.
std::expected<std::uint64_t, std::string> open_item(ResponsesEventWriter& writer,
                                                    EventFrames& frames, Json item) {
  // Post-increment: the first item opened gets 0, the next 1. If emitting fails, the index is
  // still used up.
  const std::uint64_t index = writer.next_output_index++;
  Json event = Json::object();
  event["item"] = std::move(item);
  event["output_index"] = index;
  event["type"] = "response.output_item.added";
  if (auto ok = emit_event(writer, frames, std::move(event)); !ok)
    return std::unexpected(ok.error());
  return index;
}

std::expected<void, std::string> open_reasoning_item(ResponsesEventWriter& writer,
                                                     EventFrames& frames) {
  // At most one reasoning item per response. Provider content and reasoning deltas both come here,
  // and whichever arrives first opens it.
  if (writer.reasoning_item) return {};
  auto index = open_item(
      writer, frames,
      Json{{"id", reasoning_id(writer)}, {"summary", Json::array()}, {"type", "reasoning"}});
  if (!index) return std::unexpected(index.error());
  writer.reasoning_item = *index;
  return {};
}

// The upstream failure as the client's "error" event.
Json upstream_error_event(const Json& chunk, const Json& error) {
  // The code comes from error.code, else error.type, else "upstream_error". For example
  // {"type":"rate_limit","message":"slow"} gives code "rate_limit" and message "slow". Without a
  // string message, the compact JSON of the whole error becomes the message.
  Json event = Json::object();
  event["type"] = "error";
  if (auto code = platform::string_member(error, "code")) {
    event["code"] = *code;
  } else if (auto type = platform::string_member(error, "type")) {
    event["code"] = *type;
  } else {
    event["code"] = "upstream_error";
  }
  if (auto message = platform::string_member(error, "message")) {
    event["message"] = *message;
  } else {
    event["message"] = platform::to_compact(error);
  }
  event["param"] = member_or_null(error, "param");
  // error_details is read from the chunk itself, beside "error", not from inside it.
  if (const Json* details = find_member(chunk, "error_details")) event["error_details"] = *details;
  return event;
}

std::expected<void, std::string> start_response(ResponsesEventWriter& writer, EventFrames& frames,
                                                const Json& chunk) {
  // A first chunk without a string id fails the stream before any event goes out.
  auto id = platform::require_string_field(chunk, "id");
  if (!id) return std::unexpected(id.error());
  writer.response_id = *id;
  writer.created = member_or_null(chunk, "created");
  writer.started = true;
  // Both start events carry the same snapshot, since it reads only fields that are fixed once the
  // response starts.
  for (const char* type : {"response.created", "response.in_progress"}) {
    if (auto ok = emit_event(writer, frames,
                             Json{{"response", response_snapshot(writer)}, {"type", type}});
        !ok) {
      return ok;
    }
  }
  return {};
}

// Provider reasoning pieces, gathered by index for sealing at the end. Signature pieces are
// concatenated onto the part of their index in arrival order.
std::expected<void, std::string> provider_content_step(ResponsesEventWriter& writer,
                                                       EventFrames& frames, const Json& content) {
  const auto protocol = platform::string_member(content, "protocol");
  if (!protocol) return fail("protocol must be a string");
  // The first piece fixes the protocol, and every later piece must repeat it.
  if (writer.replay_protocol && *writer.replay_protocol != *protocol) {
    return fail("Native replay protocol changed midstream");
  }
  writer.replay_protocol = std::string(*protocol);
  const auto index = platform::as_unsigned(find_member(content, "index"));
  if (!index) return fail("Native replay part lacks index");
  if (const Json* part = find_member(content, "part")) {
    // A new part replaces the old one together with the signature gathered for it.
    writer.replay_parts[*index] = *part;
  }
  // A signature needs a part already stored under its index. A part stored as null becomes an
  // empty object so the signature can be attached.
  if (const Json* signature = find_member(content, "signature")) {
    const auto stored = writer.replay_parts.find(*index);
    if (stored == writer.replay_parts.end()) {
      return fail("Native replay signature lacks original part");
    }
    if (!signature->is_string()) return fail("Native replay signature must be text");
    Json& part = stored->second;
    if (part.is_null()) part = Json::object();
    if (!part.is_object()) return fail("Native replay signature requires an object part");
    const auto earlier = platform::string_member(part, "signature");
    // For example, signatures "ab" then "cd" on index 2 leave "abcd" on part 2.
    std::string joined = earlier ? std::string(*earlier) : std::string();
    joined += signature->get_ref<const std::string&>();
    part["signature"] = std::move(joined);
  }
  // Without a replay key the parts are still gathered, but no reasoning item opens for them.
  if (writer.replay_key) return open_reasoning_item(writer, frames);
  return {};
}

struct TextField {
  std::string_view field;      // the delta member
  std::string_view part_type;  // the content part it fills
};
// Content is handled before refusal, so when one delta carries both, the text part gets content
// index 0.
constexpr TextField kTextFields[] = {{"content", "output_text"}, {"refusal", "refusal"}};

Json empty_part(const TextField& text) {
  if (text.part_type == "output_text") {
    return Json{{"annotations", Json::array()}, {"text", ""}, {"type", "output_text"}};
  }
  return Json{{"refusal", ""}, {"type", "refusal"}};
}

std::expected<void, std::string> text_step(ResponsesEventWriter& writer, EventFrames& frames,
                                           const Json& delta, const TextField& text) {
  const auto piece = platform::string_member(delta, text.field);
  // A missing or empty piece produces nothing, so a delta with content "" opens no message item.
  if (!piece || piece->empty()) return {};
  if (!writer.message_item) {
    auto index = open_item(writer, frames,
                           Json{{"content", Json::array()},
                                {"id", message_id(writer)},
                                {"role", "assistant"},
                                {"status", "in_progress"},
                                {"type", "message"}});
    if (!index) return std::unexpected(index.error());
    writer.message_item = *index;
  }
  auto part = writer.content_parts.find(text.field);
  if (part == writer.content_parts.end()) {
    // The content index is the map's size before insertion: the first kind seen gets 0, the second
    // 1.
    part = writer.content_parts.emplace(std::string(text.field), writer.content_parts.size()).first;
    Json added = Json::object();
    added["content_index"] = part->second;
    added["item_id"] = message_id(writer);
    added["output_index"] = *writer.message_item;
    added["part"] = empty_part(text);
    added["type"] = "response.content_part.added";
    if (auto ok = emit_event(writer, frames, std::move(added)); !ok) return ok;
  }
  (text.part_type == "output_text" ? writer.output_text : writer.refusal_text).append(*piece);
  Json event = Json::object();
  event["content_index"] = part->second;
  event["delta"] = *piece;
  event["item_id"] = message_id(writer);
  event["output_index"] = *writer.message_item;
  event["type"] = "response." + std::string(text.part_type) + ".delta";
  return emit_event(writer, frames, std::move(event));
}

std::expected<void, std::string> reasoning_step(ResponsesEventWriter& writer, EventFrames& frames,
                                                const Json& delta) {
  const auto piece = platform::string_member(delta, "reasoning_content");
  if (!piece || piece->empty()) return {};
  if (auto ok = open_reasoning_item(writer, frames); !ok) return ok;
  // Only one summary part is ever opened, always at summary_index 0.
  if (!writer.summary_part_open) {
    writer.summary_part_open = true;
    Json added = Json::object();
    added["item_id"] = reasoning_id(writer);
    added["output_index"] = *writer.reasoning_item;
    added["part"] = Json{{"text", ""}, {"type", "summary_text"}};
    added["summary_index"] = 0;
    added["type"] = "response.reasoning_summary_part.added";
    if (auto ok = emit_event(writer, frames, std::move(added)); !ok) return ok;
  }
  writer.reasoning_text.append(*piece);
  Json event = Json::object();
  event["delta"] = *piece;
  event["item_id"] = reasoning_id(writer);
  event["output_index"] = *writer.reasoning_item;
  event["summary_index"] = 0;
  event["type"] = "response.reasoning_summary_text.delta";
  return emit_event(writer, frames, std::move(event));
}

// An id or name piece gathers until the call starts; afterwards only a repeat of the whole value
// (or an empty piece) is accepted.
std::expected<void, std::string> gather_identity(std::string& gathered, const Json& piece,
                                                 bool started, std::string_view changed) {
  // A non-string piece, such as null or a missing member, is ignored.
  if (!piece.is_string()) return {};
  const std::string& text = piece.get_ref<const std::string&>();
  if (!started) {
    gathered += text;
  } else if (!text.empty() && text != gathered) {
    return fail(std::string(changed));
  }
  return {};
}

std::expected<void, std::string> tool_call_step(ResponsesEventWriter& writer, EventFrames& frames,
                                                const Json& element) {
  if (const Json* type = find_member(element, "type"); has_value(type) && *type != "function") {
    return fail("Only function tool deltas are representable");
  }
  const auto index = platform::as_unsigned(find_member(element, "index"));
  if (!index) return fail("Tool delta is missing index");
  // The output index is reserved the first time the chat index is seen, before the call can be
  // announced. If a message item already holds 0, the call gets 1, even if text items open while
  // its id and name are still arriving.
  auto [found, fresh] = writer.tool_calls.try_emplace(*index);
  ToolCallState& call = found->second;
  if (fresh) call.output_index = writer.next_output_index++;

  const Json& function = member_or_null(element, "function");
  if (auto ok = gather_identity(call.call_id, member_or_null(element, "id"), call.started,
                                "Function call ID changed after arguments began");
      !ok) {
    return ok;
  }
  if (auto ok = gather_identity(call.name, member_or_null(function, "name"), call.started,
                                "Function name changed after arguments began");
      !ok) {
    return ok;
  }
  if (const Json* arguments = find_member(function, "arguments"); has_value(arguments)) {
    if (!arguments->is_string()) return fail("Function argument delta must be a string");
    call.arguments += arguments->get_ref<const std::string&>();
  }

  // Nothing is announced until id, name and some argument text are all non-empty.
  if (!call.started && (call.call_id.empty() || call.name.empty() || call.arguments.empty())) {
    return {};
  }
  const bool starts_now = !call.started;
  call.started = true;
  // For example, if "{\"a\"" gathered before the start, the first delta is that whole text. A
  // later ":1}" then goes out alone, since emitted is 4.
  const std::string_view pending = std::string_view(call.arguments).substr(call.emitted);
  call.emitted = call.arguments.size();
  const std::string item_id = "fc_" + call.call_id;
  if (starts_now) {
    Json item = Json::object();
    item["arguments"] = "";
    item["call_id"] = call.call_id;
    item["id"] = item_id;
    item["name"] = call.name;
    item["status"] = "in_progress";
    item["type"] = "function_call";
    Json added = Json::object();
    added["item"] = std::move(item);
    added["output_index"] = call.output_index;
    added["type"] = "response.output_item.added";
    if (auto ok = emit_event(writer, frames, std::move(added)); !ok) return ok;
  }
  // A custom tool's input is known only once its envelope is complete, at the finish.
  if (pending.empty() || is_custom_tool(writer.tool_names, call.name)) return {};
  Json event = Json::object();
  event["delta"] = pending;
  event["item_id"] = item_id;
  event["output_index"] = call.output_index;
  event["type"] = "response.function_call_arguments.delta";
  return emit_event(writer, frames, std::move(event));
}

std::expected<void, std::string> delta_steps(ResponsesEventWriter& writer, EventFrames& frames,
                                             const Json& delta) {
  // The order is fixed: provider content, then text and refusal, then reasoning, then tool calls.
  // Events of one delta come out in this order.
  if (const Json* content = find_member(delta, "provider_content"); has_value(content)) {
    if (auto ok = provider_content_step(writer, frames, *content); !ok) return ok;
  }
  for (const TextField& text : kTextFields) {
    if (auto ok = text_step(writer, frames, delta, text); !ok) return ok;
  }
  if (auto ok = reasoning_step(writer, frames, delta); !ok) return ok;
  // A tool_calls member that is not an array is ignored rather than refused.
  if (const Json* calls = find_member(delta, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const Json& element : *calls) {
      if (auto ok = tool_call_step(writer, frames, element); !ok) return ok;
    }
  }
  return {};
}

bool is_choice_index_zero(const Json& choice) {
  const Json* index = find_member(choice, "index");
  // A choice without an index counts as index zero.
  if (index == nullptr) return true;
  const auto value = platform::as_unsigned(index);
  return value && *value == 0;
}

// One chunk other than "[DONE]", while the writer is not terminal.
std::expected<void, std::string> chunk_step(ResponsesEventWriter& writer, EventFrames& frames,
                                            const Json& chunk) {
  // This is checked before the start, so an error in the first chunk sends only the error event,
  // without response.created.
  if (const Json* error = find_member(chunk, "error"); has_value(error)) {
    if (auto ok = emit_event(writer, frames, upstream_error_event(chunk, *error)); !ok) return ok;
    writer.terminal = true;
    return {};
  }
  if (!writer.started) {
    if (auto ok = start_response(writer, frames, chunk); !ok) return ok;
  }
  // Each non-null usage replaces the previous one, so the last one reported wins.
  if (const Json* usage = find_member(chunk, "usage"); has_value(usage)) writer.usage = *usage;
  auto choices = platform::require_array_field(chunk, "choices");
  if (!choices) return std::unexpected(choices.error());
  const Json& list = choices->get();
  if (list.size() > 1) return fail("Responses requires one streamed chat choice");
  // An empty choices list, as in a usage-only chunk, is accepted after usage is recorded.
  if (list.empty()) return {};
  const Json& choice = list.front();
  if (!is_choice_index_zero(choice)) return fail("Responses requires choice index zero");
  // A later string finish_reason overwrites an earlier one, and a null one leaves it unchanged.
  if (auto reason = platform::string_member(choice, "finish_reason")) {
    writer.finish_reason = std::string(*reason);
  }
  return delta_steps(writer, frames, member_or_null(choice, "delta"));
}

std::expected<void, std::string> payload_step(ResponsesEventWriter& writer, EventFrames& frames,
                                              std::string_view payload) {
  if (payload == kTerminalMarker) {
    // A repeated "[DONE]", or one after an error event, adds nothing.
    if (writer.terminal) return {};
    auto closing = finish_response_events(writer);
    if (!closing) return std::unexpected(closing.error());
    frames.insert(frames.end(), std::make_move_iterator(closing->begin()),
                  std::make_move_iterator(closing->end()));
    writer.terminal = true;
    return {};
  }
  // Any chunk after the writer is terminal fails the stream.
  if (writer.terminal) return fail("Chat event after terminal marker");
  auto chunk = platform::parse_json(payload);
  if (!chunk) return fail("Invalid chat SSE: " + chunk.error().text());
  return chunk_step(writer, frames, *chunk);
}

}  // namespace

std::expected<void, std::string> emit_event(ResponsesEventWriter& writer, EventFrames& frames,
                                            Json event) {
  auto frame = frame_with_tool_identities(writer, std::move(event));
  if (!frame) return std::unexpected(frame.error());
  frames.push_back(std::move(*frame));
  return {};
}

EventFramesOrFailure chat_chunk_to_response_events(ResponsesEventWriter& writer,
                                                   std::string_view bytes) {
  // The chat stream is the relay's own, its framing checked already: a fault here ends the
  // stream with nothing of the read.
  auto payloads = platform::split_sse_frames(writer.sse_buffer, bytes);
  // A framing failure returns before any payload of these bytes is converted.
  if (payloads.failure) return std::unexpected(std::move(*payloads.failure));
  EventFrames frames;
  for (const std::string& payload : payloads.events) {
    // The first failing payload discards this call's frames, including those already built for
    // earlier payloads in the same bytes.
    if (auto ok = payload_step(writer, frames, payload); !ok) return std::unexpected(ok.error());
  }
  return frames;
}

// The output list is always empty here and the usage null; only id, created and model come from
// the writer.
Json response_snapshot(const ResponsesEventWriter& writer) {
  Json response = Json::object();
  response["created_at"] = writer.created;
  response["error"] = nullptr;
  response["id"] = writer.response_id;
  response["incomplete_details"] = nullptr;
  response["model"] = writer.model;
  response["object"] = "response";
  response["output"] = Json::array();
  response["status"] = "in_progress";
  response["store"] = false;
  response["usage"] = nullptr;
  return response;
}

}  // namespace pellorin::responses_protocol
