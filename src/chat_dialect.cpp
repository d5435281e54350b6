#include "chat_dialect.hpp"

#include <string_view>

#include "anthropic/system_merge.hpp"
#include "platform/url.hpp"
#include "wire_protocol.hpp"

namespace pellorin::chat_dialect {
namespace {

using platform::find_member;
using platform::Json;

// The public endpoints whose dialect needs no configuration.
constexpr std::string_view kCerebrasHost = "api.cerebras.ai";
constexpr std::string_view kCerebrasPath = "/v1";
constexpr std::string_view kCohereHost = "api.cohere.ai";
constexpr std::string_view kCoherePath = "/compatibility/v1";

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

ChatDialect dialect_implied_by_endpoint(const Json& profile) {
  const Json* provider = find_member(profile, "provider");
  if (provider == nullptr || !provider->is_string() || *provider != "compatible") {
    return ChatDialect::kStandard;
  }
  const Json* base_url = find_member(profile, "base_url");
  std::string_view text;
  if (base_url != nullptr && base_url->is_string()) {
    text = base_url->get_ref<const std::string&>();
  }
  auto url = platform::parse_url(text);
  if (!url || url->scheme != "https") return ChatDialect::kStandard;
  std::string_view path = without_trailing_slashes(url->path);
  if (url->host == kCerebrasHost && path == kCerebrasPath) return ChatDialect::kCerebras;
  if (url->host == kCohereHost && path == kCoherePath) return ChatDialect::kCohere;
  return ChatDialect::kStandard;
}

// Cerebras and Cohere adapt chat-completions bodies; no other protocol can carry them.
std::expected<ChatDialect, std::string> require_chat_completions(const Json& profile,
                                                                 ChatDialect dialect) {
  const Json* protocol = find_member(profile, "protocol");
  std::string_view name = "chat_completions";
  if (protocol != nullptr && protocol->is_string()) {
    name = protocol->get_ref<const std::string&>();
  }
  auto parsed = wire_protocol::parse_protocol_name(name);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (*parsed != wire_protocol::ProviderProtocol::kChatCompletions) {
    return std::unexpected("Selected chat dialect requires chat_completions protocol");
  }
  return dialect;
}

}  // namespace

std::expected<ChatDialect, std::string> resolve_profile_dialect(const Json& profile) {
  const Json* configured = find_member(profile, "chat_dialect");
  if (configured == nullptr) {
    ChatDialect implied = dialect_implied_by_endpoint(profile);
    if (implied == ChatDialect::kStandard) return implied;
    return require_chat_completions(profile, implied);
  }
  if (configured->is_string()) {
    const auto& name = configured->get_ref<const std::string&>();
    if (name == "standard") return ChatDialect::kStandard;
    if (name == "cerebras") return require_chat_completions(profile, ChatDialect::kCerebras);
    if (name == "cohere") return require_chat_completions(profile, ChatDialect::kCohere);
  }
  return std::unexpected("chat_dialect must be standard, cerebras or cohere");
}

std::expected<OutputTokenField, std::string> parse_output_token_field(const Json& profile) {
  const Json* field = find_member(profile, "output_token_field");
  if (field == nullptr) return OutputTokenField::kPreserve;
  if (!field->is_string()) return std::unexpected("output_token_field must be a string");
  const auto& name = field->get_ref<const std::string&>();
  if (name == "preserve") return OutputTokenField::kPreserve;
  if (name == "max_tokens") return OutputTokenField::kMaxTokens;
  if (name == "max_completion_tokens") return OutputTokenField::kMaxCompletionTokens;
  return std::unexpected("Invalid output_token_field");
}

namespace {

using platform::is_string_equal_to;

Json reasoning_field_part() { return Json{{"field", "reasoning"}, {"type", "reasoning_field"}}; }

std::expected<void, std::string> apply_in_place(Json& body, OutputTokenField field) {
  auto applied = apply_output_token_field(field, body);
  if (!applied) return std::unexpected(applied.error());
  body = std::move(*applied);
  return {};
}

std::expected<void, std::string> prepare_cerebras(Json& body) {
  if (auto ok = apply_in_place(body, OutputTokenField::kMaxCompletionTokens); !ok) return ok;
  if (Json* messages = body.is_object() && body.contains("messages") ? &body["messages"] : nullptr;
      messages != nullptr && messages->is_array() && !messages->empty()) {
    bool has_system = false;
    bool has_developer = false;
    for (const Json& message : *messages) {
      has_system = has_system || is_string_equal_to(find_member(message, "role"), "system");
      has_developer =
          has_developer || is_string_equal_to(find_member(message, "role"), "developer");
    }
    if (has_system && has_developer) {
      return std::unexpected(
          "This Cerebras chat-template adapter cannot preserve mixed system/developer instruction "
          "priority in one leading system slot; neither instruction class was removed or demoted");
    }
    for (Json& message : *messages) {
      if (is_string_equal_to(find_member(message, "role"), "developer")) message["role"] = "system";
    }
  }
  return anthropic::merge_system_messages(body);
}

std::expected<void, std::string> prepare_cohere(Json& body) {
  if (auto ok = apply_in_place(body, OutputTokenField::kMaxTokens); !ok) return ok;
  if (const Json* effort = find_member(body, "reasoning_effort");
      effort != nullptr && !is_string_equal_to(effort, "none") &&
      !is_string_equal_to(effort, "high")) {
    return std::unexpected(
        "Cohere supports reasoning_effort none or high; the selected effort was not changed");
  }
  if (const Json* parallel = find_member(body, "parallel_tool_calls")) {
    if (!(parallel->is_boolean() && parallel->get<bool>())) {
      return std::unexpected(
          "Cohere has no parallel_tool_calls switch and cannot honor an explicit serial-only tool "
          "constraint");
    }
    body.erase("parallel_tool_calls");
  }
  return {};
}

// Chat-completions provider content on a message says which field carried its reasoning
// upstream; the reasoning goes back in that field and the record itself is not sent.
std::expected<void, std::string> restore_reasoning_field(Json& message) {
  const Json* provider_content = find_member(message, "provider_content");
  if (provider_content == nullptr ||
      !is_string_equal_to(find_member(*provider_content, "protocol"), "chat_completions")) {
    return {};
  }
  if (!is_string_equal_to(find_member(message, "role"), "assistant")) {
    return std::unexpected("Chat reasoning metadata requires an assistant message");
  }
  const Json* parts = find_member(*provider_content, "parts");
  if (parts == nullptr || !parts->is_array()) {
    return std::unexpected("Chat reasoning metadata requires parts");
  }
  const Json* field = parts->size() == 1 ? find_member((*parts)[0], "field") : nullptr;
  const bool known =
      parts->size() == 1 &&
      is_string_equal_to(find_member((*parts)[0], "type"), "reasoning_field") &&
      (is_string_equal_to(field, "reasoning") || is_string_equal_to(field, "reasoning_content"));
  if (!known) return std::unexpected("Unsupported chat reasoning metadata");
  if (is_string_equal_to(field, "reasoning")) {
    if (auto ok = move_reasoning_field(message, "reasoning_content", "reasoning"); !ok) return ok;
  }
  message.erase("provider_content");
  return {};
}

}  // namespace

std::expected<Json, std::string> apply_output_token_field(OutputTokenField field,
                                                          const Json& payload) {
  Json copy = payload;
  if (field == OutputTokenField::kPreserve) return copy;
  const Json* max_tokens = find_member(copy, "max_tokens");
  const Json* max_completion_tokens = find_member(copy, "max_completion_tokens");
  if (max_tokens != nullptr && max_completion_tokens != nullptr &&
      !platform::json_equal(*max_tokens, *max_completion_tokens)) {
    return std::unexpected("Conflicting max_tokens and max_completion_tokens budgets");
  }
  const Json* budget = max_tokens != nullptr ? max_tokens : max_completion_tokens;
  if (budget == nullptr) return copy;
  Json value = *budget;
  copy.erase("max_tokens");
  copy.erase("max_completion_tokens");
  copy[field == OutputTokenField::kMaxTokens ? "max_tokens" : "max_completion_tokens"] =
      std::move(value);
  return copy;
}

std::expected<void, std::string> move_reasoning_field(Json& value, std::string_view from,
                                                      std::string_view to) {
  const Json* source = find_member(value, from);
  if (source == nullptr) return {};
  if (!source->is_string() && !source->is_null()) {
    return std::unexpected("Provider reasoning must be text or null");
  }
  const Json* target = find_member(value, to);
  if (target != nullptr && !source->is_null() && !target->is_null() &&
      !platform::json_equal(*source, *target)) {
    return std::unexpected("Conflicting provider reasoning fields");
  }
  const bool keep_target = source->is_null() && target != nullptr;
  Json moved = *source;
  value.erase(std::string(from));
  if (!keep_target) value[std::string(to)] = std::move(moved);
  return {};
}

std::expected<void, std::string> prepare_dialect_request(Json& body, OutputTokenField field,
                                                         ChatDialect dialect) {
  Json adapted = body;
  if (auto ok = apply_in_place(adapted, field); !ok) return ok;
  if (dialect == ChatDialect::kCerebras) {
    if (auto ok = prepare_cerebras(adapted); !ok) return ok;
  } else if (dialect == ChatDialect::kCohere) {
    if (auto ok = prepare_cohere(adapted); !ok) return ok;
  }
  if (adapted.is_object() && adapted.contains("messages") && adapted["messages"].is_array()) {
    for (Json& message : adapted["messages"]) {
      if (auto ok = restore_reasoning_field(message); !ok) return ok;
      if (dialect == ChatDialect::kCerebras) {
        if (auto ok = move_reasoning_field(message, "reasoning_content", "reasoning"); !ok) {
          return ok;
        }
      }
    }
  }
  body = std::move(adapted);
  return {};
}

std::expected<Json, std::string> normalize_dialect_reply(const Json& value, ChatDialect dialect) {
  Json copy = value;
  if (copy.is_null()) copy = Json::object();
  if (!copy.is_object()) return copy;
  // Every normalised object carries "choices", null when the provider sent none (an error
  // object, say).
  if (!copy.contains("choices")) copy["choices"] = nullptr;
  Json& choices = copy["choices"];
  if (!choices.is_array()) return copy;
  for (Json& choice : choices) {
    if (!choice.is_object()) continue;
    for (const std::string_view key : {"message", "delta"}) {
      const auto member_it = choice.find(key);
      if (member_it == choice.end()) continue;
      Json& member = *member_it;
      const Json* reasoning = find_member(member, "reasoning");
      const bool record =
          dialect != ChatDialect::kCerebras && reasoning != nullptr && !reasoning->is_null();
      if (auto ok = move_reasoning_field(member, "reasoning", "reasoning_content"); !ok) {
        return std::unexpected(ok.error());
      }
      if (!record) continue;
      if (const Json* existing = find_member(member, "provider_content");
          existing != nullptr && !existing->is_null()) {
        return std::unexpected("Ambiguous chat reasoning provenance");
      }
      member["provider_content"] = key == "message"
                                       ? Json{{"parts", Json::array({reasoning_field_part()})},
                                              {"protocol", "chat_completions"}}
                                       : Json{{"index", 0},
                                              {"part", reasoning_field_part()},
                                              {"protocol", "chat_completions"}};
    }
  }
  return copy;
}

}  // namespace pellorin::chat_dialect
