/*
 * Decodes the SSE byte stream of a Responses-native upstream into chat.completion.chunk frames.
 * decode_responses_stream cuts frames with for_each_sse_payload, keeping partial bytes in
 * state.sse_buffer. Each payload goes to decode_payload, which parses it and dispatches on its
 * "type" in handle_event. Text, refusal and reasoning deltas become choice-0 deltas. Function-call
 * items receive chat tool-call indices, recorded in tool_indices so that later argument deltas can
 * find them. The completed or incomplete response is converted whole for the finish reason and
 * usage. state.terminal, once set by a completion, failure or error event, lets only "[DONE]"
 * follow.
 */
#include "responses_protocol/responses_stream.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/sse_frames.hpp"
#include "responses_protocol/native_reply.hpp"

namespace pellorin::responses_protocol {
namespace {

using platform::find_member;
using platform::Json;
using platform::member_or_null;
using platform::require_string_field;

using Events = std::vector<std::string>;
using Step = std::expected<void, std::string>;

// kDone is compared against a bare payload, while kDoneEvent is the full frame written to the
// client.
constexpr std::string_view kDone = "[DONE]";
constexpr std::string_view kDoneEvent = "data: [DONE]\n\n";

std::string error_event(const Json& body) { return platform::sse_frames::json_data_frame(body); }

// Events whose content reaches the client through other events, or not at all.
bool is_ignored_event(std::string_view type) {
  // These types produce no chunk. A type that handle_event neither handles nor finds here fails
  // the stream.
  static constexpr std::string_view kIgnored[] = {
      "response.output_text.done",
      "response.output_item.done",
      "response.content_part.added",
      "response.content_part.done",
      "response.refusal.done",
      "response.reasoning_text.done",
      "response.reasoning_summary_part.added",
      "response.reasoning_summary_part.done",
      "response.reasoning_summary_text.done",
      "response.function_call_arguments.done",
  };
  return std::find(std::begin(kIgnored), std::end(kIgnored), type) != std::end(kIgnored);
}

// Accepts unsigned or non-negative signed integers. For example, 3 gives 3, while -1, 2.5 or a
// missing index fail.
std::expected<std::uint64_t, std::string> output_index(const Json& event) {
  const Json& index = member_or_null(event, "output_index");
  if (index.is_number_unsigned()) return index.get<std::uint64_t>();
  if (index.is_number_integer() && index.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(index.get<std::int64_t>());
  }
  return std::unexpected(std::string("Missing output_index"));
}

// The id is required. created_at is copied as it stands, even null, replacing the default 0 that
// chunks carry before this event.
Step update_identity(ResponsesStreamState& state, const Json& event) {
  const Json& response = member_or_null(event, "response");
  auto id = require_string_field(response, "id");
  if (!id) return std::unexpected(id.error());
  state.id = std::string(*id);
  state.created = member_or_null(response, "created_at");
  return {};
}

Step emit_delta(const ResponsesStreamState& state, const Json& event, const char* key,
                Events& out) {
  auto delta = require_string_field(event, "delta");
  if (!delta) return std::unexpected(delta.error());
  // A plain delta chunk with a null finish_reason, for example {"content": "Hi"}.
  out.push_back(make_responses_chunk(state, Json{{key, *delta}}, nullptr, nullptr));
  return {};
}

Step handle_item_added(ResponsesStreamState& state, const Json& event, Events& out) {
  const Json& item = member_or_null(event, "item");
  auto type = require_string_field(item, "type");
  if (!type) return std::unexpected(type.error());
  // Message and reasoning items announce nothing. Their text arrives later through delta events.
  if (*type == "message" || *type == "reasoning") return {};
  if (*type != "function_call") {
    return std::unexpected("Unsupported Responses streamed item: " + std::string(*type));
  }
  auto output = output_index(event);
  if (!output) return std::unexpected(output.error());
  // Chat indices follow arrival order, not output index: function items announced at output
  // indexes 1 and 3 get chat indices 0 and 1. The counter moves even if call_id or name then
  // fails.
  const std::uint64_t index = state.tool_calls_started++;
  state.tool_indices[*output] = index;
  auto call_id = require_string_field(item, "call_id");
  if (!call_id) return std::unexpected(call_id.error());
  auto name = require_string_field(item, "name");
  if (!name) return std::unexpected(name.error());
  // The first chunk of a call carries its id, its name and empty arguments. Later argument pieces
  // carry only the index and text.
  Json call = {{"function", Json{{"arguments", ""}, {"name", *name}}},
               {"id", *call_id},
               {"index", index},
               {"type", "function"}};
  out.push_back(make_responses_chunk(state, Json{{"tool_calls", Json::array({std::move(call)})}},
                                     nullptr, nullptr));
  return {};
}

Step handle_arguments_delta(const ResponsesStreamState& state, const Json& event, Events& out) {
  auto output = output_index(event);
  if (!output) return std::unexpected(output.error());
  // An arguments delta is accepted only at an output index that a function_call item already
  // claimed.
  const auto found = state.tool_indices.find(*output);
  if (found == state.tool_indices.end()) {
    return std::unexpected(std::string("Function delta before function item"));
  }
  auto delta = require_string_field(event, "delta");
  if (!delta) return std::unexpected(delta.error());
  Json piece = {{"function", Json{{"arguments", *delta}}}, {"index", found->second}};
  out.push_back(make_responses_chunk(state, Json{{"tool_calls", Json::array({std::move(piece)})}},
                                     nullptr, nullptr));
  return {};
}

// The finish reason and usage come from converting the final response whole, so a streamed
// reply ends exactly as the same reply fetched whole would.
Step handle_completion(ResponsesStreamState& state, const Json& event, Events& out) {
  const Json& response = member_or_null(event, "response");
  // If the converted completion carries an error, it is sent as an error frame and ends the stream
  // with no finish chunk and no "[DONE]".
  auto converted = native_response_to_chat_completion(response, state.model);
  if (!converted) return std::unexpected(converted.error());
  const Json& completion = *converted;
  if (find_member(completion, "error") != nullptr) {
    out.push_back(error_event(completion));
    state.terminal = true;
    return {};
  }
  // Stays null when the converted completion has no choices.
  Json finish_reason = nullptr;
  if (const Json& choices = member_or_null(completion, "choices");
      choices.is_array() && !choices.empty()) {
    finish_reason = member_or_null(choices.front(), "finish_reason");
  }
  // The finish reason rides on an empty delta. Usage follows in its own chunk with empty choices,
  // and only when the upstream response reported usage.
  out.push_back(make_responses_chunk(state, Json::object(), finish_reason, nullptr));
  if (!member_or_null(response, "usage").is_null()) {
    out.push_back(
        make_responses_chunk(state, nullptr, nullptr, member_or_null(completion, "usage")));
  }
  // The client's "[DONE]" is written here. The upstream's own "[DONE]" later only passes the
  // terminal check and adds nothing.
  out.emplace_back(kDoneEvent);
  state.terminal = true;
  return {};
}

Step handle_event(ResponsesStreamState& state, const Json& event, std::string_view type,
                  Events& out) {
  if (type == "response.created") {
    if (auto ok = update_identity(state, event); !ok) return ok;
    // The role chunk goes out only on "response.created", once the id and created values are
    // known.
    out.push_back(make_responses_chunk(state, Json{{"role", "assistant"}}, nullptr, nullptr));
    return {};
  }
  if (type == "response.in_progress") return update_identity(state, event);
  if (type == "response.output_text.delta") return emit_delta(state, event, "content", out);
  if (type == "response.refusal.delta") return emit_delta(state, event, "refusal", out);
  if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    return emit_delta(state, event, "reasoning_content", out);
  }
  if (type == "response.output_item.added") return handle_item_added(state, event, out);
  if (type == "response.function_call_arguments.delta") {
    return handle_arguments_delta(state, event, out);
  }
  if (type == "response.completed" || type == "response.incomplete") {
    return handle_completion(state, event, out);
  }
  // The error is taken from response.error. No "[DONE]" is written after a failure.
  if (type == "response.failed") {
    state.terminal = true;
    out.push_back(
        error_event(Json{{"error", member_or_null(member_or_null(event, "response"), "error")}}));
    return {};
  }
  if (type == "error") {
    state.terminal = true;
    // A bare error event is forwarded whole under "error".
    out.push_back(error_event(Json{{"error", event}}));
    return {};
  }
  if (is_ignored_event(type)) return {};
  return std::unexpected("Unsupported Responses stream event: " + std::string(type));
}

Step decode_payload(ResponsesStreamState& state, std::string_view payload, Events& out) {
  // "[DONE]" before a terminal event fails. After one, it is accepted and emits nothing.
  if (payload == kDone) {
    if (!state.terminal) {
      return std::unexpected(std::string("Responses stream ended without terminal event"));
    }
    return {};
  }
  // Any payload other than "[DONE]" after the terminal event fails, even in a later read.
  if (state.terminal) return std::unexpected(std::string("Responses event after terminal event"));
  auto event = platform::parse_json(payload);
  if (!event) {
    return std::unexpected("Invalid Responses event: " + event.error().text());
  }
  auto type = require_string_field(*event, "type");
  if (!type) return std::unexpected(type.error());
  return handle_event(state, *event, *type, out);
}

}  // namespace

