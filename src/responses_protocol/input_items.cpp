/*
 * Converts a Responses request body into a chat-completions request body. responses_body_to_chat
 * first rejects unknown top-level members and the stateful options chat cannot honour.
 * history_messages then builds the message list from instructions and input, and the remaining
 * options are moved or converted into their chat members. Input items are dispatched by type.
 * Reasoning, assistant messages and function calls fold into the last assistant message when one
 * is there, so one earlier turn becomes one chat message. Sealed reasoning is opened with the
 * replay key, and its metadata members are written onto that message.
 */
#include "responses_protocol/input_items.hpp"

#include <array>
#include <utility>

#include "responses_protocol/content_parts.hpp"
#include "responses_protocol/conversion_checks.hpp"
#include "responses_protocol/strict_checks.hpp"

namespace pellorin::responses_protocol {
namespace {

using platform::find_member;
using platform::is_string_equal_to;
using platform::Json;
using platform::member_or_null;
using platform::require_array_field;
using platform::require_string_field;

using Step = std::expected<void, std::string>;

// Every top-level member accepted. Several are listed only so refuse_stateful_members can refuse
// them with a clearer message.
constexpr std::array<std::string_view, 24> kBodyMembers = {"model",
                                                           "input",
                                                           "instructions",
                                                           "stream",
                                                           "max_output_tokens",
                                                           "temperature",
                                                           "top_p",
                                                           "tools",
                                                           "tool_choice",
                                                           "parallel_tool_calls",
                                                           "reasoning",
                                                           "text",
                                                           "user",
                                                           "metadata",
                                                           "store",
                                                           "background",
                                                           "previous_response_id",
                                                           "conversation",
                                                           "truncation",
                                                           "service_tier",
                                                           "include",
                                                           "stream_options",
                                                           "prompt_cache_key",
                                                           "client_metadata"};
// Written to the chat request unchanged, whatever their type.
constexpr std::array<std::string_view, 7> kCopiedMembers = {
    "stream", "temperature", "top_p", "parallel_tool_calls", "user", "metadata", "service_tier"};
// "phase" is allowed here but checked further in append_message_item.
constexpr std::array<std::string_view, 6> kMessageItemMembers = {"type", "role",   "content",
                                                                 "id",   "status", "phase"};
constexpr std::array<std::string_view, 6> kFunctionCallItemMembers = {
    "type", "id", "call_id", "name", "arguments", "status"};
constexpr std::array<std::string_view, 5> kFunctionOutputItemMembers = {"type", "id", "call_id",
                                                                        "output", "status"};
constexpr std::array<std::string_view, 6> kReasoningItemMembers = {
    "type", "id", "summary", "content", "encrypted_content", "status"};
constexpr std::array<std::string_view, 2> kReasoningPartMembers = {"type", "text"};
// The only members a replay envelope's metadata may hold.
constexpr std::array<std::string_view, 2> kReplayMetadataMembers = {"provider_content",
                                                                    "reasoning_content"};
constexpr std::array<std::string_view, 2> kReasoningMembers = {"effort", "summary"};
constexpr std::array<std::string_view, 1> kTextMembers = {"format"};
constexpr std::array<std::string_view, 5> kFunctionToolMembers = {"type", "name", "description",
                                                                  "parameters", "strict"};

// A member present as null counts as absent.
bool present_and_not_null(const Json* value) { return value != nullptr && !value->is_null(); }

// Members that only a provider keeping conversation state could honour, and options chat has no
// place for. Each is refused rather than dropped, so the client learns why.
Step refuse_stateful_members(const Json& body) {
  if (present_and_not_null(find_member(body, "previous_response_id"))) {
    return std::unexpected(
        "previous_response_id requires stored provider state; submit complete input history");
  }
  if (present_and_not_null(find_member(body, "conversation"))) {
    return std::unexpected(
        "conversation requires stored provider state; submit complete input history");
  }
  // store and background pass only when absent or false.
  if (const Json* store = find_member(body, "store"); store && !platform::is_json_false(store)) {
    return std::unexpected("store is unsupported by the stateless router");
  }
  if (const Json* background = find_member(body, "background");
      background && !platform::is_json_false(background)) {
    return std::unexpected("background is unsupported by the stateless router");
  }
  // truncation passes only when absent or "disabled".
  if (const Json* truncation = find_member(body, "truncation");
      truncation && !is_string_equal_to(truncation, "disabled")) {
    return std::unexpected("Automatic Responses truncation is unsupported");
  }
  if (const Json* include = find_member(body, "include");
      include && (!include->is_array() || include_has_other_than_encrypted_reasoning(
                                              include->get_ref<const Json::array_t&>()))) {
    return std::unexpected("Responses include fields are not representable by chat");
  }
  // Refused even when null, unlike previous_response_id and conversation.
  if (find_member(body, "stream_options") != nullptr) {
    return std::unexpected("Responses stream_options are not representable by chat");
  }
  if (const Json* key = find_member(body, "prompt_cache_key"); key && !key->is_string()) {
    return std::unexpected("prompt_cache_key must be a string");
  }
  if (const Json* metadata = find_member(body, "client_metadata");
      metadata && (!metadata->is_object() ||
                   map_has_non_string_value(metadata->get_ref<const Json::object_t&>()))) {
    return std::unexpected("client_metadata must be an object containing strings");
  }
  return {};
}

// Null on an empty list, so callers start a new message instead of merging.
Json* last_message(Json::array_t& messages) {
  return messages.empty() ? nullptr : &messages.back();
}

// Writes every member of `from` into the object `into`, replacing members of the same key.
void write_members(Json&& from, Json& into) {
  for (auto& [key, value] : from.get_ref<Json::object_t&>()) into[key] = std::move(value);
}

bool is_message_role(std::string_view role) {
  return role == "user" || role == "system" || role == "assistant" || role == "developer";
}

Step append_message_item(const Json& item, Json::array_t& messages) {
  if (auto ok = reject_unknown_fields(item, kMessageItemMembers); !ok) return ok;
  auto role = require_string_field(item, "role");
  if (!role) return std::unexpected(role.error());
  if (!is_message_role(*role)) {
    return std::unexpected("Unsupported Responses role: " + std::string(*role));
  }
  // A null phase is accepted on any role; a non-null one only on assistant, with one of the two
  // values.
  if (const Json* phase = find_member(item, "phase"); present_and_not_null(phase)) {
    if (*role != "assistant" ||
        !(is_string_equal_to(phase, "final_answer") || is_string_equal_to(phase, "commentary"))) {
      return std::unexpected("Message phase requires an assistant commentary or final_answer");
    }
  }
  auto message = message_item_to_chat(item, *role);
  if (!message) return std::unexpected(message.error());
  // The reasoning of an earlier reply and the answer that followed it were one chat message.
  Json* last = last_message(messages);
  // When the last message is one that assistant_reasoning_only_message picks out, this message's
  // members are written over it instead of being added after it.
  if (last != nullptr && assistant_reasoning_only_message(*role, *last) != nullptr) {
    write_members(std::move(*message), *last);
  } else {
    messages.push_back(std::move(*message));
  }
  return {};
}

// The replay metadata sealed in a reasoning item, or null when it carries none.
std::expected<Json, std::string> open_sealed_reasoning(const Json& item,
                                                       const ReplayKey* replay_key) {
  // An absent or null envelope needs no key and yields null metadata.
  const Json& envelope = member_or_null(item, "encrypted_content");
  if (envelope.is_null()) return Json();
  if (replay_key == nullptr) {
    return std::unexpected(
        "Encrypted reasoning cannot be represented by chat history without a replay context");
  }
  if (!envelope.is_string()) return std::unexpected("encrypted_content must be a string");
  auto metadata = open_replay_envelope(*replay_key, envelope.get_ref<const std::string&>());
  if (!metadata) return std::unexpected(metadata.error());
  if (auto ok = reject_unknown_fields(*metadata, kReplayMetadataMembers); !ok) {
    return std::unexpected(ok.error());
  }
  // reasoning_content is optional in the metadata, but provider_content is required.
  if (!metadata->contains("provider_content")) {
    return std::unexpected("Replay envelope lacks provider metadata");
  }
  return metadata;
}

Step append_reasoning_item(const Json& item, const ReplayKey* replay_key, Json::array_t& messages) {
  auto metadata = open_sealed_reasoning(item, replay_key);
  if (!metadata) return std::unexpected(metadata.error());
  // The item's allowed members include "encrypted_content", so it needs no removing first.
  auto text = reasoning_item_to_chat(item);
  if (!text) return std::unexpected(text.error());
  Json* last = last_message(messages);
  // Reasoning text is appended to the last assistant message with no separator: "a" then "b" give
  // "ab".
  if (last != nullptr && is_assistant_message(*last) != nullptr) {
    Json& reasoning = (*last)["reasoning_content"];
    std::string joined = reasoning.is_string() ? reasoning.get<std::string>() : std::string();
    joined.append(*text);
    reasoning = std::move(joined);
  } else {
    messages.push_back(
        Json{{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", std::move(*text)}});
  }
  // These members overwrite the last message, so a sealed reasoning_content replaces the text just
  // joined.
  if (metadata->is_object()) write_members(std::move(*metadata), messages.back());
  return {};
}

Step append_function_call_item(const Json& item, Json::array_t& messages) {
  if (auto ok = reject_unknown_fields(item, kFunctionCallItemMembers); !ok) return ok;
  auto call_id = require_string_field(item, "call_id");
  if (!call_id) return std::unexpected(call_id.error());
  auto name = require_string_field(item, "name");
  if (!name) return std::unexpected(name.error());
  auto arguments = require_function_arguments(item);
  if (!arguments) return std::unexpected(arguments.error());
  Json call = {{"type", "function"},
               {"id", *call_id},
               {"function", Json{{"name", *name}, {"arguments", *arguments}}}};
  // Calls made in one turn, and a call after the reasoning that led to it, share one message.
  Json* last = last_message(messages);
  // Calls join the last assistant message, whether it holds reasoning, text or earlier calls.
  if (last != nullptr && is_assistant_message(*last) != nullptr) {
    (*last)["tool_calls"].push_back(std::move(call));
  } else {
    messages.push_back(Json{{"role", "assistant"},
                            {"content", nullptr},
                            {"tool_calls", Json::array({std::move(call)})}});
  }
  return {};
}

Step append_function_output_item(const Json& item, Json::array_t& messages) {
  if (auto ok = reject_unknown_fields(item, kFunctionOutputItemMembers); !ok) return ok;
  auto call_id = require_string_field(item, "call_id");
  if (!call_id) return std::unexpected(call_id.error());
  auto content = function_output_to_chat(item);
  if (!content) return std::unexpected(content.error());
  // Each output becomes its own tool message and is never merged.
  messages.push_back(
      Json{{"role", "tool"}, {"tool_call_id", *call_id}, {"content", std::move(*content)}});
  return {};
}

Step append_history_item(const Json& item, const ReplayKey* replay_key, Json::array_t& messages) {
  const Json* type = find_member(item, "type");
  // An item without a string type is read as a message.
  std::string_view kind = "message";
  if (type != nullptr && type->is_string()) kind = type->get_ref<const std::string&>();
  if (kind == "message") return append_message_item(item, messages);
  if (kind == "reasoning") return append_reasoning_item(item, replay_key, messages);
  if (kind == "function_call") return append_function_call_item(item, messages);
  if (kind == "function_call_output") return append_function_output_item(item, messages);
  return std::unexpected("Unsupported Responses input item: " + std::string(kind));
}

std::expected<Json::array_t, std::string> history_messages(const Json& body,
                                                           const ReplayKey* replay_key) {
  Json::array_t messages;
  if (const Json* instructions = find_member(body, "instructions");
      present_and_not_null(instructions)) {
    // Instructions become the leading system message, before any input.
    if (!instructions->is_string()) return std::unexpected("instructions must be a string");
    messages.push_back(Json{{"role", "system"}, {"content", *instructions}});
  }
  const Json& input = member_or_null(body, "input");
  // A string input becomes one user message.
  if (input.is_string()) {
    messages.push_back(Json{{"role", "user"}, {"content", input}});
    return messages;
  }
  auto items = require_array_field(body, "input");
  if (!items) return std::unexpected(items.error());
  // Only an upper bound, since merged items add no message.
  messages.reserve(messages.size() + items->get().size());
  for (const Json& item : items->get()) {
    if (auto ok = append_history_item(item, replay_key, messages); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return messages;
}

Step convert_reasoning(const Json& reasoning, Json& request) {
  if (auto ok = reject_unknown_fields(reasoning, kReasoningMembers); !ok) return ok;
  if (const Json* summary = find_member(reasoning, "summary");
      summary != nullptr && is_invalid_reasoning_summary(*summary)) {
    return std::unexpected("Reasoning summary must be auto, concise, detailed, or null");
  }
  // effort is copied as given, while summary is only validated and not sent.
  if (const Json* effort = find_member(reasoning, "effort")) request["reasoning_effort"] = *effort;
  return {};
}

// Moves each function tool of the body into the chat request's tool list.
Step convert_tools(Json& tools, Json& request) {
  // The body's own tool objects are edited and moved, not copied.
  if (!tools.is_array()) return std::unexpected("tools must be an array");
  Json converted = Json::array();
  for (Json& tool : tools) {
    if (auto ok = reject_unknown_fields(tool, kFunctionToolMembers); !ok) return ok;
    tool.erase("type");
    converted.push_back(Json{{"type", "function"}, {"function", std::move(tool)}});
  }
  request["tools"] = std::move(converted);
  return {};
}

Step convert_tool_choice(const Json& choice, Json& request) {
  // String choices pass through without a check of their value.
  if (choice.is_string()) {
    request["tool_choice"] = choice;
    return {};
  }
  if (!platform::is_object_with_type(choice, "function")) {
    return std::unexpected("Unsupported Responses tool_choice");
  }
  auto name = require_string_field(choice, "name");
  if (!name) return std::unexpected(name.error());
  request["tool_choice"] = Json{{"type", "function"}, {"function", Json{{"name", *name}}}};
  return {};
}

Step convert_text_format(const Json& text, Json& request) {
  if (auto ok = reject_unknown_fields(text, kTextMembers); !ok) return ok;
  const Json* format = find_member(text, "format");
  if (format == nullptr) return {};
  auto type = require_string_field(*format, "type");
  if (!type) return std::unexpected(type.error());
  // For example, {"type":"json_schema","name":"x","schema":{}} becomes
  // {"type":"json_schema","json_schema":{"name":"x","schema":{}}}.
  if (*type == "text" || *type == "json_object") {
    request["response_format"] = *format;
  } else if (*type == "json_schema") {
    Json schema = *format;
    schema.erase("type");
    request["response_format"] = Json{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
  } else {
    return std::unexpected("Unsupported Responses format: " + std::string(*type));
  }
  return {};
}

}  // namespace

std::expected<Json, std::string> responses_body_to_chat(Json body, const ReplayKey* replay_key) {
  // History is built before the model is read, so a bad input item is reported even when the model
  // is missing too.
  if (auto ok = reject_unknown_fields(body, kBodyMembers); !ok) return std::unexpected(ok.error());
  if (auto ok = refuse_stateful_members(body); !ok) return std::unexpected(ok.error());
  auto messages = history_messages(body, replay_key);
  if (!messages) return std::unexpected(messages.error());
  auto model = require_string_field(body, "model");
  if (!model) return std::unexpected(model.error());

  // Read before the copy loop below moves "stream" out of the body. stream_options is added only
  // when stream is literally true.
  const bool stream = platform::is_json_true(find_member(body, "stream"));
  Json request = Json::object();
  request["model"] = *model;
  request["messages"] = std::move(*messages);
  // The body is this conversion's own, so what the chat request carries over is moved, not
  // copied: tool schemas are the bulk of an agent's request.
  for (const std::string_view key : kCopiedMembers) {
    // After this move the body's copy of these members is no longer usable, so nothing later reads
    // them from the body.
    if (auto value = body.find(key); value != body.end()) request[key] = std::move(*value);
  }
  if (stream) {
    // Asks the provider for usage, which the event writer records from the chunks.
    request["stream_options"] = Json{{"include_usage", true}};
  }
  // Renamed to max_tokens; its value is not checked.
  if (const Json* budget = find_member(body, "max_output_tokens")) request["max_tokens"] = *budget;
  if (const Json* reasoning = find_member(body, "reasoning")) {
    if (auto ok = convert_reasoning(*reasoning, request); !ok) return std::unexpected(ok.error());
  }
  if (auto tools = body.find("tools"); tools != body.end()) {
    if (auto ok = convert_tools(*tools, request); !ok) return std::unexpected(ok.error());
  }
  if (const Json* choice = find_member(body, "tool_choice")) {
    if (auto ok = convert_tool_choice(*choice, request); !ok) return std::unexpected(ok.error());
  }
  if (const Json* text = find_member(body, "text")) {
    if (auto ok = convert_text_format(*text, request); !ok) return std::unexpected(ok.error());
  }
  return request;
}

std::expected<std::string, std::string> reasoning_item_to_chat(const Json& item) {
  if (auto ok = reject_unknown_fields(item, kReasoningItemMembers); !ok) {
    return std::unexpected(ok.error());
  }
  struct Section {
    std::string_view key;
    std::string_view part_type;
  };
  // The summary comes before the content, with no separators: summary ["A"] and content ["B"] give
  // "AB".
  constexpr std::array<Section, 2> kSections = {Section{"summary", "summary_text"},
                                                Section{"content", "reasoning_text"}};
  std::string text;
  for (const Section& section : kSections) {
    const Json& parts = member_or_null(item, section.key);
    // A missing or null section is skipped, so an item with neither yields "".
    if (parts.is_null()) continue;
    if (!parts.is_array()) return std::unexpected("Reasoning history must contain arrays");
    for (const Json& part : parts) {
      if (auto ok = reject_unknown_fields(part, kReasoningPartMembers); !ok) {
        return std::unexpected(ok.error());
      }
      // Each part's type must match its section: summary_text in summary, reasoning_text in
      // content.
      if (!is_string_equal_to(find_member(part, "type"), section.part_type)) {
        return std::unexpected("Unsupported reasoning history part: " +
                               platform::to_compact(member_or_null(part, "type")));
      }
      auto piece = require_string_field(part, "text");
      if (!piece) return std::unexpected(piece.error());
      text.append(*piece);
    }
  }
  return text;
}

}  // namespace pellorin::responses_protocol
