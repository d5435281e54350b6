// Message content between the Responses and chat forms, in both directions.
#include "responses_protocol/content_parts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// value() throws on a literal that does not parse, so a mistyped row fails loudly instead of
// standing for some other value.
Json parse(const char* text) { return platform::parse_json(text).value(); }

// A converted value and an error both become one string, so each row needs only one expected
// column. Errors are compared as exact text.
std::string outcome(const std::expected<Json, std::string>& result) {
  return result ? platform::to_compact(*result) : result.error();
}

// A string passes through unchanged. Text parts of either type are joined. annotations and
// logprobs are allowed only as empty arrays, and a null annotations is refused just like a
// nonempty one. An image's detail is copied into image_url whatever its JSON type, number and null
// included. A null file_id is dropped, while a string file_id is refused. Part types match
// case-sensitively.
TEST(ContentParts, ResponsesContentToChat) {
  struct Case {
    const char* content;
    const char* expected;  // compact chat content, or the error text
  };
  // When an empty citations field sits beside cache_control, the error names cache_control.
  const Case cases[] = {
      {R"("")", R"("")"},
      {R"("plain")", R"("plain")"},
      {"[]", R"("")"},
      {R"([{"type": "input_text", "text": "a"}, {"type": "output_text", "text": "b"}])", R"("ab")"},
      {R"([{"type": "input_text", "text": "a", "annotations": [], "logprobs": []}])", R"("a")"},
      {R"([{"type": "input_text", "text": "a"}, {"type": "input_image", "image_url": "u"}])",
       R"([{"text":"a","type":"text"},{"image_url":{"url":"u"},"type":"image_url"}])"},
      {R"([{"type": "input_image", "image_url": "u", "detail": "low"}])",
       R"([{"image_url":{"detail":"low","url":"u"},"type":"image_url"}])"},
      {R"([{"type": "input_image", "image_url": "u", "detail": 5}])",
       R"([{"image_url":{"detail":5,"url":"u"},"type":"image_url"}])"},
      {R"([{"type": "input_image", "image_url": "u", "detail": null, "file_id": null}])",
       R"([{"image_url":{"detail":null,"url":"u"},"type":"image_url"}])"},
      {R"([{"type": "input_text", "text": "a", "annotations": null}])",
       "Nonempty annotations cannot be represented by chat history"},
      {R"([{"type": "output_text", "text": "a", "annotations": [{}]}])",
       "Nonempty annotations cannot be represented by chat history"},
      {R"([{"type": "output_text", "text": "a", "logprobs": [{"token": "a"}]}])",
       "Nonempty logprobs cannot be represented by chat history"},
      {R"([{"type": "input_image", "image_url": "u", "file_id": "f1"}])",
       "Image file_id requires provider file storage; use image_url"},
      {R"([{"type": "input_image"}])", "image_url must be a string"},
      {R"([{"type": "input_text", "text": "a", "cache_control": {}}])",
       "Unsupported Responses mapping field: cache_control"},
      {R"([{"type": "input_text", "text": "a", "citations": [], "cache_control": {}}])",
       "Unsupported Responses mapping field: cache_control"},
      {R"([{"type": "input_text", "text": 3}])", "text must be a string"},
      {R"(["bare"])", "type must be a string"},
      {R"([{"type": "Input_text", "text": "a"}])",
       "Unsupported Responses content type: Input_text"},
      {R"([{"type": "refusal", "refusal": "r"}])", "Unsupported Responses content type: refusal"},
      // The first failure wins, even after parts that converted.
      {R"([{"type": "input_text", "text": "a"}, {"type": "input_file"}])",
       "Unsupported Responses content type: input_file"},
      {"null", "Responses content must be a string or array"},
      {"{}", "Responses content must be a string or array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The conversion takes the parsed value by value, and each row parses its own copy.
    EXPECT_EQ(outcome(content_parts_to_chat(parse(c.content))), c.expected);
  }
}

// Refusal parts are taken out of the content into a separate refusal field. The role is given as
// an argument, not read from the item: the developer row's item has no role, yet the output
// carries one.
TEST(ContentParts, MessageItemToChat) {
  struct Case {
    const char* item;
    const char* role;
    const char* expected;
  };
  // Refusals "a" and "b" on either side of the text "t" give content "t" and refusal "ab", joined
  // in order. An empty refusal leaves no refusal field at all, while the content stays as an empty
  // string.
  const Case cases[] = {
      {R"({"content": [{"type": "refusal", "refusal": "R"}]})", "assistant",
       R"({"content":"","refusal":"R","role":"assistant"})"},
      {R"({"content": [{"type": "refusal", "refusal": "a"}, {"type": "output_text", "text": "t"},
                       {"type": "refusal", "refusal": "b"}]})",
       "assistant", R"({"content":"t","refusal":"ab","role":"assistant"})"},
      {R"({"content": [{"type": "refusal", "refusal": ""}]})", "assistant",
       R"({"content":"","role":"assistant"})"},
      {R"({"content": "hi"})", "developer", R"({"content":"hi","role":"developer"})"},
      // The role check comes before the other parts are looked at.
      {R"({"content": [{"type": "bogus"}, {"type": "refusal", "refusal": "R"}]})", "user",
       "Only assistant history may contain a refusal"},
      {R"({"content": [{"type": "refusal", "refusal": "R", "x": 1}]})", "assistant",
       "Unsupported Responses mapping field: x"},
      {R"({"content": [{"type": "refusal", "refusal": 1}]})", "assistant",
       "refusal must be a string"},
      {R"({"content": [{"type": "refusal", "refusal": "R"}, {"type": "bogus"}]})", "assistant",
       "Unsupported Responses content type: bogus"},
      {R"({"role": "user"})", "user", "Responses content must be a string or array"},
      {"[]", "user", "Responses content must be a string or array"},
  };
  // A refusal under any role but assistant is refused before the other parts are looked at. So is
  // an item that is not an object, which gets the content message because it has no content.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(outcome(message_item_to_chat(parse(c.item), c.role)), c.expected);
  }
}

