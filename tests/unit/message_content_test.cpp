/*
 * Tests the conversion of chat-style message content into Anthropic or Gemini parts, with the
 * exact refusal texts. It also tests the parsing of a tool call's argument text into an object and
 * a few lookups over stored history. Each case is parsed from a fixture, and results are compared
 * with json_equal, so key order does not matter.
 */
#include "provider_protocols/message_content.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::provider_protocols {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// Shorthands for the two protocols every conversion case is run under.
constexpr auto kAnthropic = ProviderProtocol::kAnthropic;
constexpr auto kGemini = ProviderProtocol::kGemini;

TEST(ContentToProviderParts, ConvertsTextAndImagesPerProtocol) {
  struct Case {
    const char* content;
    const char* anthropic;
    const char* gemini;
  };
  // Null and an empty array give no parts; a bare string, even an empty one, gives a single text
  // part; a data URL with an empty media type passes that empty type on; a detail of "auto" is
  // accepted and dropped.
  const std::vector<Case> cases = {
      {R"(null)", R"([])", R"([])"},
      {R"([])", R"([])", R"([])"},
      {R"("")", R"([{"type":"text","text":""}])", R"([{"text":""}])"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])",
       R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])",
       R"([{"text":"a"},{"text":"b"}])"},
      {R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo=","detail":"auto"}}])",
       R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}])",
       R"([{"inlineData":{"mimeType":"image/png","data":"iVBORw0KGgo="}}])"},
      {R"([{"type":"image_url","image_url":{"url":"data:;base64,AAAA"}}])",
       R"([{"type":"image","source":{"type":"base64","media_type":"","data":"AAAA"}}])",
       R"([{"inlineData":{"mimeType":"","data":"AAAA"}}])"},
  };
  for (const auto& c : cases) {
    const Json content = parse_fixture(c.content);
    auto anthropic = content_to_provider_parts(content, kAnthropic);
    // The error text is printed on failure, so a refused case shows why.
    ASSERT_TRUE(anthropic.has_value()) << c.content << ": " << anthropic.error();
    EXPECT_TRUE(platform::json_equal(*anthropic, parse_fixture(c.anthropic))) << c.content;
    auto gemini = content_to_provider_parts(content, kGemini);
    ASSERT_TRUE(gemini.has_value()) << c.content << ": " << gemini.error();
    EXPECT_TRUE(platform::json_equal(*gemini, parse_fixture(c.gemini))) << c.content;
  }
}

