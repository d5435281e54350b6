// The Messages adapter's content-block questions.
#include "anthropic/content_blocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::anthropic {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// Each row gives a block array and the answers to both questions. An empty array answers false to
// both. A bare string, or a block of any type other than text, counts as non-text. Only a list
// made wholly of blocks typed exactly "thinking" answers false for non-thinking, so a
// "redacted_thinking" block beside one makes the answer true.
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
    // value() throws when a literal does not parse, so a broken row fails the test instead of
    // being skipped. get copies the result into the array type the predicates take.
    const auto blocks = platform::parse_json(c.blocks).value().get<Json::array_t>();
    EXPECT_EQ(has_non_text_block(blocks), c.non_text);
    EXPECT_EQ(has_non_thinking_block(blocks), c.non_thinking);
  }
}

// The converted part as compact text, or the refusal.
std::string converted(const char* block) {
  // parse_fixture builds the block from its literal, so a row can hold any JSON value, including a
  // bare string in place of an object.
  auto part = content_block_to_chat_part(testing::parse_fixture(block));
  // A converted part and a refusal both become one string, so one column of the table below can
  // hold either. Expected JSON is compared as exact text, and every row lists its keys
  // alphabetically, matching the compact form.
  return part ? platform::to_compact(*part) : part.error();
}

TEST(ContentBlockToChatPart, Table) {
  struct Case {
    const char* block;
    const char* outcome;
  };
  // The rows trace the rules. cache_control is dropped from a text block, while citations is
  // refused even when empty. An empty text is kept. An image URL must begin with lower-case http
  // or https and is otherwise passed on untouched, even with a space in it. Base64 data becomes a
  // data URL carrying its media_type. Media types match case-sensitively. Unknown source types,
  // block types and extra fields are refused by name.
  const std::vector<Case> cases = {
      {R"({"type":"text","text":"a","cache_control":{"type":"ephemeral"}})",
       R"({"text":"a","type":"text"})"},
      {R"({"type":"text","text":""})", R"({"text":"","type":"text"})"},
      {R"({"type":"text","text":"a","citations":[]})",
       "Unsupported Anthropic text block field: citations"},
      {R"({"type":"text"})", "text must be a string"},
      {R"({"type":"text","text":null})", "text must be a string"},
      {R"({"text":"a"})", "type must be a string"},
      {R"("text")", "type must be a string"},
      {R"({"type":"image","source":{"type":"url","url":"http://x/a.png"}})",
       R"({"image_url":{"url":"http://x/a.png"},"type":"image_url"})"},
      {R"({"type":"image","source":{"type":"url","url":"https://x/a b"}})",
       R"({"image_url":{"url":"https://x/a b"},"type":"image_url"})"},
      {R"({"type":"image","source":{"type":"url","url":"HTTPS://x"}})",
       "Image URL must use http or https"},
      {R"({"type":"image","source":{"type":"url","url":"ftp://x/a.png"}})",
       "Image URL must use http or https"},
      {R"({"type":"image","source":{"type":"url"}})", "url must be a string"},
      {R"({"type":"image","source":{"type":"url","url":"https://x","detail":"auto"}})",
       "Unsupported Anthropic image source field: detail"},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw=="}})",
       R"({"image_url":{"url":"data:image/png;base64,iVBORw=="},"type":"image_url"})"},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/webp","data":""}})",
       R"({"image_url":{"url":"data:image/webp;base64,"},"type":"image_url"})"},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/svg+xml","data":""}})",
       "Unsupported image media_type: image/svg+xml"},
      {R"({"type":"image","source":{"type":"base64","media_type":"IMAGE/PNG","data":""}})",
       "Unsupported image media_type: IMAGE/PNG"},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO\nRw=="}})",
       "Invalid base64 image data"},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":"iVBORw"}})",
       "Invalid base64 image data"},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg"}})",
       "data must be a string"},
      {R"({"type":"image","source":{"type":"base64","data":"AA=="}})",
       "media_type must be a string"},
      {R"({"type":"image","source":{"type":"file","file_id":"f"}})",
       "Unsupported image source: file"},
      {R"({"type":"image"})", "type must be a string"},
      {R"({"type":"image","source":"https://x"})", "type must be a string"},
      {R"({"type":"image","source":{"type":"url","url":"https://x"},"title":"t"})",
       "Unsupported Anthropic image block field: title"},
      {R"({"type":"document"})", "Unsupported Anthropic content block: document"},
      {R"({"type":"thinking","thinking":"t"})", "Unsupported Anthropic content block: thinking"},
      {R"({"type":"tool_result"})", "Unsupported Anthropic content block: tool_result"},
  };
  // A block whose source is missing, or is a string rather than an object, is reported as "type
  // must be a string". The source's own type is asked for before anything else about it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    // The whole outcome is compared, so a change to the wording of any message fails its row.
    EXPECT_EQ(converted(c.block), c.outcome);
  }
}

