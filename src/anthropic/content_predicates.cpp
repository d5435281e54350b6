/*
 * Tests a block list for any block whose string type is not text, or not thinking.
 */
#include "anthropic/content_predicates.hpp"

#include <algorithm>
#include <string_view>

namespace pellorin::anthropic {

using platform::Json;

namespace {

// Matches only an exact string type. A block with no type, or a non-string one, counts as other
// and so makes both tests true.
bool is_block_of_type(const Json& block, std::string_view type) {
  const Json* found = platform::find_member(block, "type");
  return found != nullptr && found->is_string() && found->get_ref<const Json::string_t&>() == type;
}

}  // namespace

bool has_non_text_block(const Json::array_t& blocks) {
  return std::ranges::any_of(blocks,
                             [](const Json& block) { return !is_block_of_type(block, "text"); });
}

bool has_non_thinking_block(const Json::array_t& blocks) {
  return std::ranges::any_of(
      blocks, [](const Json& block) { return !is_block_of_type(block, "thinking"); });
}

}  // namespace pellorin::anthropic
