// The Messages adapter's content-block questions.
#include "anthropic/content_blocks.hpp"

#include <gtest/gtest.h>

namespace pellorin::anthropic {
namespace {

using platform::Json;

TEST(AnthropicContentPredicates, Table) {
  struct Case {
    const char* blocks;
    bool non_text;
    bool non_thinking;
  };
  const Case cases[] = {
      {"[]", false, false},
      {R"([{"type": "text", "text": "a"}])", false, true},
      {R"([{"type": "text"}, "plain string"])", true, true},
      {R"([{"type": "thinking"}, {"type": "thinking", "thinking": "t"}])", true, false},
      {R"([{"type": "thinking"}, {"type": "redacted_thinking"}])", true, true},
      {R"([{"type": "text"}, {"type": "image"}])", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    const auto blocks = platform::parse_json(c.blocks).value().get<Json::array_t>();
    EXPECT_EQ(has_non_text_block(blocks), c.non_text);
    EXPECT_EQ(has_non_thinking_block(blocks), c.non_thinking);
  }
}

}  // namespace
}  // namespace pellorin::anthropic