// A string output passes through, and an array is joined or kept as in message content. Here only
// input_text and input_image parts are allowed, so output_text, refusal and bare strings are
// refused with one shared message. Extra fields still get the mapping-field error. A missing
// output, an object output, or an item that is not an object all report that output must be an
// array, even though a string is also taken.
TEST(ContentParts, FunctionOutputToChat) {
  struct Case {
    const char* item;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"output": "done"})", R"("done")"},
      {R"({"output": ""})", R"("")"},
      {R"({"output": []})", R"("")"},
      {R"({"output": [{"type": "input_text", "text": "a"}, {"type": "input_text", "text": "b"}]})",
       R"("ab")"},
      {R"({"output": [{"type": "input_image", "image_url": "u"}]})",
       R"([{"image_url":{"url":"u"},"type":"image_url"}])"},
      {R"({"output": [{"type": "output_text", "text": "a"}]})",
       "Only text and image function output parts can be represented by chat"},
      {R"({"output": [{"type": "refusal", "refusal": "a"}]})",
       "Only text and image function output parts can be represented by chat"},
      {R"({"output": ["a"]})",
       "Only text and image function output parts can be represented by chat"},
      {R"({"output": [{"type": "input_text", "text": "a", "x": 1}]})",
       "Unsupported Responses mapping field: x"},
      {R"({"output": {}})", "output must be an array"},
      {"{}", "output must be an array"},
      {"7", "output must be an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(outcome(function_output_to_chat(parse(c.item))), c.expected);
  }
}

// A null content gives an empty list. A string becomes one part, even when empty, typed
// output_text for the assistant and input_text otherwise. Images are allowed only outside the
// assistant, and the image_url object flattens to its url string. Any content that is neither
// null, text nor an array is refused.
TEST(ContentParts, ChatContentToParts) {
  struct Case {
    const char* content;
    bool assistant;
    const char* expected;
  };
  const Case cases[] = {
      {"null", true, "[]"},
      {"null", false, "[]"},
      {R"("S")", true, R"([{"text":"S","type":"output_text"}])"},
      {R"("S")", false, R"([{"text":"S","type":"input_text"}])"},
      {R"("")", true, R"([{"text":"","type":"output_text"}])"},
      {"[]", true, "[]"},
      {R"([{"type": "text", "text": "a"}, {"type": "image_url", "image_url": {"url": "u"}}])",
       false, R"([{"text":"a","type":"input_text"},{"image_url":"u","type":"input_image"}])"},
      {R"([{"type": "text", "text": "a"}, {"type": "image_url", "image_url": {"url": "u"}}])", true,
       "Unsupported chat content type: image_url"},
      {"42", false, "Message content must be text or an array"},
      {"{}", true, "Message content must be text or an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(outcome(chat_content_to_parts(parse(c.content), c.assistant)), c.expected);
  }
}

// Texts are collected only from parts that are objects with a string text member. Bare strings,
// numeric text and parts without text are skipped, while an empty text is kept. The part's type is
// not looked at, so the "x" part still gives "c".
TEST(ContentParts, CollectPartTextsViewsTheInput) {
  const Json::array_t values = parse(R"([{"text": "a"}, "b", {"text": 1}, {}, {"text": ""},
                                         {"type": "x", "text": "c"}])")
                                   .get<Json::array_t>();
  const std::vector<std::string_view> texts = collect_part_texts(values);
  // The views point into `values`, so they are valid only while `values` lives.
  ASSERT_EQ(texts, (std::vector<std::string_view>{"a", "", "c"}));
  // Views, not copies: each points into the value it came from.
  EXPECT_EQ(texts[2].data(),
            platform::find_member(values[5], "text")->get_ref<const std::string&>().data());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
