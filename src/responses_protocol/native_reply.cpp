/*
 * Turns a whole reply from an upstream that speaks the Responses protocol into a chat completion.
 * native_response_to_chat_completion checks the status, then walks the output array once and sends
 * each item by its type to a collector, which appends into one shared Collected. The first failing
 * item ends the conversion with its error text. After the walk, the finish reason is chosen from
 * the status and from whether any tool calls were collected. The gathered strings then become the
 * assistant message's content, refusal and reasoning_content, and an upstream error is passed
 * through as an {"error": ...} object rather than as an error text.
 */
#include "responses_protocol/native_reply.hpp"

#include <vector>

#include "responses_protocol/strict_checks.hpp"
#include "responses_protocol/usage.hpp"

namespace pellorin::responses_protocol {
namespace {

using platform::find_member;
using platform::Json;
using platform::member_or_null;
using platform::require_array_field;
using platform::require_string_field;

// Shared by every collector for the whole walk. Text, refusal and reasoning are each joined in
// item order with no separator, so two message items "Hi" and " there" give content "Hi there". A
// string that stays empty means nothing was seen, and that later decides whether its member is
// emitted at all.
struct Collected {
  std::string text;
  std::string refusal;
  std::string reasoning;
  Json tool_calls = Json::array();
};

// Every entry must have a "type" equal to `type`; the first that does not fails with the fixed
// `refusal` text. A missing or non-string "text" fails with the field's own error. Text appended
// before a failure is left in `out`, but the caller drops the whole Collected on any error.
std::expected<void, std::string> append_texts(const Json& entries, std::string_view type,
                                              std::string_view refusal, std::string& out) {
  for (const Json& entry : entries) {
    if (!platform::is_string_equal_to(platform::find_member(entry, "type"), type))
      return std::unexpected(std::string(refusal));
    auto text = require_string_field(entry, "text");
    if (!text) return std::unexpected(text.error());
    out.append(*text);
  }
  return {};
}

std::expected<void, std::string> collect_reasoning(const Json& item, Collected& out) {
  // Any non-null encrypted_content refuses the whole reply, whatever its value.
  if (!member_or_null(item, "encrypted_content").is_null()) {
    return std::unexpected("Encrypted reasoning cannot be represented by chat");
  }
  // The summary is required, while content is optional. Summary text is appended before content
  // text, so both end up in one reasoning string.
  auto summary = require_array_field(item, "summary");
  if (!summary) return std::unexpected(summary.error());
  if (auto ok = append_texts(summary->get(), "summary_text",
                             "Unsupported reasoning summary content", out.reasoning);
      !ok) {
    return ok;
  }
  if (const Json* content = find_member(item, "content")) {
    if (!content->is_array()) return std::unexpected("Reasoning content must be an array");
    return append_texts(*content, "reasoning_text", "Unsupported reasoning content", out.reasoning);
  }
  return {};
}

// `completed` comes from the reply status and chooses how strictly the arguments are checked.
std::expected<void, std::string> collect_function_call(const Json& item, bool completed,
                                                       Collected& out) {
  auto call_id = require_string_field(item, "call_id");
  if (!call_id) return std::unexpected(call_id.error());
  auto name = require_string_field(item, "name");
  if (!name) return std::unexpected(name.error());
  std::string arguments;
  if (completed) {
    // A finished call must pass require_function_arguments, and the text it returns becomes the
    // arguments.
    auto checked = require_function_arguments(item);
    if (!checked) return std::unexpected(checked.error());
    arguments = std::string(*checked);
  } else {
    // A call cut off by the output limit may hold partial JSON; it passes through as sent.
    auto text = require_string_field(item, "arguments");
    if (!text) return std::unexpected(text.error());
    arguments = std::string(*text);
  }
  // The chat tool call id is the item's call_id, the id that a later function_call_output refers
  // to.
  out.tool_calls.push_back(
      Json{{"id", *call_id},
           {"type", "function"},
           {"function", Json{{"name", *name}, {"arguments", std::move(arguments)}}}});
  return {};
}

// The item's role is not read; every part is appended to the single assistant message.
std::expected<void, std::string> collect_message(const Json& item, Collected& out) {
  auto content = require_array_field(item, "content");
  if (!content) return std::unexpected(content.error());
  for (const Json& part : content->get()) {
    auto type = require_string_field(part, "type");
    if (!type) return std::unexpected(type.error());
    if (*type == "output_text") {
      // An absent annotations member or an empty array is accepted. Any other value, including a
      // non-array, refuses the reply, because chat content carries only plain text.
      if (const Json* annotations = find_member(part, "annotations");
          annotations != nullptr && !(annotations->is_array() && annotations->empty())) {
        return std::unexpected("Responses annotations cannot be represented by chat");
      }
      auto text = require_string_field(part, "text");
      if (!text) return std::unexpected(text.error());
      out.text.append(*text);
    } else if (*type == "refusal") {
      auto refusal = require_string_field(part, "refusal");
      if (!refusal) return std::unexpected(refusal.error());
      out.refusal.append(*refusal);
    } else {
      // An unknown part type fails the whole reply instead of being skipped.
      return std::unexpected("Unsupported Responses output content: " + std::string(*type));
    }
  }
  return {};
}

// The reason word as the error text shows it: quoted and escaped, wrapped in Some(...).
std::string quoted_reason(std::string_view reason) {
  std::string out = "Some(\"";
  for (const char c : reason) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += "}";
        } else {
          out += c;
        }
    }
  }
  out += "\")";
  return out;
}

