#include "anthropic/content_blocks.hpp"

#include <algorithm>

namespace pellorin::anthropic {

using platform::Json;

bool has_non_text_block(const Json::array_t& blocks) {
  return std::ranges::any_of(
      blocks, [](const Json& block) { return !platform::is_object_with_type(block, "text"); });
}

bool has_non_thinking_block(const Json::array_t& blocks) {
  return std::ranges::any_of(
      blocks, [](const Json& block) { return !platform::is_object_with_type(block, "thinking"); });
}

}  // namespace pellorin::anthropic
