#include "provider_protocols/dialect_adaptation.hpp"

#include <string>
#include <utility>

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

std::expected<void, std::string> check_output_token_field(OutputTokenField field,
                                                          const Json& payload) {
  if (field == OutputTokenField::kPreserve) return {};
  const Json* max_tokens = find_member(payload, "max_tokens");
  const Json* max_completion_tokens = find_member(payload, "max_completion_tokens");
  if (max_tokens != nullptr && max_completion_tokens != nullptr &&
      !platform::json_equal(*max_tokens, *max_completion_tokens)) {
    return std::unexpected("Conflicting max_tokens and max_completion_tokens budgets");
  }
  return {};
}

// Moves the budget into the chosen field once check_output_token_field has accepted the payload.
void carry_output_tokens(OutputTokenField field, Json& payload) {
  if (field == OutputTokenField::kPreserve || !payload.is_object()) return;
  auto budget = payload.find("max_tokens");
  if (budget == payload.end()) budget = payload.find("max_completion_tokens");
  if (budget == payload.end()) return;
  Json value = std::move(*budget);
  payload.erase("max_tokens");
  payload.erase("max_completion_tokens");
  payload[field == OutputTokenField::kMaxTokens ? "max_tokens" : "max_completion_tokens"] =
      std::move(value);
}

std::expected<void, std::string> check_reasoning_move(const Json& value, std::string_view from,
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
  return {};
}

// Moves the reasoning once check_reasoning_move has accepted it; says whether `from` was there.
bool carry_reasoning(Json& value, std::string_view from, std::string_view to) {
  if (!value.is_object()) return false;
  const auto source = value.find(from);
  if (source == value.end()) return false;
  const bool keep_target = source->is_null() && value.contains(to);
  Json moved = std::move(*source);
  value.erase(source);
  if (!keep_target) value[std::string(to)] = std::move(moved);
  return true;
}

std::expected<void, std::string> check_cerebras_messages(const Json& body) {
  const Json* messages = find_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return {};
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
  // Developer messages become system messages first, so the merge reads them as such.
  for (const Json& message : *messages) {
    const Json* role = find_member(message, "role");
    if (is_text(role, "system") || is_text(role, "developer")) {
      if (auto ok = anthropic::check_system_message(message); !ok) return ok;
    }
  }
  return {};
}

void adapt_cerebras_messages(Json& body) {
  if (Json* messages = body.is_object() && body.contains("messages") ? &body["messages"] : nullptr;
      messages != nullptr && messages->is_array()) {
    for (Json& message : *messages) {
      if (is_text(find_member(message, "role"), "developer")) message["role"] = "system";
    }
  }
}

std::expected<void, std::string> check_cohere(const Json& body) {
  if (const Json* effort = find_member(body, "reasoning_effort");
      effort != nullptr && !is_text(effort, "none") && !is_text(effort, "high")) {
    return std::unexpected(
        "Cohere supports reasoning_effort none or high; the selected effort was not changed");
  }
  if (const Json* parallel = find_member(body, "parallel_tool_calls");
      parallel != nullptr && !(parallel->is_boolean() && parallel->get<bool>())) {
    return std::unexpected(
        "Cohere has no parallel_tool_calls switch and cannot honor an explicit serial-only tool "
        "constraint");
  }
  return {};
}

// Where chat-completions provider content on a message says its reasoning was carried upstream.
enum class ReasoningRecord { kNone, kReasoningContent, kReasoning };