// A missing or non-string reason fails with "None". "content_filter" keeps its name and
// "max_output_tokens" becomes "length". Any other reason, such as abc, fails as: Unsupported
// incomplete reason: Some("abc").
std::expected<std::string, std::string> incomplete_finish_reason(const Json& reply) {
  const Json& reason = member_or_null(member_or_null(reply, "incomplete_details"), "reason");
  if (!reason.is_string()) return std::unexpected("Unsupported incomplete reason: None");
  const std::string& text = reason.get_ref<const std::string&>();
  if (text == "content_filter") return std::string("content_filter");
  if (text == "max_output_tokens") return std::string("length");
  return std::unexpected("Unsupported incomplete reason: " + quoted_reason(text));
}

}  // namespace

std::expected<Json, std::string> native_response_to_chat_completion(const Json& reply,
                                                                    std::string_view model) {
  // The error is checked before the status, so a reply that carries an error needs neither status
  // nor output.
  if (const Json& error = member_or_null(reply, "error"); !error.is_null()) {
    return Json{{"error", error}};
  }
  auto status = require_string_field(reply, "status");
  if (!status) return std::unexpected(status.error());
  // Only "completed" and "incomplete" go on; an incomplete reply also allows unfinished call
  // arguments.
  const bool completed = *status == "completed";
  if (!completed && *status != "incomplete") {
    return std::unexpected("Responses did not finish: " + std::string(*status));
  }
  auto output = require_array_field(reply, "output");
  if (!output) return std::unexpected(output.error());

  Collected collected;
  for (const Json& item : output->get()) {
    auto type = require_string_field(item, "type");
    if (!type) return std::unexpected(type.error());
    std::expected<void, std::string> ok;
    if (*type == "reasoning") {
      ok = collect_reasoning(item, collected);
    } else if (*type == "function_call") {
      ok = collect_function_call(item, completed, collected);
    } else if (*type == "message") {
      ok = collect_message(item, collected);
    } else {
      return std::unexpected("Unsupported Responses output item: " + std::string(*type));
    }
    if (!ok) return std::unexpected(ok.error());
  }

  const bool has_tool_calls = !collected.tool_calls.empty();
  std::string finish_reason;
  if (completed) {
    // A completed reply that holds only reasoning is refused. An incomplete reply may be empty and
    // still map to a finish reason.
    if (collected.text.empty() && collected.refusal.empty() && !has_tool_calls) {
      return std::unexpected(
          "Responses completed without assistant text, refusal or function calls");
    }
    // Tool calls outrank text: a reply with both text and calls finishes with "tool_calls".
    finish_reason = has_tool_calls ? "tool_calls" : "stop";
  } else {
    auto reason = incomplete_finish_reason(reply);
    if (!reason) return std::unexpected(reason.error());
    finish_reason = std::move(*reason);
  }

  Json message = Json::object();
  message["role"] = "assistant";
  // Content is null rather than "" when no text was collected, as in a turn that holds only tool
  // calls.
  message["content"] = collected.text.empty() ? Json(nullptr) : Json(collected.text);
  if (has_tool_calls) message["tool_calls"] = std::move(collected.tool_calls);
  if (!collected.refusal.empty()) message["refusal"] = std::move(collected.refusal);
  if (!collected.reasoning.empty()) message["reasoning_content"] = std::move(collected.reasoning);

  Json completion = Json::object();
  // id and created are copied as sent, or null when absent. The model comes from the argument, not
  // from the reply.
  completion["id"] = member_or_null(reply, "id");
  completion["object"] = "chat.completion";
  completion["created"] = member_or_null(reply, "created_at");
  completion["model"] = model;
  completion["choices"] = Json::array({Json{
      {"index", 0}, {"message", std::move(message)}, {"finish_reason", std::move(finish_reason)}}});
  // A missing usage is passed on as null.
  completion["usage"] = response_usage_to_chat(member_or_null(reply, "usage"));
  return completion;
}

}  // namespace pellorin::responses_protocol
