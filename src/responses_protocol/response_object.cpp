/*
 * Turns one chat completion into the Responses response object a client receives.
 * chat_completion_to_response runs the conversion. A non-null upstream error passes through as
 * {"error": ...}. Otherwise the single choice's message yields a reasoning item, built from
 * reasoning_content and, when a replay key is given, from sealed provider content. It then yields
 * a message item from content and refusal, and one function_call item per tool call. status_of
 * turns the finish reason into completed or incomplete, and that status text is stamped on the
 * message item, on each call item and on the response.
 */
#include "responses_protocol/response_object.hpp"

#include <utility>

#include "responses_protocol/content_parts.hpp"
#include "responses_protocol/conversion_checks.hpp"
#include "responses_protocol/strict_checks.hpp"
#include "responses_protocol/usage.hpp"

namespace pellorin::responses_protocol {
namespace {

using platform::find_member;
using platform::Json;
using platform::member_or_null;
using platform::require_string_field;

// Defaults to completed with null details. Only "length" and "content_filter" build an incomplete
// Status.
struct Status {
  bool completed = true;
  Json incomplete_details;  // null while completed
};

// "stop" and "tool_calls" both complete. Any other finish_reason fails the whole conversion
// instead of being given a guessed status.
std::expected<Status, std::string> status_of(const Json& choice) {
  auto reason = require_string_field(choice, "finish_reason");
  if (!reason) return std::unexpected(reason.error());
  if (*reason == "stop" || *reason == "tool_calls") return Status{};
  // For example, finish_reason "length" gives status "incomplete" with incomplete_details
  // {"reason": "max_output_tokens"}.
  if (*reason == "length") return Status{false, Json{{"reason", "max_output_tokens"}}};
  if (*reason == "content_filter") return Status{false, Json{{"reason", "content_filter"}}};
  return std::unexpected("Unsupported chat finish_reason: " + std::string(*reason));
}

// The replay metadata carries the reasoning text too, so the next turn can send the provider its
// reasoning exactly as it came.
std::expected<std::string, std::string> seal_provider_content(const ReplayKey& key,
                                                              const Json& message,
                                                              const Json& provider_content) {
  Json metadata = Json::object();
  metadata["provider_content"] = provider_content;
  if (const Json* reasoning = find_member(message, "reasoning_content")) {
    metadata["reasoning_content"] = *reasoning;
  }
  return seal_replay_envelope(key, metadata);
}

// Converted content parts each get an empty annotations array. A string refusal is appended after
// them, so a refusal part is always last. A null or non-string refusal adds nothing.
std::expected<Json, std::string> message_parts(const Json& message) {
  auto parts = chat_content_to_parts(member_or_null(message, "content"), true);
  if (!parts) return std::unexpected(parts.error());
  for (Json& part : *parts) part["annotations"] = Json::array();
  if (const Json& refusal = member_or_null(message, "refusal"); refusal.is_string()) {
    parts->push_back(Json{{"refusal", refusal}, {"type", "refusal"}});
  }
  return parts;
}

std::expected<Json, std::string> function_call_item(const Json& call, const Status& status,
                                                    const Json& status_text) {
  // The arguments text is the provider's own, never re-serialised.
  auto read = read_chat_function_call(
      call, "Only function tool calls can be represented by Responses", status.completed);
  if (!read) return std::unexpected(read.error());
  Json item = Json::object();
  item["arguments"] = read->arguments;
  item["call_id"] = read->id;
  // The item id is derived from the call id: call "call_7" becomes item "fc_call_7", while call_id
  // keeps "call_7".
  item["id"] = "fc_" + std::string(read->id);
  item["name"] = read->name;
  item["status"] = status_text;
  item["type"] = "function_call";
  return item;
}

}  // namespace

std::expected<Json, std::string> chat_completion_to_response(
    const Json& completion, std::string_view model, const std::optional<ReplayKey>& replay_key) {
  // An upstream error short-circuits with a success value holding only the error. Choices, status
  // and output are not checked.
  if (const Json& error = member_or_null(completion, "error"); !error.is_null()) {
    return Json{{"error", error}};
  }
  auto choices = platform::require_array_field(completion, "choices");
  if (!choices) return std::unexpected(choices.error());
  // Zero choices fail, and so do two or more.
  if (choices->get().size() != 1) {
    return std::unexpected("Responses requires exactly one chat choice");
  }
  const Json& choice = choices->get().front();
  const Json& message = member_or_null(choice, "message");
  const Json& id = member_or_null(completion, "id");
  // The stem names the generated items: completion id "chatcmpl-1" gives "chatcmpl-1_reasoning"
  // and "chatcmpl-1_message". A non-string id falls back to "resp", while the response's own "id"
  // stays the raw value.
  const std::string stem = id.is_string() ? id.get<std::string>() : "resp";

  Json output = Json::array();
  if (const Json& reasoning = member_or_null(message, "reasoning_content"); reasoning.is_string()) {
    output.push_back(
        Json{{"id", stem + "_reasoning"},
             {"summary", Json::array({Json{{"text", reasoning}, {"type", "summary_text"}}})},
             {"type", "reasoning"}});
  }
  // Sealing needs both a key and provider content. If no reasoning text created an item, an
  // empty-summary reasoning item is added to hold the envelope. Only reasoning can be in output at
  // this point, so front() is that item.
  if (const Json& provider_content = member_or_null(message, "provider_content");
      replay_key && !provider_content.is_null()) {
    if (output.empty()) {
      output.push_back(
          Json{{"id", stem + "_reasoning"}, {"summary", Json::array()}, {"type", "reasoning"}});
    }
    auto envelope = seal_provider_content(*replay_key, message, provider_content);
    if (!envelope) return std::unexpected(envelope.error());
    output.front()["encrypted_content"] = std::move(*envelope);
  }

  // Content parts are converted before the finish reason is read, so a malformed content reports
  // before an unsupported finish_reason.
  auto parts = message_parts(message);
  if (!parts) return std::unexpected(parts.error());
  auto status = status_of(choice);
  if (!status) return std::unexpected(status.error());
  const Json status_text = status->completed ? "completed" : "incomplete";
  // A reply with only tool calls has no parts and gets no message item.
  if (!parts->empty()) {
    Json item = Json::object();
    item["content"] = std::move(*parts);
    item["id"] = stem + "_message";
    item["role"] = "assistant";
    item["status"] = status_text;
    item["type"] = "message";
    output.push_back(std::move(item));
  }

  // A tool_calls member that is present but not an array fails. An absent one adds no call items.
  if (const Json* calls = find_member(message, "tool_calls")) {
    if (!calls->is_array()) return std::unexpected("tool_calls must be an array");
    for (const Json& call : *calls) {
      auto item = function_call_item(call, *status, status_text);
      if (!item) return std::unexpected(item.error());
      output.push_back(std::move(*item));
    }
  }

  // Only a completed reply must carry text, a refusal or a call. An incomplete reply may hold
  // nothing but reasoning.
  if (status->completed && all_items_reasoning(output.get_ref<const Json::array_t&>())) {
    return std::unexpected("Chat completed without assistant text, refusal or function calls");
  }

  Json response = Json::object();
  response["created_at"] = member_or_null(completion, "created");
  response["error"] = nullptr;
  response["id"] = id;
  response["incomplete_details"] = std::move(status->incomplete_details);
  response["model"] = model;
  response["object"] = "response";
  response["output"] = std::move(output);
  response["status"] = status_text;
  response["store"] = false;
  response["usage"] = chat_usage_to_response(member_or_null(completion, "usage"));
  return response;
}

}  // namespace pellorin::responses_protocol
