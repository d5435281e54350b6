/*
 * Converts a complete, non-streamed chat-completions reply into one Messages message object.
 * chat_completion_to_message requires exactly one choice and builds content in the order thinking,
 * text, then tool_use blocks. It maps finish_reason through kStopReasons and refuses a reply
 * without text or tool content unless it stopped for refusal or max_tokens.
 * finish_reason_to_stop_reason and usage_to_messages_usage are shared with the stream writer, so
 * both paths map reasons and count tokens the same way.
 */
#include "anthropic/whole_reply.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "anthropic/content_blocks.hpp"
#include "anthropic/field_checks.hpp"
#include "platform/error_text.hpp"
#include "platform/saturating.hpp"

namespace pellorin::anthropic {
namespace {

using platform::fail;
using platform::find_member;
using platform::Json;
using platform::member_or_null;

struct StopReasonRow {
  std::string_view finish_reason;
  std::string_view stop_reason;
};
// Both "tool_calls" and "function_call" map to tool_use; any finish reason not in the table is
// refused.
constexpr std::array<StopReasonRow, 5> kStopReasons = {{
    {"stop", "end_turn"},
    {"length", "max_tokens"},
    {"tool_calls", "tool_use"},
    {"function_call", "tool_use"},
    {"content_filter", "refusal"},
}};

// The thinking block that leads the content, or nothing when neither reasoning nor replay
// metadata came back.
std::expected<std::optional<Json>, std::string> thinking_block(
    const Json& message, const std::optional<responses_protocol::ReplayKey>& replay_key) {
  std::string thinking;
  // reasoning_content is read only when present and not null, and then it must be a string.
  if (const Json* reasoning = find_member(message, "reasoning_content"); has_value(reasoning)) {
    if (!reasoning->is_string()) return fail("Unsupported local reasoning content");
    thinking = reasoning->get<std::string>();
  }
  std::string signature;
  // The signature is sealed only with a replay key and non-null provider_content, after
  // read_replay_metadata has validated it; the envelope wraps {"provider_content": content}.
  if (const Json* content = find_member(message, "provider_content");
      replay_key && has_value(content)) {
    if (auto ok = read_replay_metadata(*content); !ok) return std::unexpected(ok.error());
    auto sealed = responses_protocol::seal_replay_envelope(
        *replay_key, json_object(std::pair("provider_content", *content)));
    if (!sealed) return std::unexpected(sealed.error());
    signature = std::move(*sealed);
  }
  // The block is dropped only when both parts are empty; replayed metadata without reasoning keeps
  // a block with empty thinking, and reasoning without replay gets an empty signature.
  if (thinking.empty() && signature.empty()) return std::nullopt;
  return json_object(std::pair("signature", std::move(signature)),
                     std::pair("thinking", std::move(thinking)), std::pair("type", "thinking"));
}

std::expected<Json, std::string> tool_use_block(const Json& call) {
  const Json& function = member_or_null(call, "function");
  // The arguments are checked before id and name, so bad arguments are reported first.
  auto arguments = platform::require_string_field(function, "arguments");
  if (!arguments) return std::unexpected(arguments.error());
  auto input = platform::parse_json(*arguments);
  if (!input) return fail("Invalid provider tool arguments: " + input.error().text());
  // Arguments must parse to an object: "" fails to parse and "[]" is refused here.
  if (!input->is_object()) return fail("Provider tool arguments must be a JSON object");
  auto id = platform::require_string_field(call, "id");
  if (!id) return std::unexpected(id.error());
  auto name = platform::require_string_field(function, "name");
  if (!name) return std::unexpected(name.error());
  return json_object(std::pair("id", *id), std::pair("input", std::move(*input)),
                     std::pair("name", *name), std::pair("type", "tool_use"));
}

}  // namespace

std::expected<Json, std::string> chat_completion_to_message(
    const Json& completion, std::string_view model, bool local_thinking,
    const std::optional<responses_protocol::ReplayKey>& replay_key) {
  const Json* choices = find_member(completion, "choices");
  if (choices == nullptr || !choices->is_array()) {
    return fail("Provider response has no choices array");
  }
  // Zero choices are refused with the same message as several.
  if (choices->size() != 1) {
    return fail("Anthropic Messages requires exactly one provider choice");
  }
  const Json& choice = choices->front();
  const Json& message = member_or_null(choice, "message");

  Json content = Json::array();
  auto& blocks = content.get_ref<Json::array_t&>();
  if (local_thinking) {
    auto thinking = thinking_block(message, replay_key);
    if (!thinking) return std::unexpected(thinking.error());
    if (*thinking) blocks.push_back(std::move(**thinking));
  }
  if (const Json* text = find_member(message, "content"); has_value(text)) {
    if (!text->is_string()) return fail("Unsupported provider message content");
    // An empty string adds no text block, and null content was already skipped.
    if (!text->get_ref<const std::string&>().empty()) {
      blocks.push_back(chat_text_part(text->get<std::string>()));
    }
  }
  if (has_value(find_member(message, "function_call"))) {
    return fail("Provider returned legacy function_call without a tool ID");
  }
  if (const Json* calls = find_member(message, "tool_calls");
      calls != nullptr && calls->is_array()) {
    for (const Json& call : *calls) {
      auto block = tool_use_block(call);
      if (!block) return std::unexpected(block.error());
      blocks.push_back(std::move(*block));
    }
  }

  auto finish_reason = platform::require_string_field(choice, "finish_reason");
  if (!finish_reason) return std::unexpected(finish_reason.error());
  auto stop_reason = finish_reason_to_stop_reason(*finish_reason);
  if (!stop_reason) return std::unexpected(stop_reason.error());
  // A refusal or a reply cut at the output limit may hold nothing; any other reply that does
  // would reach the agent as a silent empty turn.
  if (!has_non_thinking_block(blocks) && *stop_reason != "refusal" &&
      *stop_reason != "max_tokens") {
    return fail("Provider finished without text or tool content");
  }
  // The id is read only after the content and finish reason pass, so a reply failing both reports
  // the content fault.
  auto id = platform::require_string_field(completion, "id");
  if (!id) return std::unexpected(id.error());

  return json_object(
      std::pair("content", std::move(content)), std::pair("id", *id), std::pair("model", model),
      std::pair("role", "assistant"), std::pair("stop_reason", *stop_reason),
      std::pair("stop_sequence", nullptr), std::pair("type", "message"),
      std::pair("usage", usage_to_messages_usage(member_or_null(completion, "usage"))));
}

std::expected<std::string_view, std::string> finish_reason_to_stop_reason(
    std::string_view finish_reason) {
  for (const StopReasonRow& row : kStopReasons) {
    if (row.finish_reason == finish_reason) return row.stop_reason;
  }
  return fail("Unsupported provider finish_reason: " + std::string(finish_reason));
}

Json usage_to_messages_usage(const Json& usage) {
  const Json& details = member_or_null(usage, "prompt_tokens_details");
  const std::optional<std::uint64_t> cached = platform::count_member(details, "cached_tokens");
  const std::optional<std::uint64_t> created =
      platform::count_member(details, "cache_creation_tokens");
  // A missing prompt_tokens counts as 0.
  std::uint64_t input = platform::count_member(usage, "prompt_tokens").value_or(0);
  // Input tokens exclude cache reads and writes, floored at 0: prompt 1000, cached 600 and created
  // 100 give 300, and cached 1200 alone gives 0.
  if (cached) input = platform::saturating_sub(input, *cached);
  if (created) input = platform::saturating_sub(input, *created);

  Json result = json_object(
      std::pair("input_tokens", input),
      std::pair("output_tokens", platform::count_member(usage, "completion_tokens").value_or(0)));
  // The cache fields appear only when the upstream reported them, even as 0.
  if (cached) result["cache_read_input_tokens"] = *cached;
  if (created) result["cache_creation_input_tokens"] = *created;
  return result;
}

}  // namespace pellorin::anthropic
