/*
 * Converts a whole, non-streamed provider reply into a chat-completion object. Chat-completions
 * replies pass through unchanged, and Responses replies go to their own converter. For Anthropic
 * and Gemini, reply_to_chat_completion picks the reply id and builds the choices with
 * anthropic_choices or gemini_choices. Each of those walks the content through
 * reply_content_to_message, which sends every item to walk_anthropic_block or walk_gemini_part and
 * collects the results in a Walk. Each then turns the stop reason into a finish reason through
 * map_stop_reason. Any failing step returns only an error string, never a partial completion.
 */
#include "provider_protocols/whole_reply.hpp"

#include <array>
#include <utility>

#include "provider_protocols/chat_request.hpp"
#include "provider_protocols/usage.hpp"
#include "responses_protocol/native_reply.hpp"

namespace pellorin::provider_protocols {
namespace {

using platform::find_member;
using platform::Json;
using platform::member_or_null;

// Id used when the reply has no string id. It becomes the completion id and also the middle of any
// Gemini tool-call id the walk generates.
constexpr std::string_view kMissingReplyId = "provider-response";

// Chat carries tool arguments as JSON text, not as an object, so callers pass an already
// serialized string.
Json tool_call(std::string_view id, std::string_view name, std::string arguments) {
  return Json{{"id", id},
              {"type", "function"},
              {"function", Json{{"name", name}, {"arguments", std::move(arguments)}}}};
}

// State shared across one message's items: answer and reasoning texts are concatenated in item
// order, and tool calls are appended in item order.
struct Walk {
  std::string answer;
  std::string reasoning;
  Json tool_calls = Json::array();
};

// Text goes to the answer, thinking goes to the reasoning, and tool_use becomes a tool call whose
// input is serialized compactly. Any other type except redacted_thinking fails the whole message.
std::expected<void, std::string> walk_anthropic_block(const Json& block, Walk& walk) {
  auto type = require_string_field(block, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "text") {
    auto text = require_string_field(block, "text");
    if (!text) return std::unexpected(text.error());
    walk.answer.append(*text);
  } else if (*type == "thinking") {
    auto thinking = require_string_field(block, "thinking");
    if (!thinking) return std::unexpected(thinking.error());
    walk.reasoning.append(*thinking);
  } else if (*type == "tool_use") {
    const Json& input = member_or_null(block, "input");
    // A missing input reads as null and fails here, before id and name are checked.
    if (!input.is_object()) return std::unexpected("Anthropic tool input must be an object");
    auto id = require_string_field(block, "id");
    if (!id) return std::unexpected(id.error());
    auto name = require_string_field(block, "name");
    if (!name) return std::unexpected(name.error());
    walk.tool_calls.push_back(tool_call(*id, *name, platform::to_compact(input)));
  } else if (*type != "redacted_thinking") {
    return std::unexpected("Unsupported Anthropic output block: " + std::string(*type));
  }
  return {};
}

std::expected<void, std::string> walk_gemini_part(const Json& part, std::string_view reply_id,
                                                  std::uint64_t candidate_index,
                                                  std::size_t position, Walk& walk) {
  if (const Json* text = find_member(part, "text")) {
    if (!text->is_string()) return std::unexpected("Gemini text must be a string");
    const Json& thought = member_or_null(part, "thought");
    // A missing or non-boolean thought counts as answer text, not reasoning.
    const bool is_thought = thought.is_boolean() && thought.get<bool>();
    (is_thought ? walk.reasoning : walk.answer).append(text->get_ref<const std::string&>());
    return {};
  }
  const Json* call = find_member(part, "functionCall");
  if (call == nullptr) {
    return std::unexpected(
        "Unsupported Gemini output part (only text/thought/functionCall are representable in "
        "chat)");
  }
  // Without an id, one is built from reply, candidate and part position. For example, reply "r1",
  // candidate 0 and the third part give "call_r1_0_2". Text parts count toward the position too.
  const Json& given_id = member_or_null(*call, "id");
  const std::string id = given_id.is_string()
                             ? given_id.get<std::string>()
                             : "call_" + std::string(reply_id) + "_" +
                                   std::to_string(candidate_index) + "_" + std::to_string(position);
  auto name = require_string_field(*call, "name");
  if (!name) return std::unexpected(name.error());
  const Json* args = find_member(*call, "args");
  // Missing args become "{}", so the arguments are always JSON text.
  Json converted = tool_call(id, *name, args != nullptr ? platform::to_compact(*args) : "{}");
  // The signature is copied as given, of any JSON type, into
  // extra_content.google.thought_signature of that tool call.
  if (const Json* signature = find_member(part, "thoughtSignature")) {
    converted["extra_content"] = Json{{"google", Json{{"thought_signature", *signature}}}};
  }
  walk.tool_calls.push_back(std::move(converted));
  return {};
}

// The view points into `reply` and lives only as long as the reply. The caller copies it at once.
std::string_view reply_id_of(const Json& reply, std::string_view key) {
  const Json& id = member_or_null(reply, key);
  return id.is_string() ? std::string_view(id.get_ref<const std::string&>()) : kMissingReplyId;
}

// An Anthropic reply is one message, so it always gives exactly one choice with index 0. A missing
// or non-string stop_reason fails.
std::expected<Json, std::string> anthropic_choices(const Json& reply, std::string_view reply_id) {
  auto content = require_array_field(reply, "content");
  if (!content) return std::unexpected(content.error());
  auto walked = reply_content_to_message(ProviderProtocol::kAnthropic, content->get(), reply_id, 0);
  if (!walked) return std::unexpected(walked.error());
  auto stop_reason = require_string_field(reply, "stop_reason");
  if (!stop_reason) return std::unexpected(stop_reason.error());
  auto finish = map_stop_reason(ProviderProtocol::kAnthropic, *stop_reason, walked->has_tool_calls);
  if (!finish) return std::unexpected(finish.error());
  return Json::array({Json{{"index", 0},
                           {"message", std::move(walked->message)},
                           {"finish_reason", std::move(*finish)}}});
}

std::expected<Json, std::string> gemini_choices(const Json& reply, std::string_view reply_id) {
  const Json& feedback = member_or_null(reply, "promptFeedback");
  // A prompt blocked in promptFeedback fails the whole reply before any candidate is read, and the
  // feedback goes into the error text.
  if (feedback.is_object() && feedback.contains("blockReason")) {
    return std::unexpected("Gemini blocked prompt: " + platform::to_compact(feedback));
  }
  auto candidates = require_array_field(reply, "candidates");
  if (!candidates) return std::unexpected(candidates.error());
  Json choices = Json::array();
  std::uint64_t position = 0;
  for (const Json& candidate : candidates->get()) {
    const Json& given_index = member_or_null(candidate, "index");
    // A nonnegative integer index is kept. A missing, negative or fractional index falls back to
    // the candidate's array position, so three unindexed candidates get 0, 1 and 2.
    const bool usable_index =
        given_index.is_number_unsigned() ||
        (given_index.is_number_integer() && given_index.get<std::int64_t>() >= 0);
    const std::uint64_t index = usable_index ? given_index.get<std::uint64_t>() : position;
    ++position;
    // A candidate with no content.parts array walks as no parts, giving content "" instead of an
    // error.
    static const Json kNoParts = Json::array();
    const Json& parts = member_or_null(member_or_null(candidate, "content"), "parts");
    auto walked = reply_content_to_message(ProviderProtocol::kGemini,
                                           parts.is_array() ? parts : kNoParts, reply_id, index);
    if (!walked) return std::unexpected(walked.error());
    // Every candidate needs a string finishReason. One missing value fails the whole reply.
    auto finish_reason = require_string_field(candidate, "finishReason");
    if (!finish_reason) return std::unexpected(finish_reason.error());
    auto finish =
        map_stop_reason(ProviderProtocol::kGemini, *finish_reason, walked->has_tool_calls);
    if (!finish) return std::unexpected(finish.error());
    choices.push_back(Json{{"index", index},
                           {"message", std::move(walked->message)},
                           {"finish_reason", std::move(*finish)}});
  }
  return choices;
}

}  // namespace

std::expected<ReplyMessage, std::string> reply_content_to_message(ProviderProtocol protocol,
                                                                  const Json& items,
                                                                  std::string_view reply_id,
                                                                  std::uint64_t candidate_index) {
  const bool anthropic = protocol == ProviderProtocol::kAnthropic;
  Walk walk;
  if (items.is_array()) {
    // The position k feeds the generated Gemini ids. A non-array `items` walks nothing.
    for (std::size_t k = 0; k < items.size(); ++k) {
      auto ok = anthropic ? walk_anthropic_block(items[k], walk)
                          : walk_gemini_part(items[k], reply_id, candidate_index, k, walk);
      if (!ok) return std::unexpected(ok.error());
    }
  }
  const bool has_tool_calls = !walk.tool_calls.empty();
  Json message = Json::object();
  message["role"] = "assistant";
  // Content is null only when there are tool calls and no answer text. A reply holding only
  // thinking gets content "" plus reasoning_content.
  message["content"] = has_tool_calls && walk.answer.empty() ? Json(nullptr) : Json(walk.answer);
  // The original items are kept raw, with signatures and redacted blocks, under the protocol's
  // name.
  message["provider_content"] = Json{{"protocol", anthropic ? "anthropic" : "gemini"},
                                     {"parts", items.is_array() ? items : Json::array()}};
  // reasoning_content and tool_calls are added only when non-empty.
  if (!walk.reasoning.empty()) message["reasoning_content"] = std::move(walk.reasoning);
  if (has_tool_calls) message["tool_calls"] = std::move(walk.tool_calls);
  return ReplyMessage{std::move(message), has_tool_calls};
}

std::expected<std::string, std::string> map_stop_reason(ProviderProtocol protocol,
                                                        std::string_view reason,
                                                        bool has_tool_calls) {
  // A natural stop reports "tool_calls" when the message made tool calls. An explicit Anthropic
  // tool_use always does.
  const std::string natural_stop = has_tool_calls ? "tool_calls" : "stop";
  if (protocol == ProviderProtocol::kAnthropic) {
    if (reason == "end_turn" || reason == "stop_sequence") return natural_stop;
    if (reason == "tool_use") return std::string("tool_calls");
    if (reason == "max_tokens") return std::string("length");
    if (reason == "refusal") return std::string("content_filter");
  } else if (protocol == ProviderProtocol::kGemini) {
    // Each of these Gemini reasons maps to content_filter.
    constexpr std::array<std::string_view, 6> kFiltered = {
        "SAFETY", "SPII", "BLOCKLIST", "RECITATION", "IMAGE_SAFETY", "PROHIBITED_CONTENT"};
    if (reason == "STOP") return natural_stop;
    if (reason == "MAX_TOKENS") return std::string("length");
    for (const std::string_view filtered : kFiltered) {
      if (reason == filtered) return std::string("content_filter");
    }
  }
  // Any unlisted reason, or a protocol other than Anthropic or Gemini, fails.
  return std::unexpected("Unsupported provider stop reason: " + std::string(reason));
}

std::expected<Json, std::string> reply_to_chat_completion(ProviderProtocol protocol,
                                                          const Json& reply, std::string_view model,
                                                          const platform::Clock& clock) {
  switch (protocol) {
    case ProviderProtocol::kChatCompletions:
      return reply;
    case ProviderProtocol::kResponses:
      return responses_protocol::native_response_to_chat_completion(reply, model);
    case ProviderProtocol::kAnthropic:
    case ProviderProtocol::kGemini:
      break;
  }
  // Only Anthropic and Gemini replies are checked. The member's presence alone fails, whatever its
  // value.
  if (const Json* error = find_member(reply, "error")) {
    return std::unexpected("Provider error: " + platform::to_compact(*error));
  }
  const bool anthropic = protocol == ProviderProtocol::kAnthropic;
  // Anthropic names the id "id" and Gemini names it "responseId". The view is copied so it
  // outlives nothing in `reply`.
  const std::string reply_id(reply_id_of(reply, anthropic ? "id" : "responseId"));
  auto choices = anthropic ? anthropic_choices(reply, reply_id) : gemini_choices(reply, reply_id);
  if (!choices) return std::unexpected(choices.error());

  Json completion = Json::object();
  completion["id"] = reply_id;
  completion["object"] = "chat.completion";
  // The time comes from the given clock, so tests can fix "created".
  completion["created"] = unix_time_seconds(clock);
  completion["model"] = model;
  completion["choices"] = std::move(*choices);
  // A missing usage member passes null to normalize_provider_usage.
  completion["usage"] = normalize_provider_usage(
      protocol, member_or_null(reply, anthropic ? "usage" : "usageMetadata"));
  return completion;
}

}  // namespace pellorin::provider_protocols
