/*
 * Resolves a profile's chat dialect and output-budget field, adapts chat request bodies to that
 * dialect, and normalises dialect replies back to the reasoning_content form. Each request change
 * is split into a check_* function that only reads and a carry_* or adapt_* function that writes.
 * prepare_dialect_request runs every check over the whole body before any write, so a refusal
 * leaves the body untouched. On replies, a non-null "reasoning" is moved to reasoning_content and,
 * outside cerebras, tagged with a provider_content record. On the next request
 * read_reasoning_record reads that tag and restore_message_reasoning sends the text back under
 * "reasoning".
 */
#include "chat_dialect.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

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

// Strips every trailing slash, so "/v1/" and "/v1//" both compare equal to "/v1", and "/" becomes
// empty.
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
  // A missing or non-string base_url is parsed as empty text.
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
  // An absent or non-string protocol counts as chat_completions, so a profile naming no protocol
  // passes.
  std::string_view name = "chat_completions";
  if (protocol != nullptr && protocol->is_string()) {
    name = protocol->get_ref<const std::string&>();
  }
  auto parsed = wire_protocol::parse_protocol_name(name);
  // An unknown protocol name is refused with the parser's own message before the dialect is
  // considered.
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (*parsed != wire_protocol::ProviderProtocol::kChatCompletions) {
    return std::unexpected("Selected chat dialect requires chat_completions protocol");
  }
  return dialect;
}

}  // namespace

// An explicit chat_dialect wins over the URL. A standard dialect, explicit or implied, skips the
// protocol check and so works with any protocol.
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
  // Reached both for a non-string value and for an unknown name.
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

// The single part a reply's provenance record holds. read_reasoning_record accepts exactly this
// shape, reading its field as kReasoning.
Json reasoning_field_part() { return Json{{"field", "reasoning"}, {"type", "reasoning_field"}}; }

// Only a conflict is refused: both budgets present and unequal. Equal budgets, such as 512 and
// 512, pass, and carry_output_tokens then keeps one of them.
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
  // max_tokens is taken when both exist; the check has already made them equal. Both keys are
  // erased so only the chosen field remains. For example, {max_tokens: 100} with
  // kMaxCompletionTokens becomes {max_completion_tokens: 100}.
  auto budget = payload.find("max_tokens");
  if (budget == payload.end()) budget = payload.find("max_completion_tokens");
  if (budget == payload.end()) return;
  Json value = std::move(*budget);
  payload.erase("max_tokens");
  payload.erase("max_completion_tokens");
  payload[field == OutputTokenField::kMaxTokens ? "max_tokens" : "max_completion_tokens"] =
      std::move(value);
}

// A null source passes whatever the target holds. A string source may replace an absent or null
// target or match an equal one. Only two different non-null values conflict, and a number or
// object source is refused outright.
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
  // A null source never overwrites an existing target. For example, {reasoning: null,
  // reasoning_content: "x"} moved to reasoning_content keeps "x" and loses only the null key. A
  // null source with no target still creates the target as null.
  const bool keep_target = source->is_null() && value.contains(to);
  Json moved = std::move(*source);
  value.erase(source);
  if (!keep_target) value[std::string(to)] = std::move(moved);
  return true;
}

// Refuses a body that holds both system and developer messages, since one merged leading system
// slot would lose their relative priority. It then runs anthropic::check_system_message on each
// such message, so the later merge has nothing left to refuse.
std::expected<void, std::string> check_cerebras_messages(const Json& body) {
  const Json* messages = find_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return {};
  bool has_system = false;
  bool has_developer = false;
  for (const Json& message : *messages) {
    // Roles are only noted here; the refusal waits until every message has been seen.
    has_system = has_system || is_string_equal_to(find_member(message, "role"), "system");
    has_developer = has_developer || is_string_equal_to(find_member(message, "role"), "developer");
  }
  if (has_system && has_developer) {
    return std::unexpected(
        "This Cerebras chat-template adapter cannot preserve mixed system/developer instruction "
        "priority in one leading system slot; neither instruction class was removed or demoted");
  }
  // Developer messages become system messages first, so the merge reads them as such.
  for (const Json& message : *messages) {
    const Json* role = find_member(message, "role");
    if (is_string_equal_to(role, "system") || is_string_equal_to(role, "developer")) {
      if (auto ok = anthropic::check_system_message(message); !ok) return ok;
    }
  }
  return {};
}

