// Questions the Messages adapter asks of a list of Anthropic content blocks.
#pragma once

#include "platform/json.hpp"

namespace pellorin::anthropic {

// Some element is not an object with type "text"; false for an empty list.
bool has_non_text_block(const platform::Json::array_t& blocks);

// Some element is not an object with type "thinking"; false for an empty list.
bool has_non_thinking_block(const platform::Json::array_t& blocks);

}  // namespace pellorin::anthropic
