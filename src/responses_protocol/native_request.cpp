/*
 * Builds a native Responses request body from a chat completion request.
 * chat_request_to_native_responses first refuses unknown members and any store other than false.
 * It then turns each message, in order, into input items through append_message, which may add a
 * message item followed by function_call items. Afterwards it copies a fixed set of members
 * unchanged and renames or reshapes the token limit, reasoning effort, tools, tool_choice and
 * response_format. Any failure returns the first error text and no body.
 */
#include "responses_protocol/native_request.hpp"

#include <array>
#include <string_view>

#include "responses_protocol/content_parts.hpp"
#include "responses_protocol/strict_checks.hpp"

namespace pellorin::responses_protocol {
namespace {

using platform::find_member;
using platform::Json;
using platform::member_or_null;
using platform::require_array_field;
using platform::require_string_field;

// Any request member outside this list refuses the whole request. stream_options and store are
// accepted here but are not copied into the body.
constexpr std::array<std::string_view, 17> kRequestMembers = {"model",
                                                              "messages",
                                                              "stream",
                                                              "stream_options",
                                                              "max_tokens",
                                                              "max_completion_tokens",
                                                              "temperature",
                                                              "top_p",
                                                              "tools",
                                                              "tool_choice",
                                                              "parallel_tool_calls",
                                                              "reasoning_effort",
                                                              "response_format",
                                                              "user",
                                                              "metadata",
                                                              "store",
                                                              "service_tier"};
constexpr std::array<std::string_view, 6> kMessageMembers = {
    "role", "content", "tool_calls", "tool_call_id", "name", "refusal"};
constexpr std::array<std::string_view, 4> kFunctionMembers = {"name", "description", "parameters",
                                                              "strict"};
// Copied verbatim under the same names, with no check of their values.
constexpr std::array<std::string_view, 7> kNativeCopiedMembers = {
    "stream", "temperature", "top_p", "parallel_tool_calls", "user", "metadata", "service_tier"};

// Each call becomes a function_call item in the order of the tool_calls array, keyed by the chat
// call id.
std::expected<void, std::string> append_function_calls(const Json& message, Json& input) {
  const Json& calls = member_or_null(message, "tool_calls");
  if (!platform::is_string_equal_to(platform::find_member(message, "role"), "assistant")) {
    return std::unexpected("Only assistant messages may contain tool_calls");
  }
  if (!calls.is_array()) return std::unexpected("tool_calls must be an array");
  for (const Json& call : calls) {
    auto read = read_chat_function_call(call, "Only function tools are representable", true);
    if (!read) return std::unexpected(read.error());
    input.push_back(Json{{"type", "function_call"},
                         {"call_id", read->id},
                         {"name", read->name},
                         {"arguments", read->arguments}});
  }
  return {};
}

// The checks run in order (role, unknown members, name, refusal), so the first one that fails
// decides the error text.
std::expected<void, std::string> append_message(const Json& message, Json& input) {
  auto role = require_string_field(message, "role");
  if (!role) return std::unexpected(role.error());
  if (auto ok = reject_unknown_fields(message, kMessageMembers); !ok) return ok;
  // Any name member refuses the message, because Responses input items have no author name.
  if (find_member(message, "name") != nullptr) {
    return std::unexpected("Named chat messages cannot be represented by Responses");
  }
  // A null refusal is tolerated, while any other value needs the native Responses history that
  // this path cannot build.
  if (!member_or_null(message, "refusal").is_null()) {
    return std::unexpected("Refusal history requires a native Responses message");
  }
  // A tool message becomes a function_call_output item. Its content must be a string, so array
  // content is refused.
  if (*role == "tool") {
    const Json& content = member_or_null(message, "content");
    if (!content.is_string()) return std::unexpected("Function output must be a string");
    auto call_id = require_string_field(message, "tool_call_id");
    if (!call_id) return std::unexpected(call_id.error());
    input.push_back(
        Json{{"type", "function_call_output"}, {"call_id", *call_id}, {"output", content}});
    return {};
  }
  if (*role != "system" && *role != "developer" && *role != "user" && *role != "assistant") {
    return std::unexpected("Unsupported role: " + std::string(*role));
  }
  auto parts = chat_content_to_parts(member_or_null(message, "content"), *role == "assistant");
  if (!parts) return std::unexpected(parts.error());
  // When there are no parts, no message item is added, so an assistant turn that has only
  // tool_calls yields only function_call items.
  if (!parts->empty()) {
    input.push_back(Json{{"type", "message"}, {"role", *role}, {"content", std::move(*parts)}});
  }
  // Calls are appended after the message item, which keeps the assistant's text ahead of its
  // calls.
  if (find_member(message, "tool_calls") != nullptr) return append_function_calls(message, input);
  return {};
}

// Flattens each tool: {"type":"function","function":{"name":"f","parameters":{}}} becomes
// {"name":"f","parameters":{},"type":"function"}. The first non-function tool fails the whole
// list.
std::expected<Json, std::string> native_tools(const Json& tools) {
  if (!tools.is_array()) return std::unexpected("tools must be an array");
  Json converted = Json::array();
  for (const Json& tool : tools) {
    if (!platform::is_string_equal_to(platform::find_member(tool, "type"), "function")) {
      return std::unexpected("Only function tools are representable");
    }
    const Json& function = member_or_null(tool, "function");
    if (auto ok = reject_unknown_fields(function, kFunctionMembers); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto name = require_string_field(function, "name"); !name) {
      return std::unexpected(name.error());
    }
    Json flat = function;
    flat["type"] = "function";
    converted.push_back(std::move(flat));
  }
  return converted;
}

std::expected<Json, std::string> native_tool_choice(const Json& choice) {
  // Any string choice, such as "auto" or "required", passes unchanged.
  if (choice.is_string()) return choice;
  if (!platform::is_string_equal_to(platform::find_member(choice, "type"), "function")) {
    return std::unexpected("Unsupported tool_choice");
  }
  auto name = require_string_field(member_or_null(choice, "function"), "name");
  if (!name) return std::unexpected(name.error());
  // {"type":"function","function":{"name":"f"}} becomes {"type":"function","name":"f"}; other
  // members of function are dropped.
  return Json{{"type", "function"}, {"name", *name}};
}

// "text" and "json_object" pass unchanged. json_schema is flattened, so
// {"type":"json_schema","json_schema":{"name":"x","schema":{}}} becomes
// {"name":"x","schema":{},"type":"json_schema"}, and a missing json_schema gives just
// {"type":"json_schema"}.
std::expected<Json, std::string> convert_format(const Json& format) {
  auto type = require_string_field(format, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "text" || *type == "json_object") return format;
  if (*type == "json_schema") {
    const Json& schema = member_or_null(format, "json_schema");
    // Only an object can take the "type" member; anything else but null has no Responses form.
    if (!schema.is_null() && !schema.is_object()) {
      return std::unexpected("json_schema must be an object");
    }
    Json converted = schema.is_null() ? Json::object() : schema;
    converted["type"] = "json_schema";
    return converted;
  }
  return std::unexpected("Unsupported response_format: " + std::string(*type));
}

}  // namespace

std::expected<Json, std::string> chat_request_to_native_responses(const Json& request) {
  if (auto ok = reject_unknown_fields(request, kRequestMembers); !ok) {
    return std::unexpected(ok.error());
  }
  // Only an absent store or a boolean false is accepted. true, or any non-boolean value, is
  // refused.
  if (const Json* store = find_member(request, "store");
      store != nullptr && !(store->is_boolean() && !store->get<bool>())) {
    return std::unexpected("Stored Responses are not supported by the stateless router");
  }
  auto model = require_string_field(request, "model");
  if (!model) return std::unexpected(model.error());
  auto messages = require_array_field(request, "messages");
  if (!messages) return std::unexpected(messages.error());

  Json input = Json::array();
  for (const Json& message : messages->get()) {
    if (auto ok = append_message(message, input); !ok) return std::unexpected(ok.error());
  }

  Json body = Json::object();
  body["model"] = *model;
  body["input"] = std::move(input);
  // Always sent as false, so the upstream never holds state that a later turn would rely on.
  body["store"] = false;
  for (const std::string_view key : kNativeCopiedMembers) {
    if (const Json* value = find_member(request, key)) body[std::string(key)] = *value;
  }
  // When both limits are present, max_completion_tokens wins over max_tokens.
  if (const Json* limit = find_member(request, "max_completion_tokens")) {
    body["max_output_tokens"] = *limit;
  } else if (const Json* legacy = find_member(request, "max_tokens")) {
    body["max_output_tokens"] = *legacy;
  }
  if (const Json* effort = find_member(request, "reasoning_effort")) {
    // reasoning_effort "low" becomes {"reasoning":{"effort":"low"}}, with the value not checked.
    body["reasoning"] = Json{{"effort", *effort}};
  }
  if (const Json* tools = find_member(request, "tools")) {
    auto converted = native_tools(*tools);
    if (!converted) return std::unexpected(converted.error());
    body["tools"] = std::move(*converted);
  }
  if (const Json* choice = find_member(request, "tool_choice")) {
    auto converted = native_tool_choice(*choice);
    if (!converted) return std::unexpected(converted.error());
    body["tool_choice"] = std::move(*converted);
  }
  if (const Json* format = find_member(request, "response_format")) {
    auto converted = convert_format(*format);
    if (!converted) return std::unexpected(converted.error());
    // Responses nests the format under text.format rather than at the top level.
    body["text"] = Json{{"format", std::move(*converted)}};
  }
  return body;
}

}  // namespace pellorin::responses_protocol