platform::EventFeed decode_responses_stream(ResponsesStreamState& state, std::string_view bytes) {
  platform::EventFeed fed;
  auto decoded = platform::for_each_sse_payload(state.sse_buffer, bytes,
                                                [&](const std::string& payload, std::string_view) {
                                                  return decode_payload(state, payload, fed.events);
                                                });
  if (decoded) return fed;
  // Together with the collected events and the failure text, state.terminal tells failed_read
  // whether those events already end a finished reply.
  return platform::failed_read(std::move(fed.events), std::move(decoded.error()), state.terminal);
}

std::string make_responses_chunk(const ResponsesStreamState& state, const platform::Json& delta,
                                 const platform::Json& finish_reason, const platform::Json& usage) {
  Json chunk = Json::object();
  chunk["choices"] =
      delta.is_null()
          ? Json::array()
          : Json::array({Json{{"delta", delta}, {"finish_reason", finish_reason}, {"index", 0}}});
  // Until a "response.created" or "response.in_progress" event sets them, chunks carry created 0
  // and an empty id.
  chunk["created"] = state.created;
  chunk["id"] = state.id;
  chunk["model"] = state.model;
  chunk["object"] = "chat.completion.chunk";
  if (!usage.is_null()) chunk["usage"] = usage;
  return platform::sse_frames::json_data_frame(chunk);
}

}  // namespace pellorin::responses_protocol
