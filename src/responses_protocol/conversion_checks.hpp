// Small questions the Responses adapter asks of content parts, output items and request members.
// None changes its input and none fails.
#pragma once

#include <string_view>

#include "platform/json.hpp"

namespace pellorin::responses_protocol {

// Every element is an object with type "text" (true for an empty list).
bool all_parts_text(const platform::Json::array_t& parts);

// Every element is an object with type "reasoning" (true for an empty list).
bool all_items_reasoning(const platform::Json::array_t& items);

// Some element of an "include" list is not the string "reasoning.encrypted_content".
bool include_has_other_than_encrypted_reasoning(const platform::Json::array_t& include);

// Some member value of an object is not a string.
bool map_has_non_string_value(const platform::Json::object_t& map);

// A reasoning "summary" other than null, "auto", "concise" or "detailed".
bool is_invalid_reasoning_summary(const platform::Json& summary);

// The message itself when it is an object whose "role" is "assistant", else nullptr.
const platform::Json* is_assistant_message(const platform::Json& message);

// The message itself when `role` is "assistant" and the message is an assistant message whose
// "content" is absent or null but which carries "reasoning_content" or "provider_content" (any
// value, null included); else nullptr.
const platform::Json* assistant_reasoning_only_message(std::string_view role,
                                                       const platform::Json& message);

}  // namespace pellorin::responses_protocol
