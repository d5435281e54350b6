/*
 * Turns a chat-completions request into the JSON body for the selected upstream protocol. Chat
 * requests pass through unchanged and Responses requests go to their own converter. Anthropic and
 * Gemini requests are budget-checked, then their messages are converted one by one into a
 * NativeMessages that collects provider messages, system text parts and an index from tool-call id
 * to call. Order matters: a Gemini tool result finds its function name only in calls from earlier
 * assistant messages. Allowlists reject any unlisted member of a message, tool call or Gemini tool
 * metadata.
 */
#include "provider_protocols/upstream_body.hpp"

#include <array>
#include <string_view>

#include "provider_protocols/chat_request.hpp"
#include "provider_protocols/message_content.hpp"
#include "provider_protocols/native_body.hpp"
#include "responses_protocol/native_request.hpp"

namespace pellorin::provider_protocols {
namespace {

using platform::find_member;
using platform::Json;
using platform::member_or_null;

// Allowlists for reject_unlisted_fields: a member not named in the matching array fails the whole
// request.
constexpr std::array<std::string_view, 6> kMessageFields = {
    "role", "content", "tool_calls", "tool_call_id", "provider_content", "reasoning_content"};
constexpr std::array<std::string_view, 2> kProviderContentFields = {"protocol", "parts"};
constexpr std::array<std::string_view, 4> kToolCallFields = {"id", "type", "function",
                                                             "extra_content"};
constexpr std::array<std::string_view, 2> kToolFunctionFields = {"name", "arguments"};
constexpr std::array<std::string_view, 1> kExtraContentFields = {"google"};
constexpr std::array<std::string_view, 1> kGoogleMetadataFields = {"thought_signature"};

// A Gemini tool result: JSON object text is the response itself, any other JSON value is wrapped,
// and text that is not JSON at all is wrapped as text.
std::expected<Json, std::string> gemini_function_response(const Json& message,
                                                          const ToolCallEntry& entry,
                                                          std::string_view tool_call_id) {
  // A missing content reads as null and is rejected like any non-string.
  const Json& content = member_or_null(message, "content");
  if (!content.is_string()) {
    return std::unexpected("Gemini tool results must be text containing JSON or plain text");
  }
  const std::string& text = content.get_ref<const std::string&>();
  Json response;
  // Traced: text {"ok":true} is sent as it is, text 42 becomes {"result":42}, and text done, which
  // does not parse, goes through result_object.
  if (auto parsed = platform::parse_json(text); parsed) {
    response = parsed->is_object() ? std::move(*parsed) : Json{{"result", std::move(*parsed)}};
  } else {
    response = result_object(text);
  }
  Json function_response = Json{{"name", entry.name}, {"response", std::move(response)}};
  // A response carries an id only if its call did, so replayed id-less Gemini calls stay matched.
  if (entry.call_had_id) function_response["id"] = tool_call_id;
  return Json{{"functionResponse", std::move(function_response)}};
}

// Appends the parts of an assistant message's tool calls and records each call in the index.
std::expected<void, std::string> convert_tool_calls(const Json& message, const Json* replayed,
                                                    ProviderProtocol protocol, Json& parts,
                                                    ToolCallIndex& index) {
  const Json& calls = member_or_null(message, "tool_calls");
  // The role is checked before the shape, so tool_calls on a user message fail even when it is an
  // array.
  if (!has_role("assistant", message)) return std::unexpected("tool_calls require assistant role");
  if (!calls.is_array()) return std::unexpected("tool_calls must be an array");
  for (const Json& call : calls) {
    if (auto ok = reject_unlisted_fields(call, kToolCallFields, "tool call"); !ok) return ok;
    const Json& type = member_or_null(call, "type");
    if (!(type.is_string() && type == "function")) {
      return std::unexpected("Only function tool calls are supported");
    }
    const Json& function = member_or_null(call, "function");
    if (auto ok = reject_unlisted_fields(function, kToolFunctionFields, "tool function"); !ok) {
      return ok;
    }
    auto id = require_string_field(call, "id");
    if (!id) return std::unexpected(id.error());
    auto name = require_string_field(function, "name");
    if (!name) return std::unexpected(name.error());

    // Only Gemini with replayed history can have calls without ids; in every other case the call
    // is taken to carry its id.
    const bool call_had_id = protocol == ProviderProtocol::kGemini && replayed != nullptr
                                 ? has_function_call_id(*replayed, *id)
                                 : true;
    // The index is filled even for replayed calls, so later tool results can find them.
    index.insert_or_assign(std::string(*id), ToolCallEntry{std::string(*name), call_had_id});
    // Replayed parts were copied whole into parts, so adding the call again would duplicate it.
    if (replayed != nullptr) continue;  // the replayed parts already hold the call

    auto arguments = tool_arguments_object(function);
    if (!arguments) return std::unexpected(arguments.error());
    const Json* extra = find_member(call, "extra_content");
    // Anthropic takes a tool_use part; extra_content is Gemini-only metadata and is refused here.
    if (protocol == ProviderProtocol::kAnthropic) {
      if (extra != nullptr) {
        return std::unexpected("Gemini tool metadata cannot be sent to Anthropic");
      }
      parts.push_back(Json{
          {"type", "tool_use"}, {"id", *id}, {"name", *name}, {"input", std::move(*arguments)}});
      continue;
    }
    Json part =
        Json{{"functionCall", Json{{"id", *id}, {"name", *name}, {"args", std::move(*arguments)}}}};
    if (extra != nullptr) {
      if (auto ok = reject_unlisted_fields(*extra, kExtraContentFields, "tool extra_content");
          !ok) {
        return ok;
      }
      const Json& google = member_or_null(*extra, "google");
      if (auto ok = reject_unlisted_fields(google, kGoogleMetadataFields, "Google tool metadata");
          !ok) {
        return ok;
      }
      auto signature = require_string_field(google, "thought_signature");
      if (!signature) return std::unexpected(signature.error());
      // The signature sits on the part beside functionCall.
      part["thoughtSignature"] = *signature;
    }
    parts.push_back(std::move(part));
  }
  return {};
}

std::expected<void, std::string> convert_message(const Json& message, ProviderProtocol protocol,
                                                 NativeMessages& out) {
  if (auto ok = reject_unlisted_fields(message, kMessageFields, "message"); !ok) return ok;
  auto role = require_string_field(message, "role");
  if (!role) return std::unexpected(role.error());
  const Json& content = member_or_null(message, "content");

  // System and developer turns add no message: their parts go to system_parts, and any part
  // without text fails the request.
  if (*role == "system" || *role == "developer") {
    auto parts = content_to_provider_parts(content, protocol);
    if (!parts) return std::unexpected(parts.error());
    for (Json& part : *parts) {
      if (!part.is_object() || !part.contains("text")) {
        return std::unexpected("System messages must contain text only");
      }
      out.system_parts.push_back(std::move(part));
    }
    return {};
  }
  if (*role != "user" && *role != "assistant" && *role != "tool") {
    return std::unexpected("Unsupported message role: " + std::string(*role));
  }

  Json parts;
  const Json* provider_content = find_member(message, "provider_content");
  const Json* replayed = nullptr;
  // provider_content replays stored native parts verbatim; it is accepted only on assistant
  // messages whose recorded protocol matches the selected one.
  if (provider_content != nullptr) {
    if (auto ok =
            reject_unlisted_fields(*provider_content, kProviderContentFields, "provider_content");
        !ok) {
      return ok;
    }
    const Json& history_protocol = member_or_null(*provider_content, "protocol");
    if (!(history_protocol.is_string() && history_protocol == protocol_name(protocol)) ||
        *role != "assistant") {
      return std::unexpected("Provider history metadata does not match the selected protocol/role");
    }
    auto replayed_parts = require_array_field(*provider_content, "parts");
    if (!replayed_parts) return std::unexpected(replayed_parts.error());
    replayed = &replayed_parts->get();
    parts = *replayed;
  } else {
    auto converted = content_to_provider_parts(content, protocol);
    if (!converted) return std::unexpected(converted.error());
    parts = std::move(*converted);
  }
  // Reasoning text cannot be rebuilt into native parts, so it is accepted only alongside replayed
  // provider_content.
  if (provider_content == nullptr && !member_or_null(message, "reasoning_content").is_null()) {
    return std::unexpected("Reasoning history requires the original provider_content metadata");
  }

  if (*role == "tool") {
    auto tool_call_id = require_string_field(message, "tool_call_id");
    if (!tool_call_id) return std::unexpected(tool_call_id.error());
    // Anthropic nests the converted parts inside a single tool_result part keyed by the
    // tool_call_id.
    if (protocol == ProviderProtocol::kAnthropic) {
      parts = Json::array({Json{
          {"type", "tool_result"}, {"tool_use_id", *tool_call_id}, {"content", std::move(parts)}}});
    } else {
      // out.tool_calls holds only calls from messages already converted, so a result placed before
      // its call fails here.
      const auto entry = out.tool_calls.find(*tool_call_id);
      if (entry == out.tool_calls.end()) {
        return std::unexpected("Tool result has no preceding function call: " +
                               std::string(*tool_call_id));
      }
      auto response = gemini_function_response(message, entry->second, *tool_call_id);
      if (!response) return std::unexpected(response.error());
      parts = Json::array({std::move(*response)});
    }
  }

  // The key's presence alone triggers conversion, so a null tool_calls is rejected as not an
  // array.
  if (find_member(message, "tool_calls") != nullptr) {
    if (auto ok = convert_tool_calls(message, replayed, protocol, parts, out.tool_calls); !ok) {
      return ok;
    }
  }

  std::string provider_role(*role);
  // Tool results travel as user turns, and Gemini names the assistant role model.
  if (*role == "tool") provider_role = "user";
  if (*role == "assistant" && protocol == ProviderProtocol::kGemini) provider_role = "model";

  if (protocol == ProviderProtocol::kAnthropic) {
    // Anthropic merges consecutive same-role turns: two tool results in a row become one user
    // message with two tool_result parts.
    if (!out.messages.empty() && has_role(provider_role, out.messages.back())) {
      Json& merged = out.messages.back()["content"];
      for (Json& part : parts) merged.push_back(std::move(part));
    } else {
      out.messages.push_back(Json{{"role", provider_role}, {"content", std::move(parts)}});
    }
  } else {
    // Gemini turns are never merged; each message becomes its own entry with parts.
    out.messages.push_back(Json{{"role", provider_role}, {"parts", std::move(parts)}});
  }
  return {};
}

}  // namespace

std::expected<NativeMessages, std::string> convert_native_messages(const Json& request,
                                                                   ProviderProtocol protocol) {
  auto messages = require_array_field(request, "messages");
  if (!messages) return std::unexpected(messages.error());
  NativeMessages out;
  for (const Json& message : messages->get()) {
    // The first failing message ends the conversion with its error; later messages are not looked
    // at.
    if (auto ok = convert_message(message, protocol, out); !ok) return std::unexpected(ok.error());
  }
  return out;
}

std::expected<Json, std::string> build_upstream_body(ProviderProtocol protocol, Json request) {
  switch (protocol) {
    case ProviderProtocol::kChatCompletions:
      // The request was taken by value, so a moved-in chat body is returned without a copy.
      return request;
    case ProviderProtocol::kResponses:
      return responses_protocol::chat_request_to_native_responses(request);
    case ProviderProtocol::kAnthropic:
    case ProviderProtocol::kGemini:
      break;
  }
  // The budget is checked before any message conversion and is passed on to both native body
  // builders.
  auto budget = check_native_request(request);
  if (!budget) return std::unexpected(budget.error());
  auto converted = convert_native_messages(request, protocol);
  if (!converted) return std::unexpected(converted.error());
  if (protocol == ProviderProtocol::kAnthropic) {
    return build_anthropic_body(request, *budget, converted->messages, converted->system_parts);
  }
  return build_gemini_body(request, *budget, converted->messages, converted->system_parts);
}

}  // namespace pellorin::provider_protocols
