/*
 * Closes a chat stream that has been converted into Responses events. finish_response_events first
 * rebuilds a whole chat completion from what the ResponsesEventWriter gathered: text, refusal,
 * reasoning, calls and replay parts. It converts that completion with chat_completion_to_response.
 * StreamedIndexes then maps each converted item back to the output index announced while
 * streaming, and message parts are re-sorted by content_part_order_key. The closing "done" events
 * are written per item in ascending output index, then the final response event. Every frame goes
 * through emit_event on the writer.
 */
#include "responses_protocol/stream_finish.hpp"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <ranges>
#include <utility>

#include "platform/error_text.hpp"
#include "platform/json_array.hpp"
#include "responses_protocol/response_object.hpp"
#include "responses_protocol/tool_identity.hpp"

namespace pellorin::responses_protocol {
namespace {

using platform::fail;
using platform::Json;
using platform::member_or_null;

// The completion the stream carried, in the form a whole reply would have had.
std::expected<Json, std::string> rebuilt_completion(const ResponsesEventWriter& writer) {
  // Calls are rebuilt in the writer's tool_calls order. One that never started, with no id or
  // name, fails the whole finish.
  Json calls = Json::array();
  for (const auto& [index, call] : writer.tool_calls) {
    if (!call.started) return fail("Function call ended without ID or name");
    calls.push_back(Json{{"function", {{"arguments", call.arguments}, {"name", call.name}}},
                         {"id", call.call_id},
                         {"type", "function"}});
  }
  Json message = Json::object();
  message["role"] = "assistant";
  // Empty gathered text becomes null content, as a reply with no text.
  message["content"] = writer.output_text.empty() ? Json() : Json(writer.output_text);
  message["tool_calls"] = std::move(calls);
  // A refusal or reasoning text is added only when non-empty, so the conversion does not make an
  // empty part or reasoning item from it.
  if (!writer.refusal_text.empty()) message["refusal"] = writer.refusal_text;
  if (!writer.reasoning_text.empty()) message["reasoning_content"] = writer.reasoning_text;
  // The replay parts go in the writer's replay_parts key order, as values only, under the recorded
  // protocol.
  if (writer.replay_protocol) {
    message["provider_content"] =
        Json{{"parts", main::json_array_from_values(writer.replay_parts | std::views::values)},
             {"protocol", *writer.replay_protocol}};
  }
  Json completion = Json::object();
  completion["id"] = writer.response_id;
  completion["created"] = writer.created;
  // finish_reason is dereferenced here. finish_response_events checks it before calling.
  completion["choices"] = Json::array(
      {Json{{"finish_reason", *writer.finish_reason}, {"message", std::move(message)}}});
  // Usage is copied as gathered, possibly null.
  completion["usage"] = writer.usage;
  return completion;
}

// Finds the output index each converted item was announced at. Two calls may share an id; each
// item takes the first call with its id, in chat tool-call order, that no earlier item took, so
// both keep their own announced index.
class StreamedIndexes {
 public:
  // For each call id, the output indexes of its calls are queued in tool_calls order.
  explicit StreamedIndexes(const ResponsesEventWriter& writer) : writer_(writer) {
    for (const auto& [index, call] : writer.tool_calls) {
      calls_by_id_[call.call_id].push_back(call.output_index);
    }
  }

  // A reasoning or message item returns the index the writer recorded for it. A function_call item
  // takes the oldest unclaimed index for its call_id. For example, two calls "c1" at output
  // indexes 2 and 4 give 2, then 4, then nullopt for a third. Any other type, or a missing id,
  // gives nullopt, which lay_out_items reports as a failure.
  std::optional<std::uint64_t> of(const Json& item) {
    const auto type = platform::string_member(item, "type");
    if (!type) return std::nullopt;
    if (*type == "reasoning") return writer_.reasoning_item;
    if (*type == "message") return writer_.message_item;
    if (*type != "function_call") return std::nullopt;
    const auto call_id = platform::string_member(item, "call_id");
    if (!call_id) return std::nullopt;
    const auto calls = calls_by_id_.find(*call_id);
    if (calls == calls_by_id_.end() || calls->second.empty()) return std::nullopt;
    const std::uint64_t output_index = calls->second.front();
    calls->second.pop_front();
    return output_index;
  }