// Renames developer roles to system in place. It runs only after check_cerebras_messages has ruled
// out a mix of the two.
void adapt_cerebras_messages(Json& body) {
  if (Json* messages = body.is_object() && body.contains("messages") ? &body["messages"] : nullptr;
      messages != nullptr && messages->is_array()) {
    for (Json& message : *messages) {
      if (is_string_equal_to(find_member(message, "role"), "developer")) message["role"] = "system";
    }
  }
}

// Refuses any effort other than the strings none and high, including a non-string effort. It also
// refuses any parallel_tool_calls value except true, which prepare_dialect_request then drops.
std::expected<void, std::string> check_cohere(const Json& body) {
  if (const Json* effort = find_member(body, "reasoning_effort");
      effort != nullptr && !is_string_equal_to(effort, "none") &&
      !is_string_equal_to(effort, "high")) {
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

// Reads the tag written by normalize_dialect_reply_in_place. No provider_content, or one whose
// protocol is not chat_completions, means kNone. Otherwise the message must be an assistant one
// with exactly one reasoning_field part naming reasoning or reasoning_content, or it is refused.
std::expected<ReasoningRecord, std::string> read_reasoning_record(const Json& message) {
  const Json* provider_content = find_member(message, "provider_content");
  if (provider_content == nullptr ||
      !is_string_equal_to(find_member(*provider_content, "protocol"), "chat_completions")) {
    return ReasoningRecord::kNone;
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
  return is_string_equal_to(field, "reasoning") ? ReasoningRecord::kReasoning
                                                : ReasoningRecord::kReasoningContent;
}

// Cerebras takes prior reasoning in "reasoning", and so does a server whose reply recorded that
// field; either way the reasoning must be movable.
std::expected<void, std::string> check_message_reasoning(const Json& message, ChatDialect dialect) {
  // A malformed record refuses the whole request, in the standard dialect too.
  auto record = read_reasoning_record(message);
  if (!record) return std::unexpected(std::move(record.error()));
  // Only these cases move reasoning_content to reasoning, so only they need the move checked. A
  // kReasoningContent record leaves the field where it is.
  if (*record == ReasoningRecord::kReasoning || dialect == ChatDialect::kCerebras) {
    return check_reasoning_move(message, "reasoning_content", "reasoning");
  }
  return {};
}

// The reasoning goes back in the field its reply came in, and the record itself is not sent.
void restore_message_reasoning(Json& message, ChatDialect dialect) {
  // A record that fails to parse is ignored here because check_message_reasoning has already
  // refused it before any change.
  const auto record = read_reasoning_record(message);
  if (record && *record != ReasoningRecord::kNone) {
    if (*record == ReasoningRecord::kReasoning) {
      carry_reasoning(message, "reasoning_content", "reasoning");
    }
    // The tag is dropped once it has been read, whichever field it named.
    message.erase("provider_content");
  }
  // Under cerebras this runs on every message. After a kReasoning move, reasoning_content is gone,
  // so this second call finds nothing to move.
  if (dialect == ChatDialect::kCerebras) carry_reasoning(message, "reasoning_content", "reasoning");
}

// Every refusal of prepare_dialect_request, met in the order the adaptation would meet it, while
// the body is still untouched. The adaptations before a check never change what it reads: budget
// moves touch no message, and the cerebras merge keeps every other message as it was while the
// messages it folds hold nothing but a role and content.
std::expected<void, std::string> check_dialect_request(const Json& body, OutputTokenField field,
                                                       ChatDialect dialect) {
  // The profile's field is checked first, then the dialect's forced field. The checks run in the
  // same order as the moves in prepare_dialect_request.
  if (auto ok = check_output_token_field(field, body); !ok) return ok;
  if (dialect == ChatDialect::kCerebras) {
    // Cerebras always ends with max_completion_tokens and Cohere with max_tokens, whatever field
    // the profile chose. Each forced move repeats the conflict check here, before anything is
    // written.
    if (auto ok = check_output_token_field(OutputTokenField::kMaxCompletionTokens, body); !ok) {
      return ok;
    }
    if (auto ok = check_cerebras_messages(body); !ok) return ok;
  } else if (dialect == ChatDialect::kCohere) {
    if (auto ok = check_output_token_field(OutputTokenField::kMaxTokens, body); !ok) return ok;
    if (auto ok = check_cohere(body); !ok) return ok;
  }
  // Reasoning checks come last, matching restore_message_reasoning, which runs after the budget
  // moves and the cerebras merge.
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
  // The profile's field moves first, and the dialect's own field then overrides it. For example, a
  // profile choosing max_tokens under cerebras still ends with max_completion_tokens.
  carry_output_tokens(field, body);
  if (dialect == ChatDialect::kCerebras) {
    carry_output_tokens(OutputTokenField::kMaxCompletionTokens, body);
    adapt_cerebras_messages(body);
    // Checked above, so the merge does not refuse.
    if (auto ok = anthropic::merge_system_messages(body); !ok) return ok;
  } else if (dialect == ChatDialect::kCohere) {
    carry_output_tokens(OutputTokenField::kMaxTokens, body);
    // check_cohere leaves only true possible here, so removing the switch keeps the request's
    // meaning.
    if (body.is_object()) body.erase("parallel_tool_calls");
  }
  // Runs after the cerebras merge, which keeps every message other than the folded system ones as
  // it was.
  if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
    for (Json& message : body["messages"]) restore_message_reasoning(message, dialect);
  }
  return {};
}

bool dialect_leaves_unchanged(const Json& body, OutputTokenField field, ChatDialect dialect) {
  // Any non-standard dialect counts as a change without looking at the body.
  if (dialect != ChatDialect::kStandard) return false;
  // A non-preserve field counts as a change whenever a budget is present, and also for a body that
  // is not an object.
  if (field != OutputTokenField::kPreserve && (!body.is_object() || body.contains("max_tokens") ||
                                               body.contains("max_completion_tokens"))) {
    return false;
  }
  const Json* messages = find_member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return true;
  return std::ranges::all_of(*messages, [](const Json& message) {
    const auto record = read_reasoning_record(message);
    // A malformed record also counts as a change, so the caller goes through
    // prepare_dialect_request and gets its refusal.
    return record && *record == ReasoningRecord::kNone;
  });
}

std::expected<Json, std::string> adapt_chat_request(const Json& request, OutputTokenField field,
                                                    ChatDialect dialect) {
  // The copy is adapted so that a refusal leaves the caller's request as it was.
  Json adapted = request;
  if (auto ok = prepare_dialect_request(adapted, field, dialect); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return adapted;
}

std::expected<bool, std::string> normalize_dialect_reply_in_place(Json& value,
                                                                  ChatDialect dialect) {
  bool changed = false;
  // A null reply becomes an empty object and then gains choices: null below, so null comes back as
  // {"choices": null} with changed true.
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
  // A null or non-array choices ends normalisation here, keeping the change flag already set.
  if (!choices.is_array()) return changed;
  for (Json& choice : choices) {
    if (!choice.is_object()) continue;
    for (const std::string_view key : {"message", "delta"}) {
      const auto member_it = choice.find(key);
      if (member_it == choice.end()) continue;
      Json& member = *member_it;
      // Read before the move. Afterwards only whether the pointer is null is used, to tell whether
      // "reasoning" existed.
      const Json* reasoning = find_member(member, "reasoning");
      // Only non-null reasoning is recorded, and never under cerebras, whose requests move
      // reasoning_content back to reasoning anyway.
      const bool record =
          dialect != ChatDialect::kCerebras && reasoning != nullptr && !reasoning->is_null();
      if (auto ok = move_reasoning_field(member, "reasoning", "reasoning_content"); !ok) {
        return std::unexpected(ok.error());
      }
      // "reasoning" was there and is gone now.
      changed = changed || reasoning != nullptr;
      if (!record) continue;
      // A non-null provider_content already on the member would be overwritten by the tag, so it
      // is refused instead.
      if (const Json* existing = find_member(member, "provider_content");
          existing != nullptr && !existing->is_null()) {
        return std::unexpected("Ambiguous chat reasoning provenance");
      }
      // A message gets a parts array that read_reasoning_record accepts, and a delta gets a single
      // part at index 0. For example, message {reasoning: "r"} becomes {reasoning_content: "r",
      // provider_content: {parts: [reasoning part], protocol: chat_completions}}.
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

// Takes the value by value, so the half-normalised object left by a failure is only this copy.
std::expected<Json, std::string> normalize_dialect_reply(Json value, ChatDialect dialect) {
  auto normalized = normalize_dialect_reply_in_place(value, dialect);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  return value;
}

}  // namespace pellorin::chat_dialect