std::expected<ReasoningRecord, std::string> read_reasoning_record(const Json& message) {
  const Json* provider_content = find_member(message, "provider_content");
  if (provider_content == nullptr ||
      !is_text(find_member(*provider_content, "protocol"), "chat_completions")) {
    return ReasoningRecord::kNone;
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
  return is_text(field, "reasoning") ? ReasoningRecord::kReasoning
                                     : ReasoningRecord::kReasoningContent;
}

// Cerebras takes prior reasoning in "reasoning", and so does a server whose reply recorded that
// field; either way the reasoning must be movable.
std::expected<void, std::string> check_message_reasoning(const Json& message, ChatDialect dialect) {
  auto record = read_reasoning_record(message);
  if (!record) return std::unexpected(std::move(record.error()));
  if (*record == ReasoningRecord::kReasoning || dialect == ChatDialect::kCerebras) {
    return check_reasoning_move(message, "reasoning_content", "reasoning");
  }
  return {};
}

// The reasoning goes back in the field its reply came in, and the record itself is not sent.
void restore_message_reasoning(Json& message, ChatDialect dialect) {
  const auto record = read_reasoning_record(message);
  if (record && *record != ReasoningRecord::kNone) {
    if (*record == ReasoningRecord::kReasoning) {
      carry_reasoning(message, "reasoning_content", "reasoning");
    }
    message.erase("provider_content");
  }
  if (dialect == ChatDialect::kCerebras) carry_reasoning(message, "reasoning_content", "reasoning");
}

// Every refusal of prepare_dialect_request, met in the order the adaptation would meet it, while
// the body is still untouched. The adaptations before a check never change what it reads: budget
// moves touch no message, and the cerebras merge keeps every other message as it was while the
// messages it folds hold nothing but a role and content.
std::expected<void, std::string> check_dialect_request(const Json& body, OutputTokenField field,
                                                       ChatDialect dialect) {
  if (auto ok = check_output_token_field(field, body); !ok) return ok;
  if (dialect == ChatDialect::kCerebras) {
    if (auto ok = check_output_token_field(OutputTokenField::kMaxCompletionTokens, body); !ok) {
      return ok;
    }
    if (auto ok = check_cerebras_messages(body); !ok) return ok;
  } else if (dialect == ChatDialect::kCohere) {
    if (auto ok = check_output_token_field(OutputTokenField::kMaxTokens, body); !ok) return ok;
    if (auto ok = check_cohere(body); !ok) return ok;
  }
  if (const Json* messages = find_member(body, "messages");
      messages != nullptr && messages->is_array()) {
    for (const Json& message : *messages) {
      if (auto ok = check_message_reasoning(message, dialect); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

std::expected<Json, std::string> apply_output_token_field(OutputTokenField field, Json payload) {
  if (auto ok = check_output_token_field(field, payload); !ok) return std::unexpected(ok.error());
  carry_output_tokens(field, payload);
  return payload;
}

std::expected<void, std::string> move_reasoning_field(Json& value, std::string_view from,
                                                      std::string_view to) {
  if (auto ok = check_reasoning_move(value, from, to); !ok) return ok;
  carry_reasoning(value, from, to);
  return {};
}

std::expected<void, std::string> prepare_dialect_request(Json& body, OutputTokenField field,
                                                         ChatDialect dialect) {
  // A request body can be tens of megabytes: it is checked whole first and then changed in
  // place, rather than adapted on a copy that a refusal would throw away.
  if (auto ok = check_dialect_request(body, field, dialect); !ok) return ok;
  carry_output_tokens(field, body);
  if (dialect == ChatDialect::kCerebras) {
    carry_output_tokens(OutputTokenField::kMaxCompletionTokens, body);
    adapt_cerebras_messages(body);
    // Checked above, so the merge does not refuse.
    if (auto ok = anthropic::merge_system_messages(body); !ok) return ok;
  } else if (dialect == ChatDialect::kCohere) {
    carry_output_tokens(OutputTokenField::kMaxTokens, body);
    if (body.is_object()) body.erase("parallel_tool_calls");
  }
  if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
    for (Json& message : body["messages"]) restore_message_reasoning(message, dialect);
  }
  return {};
}

std::expected<bool, std::string> normalize_dialect_reply_in_place(Json& value,
                                                                  ChatDialect dialect) {
  bool changed = false;
  if (value.is_null()) {
    value = Json::object();
    changed = true;
  }
  if (!value.is_object()) return changed;
  // Every normalised object carries "choices", null when the provider sent none (an error
  // object, say).
  if (!value.contains("choices")) {
    value["choices"] = nullptr;
    changed = true;
  }
  Json& choices = value["choices"];
  if (!choices.is_array()) return changed;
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
      // "reasoning" was there and is gone now.
      changed = changed || reasoning != nullptr;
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
  return changed;
}

std::expected<Json, std::string> normalize_dialect_reply(Json value, ChatDialect dialect) {
  auto normalized = normalize_dialect_reply_in_place(value, dialect);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  return value;
}

}  // namespace pellorin::chat_dialect

namespace pellorin::provider_protocols {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::expected<completion::SseEvents, std::string> rewrite_cerebras_events(
    completion::SseEvents events, chat_dialect::ChatDialect dialect) {
  // Every event of every chat stream passes here, nearly all of them unchanged: those keep their
  // bytes where they are, and only a chunk that normalising changed is written afresh.
  for (std::string& event : events) {
    if (!platform::is_valid_utf8(event)) return std::unexpected("Invalid Cerebras SSE UTF-8");
    std::string_view text = event;
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    const std::string data = completion::event_data(text);
    const std::string_view trimmed = platform::trim_unicode_whitespace(data);
    if (trimmed.empty() || trimmed == "[DONE]") continue;
    auto parsed = platform::parse_json(data);
    if (!parsed) return std::unexpected("Invalid Cerebras SSE JSON");
    auto changed = chat_dialect::normalize_dialect_reply_in_place(*parsed, dialect);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) event = "data: " + platform::to_compact(*parsed) + "\n\n";
  }
  return events;
}

}  // namespace pellorin::provider_protocols