 private:
  const ResponsesEventWriter& writer_;
  // Output indexes of the calls not matched yet, by call id, in ascending chat tool-call index.
  std::map<std::string_view, std::deque<std::uint64_t>, std::less<>> calls_by_id_;
};

std::expected<void, std::string> order_message_parts(const ContentPartIndexes& content_parts,
                                                     Json& item) {
  auto content = item.find("content");
  if (content == item.end() || !content->is_array()) return fail("content must be an array");
  // The sort is stable, so parts of one kind keep their converted order. A kind the stream never
  // opened sorts last.
  std::ranges::stable_sort(content->get_ref<Json::array_t&>(), {}, [&](const Json& part) {
    return content_part_order_key(content_parts, part);
  });
  return {};
}

// The converted items by the output index the stream announced them at.
std::expected<std::map<std::uint64_t, Json>, std::string> lay_out_items(
    const ResponsesEventWriter& writer, const Json& output) {
  StreamedIndexes indexes(writer);
  std::map<std::uint64_t, Json> items;
  for (const Json& converted : output) {
    const auto index = indexes.of(converted);
    if (!index) return fail("Output item is missing streamed index");
    Json item = converted;
    if (platform::is_object_with_type(item, "message")) {
      if (auto ok = order_message_parts(writer.content_parts, item); !ok) {
        return std::unexpected(ok.error());
      }
    }
    // Keyed by output index, so iterating items visits them in ascending announced order.
    items.insert_or_assign(*index, std::move(item));
  }
  return items;
}

// An event about one item: its "type", "output_index", "item_id" and the members given.
Json item_event(std::string_view type, std::uint64_t output_index, const Json& item,
                std::initializer_list<std::pair<const char*, Json>> members) {
  Json event = Json::object();
  event["type"] = type;
  event["output_index"] = output_index;
  // item_id is the item's "id", or null when the item has none.
  event["item_id"] = member_or_null(item, "id");
  for (const auto& [key, value] : members) event[key] = value;
  return event;
}

std::expected<void, std::string> close_message(ResponsesEventWriter& writer, EventFrames& frames,
                                               std::uint64_t output_index, const Json& item) {
  const Json& content = member_or_null(item, "content");
  if (!content.is_array()) return fail("content must be an array");
  for (std::size_t position = 0; position < content.size(); ++position) {
    const Json& part = content[position];
    // Any part other than output_text is closed as a refusal. Each part gets its text or refusal
    // "done" event, then content_part.done, both with the same content_index.
    const bool is_text = platform::is_object_with_type(part, "output_text");
    Json done =
        is_text ? item_event("response.output_text.done", output_index, item,
                             {{"content_index", position}, {"text", member_or_null(part, "text")}})
                : item_event(
                      "response.refusal.done", output_index, item,
                      {{"content_index", position}, {"refusal", member_or_null(part, "refusal")}});
    if (auto ok = emit_event(writer, frames, std::move(done)); !ok) return ok;
    if (auto ok = emit_event(writer, frames,
                             item_event("response.content_part.done", output_index, item,
                                        {{"content_index", position}, {"part", part}}));
        !ok) {
      return ok;
    }
  }
  return {};
}

std::expected<void, std::string> close_function_call(ResponsesEventWriter& writer,
                                                     EventFrames& frames,
                                                     std::uint64_t output_index, const Json& item) {
  auto name = platform::require_string_field(item, "name");
  if (!name) return std::unexpected(name.error());
  // For a custom tool, the decoded free text is sent as one input delta before arguments.done, and
  // only when it is non-empty. arguments.done is still sent for both kinds, with the wire
  // arguments.
  if (is_custom_tool(writer.tool_names, *name)) {
    auto arguments = platform::require_string_field(item, "arguments");
    if (!arguments) return std::unexpected(arguments.error());
    auto input = decode_custom_tool_input(*arguments);
    if (!input) return std::unexpected(input.error());
    if (!input->empty()) {
      if (auto ok = emit_event(writer, frames,
                               item_event("response.custom_tool_call_input.delta", output_index,
                                          item, {{"delta", std::move(*input)}}));
          !ok) {
        return ok;
      }
    }
  }
  return emit_event(
      writer, frames,
      item_event("response.function_call_arguments.done", output_index, item,
                 {{"name", *name}, {"arguments", member_or_null(item, "arguments")}}));
}

std::expected<void, std::string> close_reasoning(ResponsesEventWriter& writer, EventFrames& frames,
                                                 std::uint64_t output_index, const Json& item) {
  // With no reasoning text, for example a reasoning item holding only encrypted content, no
  // summary events are sent. output_item.done still follows.
  if (writer.reasoning_text.empty()) return {};
  if (auto ok = emit_event(writer, frames,
                           item_event("response.reasoning_summary_text.done", output_index, item,
                                      {{"summary_index", 0}, {"text", writer.reasoning_text}}));
      !ok) {
    return ok;
  }
  const Json& summary = member_or_null(item, "summary");
  // The first summary part is used, or null when the summary is empty or absent.
  const Json first = summary.is_array() && !summary.empty() ? summary.front() : Json();
  return emit_event(writer, frames,
                    item_event("response.reasoning_summary_part.done", output_index, item,
                               {{"summary_index", 0}, {"part", first}}));
}

std::expected<void, std::string> close_item(ResponsesEventWriter& writer, EventFrames& frames,
                                            std::uint64_t output_index, const Json& item) {
  // A default-constructed expected<void> holds success, so items of other types go straight to
  // output_item.done.
  std::expected<void, std::string> closed;
  if (platform::is_object_with_type(item, "message")) {
    closed = close_message(writer, frames, output_index, item);
  } else if (platform::is_object_with_type(item, "function_call")) {
    closed = close_function_call(writer, frames, output_index, item);
  } else if (platform::is_object_with_type(item, "reasoning")) {
    closed = close_reasoning(writer, frames, output_index, item);
  }
  if (!closed) return closed;
  Json done = Json::object();
  done["type"] = "response.output_item.done";
  done["output_index"] = output_index;
  done["item"] = item;
  return emit_event(writer, frames, std::move(done));
}

}  // namespace

EventFramesOrFailure finish_response_events(ResponsesEventWriter& writer) {
  // Checked first because rebuilt_completion dereferences finish_reason.
  if (!writer.finish_reason) return fail("Chat stream ended without finish_reason");
  auto completion = rebuilt_completion(writer);
  if (!completion) return std::unexpected(completion.error());
  auto response = chat_completion_to_response(*completion, writer.model, writer.replay_key);
  if (!response) return std::unexpected(response.error());
  auto output = response->find("output");
  if (output == response->end() || !output->is_array()) return fail("output must be an array");
  auto items = lay_out_items(writer, *output);
  if (!items) return std::unexpected(items.error());
  *output = main::json_array_from_values(*items | std::views::values);

  EventFrames frames;
  for (const auto& [output_index, item] : *items) {
    if (auto ok = close_item(writer, frames, output_index, item); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Only status "incomplete" selects response.incomplete. Any other status ends with
  // response.completed.
  const bool incomplete =
      platform::is_string_equal_to(platform::find_member(*response, "status"), "incomplete");
  Json last = Json::object();
  last["type"] = incomplete ? "response.incomplete" : "response.completed";
  last["response"] = std::move(*response);
  if (auto ok = emit_event(writer, frames, std::move(last)); !ok) {
    return std::unexpected(ok.error());
  }
  return frames;
}

std::uint64_t content_part_order_key(const ContentPartIndexes& content_parts, const Json& part) {
  const std::string_view kind =
      platform::is_object_with_type(part, "output_text") ? "content" : "refusal";
  // For example, with {"content": 1, "refusal": 0} a refusal part sorts before a text part. With
  // only "content" recorded, a refusal part gets the largest value and sorts after.
  const auto entry = content_parts.find(kind);
  return entry == content_parts.end() ? std::numeric_limits<std::uint64_t>::max() : entry->second;
}

}  // namespace pellorin::responses_protocol
