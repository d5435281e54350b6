/*
 * Read-only predicates over JSON values for the Responses adapter. Each returns a bool or a
 * pointer to its argument.
 */
#include "responses_protocol/conversion_checks.hpp"

#include <algorithm>

namespace pellorin::responses_protocol {

using platform::Json;

using platform::is_object_with_type;
using platform::is_string_equal_to;

bool all_parts_text(const Json::array_t& parts) {
  return std::ranges::all_of(parts,
                             [](const Json& part) { return is_object_with_type(part, "text"); });
}

bool all_items_reasoning(const Json::array_t& items) {
  return std::ranges::all_of(
      items, [](const Json& item) { return is_object_with_type(item, "reasoning"); });
}

bool include_has_other_than_encrypted_reasoning(const Json::array_t& include) {
  return std::ranges::any_of(include, [](const Json& entry) {
    // Non-string entries also count as "other". An empty list gives false.
    return !is_string_equal_to(&entry, "reasoning.encrypted_content");
  });
}

bool map_has_non_string_value(const Json::object_t& map) {
  // An empty object gives false.
  return std::ranges::any_of(map, [](const auto& member) { return !member.second.is_string(); });
}

bool is_invalid_reasoning_summary(const Json& summary) {
  // Null means valid. Any non-string, such as a number, is invalid.
  if (summary.is_null()) return false;
  return !is_string_equal_to(&summary, "auto") && !is_string_equal_to(&summary, "concise") &&
         !is_string_equal_to(&summary, "detailed");
}

const Json* is_assistant_message(const Json& message) {
  return is_string_equal_to(platform::find_member(message, "role"), "assistant") ? &message
                                                                                 : nullptr;
}

const Json* assistant_reasoning_only_message(std::string_view role, const Json& message) {
  if (role != "assistant" || is_assistant_message(message) == nullptr) return nullptr;
  const Json* content = platform::find_member(message, "content");
  // A content of "" is not null, so such a message is not reasoning-only.
  if (content != nullptr && !content->is_null()) return nullptr;
  // contains tests presence only, so a null reasoning_content still qualifies.
  if (message.contains("reasoning_content") || message.contains("provider_content")) {
    return &message;
  }
  return nullptr;
}

}  // namespace pellorin::responses_protocol
