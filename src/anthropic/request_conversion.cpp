/*
 * Converts a Messages request into a chat-completions request object, or returns the text of the
 * first check that fails. convert validates the request-wide fields first, then builds the chat
 * object: sampling and output settings, then the system prompt, then each message block by block.
 * A Conversion is shared by every step. read_tools fills its tool set and entries, tool_reference
 * blocks inside tool results mark tools as referenced, and offered_tools runs only after all
 * messages are read, so a deferred tool referenced anywhere is offered. Each message's blocks
 * gather in a MessageState, and a tool result flushes what was gathered before it, so turn order
 * is kept.
 */
#include "anthropic/request_conversion.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "anthropic/content_blocks.hpp"
#include "anthropic/document_blocks.hpp"
#include "anthropic/field_checks.hpp"

namespace pellorin::anthropic {
namespace {

using platform::find_member;
using platform::Json;
using platform::require_string_field;

using Failure = std::unexpected<std::string>;
using Step = std::expected<void, std::string>;

// The allowed top-level keys, checked by reject_unknown_fields at the start of convert.
// cache_control is listed only so it is accepted; convert never reads it. context_management is
// checked but never forwarded.
constexpr std::array<std::string_view, 17> kRequestFields = {
    "model",         "messages",    "system",   "max_tokens",         "stream",
    "temperature",   "top_p",       "top_k",    "stop_sequences",     "tools",
    "tool_choice",   "metadata",    "thinking", "context_management", "output_config",
    "cache_control", "service_tier"};
// Allowed keys of one tool definition. cache_control and type pass this check but never reach the
// chat tool, and type has already been vetted by check_tool_type.
constexpr std::array<std::string_view, 7> kToolFields = {
    "name", "description", "input_schema", "cache_control", "type", "strict", "defer_loading"};
constexpr std::array<std::string_view, 1> kDisabledThinkingFields = {"type"};
// Adaptive thinking may also carry display, which check_thinking accepts only as "omitted".
constexpr std::array<std::string_view, 2> kAdaptiveThinkingFields = {"type", "display"};
constexpr std::array<std::string_view, 1> kContextManagementFields = {"edits"};
constexpr std::array<std::string_view, 2> kContextEditFields = {"type", "keep"};
constexpr std::array<std::string_view, 2> kOutputConfigFields = {"effort", "format"};
constexpr std::array<std::string_view, 2> kOutputFormatFields = {"type", "schema"};
constexpr std::array<std::string_view, 1> kMetadataFields = {"user_id"};
constexpr std::array<std::string_view, 3> kMessageFields = {"role", "content", "cache_control"};
constexpr std::array<std::string_view, 5> kToolResultFields = {"type", "tool_use_id", "content",
                                                               "is_error", "cache_control"};
constexpr std::array<std::string_view, 3> kToolReferenceFields = {"type", "tool_name",
                                                                  "cache_control"};
// Keys of an assistant thinking block read as local reasoning; signature is vetted by
// read_thinking_signature.
constexpr std::array<std::string_view, 4> kLocalThinkingFields = {"type", "thinking", "signature",
                                                                  "cache_control"};
// An opened replay envelope must hold provider_content and nothing else.
constexpr std::array<std::string_view, 1> kReplayEnvelopeFields = {"provider_content"};
constexpr std::array<std::string_view, 5> kToolUseFields = {"type", "id", "name", "input",
                                                            "cache_control"};
constexpr std::array<std::string_view, 3> kToolChoiceFields = {"type", "name",
                                                               "disable_parallel_tool_use"};

// The server-tool refusal is head, then the tool's own type string, then tail, so a type beginning
// "web_fetch_" is quoted in full between them.
constexpr std::string_view kServerToolTextHead = "Anthropic server tool '";
constexpr std::string_view kServerToolTextTail =
    "' needs an Anthropic-hosted search/fetch executor; this chat-completions gateway does not "
    "execute it. Removing max_uses will not supply search. Use a client-side research/search MCP "
    "or the workstation research-cli.mjs search/extract command. Do not retry the same "
    "server-tool request.";

// Wraps the text in std::unexpected, so the same value can be returned both from Step functions
// and from convert's std::expected<Json, ...>.
Failure fail(std::string text) { return Failure(std::move(text)); }

// One tool definition as it will be offered upstream.
struct ToolEntry {
  std::string name;
  Json tool;
  // True only when defer_loading is literally true; offered_tools leaves such an entry out unless
  // a tool_reference named it.
  bool deferred = false;
};

// What the whole conversion accumulates besides the output object.
struct Conversion {
  // When true, assistant thinking blocks become reasoning_content; when false, they fall through
  // to the text-only path in read_block.
  const bool local_thinking;
  // A reference to the caller's key, so a Conversion must not outlive the convert call that made
  // it.
  const std::optional<responses_protocol::ReplayKey>& replay_key;
  // Every defined tool name, used to refuse duplicates and to check tool_reference names.
  // std::less<> allows lookups by string_view without building a std::string.
  std::set<std::string, std::less<>> available_tools{};
  std::vector<ToolEntry> tool_entries{};
  // Names pointed at by tool_reference blocks inside tool results.
  std::set<std::string, std::less<>> referenced_tools{};
  // Chat messages in output order: the system message first, if any, then each message and tool
  // message as it is read.
  Json::array_t messages{};
};

// What one Anthropic message accumulates until it is emitted.
struct MessageState {
  // A view set by read_message from the message's role field, and used only within that call.
  std::string_view role;
  // Parts not yet emitted; flushed before a tool result and emitted as the message's content at
  // its end.
  Json::array_t pending{};
  Json::array_t tool_calls{};
  // Every local thinking text of the message, concatenated with no separator.
  std::string reasoning{};
  // Replay metadata from the first sealed signature; any later signature in the same message must
  // carry equal metadata.
  std::optional<Json> provider_content{};
};

bool is_present(const Json& request, std::string_view key) {
  return find_member(request, key) != nullptr;
}

// Non-objects and tools without a type pass here, and the checks that follow in read_tools deal
// with them. Only "custom" is a client tool; any other type is refused, and web search or fetch
// types get the longer message.
Step check_tool_type(const Json& tool) {
  if (!tool.is_object()) return {};
  const Json* type = find_member(tool, "type");
  if (type == nullptr) return {};
  if (!type->is_string()) return fail("tool.type must be a string");
  const auto& text = type->get_ref<const std::string&>();
  if (text == "custom") return {};
  if (text.starts_with("web_search_") || text.starts_with("web_fetch_")) {
    std::string message(kServerToolTextHead);
    message.append(text).append(kServerToolTextTail);
    return fail(std::move(message));
  }
  return fail("Anthropic server tools are not supported by chat completions");
}

// Each tool is checked in order: type, allowed keys, a unique name, an object input_schema and a
// boolean defer_loading. It then becomes a chat tool of the form {type: function, function: {name,
// parameters, description?, strict?}}. The first failure stops the loop, and the whole conversion
// fails with it.
Step read_tools(const Json& request, Conversion& conversion) {
  const Json* tools = find_member(request, "tools");
  if (tools == nullptr) return {};
  if (!tools->is_array()) return fail("tools must be an array");
  for (const Json& tool : *tools) {
    if (auto ok = check_tool_type(tool); !ok) return ok;
    if (auto ok = reject_unknown_fields(tool, kToolFields, "tool"); !ok) return ok;
    auto name = require_string_field(tool, "name");
    if (!name) return fail(name.error());
    // emplace reports false when the name already exists, so two tools named "read" give
    // "Duplicate tool definition: read", even if one of them is deferred.
    if (!conversion.available_tools.emplace(*name).second) {
      return fail("Duplicate tool definition: " + std::string(*name));
    }
    const Json* schema = find_member(tool, "input_schema");
    if (schema == nullptr || !schema->is_object()) {
      return fail("tool.input_schema must be an object");
    }
    const Json* defer = find_member(tool, "defer_loading");
    if (defer != nullptr && !defer->is_boolean()) {
      return fail("tool.defer_loading must be a boolean");
    }
    Json function = json_object(std::pair("name", *name), std::pair("parameters", *schema));
    // description and strict are copied as they stand, with no type check.
    if (const Json* description = find_member(tool, "description")) {
      function["description"] = *description;
    }
    if (const Json* strict = find_member(tool, "strict")) function["strict"] = *strict;
    conversion.tool_entries.push_back(ToolEntry{
        std::string(*name),
        json_object(std::pair("function", std::move(function)), std::pair("type", "function")),
        platform::is_json_true(defer)});
  }
  return {};
}

// An absent max_tokens is accepted only when it is not required (token counting). A present value
// must be read by as_unsigned as nonzero, so 0, -1 and 1.5 are all refused.
Step check_max_tokens(const Json& request, bool require_max_tokens) {
  const Json* max_tokens = find_member(request, "max_tokens");
  if (max_tokens == nullptr && !require_max_tokens) return {};
  const auto value = platform::as_unsigned(max_tokens);
  if (!value || *value == 0) return fail("max_tokens must be a positive integer");
  return {};
}

// Only two forms pass: disabled (type alone) and adaptive (display absent or "omitted"); every
// other type is refused. Nothing is forwarded from here, but convert later maps disabled to
// reasoning_effort "none".
Step check_thinking(const Json& request) {
  const Json* thinking = find_member(request, "thinking");
  if (thinking == nullptr) return {};
  auto type = require_string_field(*thinking, "type");
  if (!type) return fail(type.error());
  if (*type == "disabled")
    return reject_unknown_fields(*thinking, kDisabledThinkingFields, "thinking");
  if (*type == "adaptive") {
    if (auto ok = reject_unknown_fields(*thinking, kAdaptiveThinkingFields, "thinking"); !ok) {
      return ok;
    }
    const Json* display = find_member(*thinking, "display");
    if (display != nullptr && !platform::is_string_equal_to(display, "omitted")) {
      return fail(
          "Adaptive thinking requires display: omitted; NVIDIA cannot produce Anthropic signed "
          "thinking");
    }
    return {};
  }
  return fail("Anthropic signed or budgeted thinking is not supported by NVIDIA chat completions");
}

// Accepted only when each edit is exactly the clear-thinking edit with keep "all". An empty edits
// array passes, and nothing is forwarded.
Step check_context_management(const Json& request) {
  const Json* management = find_member(request, "context_management");
  if (management == nullptr) return {};
  if (auto ok = reject_unknown_fields(*management, kContextManagementFields, "context_management");
      !ok) {
    return ok;
  }
  const Json* edits = find_member(*management, "edits");
  if (edits == nullptr || !edits->is_array()) {
    return fail("context_management.edits must be an array");
  }
  for (const Json& edit : *edits) {
    if (auto ok = reject_unknown_fields(edit, kContextEditFields, "context_management edit"); !ok) {
      return ok;
    }
    if (!platform::is_string_equal_to(find_member(edit, "type"), "clear_thinking_20251015") ||
        !platform::is_string_equal_to(find_member(edit, "keep"), "all")) {
      return fail("Only context_management clear_thinking_20251015 with keep: all is supported");
    }
  }
  return {};
}

// A json_schema format becomes response_format with the fixed name claude_output and strict true.
// A string effort is copied to reasoning_effort, which convert may overwrite afterwards.
Step read_output_config(const Json& request, Json& chat) {
  const Json* config = find_member(request, "output_config");
  if (config == nullptr) return {};
  if (auto ok = reject_unknown_fields(*config, kOutputConfigFields, "output_config"); !ok) {
    return ok;
  }
  if (const Json* format = find_member(*config, "format")) {
    if (auto ok = reject_unknown_fields(*format, kOutputFormatFields, "output_config.format");
        !ok) {
      return ok;
    }
    auto type = require_string_field(*format, "type");
    if (!type) return fail(type.error());
    if (*type != "json_schema") {
      return fail("Unsupported Anthropic output_config.format type; expected json_schema");
    }
    const Json* schema = find_member(*format, "schema");
    if (schema == nullptr || !schema->is_object()) {
      return fail("output_config.format.schema must be a JSON Schema object");
    }
    chat["response_format"] = Json{
        {"json_schema", Json{{"name", "claude_output"}, {"schema", *schema}, {"strict", true}}},
        {"type", "json_schema"}};
  }
  if (const Json* effort = find_member(*config, "effort")) {
    if (!effort->is_string()) return fail("output_config.effort must be a string");
    chat["reasoning_effort"] = *effort;
  }
  return {};
}

Step read_sampling(const Json& request, Json& chat) {
  // stream true also asks upstream for a final usage chunk through include_usage; stream false is
  // copied with no stream_options.
  if (const Json* stream = find_member(request, "stream")) {
    if (!stream->is_boolean()) return fail("stream must be a boolean");
    chat["stream"] = *stream;
    if (stream->get<bool>()) chat["stream_options"] = Json{{"include_usage", true}};
  }
  for (std::string_view key : {"temperature", "top_p"}) {
    if (const Json* value = find_member(request, key)) {
      if (!value->is_number()) return fail(std::string(key) + " must be a number");
      chat[std::string(key)] = *value;
    }
  }
  // all_of holds for an empty array, so [] passes and goes upstream as an empty stop list, while
  // [""] is refused.
  if (const Json* stops = find_member(request, "stop_sequences")) {
    const bool valid = stops->is_array() && std::ranges::all_of(*stops, [](const Json& stop) {
                         return stop.is_string() && !stop.get_ref<const std::string&>().empty();
                       });
    if (!valid) return fail("stop_sequences must be an array of nonempty strings");
    chat["stop"] = *stops;
  }
  return {};
}

Step read_metadata(const Json& request, Json& chat) {
  const Json* metadata = find_member(request, "metadata");
  if (metadata == nullptr) return {};
  if (auto ok = reject_unknown_fields(*metadata, kMetadataFields, "metadata"); !ok) return ok;
  // A null or absent user_id adds nothing; a string one becomes the chat user field.
  const Json& user = platform::member_or_null(*metadata, "user_id");
  if (user.is_null()) return {};
  if (!user.is_string()) return fail("metadata.user_id must be a string");
  chat["user"] = user;
  return {};
}

template <class Source>
Step read_system(Source& request, Conversion& conversion) {
  Source* system = find_member(request, "system");
  if (system == nullptr) return {};
  auto blocks = content_to_blocks(std::move(*system));
  if (!blocks) return fail(blocks.error());
  Json::array_t parts;
  for (auto& block : *blocks) {
    auto part = content_block_to_chat_part(std::move(block));
    if (!part) return fail(part.error());
    if (!platform::is_object_with_type(*part, "text"))
      return fail("system supports text blocks only");
    parts.push_back(std::move(*part));
  }
  conversion.messages.push_back(json_object(
      std::pair("content", parts_to_chat_content(std::move(parts))), std::pair("role", "system")));
  return {};
}

// Emits what a user message gathered before a tool result, so the order of turns is kept.
void flush_pending(MessageState& message, Conversion& conversion) {
  // For example, user content [text A, tool_result, text B] gives a user message A, then the tool
  // message, and B is emitted later by read_message.
  if (message.pending.empty()) return;
  conversion.messages.push_back(
      json_object(std::pair("content", parts_to_chat_content(std::move(message.pending))),
                  std::pair("role", message.role)));
  // Cleared after the move, so the end-of-message emit in read_message does not repeat these
  // parts.
  message.pending.clear();
}

// The name must be a defined tool, deferred or not. Recording it lets offered_tools send a
// deferred tool, and the block itself becomes the text "Tool available: <name>" plus a newline.
Step read_tool_reference(const Json& block, Conversion& conversion, Json::array_t& parts) {
  if (auto ok = reject_unknown_fields(block, kToolReferenceFields, "tool_reference"); !ok) {
    return ok;
  }
  auto name = require_string_field(block, "tool_name");
  if (!name) return fail(name.error());
  if (!conversion.available_tools.contains(*name)) {
    return fail("Tool reference '" + std::string(*name) + "' not found in available tools");
  }
  conversion.referenced_tools.emplace(*name);
  parts.push_back(chat_text_part("Tool available: " + std::string(*name) + "\n"));
  return {};
}

template <class Source>
Step read_tool_result(Source& block, MessageState& message, Conversion& conversion) {
  if (auto ok = reject_unknown_fields(block, kToolResultFields, "tool_result"); !ok) return ok;
  const Json* is_error = find_member(block, "is_error");
  if (is_error != nullptr && !is_error->is_boolean()) {
    return fail("tool_result.is_error must be a boolean");
  }
  flush_pending(message, conversion);
  Json::array_t parts;
  // Only a literal true adds the marker part, and it always comes before the content parts.
  if (platform::is_json_true(is_error)) parts.push_back(chat_text_part("[Tool execution error]\n"));
  if (Source* content = find_member(block, "content")) {
    auto blocks = content_to_blocks(std::move(*content));
    if (!blocks) return fail(blocks.error());
    for (auto& inner : *blocks) {
      if (platform::is_object_with_type(inner, "tool_reference")) {
        if (auto ok = read_tool_reference(inner, conversion, parts); !ok) return ok;
        continue;
      }
      // Blocks other than tool_reference go through the document renderer in tool-result mode, and
      // one block may yield several parts.
      auto rendered =
          anthropic_documents::render_document_block(std::move(inner), /*in_tool_result=*/true);
      if (!rendered) return fail(rendered.error());
      for (Json& part : *rendered) parts.push_back(std::move(part));
    }
  }
  auto id = require_string_field(block, "tool_use_id");
  if (!id) return fail(id.error());
  conversion.messages.push_back(
      json_object(std::pair("content", parts_to_chat_content(std::move(parts))),
                  std::pair("role", "tool"), std::pair("tool_call_id", *id)));
  return {};
}

// A non-empty signature can only be a replay envelope this connection sealed; anything else is
// another provider's signed history, which a chat upstream cannot continue.
Step read_thinking_signature(const Json& block, MessageState& message,
                             const Conversion& conversion) {
  const Json* signature = find_member(block, "signature");
  // An absent or empty signature needs no key and adds no metadata.
  if (signature == nullptr) return {};
  if (!signature->is_string()) return fail("Thinking signature must be a string");
  const auto& text = signature->get_ref<const std::string&>();
  if (text.empty()) return {};
  // Without a key, every non-empty signature is refused, since no envelope can be opened.
  if (!conversion.replay_key) {
    return fail(
        "Local thinking requires an empty signature; signed provider history cannot be replayed "
        "as local reasoning");
  }
  if (!text.starts_with(responses_protocol::kReplayEnvelopePrefix)) {
    return fail(
        "Foreign native thinking signatures cannot be replayed through a chat-completions "
        "connection");
  }
  auto opened = responses_protocol::open_replay_envelope(*conversion.replay_key, text);
  if (!opened) return fail(opened.error());
  if (auto ok =
          reject_unknown_fields(*opened, kReplayEnvelopeFields, "authenticated replay envelope");
      !ok) {
    return ok;
  }
  auto content = opened->find("provider_content");
  if (content == opened->end()) return fail("Replay envelope lacks provider metadata");
  // The metadata must pass read_replay_metadata before it is stored or compared.
  if (auto ok = read_replay_metadata(*content); !ok) return ok;
  // A repeat of equal metadata is accepted and kept once; differing metadata in one message is
  // refused.
  if (message.provider_content) {
    if (!platform::json_equal(*message.provider_content, *content)) {
      return fail("Assistant thinking contains conflicting provider replay metadata");
    }
    return {};
  }
  message.provider_content = std::move(*content);
  return {};
}

// Order: key check, then signature, then text. Two blocks with thinking "a" and "b" give reasoning
// "ab".
Step read_local_thinking(const Json& block, MessageState& message, const Conversion& conversion) {
  if (auto ok = reject_unknown_fields(block, kLocalThinkingFields, "local thinking"); !ok) {
    return ok;
  }
  if (auto ok = read_thinking_signature(block, message, conversion); !ok) return ok;
  auto thinking = require_string_field(block, "thinking");
  if (!thinking) return fail(thinking.error());
  message.reasoning.append(*thinking);
  return {};
}

Step read_tool_use(const Json& block, MessageState& message) {
  if (auto ok = reject_unknown_fields(block, kToolUseFields, "tool_use"); !ok) return ok;
  const Json* input = find_member(block, "input");
  if (input == nullptr || !input->is_object()) return fail("tool_use.input must be an object");
  auto id = require_string_field(block, "id");
  if (!id) return fail(id.error());
  auto name = require_string_field(block, "name");
  if (!name) return fail(name.error());
  // The input object is serialized with to_compact and sent as the call's arguments string, nested
  // under function with name, next to id and type.
  message.tool_calls.push_back(json_object(
      std::pair("function", json_object(std::pair("arguments", platform::to_compact(*input)),
                                        std::pair("name", *name))),
      std::pair("id", *id), std::pair("type", "function")));
  return {};
}

// A text block of an assistant or system message; they carry no images upstream.
template <class Source>
Step read_text_only_block(Source& block, MessageState& message) {
  auto part = content_block_to_chat_part(std::move(block));
  if (!part) return fail(part.error());
  Json::array_t single;
  single.push_back(std::move(*part));
  // has_non_text_block is given a one-element array so the same check used for whole messages can
  // judge this single part.
  if (has_non_text_block(single)) {
    return fail(std::string(message.role) + " image content is not supported");
  }
  message.pending.push_back(std::move(single.front()));
  return {};
}

template <class Source>
Step read_block(Source& block, MessageState& message, Conversion& conversion) {
  auto type = require_string_field(block, "type");
  if (!type) return fail(type.error());
  const bool user = message.role == "user";
  const bool assistant = message.role == "assistant";
  if (user && *type == "tool_result") return read_tool_result(block, message, conversion);
  if (assistant && *type == "thinking" && conversion.local_thinking) {
    return read_local_thinking(block, message, conversion);
  }
  if (assistant && *type == "tool_use") return read_tool_use(block, message);
  if (user) {
    auto rendered =
        anthropic_documents::render_document_block(std::move(block), /*in_tool_result=*/false);
    if (!rendered) return fail(rendered.error());
    for (Json& part : *rendered) message.pending.push_back(std::move(part));
    return {};
  }
  return read_text_only_block(block, message);
}

template <class Source>
Step read_message(Source& source, Conversion& conversion) {
  if (auto ok = reject_unknown_fields(source, kMessageFields, "message"); !ok) return ok;
  auto role = require_string_field(source, "role");
  if (!role) return fail(role.error());
  if (*role != "user" && *role != "assistant" && *role != "system") {
    return fail("Unsupported Anthropic message role: " + std::string(*role));
  }
  Json absent;
  Source* content = find_member(source, "content");
  auto blocks = content_to_blocks(std::move(content != nullptr ? *content : absent));
  if (!blocks) return fail(blocks.error());
  MessageState message{.role = *role};
  for (auto& block : *blocks) {
    if (auto ok = read_block(block, message, conversion); !ok) return ok;
  }
  // Nothing gathered means no chat message. A user message holding only a tool_result has already
  // pushed its tool message, so no empty user message follows it.
  if (message.pending.empty() && message.tool_calls.empty() && message.reasoning.empty() &&
      !message.provider_content) {
    return {};
  }
  // content is built from pending even when that is empty, for example an assistant turn with only
  // tool calls. reasoning_content, tool_calls and provider_content are added only when present.
  Json out = json_object(std::pair("content", parts_to_chat_content(std::move(message.pending))),
                         std::pair("role", message.role));
  if (!message.reasoning.empty()) out["reasoning_content"] = std::move(message.reasoning);
  if (!message.tool_calls.empty()) out["tool_calls"] = std::move(message.tool_calls);
  if (message.provider_content) out["provider_content"] = std::move(*message.provider_content);
  conversion.messages.push_back(std::move(out));
  return {};
}

template <class Source>
Step read_messages(Source& request, Conversion& conversion) {
  // messages must be a non-empty array. Messages are read in order, and the first failure ends the
  // loop.
  Source* messages = find_member(request, "messages");
  if (messages == nullptr || !messages->is_array()) return fail("messages must be an array");
  if (messages->empty()) return fail("messages must not be empty");
  for (auto& message : *messages) {
    if (auto ok = read_message(message, conversion); !ok) return ok;
  }
  return {};
}

// Deferred tools go upstream only once a tool result has pointed the model at them.
Json offered_tools(Conversion& conversion) {
  Json tools = Json::array();
  for (ToolEntry& entry : conversion.tool_entries) {
    // With tool A deferred and tool B not, a tool_reference to A offers both, and without one only
    // B is offered. entry.tool is moved out, so this works once per Conversion.
    if (!entry.deferred || conversion.referenced_tools.contains(entry.name)) {
      tools.push_back(std::move(entry.tool));
    }
  }
  return tools;
}

// auto, any and none map to auto, required and none; tool maps to a named function, whose name is
// not checked against the defined tools. disable_parallel_tool_use is inverted, so true sends
// parallel_tool_calls false.
Step read_tool_choice(const Json& request, Json& chat) {
  const Json* choice = find_member(request, "tool_choice");
  if (choice == nullptr) return {};
  if (auto ok = reject_unknown_fields(*choice, kToolChoiceFields, "tool_choice"); !ok) return ok;
  auto type = require_string_field(*choice, "type");
  if (!type) return fail(type.error());
  if (*type == "auto") {
    chat["tool_choice"] = "auto";
  } else if (*type == "any") {
    chat["tool_choice"] = "required";
  } else if (*type == "none") {
    chat["tool_choice"] = "none";
  } else if (*type == "tool") {
    auto name = require_string_field(*choice, "name");
    if (!name) return fail(name.error());
    chat["tool_choice"] = Json{{"function", Json{{"name", *name}}}, {"type", "function"}};
  } else {
    return fail("Unsupported tool_choice type: " + std::string(*type));
  }
  if (const Json* serial = find_member(*choice, "disable_parallel_tool_use")) {
    if (!serial->is_boolean()) return fail("disable_parallel_tool_use must be a boolean");
    chat["parallel_tool_calls"] = !serial->get<bool>();
  }
  return {};
}

// Source is const Json for a request the caller keeps, read in place with what it carries over
// copied; Json for one handed over, whose message and system texts move into the chat request.
// Each value is passed on with std::move, which for a kept request is only a read.
template <class Source>
std::expected<Json, std::string> convert(
    Source& request, bool require_max_tokens, bool local_thinking,
    const std::optional<responses_protocol::ReplayKey>& replay_key) {
  // All request-wide refusals come before any chat field is built; tools are read this early so
  // that message blocks can check tool references against them.
  if (auto ok = reject_unknown_fields(request, kRequestFields, "request"); !ok) {
    return Failure(ok.error());
  }
  auto model = require_string_field(request, "model");
  if (!model) return Failure(model.error());

  Conversion conversion{.local_thinking = local_thinking, .replay_key = replay_key};
  if (auto ok = read_tools(request, conversion); !ok) return Failure(ok.error());
  if (auto ok = check_max_tokens(request, require_max_tokens); !ok) return Failure(ok.error());
  // A top_k given as null is accepted and dropped; any other value is refused.
  if (const Json* top_k = find_member(request, "top_k"); top_k != nullptr && !top_k->is_null()) {
    return fail("Anthropic top_k cannot be represented by the OpenAI chat protocol");
  }
  if (auto ok = check_thinking(request); !ok) return Failure(ok.error());
  if (auto ok = check_context_management(request); !ok) return Failure(ok.error());
  // Only service_tier "auto" is accepted, and it is not forwarded.
  if (const Json* tier = find_member(request, "service_tier");
      tier != nullptr && !platform::is_string_equal_to(tier, "auto")) {
    return fail("Anthropic service_tier is not supported by NVIDIA chat completions");
  }

  Json chat = Json::object();
  chat["model"] = *model;
  // Copied as given, since check_max_tokens has already vetted it.
  if (const Json* max_tokens = find_member(request, "max_tokens")) chat["max_tokens"] = *max_tokens;
  if (auto ok = read_output_config(request, chat); !ok) return Failure(ok.error());
  // This runs after read_output_config, so disabled thinking replaces any effort given there with
  // "none".
  if (platform::is_string_equal_to(
          find_member(platform::member_or_null(request, "thinking"), "type"), "disabled")) {
    chat["reasoning_effort"] = "none";
  }
  if (auto ok = read_sampling(request, chat); !ok) return Failure(ok.error());
  if (auto ok = read_metadata(request, chat); !ok) return Failure(ok.error());
  // The system prompt is read before the messages so that its message is first in
  // conversion.messages.
  if (auto ok = read_system(request, conversion); !ok) return Failure(ok.error());
  if (auto ok = read_messages(request, conversion); !ok) return Failure(ok.error());
  chat["messages"] = std::move(conversion.messages);
  // Built after all messages, so every tool reference is known. If a tools key is present, an
  // array is always sent, even [] when every tool is deferred and unreferenced.
  if (is_present(request, "tools")) chat["tools"] = offered_tools(conversion);
  if (auto ok = read_tool_choice(request, chat); !ok) return Failure(ok.error());
  return chat;
}

}  // namespace

std::expected<Json, std::string> messages_request_to_chat(
    const Json& request, bool require_max_tokens, bool local_thinking,
    const std::optional<responses_protocol::ReplayKey>& replay_key) {
  // Source deduces as const Json here, so the moves inside convert only read.
  return convert(request, require_max_tokens, local_thinking, replay_key);
}

std::expected<Json, std::string> messages_request_to_chat(
    Json&& request, bool require_max_tokens, bool local_thinking,
    const std::optional<responses_protocol::ReplayKey>& replay_key) {
  // request is an lvalue here, so Source deduces as Json and the moves inside convert take texts
  // from the caller's object.
  return convert(request, require_max_tokens, local_thinking, replay_key);
}

}  // namespace pellorin::anthropic