TEST(ContentToProviderParts, RemoteImagesOnlyForAnthropic) {
  const Json content =
      parse_fixture(R"([{"type":"image_url","image_url":{"url":"https://x.test/a.png"}}])");
  // A remote https URL becomes a URL source for Anthropic, which fetches it itself.
  auto anthropic = content_to_provider_parts(content, kAnthropic);
  ASSERT_TRUE(anthropic.has_value()) << anthropic.error();
  EXPECT_TRUE(platform::json_equal(
      *anthropic,
      parse_fixture(R"([{"type":"image","source":{"type":"url","url":"https://x.test/a.png"}}])")));
  // Gemini needs the image inline and the router will not fetch it, so the same content is
  // refused.
  auto gemini = content_to_provider_parts(content, kGemini);
  ASSERT_FALSE(gemini.has_value());
  EXPECT_EQ(gemini.error(),
            "Gemini image inputs require a base64 data URL; remote images are not downloaded by "
            "the router");
}

TEST(ContentToProviderParts, Refusals) {
  const std::string remote =
      "Gemini image inputs require a base64 data URL; remote images are not downloaded by the "
      "router";
  struct Case {
    const char* content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"(5)", "Message content must be text or an array"},
      {R"({"type":"text","text":"a"})", "Message content must be text or an array"},
      {R"(["bare"])", "type must be a string"},
      {R"([{"type":"input_audio"}])", "Unsupported message content type: input_audio"},
      {R"([{"type":"Text","text":"a"}])", "Unsupported message content type: Text"},
      {R"([{"type":"text","text":"a","cache_control":{}}])",
       "Unsupported text content field: cache_control"},
      {R"([{"type":"text","text":null}])", "text must be a string"},
      {R"([{"type":"image_url"}])", "image URL must be an object"},
      {R"([{"type":"image_url","image_url":{"url":"data:;base64,AAAA","x":1}}])",
       "Unsupported image URL field: x"},
      {R"([{"type":"image_url","image_url":{"url":"data:;base64,AAAA","detail":"high"}}])",
       "Image detail is unsupported by the native provider protocol"},
      {R"([{"type":"image_url","image_url":{"url":"data:;base64,AAAA","detail":null}}])",
       "Image detail is unsupported by the native provider protocol"},
      {R"([{"type":"image_url","image_url":{"url":7}}])", "url must be a string"},
      {R"([{"type":"image_url","image_url":{"url":"data:image/png,iVBOR"}}])",
       "Image data URL must be base64 encoded"},
      {R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,abc"}}])",
       "Invalid image base64"},
      {R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,AB=="}}])",
       "Invalid image base64"},
      {R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,AA AA"}}])",
       "Invalid image base64"},
      {R"([{"type":"image_url","image_url":{"url":"ftp://x.test/a.png"}}])", remote},
      {R"([{"type":"image_url","image_url":{"url":"HTTPS://x.test/a.png"}}])", remote},
      {R"([{"type":"image_url","image_url":{"url":"DATA:;base64,AAAA"}}])", remote},
      // The first failing entry decides, even after good ones.
      {R"([{"type":"text","text":"ok"},{"type":"video"}])",
       "Unsupported message content type: video"},
  };
  for (const auto& c : cases) {
    // Every refusal is the same for both protocols, message included.
    for (const auto protocol : {kAnthropic, kGemini}) {
      auto parts = content_to_provider_parts(parse_fixture(c.content), protocol);
      ASSERT_FALSE(parts.has_value()) << c.content;
      EXPECT_EQ(parts.error(), c.error) << c.content;
    }
  }
}

TEST(ToolArgumentsObject, ParsesObjectTextOnly) {
  // Whitespace around the object text is accepted and gives an empty object.
  auto empty = tool_arguments_object(parse_fixture(R"({"name":"f","arguments":" {} "})"));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(platform::json_equal(*empty, Json::object()));

  auto nested =
      tool_arguments_object(parse_fixture(R"({"arguments":"{\"b\":[1,2.5],\"a\":null}"})"));
  ASSERT_TRUE(nested.has_value()) << nested.error();
  EXPECT_TRUE(platform::json_equal(*nested, parse_fixture(R"({"a":null,"b":[1,2.5]})")));

  struct Case {
    const char* function;
    const char* error_prefix;
  };
  // The first three fail before parsing: arguments missing, not a string, or the function itself
  // not an object. Valid JSON that is not an object is refused by shape, and empty, truncated or
  // trailing text is refused by the parser.
  const std::vector<Case> cases = {
      {R"({"name":"f"})", "arguments must be a string"},
      {R"({"arguments":{}})", "arguments must be a string"},
      {R"("{}")", "arguments must be a string"},
      {R"({"arguments":"[]"})", "Tool arguments must be a JSON object"},
      {R"({"arguments":"\"x\""})", "Tool arguments must be a JSON object"},
      {R"({"arguments":""})", "Invalid tool arguments: "},
      {R"({"arguments":"{"})", "Invalid tool arguments: "},
      {R"({"arguments":"{} x"})", "Invalid tool arguments: "},
  };
  for (const auto& c : cases) {
    auto result = tool_arguments_object(parse_fixture(c.function));
    ASSERT_FALSE(result.has_value()) << c.function;
    // Only the prefix is checked, since the parser's own description follows it.
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << c.function << ": " << result.error();
  }
  // The parser's own description follows the prefix.
  auto truncated = tool_arguments_object(parse_fixture(R"({"arguments":"{"})"));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_GT(truncated.error().size(), std::string("Invalid tool arguments: ").size());
}

TEST(HistoryLookups, MatchOnlyExactShapes) {
  // Only the last part has an object `functionCall` whose `id` is the string "c2"; a string
  // `functionCall` or a numeric id never matches.
  const Json parts = parse_fixture(
      R"([{"text":"x"},{"functionCall":"c1"},{"functionCall":{"id":1}},{"functionCall":{"id":"c2"}}])");
  EXPECT_TRUE(has_function_call_id(parts, "c2"));
  EXPECT_FALSE(has_function_call_id(parts, "c1"));
  // Ids compare exactly, case included.
  EXPECT_FALSE(has_function_call_id(parts, "C2"));
  // The parts must be an array; a single object is not searched.
  EXPECT_FALSE(has_function_call_id(parse_fixture(R"({"functionCall":{"id":"c2"}})"), "c2"));

  EXPECT_TRUE(has_role("user", parse_fixture(R"({"role":"user"})")));
  // Roles compare exactly, and only an object with a `role` member can match.
  EXPECT_FALSE(has_role("user", parse_fixture(R"({"role":"User"})")));
  EXPECT_FALSE(has_role("user", parse_fixture(R"(["user"])")));

  // Wraps the text as the `result` member of a new object.
  EXPECT_EQ(platform::to_compact(result_object("done")), R"({"result":"done"})");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::provider_protocols