// Two rows above refuse data with a line break and data of six characters. This test shows the
// same check holds on a payload far larger than the table's.
TEST(ContentBlockToChatPart, ChecksLargeBase64ImageWithoutDecodingIt) {
  // A 30 MB payload is checked and passed on as the client's own text.
  std::string data(30u << 20, 'A');
  // The block is built directly as Json rather than parsed from text. Its data is 30u << 20 =
  // 31,457,280 characters of 'A', a length that divides by four.
  Json block{{"type", "image"},
             {"source", Json{{"type", "base64"}, {"media_type", "image/png"}, {"data", data}}}};
  // has_value is asserted first, so the error text is printed when an unexpected refusal comes
  // back.
  auto part = content_block_to_chat_part(block);
  ASSERT_TRUE(part.has_value()) << part.error();
  // The URL must be the prefix followed by every character of the data, unchanged.
  EXPECT_EQ((*part)["image_url"]["url"].get_ref<const std::string&>(),
            "data:image/png;base64," + data);
  // One more character makes the length 31,457,281, which is not a multiple of four, and the same
  // path must now refuse it.
  block["source"]["data"] = data + "A";
  EXPECT_EQ(content_block_to_chat_part(block).error(), "Invalid base64 image data");
}

TEST(ContentToBlocks, ReadsTextOrArrayOnly) {
  // An empty string is not treated as no content: it still yields one text block, whose text is
  // empty.
  auto text = content_to_blocks(Json(""));
  ASSERT_TRUE(text.has_value());
  ASSERT_EQ(text->blocks().size(), 1u);
  EXPECT_EQ(platform::to_compact(text->blocks()[0]), R"({"text":"","type":"text"})");

  const Json array = testing::parse_fixture(R"([{"type":"x"},5])");
  // The array's elements are not checked here. A block with an unknown type and a bare number are
  // both taken in.
  auto blocks = content_to_blocks(array);
  ASSERT_TRUE(blocks.has_value());
  ASSERT_EQ(blocks->blocks().size(), 2u);
  // Equal addresses show that blocks() refers into `array` itself, so `array` must outlive
  // `blocks`.
  EXPECT_EQ(&blocks->blocks()[1], &array[1]);  // read in place, not copied

  // Any JSON value other than a string or an array, null and an empty object included, gets one
  // and the same message.
  for (const char* value : {"null", "5", "{}", "true"}) {
    EXPECT_EQ(content_to_blocks(testing::parse_fixture(value)).error(),
              "content must be a string or block array")
        << value;
  }
}

TEST(PartsToChatContent, JoinsTextPartsOtherwiseKeepsArray) {
  struct Case {
    const char* parts;
    const char* content;
  };
  // An empty part list becomes the empty string. Text parts are joined with no separator. A single
  // non-text part keeps the whole list as an array, text parts included.
  const std::vector<Case> cases = {
      {"[]", R"("")"},
      {R"([{"type":"text","text":"a"}])", R"("a")"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", R"("ab")"},
      {R"([{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}}])",
       R"([{"text":"a","type":"text"},{"image_url":{"url":"u"},"type":"image_url"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    // The parts are moved in because parts_to_chat_content takes its list by value.
    auto parts = testing::parse_fixture(c.parts).get<Json::array_t>();
    EXPECT_EQ(platform::to_compact(parts_to_chat_content(std::move(parts))), c.content);
  }

  // A long text followed by short ones is joined into a text of its own length, not into a
  // buffer doubled by the short ones.
  Json::array_t parts;
  // The long first part comes before the short ones, which is the order that would make a growing
  // buffer reallocate and overshoot.
  parts.push_back(chat_text_part(std::string(100'000, 'x')));
  for (const char* tail : {"a", "b", "c"}) parts.push_back(chat_text_part(tail));
  const Json joined = parts_to_chat_content(std::move(parts));
  const auto& text = joined.get_ref<const std::string&>();
  EXPECT_EQ(text, std::string(100'000, 'x') + "abc");
  // For 100,003 characters, the capacity must be under 100,003 + 6,250 = 106,253. That leaves
  // about six percent of slack, which rules out a buffer grown by doubling.
  EXPECT_LT(text.capacity(), text.size() + text.size() / 16);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic
