#include "provider_protocols/dialect_adaptation.hpp"

#include "anthropic/system_merge.hpp"
#include "platform/text.hpp"

namespace pellorin::chat_dialect {
namespace {

using platform::find_member;
using platform::Json;

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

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
      has_system = has_system || is_text(find_member(message, "role"), "system");
      has_developer = has_developer || is_text(find_member(message, "role"), "developer");
    }
    if (has_system && has_developer) {
      return std::unexpected(
          "This Cerebras chat-template adapter cannot preserve mixed system/developer instruction "
          "priority in one leading system slot; neither instruction class was removed or demoted");
    }
    for (Json& message : *messages) {
      if (is_text(find_member(message, "role"), "developer")) message["role"] = "system";
    }
  }
  return anthropic::merge_system_messages(body);
}

std::expected<void, std::string> prepare_cohere(Json& body) {
  if (auto ok = apply_in_place(body, OutputTokenField::kMaxTokens); !ok) return ok;
  if (const Json* effort = find_member(body, "reasoning_effort");
      effort != nullptr && !is_text(effort, "none") && !is_text(effort, "high")) {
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
      !is_text(find_member(*provider_content, "protocol"), "chat_completions")) {
    return {};
  }
  if (!is_text(find_member(message, "role"), "assistant")) {
    return std::unexpected("Chat reasoning metadata requires an assistant message");
  }
  const Json* parts = find_member(*provider_content, "parts");
  if (parts == nullptr || !parts->is_array()) {
    return std::unexpected("Chat reasoning metadata requires parts");
  }
  const Json* field = parts->size() == 1 ? find_member((*parts)[0], "field") : nullptr;
  const bool known = parts->size() == 1 &&
                     is_text(find_member((*parts)[0], "type"), "reasoning_field") &&
                     (is_text(field, "reasoning") || is_text(field, "reasoning_content"));
  if (!known) return std::unexpected("Unsupported chat reasoning metadata");
  if (is_text(field, "reasoning")) {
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

namespace pellorin::provider_protocols {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::expected<completion::SseEvents, std::string> rewrite_cerebras_events(
    const completion::SseEvents& events, chat_dialect::ChatDialect dialect) {
  completion::SseEvents out;
  out.reserve(events.size());
  for (const std::string& event : events) {
    if (!platform::is_valid_utf8(event)) return std::unexpected("Invalid Cerebras SSE UTF-8");
    std::string_view text = event;
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    const std::string data = completion::event_data(text);
    const std::string_view trimmed = platform::trim_unicode_whitespace(data);
    if (trimmed.empty() || trimmed == "[DONE]") {
      out.push_back(event);
      continue;
    }
    auto parsed = platform::parse_json(data);
    if (!parsed) return std::unexpected("Invalid Cerebras SSE JSON");
    auto normalized = chat_dialect::normalize_dialect_reply(*parsed, dialect);
    if (!normalized) return std::unexpected(normalized.error());
    if (platform::json_equal(*normalized, *parsed)) {
      out.push_back(event);
    } else {
      out.push_back("data: " + platform::to_compact(*normalized) + "\n\n");
    }
  }
  return out;
}

}  // namespace pellorin::provider_protocols
