/*
 * Tests two checks over parsed JSON: has_unsupported_content flags message content that is not
 * plain text, and modalities_include_text looks for the exact string text.
 */
#include "config/text_only_checks.hpp"

#include <gtest/gtest.h>

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

Json parse(const char* text) { return platform::parse_json(text).value(); }

TEST(HasUnsupportedContent, Cases) {
  struct Case {
    const char* messages;
    bool expected;
  };
  // Non-object messages, absent or string content, and blocks typed text or image_url pass; a
  // miscased or missing type is flagged, as is any message with an audio key, even when it is
  // null.
  const Case cases[] = {
      {"[]", false},
      {R"([1, "x", null])", false},
      {R"([{"role": "user"}])", false},
      {R"([{"content": []}])", false},
      {R"([{"content": "text"}])", false},
      {R"([{"content": [{"type": "text"}, {"type": "image_url"}]}])", false},
      {R"([{"content": [{"type": "Text"}]}])", true},
      {R"([{"content": [{"kind": "text"}]}])", true},
      {R"([{"content": [{"type": "text"}]}, {"audio": null}])", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    EXPECT_EQ(has_unsupported_content(parse(c.messages).get_ref<const Json::array_t&>()),
              c.expected);
  }
}

TEST(ModalitiesIncludeText, OnlyTheExactString) {
  EXPECT_FALSE(modalities_include_text({}));
  EXPECT_TRUE(modalities_include_text(parse(R"(["image", "text"])").get<Json::array_t>()));
  // A miscased entry and a non-string entry both fail to count.
  EXPECT_FALSE(modalities_include_text(parse(R"(["Text", {"text": 1}])").get<Json::array_t>()));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
