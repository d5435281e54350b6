// The Responses adapter's content questions and its chat-part conversion.
#include "responses_protocol/conversion_checks.hpp"

#include <gtest/gtest.h>

#include "responses_protocol/content_parts.hpp"

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// value() throws on a literal that does not parse, which fails the test.
Json parse(const char* text) { return platform::parse_json(text).value(); }
// get throws unless the parsed value is an array, so the rows must be written as JSON arrays.
Json::array_t list(const char* text) { return parse(text).get<Json::array_t>(); }

// All three questions are asked of every list. An empty list is all text and all reasoning, yet
// has nothing other. A bare string "text" is not a text part, and "Text" does not match. The
// include question answers false only when every entry is the exact encrypted-reasoning string,
// repeats allowed. A null or any other string makes it true, and so does an object.
TEST(ResponsesPredicates, ListQuestions) {
  struct Case {
    const char* list;
    bool all_text;
    bool all_reasoning;
    bool include_other;
  };
  const Case cases[] = {
      {"[]", true, true, false},
      {R"([{"type": "text"}, "text"])", false, false, true},
      {R"([{"type": "text", "text": "a"}, {"type": "text"}])", true, false, true},
      {R"([{"type": "reasoning"}])", false, true, true},
      {R"([{"type": "Text"}])", false, false, true},
      {R"(["reasoning.encrypted_content"])", false, false, false},
      {R"(["reasoning.encrypted_content", "reasoning.encrypted_content"])", false, false, false},
      {R"(["reasoning.encrypted_content", null])", false, false, true},
      {R"(["reasoning.encrypted_content", "message.output_text.logprobs"])", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const Json::array_t values = list(c.list);
    EXPECT_EQ(all_parts_text(values), c.all_text);
    EXPECT_EQ(all_items_reasoning(values), c.all_reasoning);
    EXPECT_EQ(include_has_other_than_encrypted_reasoning(values), c.include_other);
  }
}

// Any member that is not a string, null included, answers true. An empty object answers false.
TEST(ResponsesPredicates, MapHasNonStringValue) {
  EXPECT_FALSE(map_has_non_string_value(parse("{}").get<Json::object_t>()));
  EXPECT_FALSE(map_has_non_string_value(parse(R"({"a": "1", "b": ""})").get<Json::object_t>()));
  EXPECT_TRUE(map_has_non_string_value(parse(R"({"a": "1", "b": 2})").get<Json::object_t>()));
  EXPECT_TRUE(map_has_non_string_value(parse(R"({"a": null})").get<Json::object_t>()));
}

// Only null and three exact lower-case strings are valid. A capitalised variant, an empty string,
// "none", a number, an object and a boolean are all invalid.
TEST(ResponsesPredicates, ReasoningSummary) {
  for (const char* valid : {"null", R"("auto")", R"("concise")", R"("detailed")"}) {
    EXPECT_FALSE(is_invalid_reasoning_summary(parse(valid))) << valid;
  }
  for (const char* invalid : {R"("Auto")", "1", R"("")", R"("none")", "{}", "false"}) {
    EXPECT_TRUE(is_invalid_reasoning_summary(parse(invalid))) << invalid;
  }
}

// The result is compared with the message's address, so it must be a pointer to the argument
// itself, not a copy. A user message and an array both give null.
TEST(ResponsesPredicates, AssistantMessages) {
  const Json assistant = parse(R"({"role": "assistant", "content": "hi"})");
  EXPECT_EQ(is_assistant_message(assistant), &assistant);
  EXPECT_EQ(is_assistant_message(parse(R"({"role": "user"})")), nullptr);
  EXPECT_EQ(is_assistant_message(parse(R"(["assistant"])")), nullptr);

  struct Case {
    const char* role;
    const char* message;
    bool found;
  };
  // The role argument and the message's own role must both be assistant. The rows also show that
  // content must be absent or null, and that some member must sit beside the role: a null
  // provider_content is enough. An empty-string content already counts as content, and a message
  // holding only its role is not found.
  const Case cases[] = {
      {"assistant", R"({"role": "assistant", "reasoning_content": "r"})", true},
      {"assistant", R"({"role": "assistant", "content": null, "provider_content": null})", true},
      {"assistant", R"({"role": "assistant", "content": "", "reasoning_content": "r"})", false},
      {"assistant", R"({"role": "assistant"})", false},
      {"user", R"({"role": "assistant", "reasoning_content": "r"})", false},
      {"assistant", R"({"role": "user", "reasoning_content": "r"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Json message = parse(c.message);
    const Json* found = assistant_reasoning_only_message(c.role, message);
    // A found message must come back as the very object passed in, not an equal copy.
    EXPECT_EQ(found, c.found ? &message : nullptr);
  }
}

// A text part takes its new type from text_type. refuse_images turns any image part into an error.
// The image_url object is flattened: url becomes a string, and detail is copied whatever its type.
// An image_url given as a bare string is refused as a missing url.
TEST(ChatPartToInputPart, Converts) {
  struct Case {
    const char* part;
    const char* text_type;
    bool refuse_images;
    const char* expected;  // compact JSON, or the error text
  };
  const Case cases[] = {
      {R"({"type": "text", "text": "hi"})", "input_text", false,
       R"({"text":"hi","type":"input_text"})"},
      {R"({"type": "text", "text": "hi"})", "output_text", true,
       R"({"text":"hi","type":"output_text"})"},
      {R"({"type": "image_url", "image_url": {"url": "u", "detail": {"x": 1}}})", "input_text",
       false, R"({"detail":{"x":1},"image_url":"u","type":"input_image"})"},
      {R"({"type": "image_url", "image_url": {"url": "u"}})", "input_text", false,
       R"({"image_url":"u","type":"input_image"})"},
      {R"({"type": "image_url", "image_url": {"url": "u"}})", "output_text", true,
       "Unsupported chat content type: image_url"},
      {R"({"type": "image_url", "image_url": "u"})", "input_text", false, "url must be a string"},
      {R"({"type": "text", "text": 5})", "input_text", false, "text must be a string"},
      {R"({"type": 1})", "input_text", false, "type must be a string"},
      {R"("text")", "input_text", false, "type must be a string"},
      {R"({"type": "input_audio"})", "input_text", false,
       "Unsupported chat content type: input_audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    auto converted = chat_part_to_input_part(parse(c.part), c.text_type, c.refuse_images);
    // Errors are compared as exact text, converted parts as compact JSON, in one column.
    EXPECT_EQ(converted ? platform::to_compact(*converted) : converted.error(), c.expected);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
