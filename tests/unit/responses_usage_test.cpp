// Token usage between the chat and Responses forms.
#include <gtest/gtest.h>

#include "responses_protocol/usage.hpp"

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// Assumes the fixture text is valid JSON and unwraps the parse result directly.
Json parse(const char* text) { return platform::parse_json(text).value(); }

// The counts map prompt to input and completion to output. A valid total_tokens is kept even when
// it disagrees (99), while an absent or null one becomes the sum (10 + 5 = 15). Any malformed
// count, whether a string, negative, float, missing or past the signed 64-bit range, makes the
// whole result null.
TEST(ResponsesUsage, ChatToResponse) {
  struct Case {
    const char* usage;
    const char* expected;  // compact JSON
  };
  // 9223372036854775807 (2^63 - 1) is accepted but one more is not. A float that holds a whole
  // value (10.0, 1e3) is still rejected. A supplied total of 0 avoids the overflowing sum, so that
  // row succeeds.
  const Case cases[] = {
      {R"({"prompt_tokens": 10, "completion_tokens": 5})",
       R"({"input_tokens":10,"output_tokens":5,"total_tokens":15})"},
      {R"({"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 99})",
       R"({"input_tokens":10,"output_tokens":5,"total_tokens":99})"},
      {R"({"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": null})",
       R"({"input_tokens":10,"output_tokens":5,"total_tokens":15})"},
      {R"({"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": "15"})", "null"},
      {R"({"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": -1})", "null"},
      {R"({"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15.0})", "null"},
      {R"({"prompt_tokens": 10.5, "completion_tokens": 5})", "null"},
      {R"({"prompt_tokens": 10.0, "completion_tokens": 5})", "null"},
      {R"({"prompt_tokens": 1e3, "completion_tokens": 5})", "null"},
      {R"({"prompt_tokens": -1, "completion_tokens": 5})", "null"},
      {R"({"prompt_tokens": "10", "completion_tokens": 5})", "null"},
      {R"({"prompt_tokens": 10})", "null"},
      {R"({"prompt_tokens": 10, "completion_tokens": null})", "null"},
      {R"({"prompt_tokens": 9223372036854775808, "completion_tokens": 0})", "null"},
      {R"({"prompt_tokens": 9223372036854775807, "completion_tokens": 0})",
       R"({"input_tokens":9223372036854775807,"output_tokens":0,)"
       R"("total_tokens":9223372036854775807})"},
      // The sum would overflow a signed 64-bit count.
      {R"({"prompt_tokens": 9223372036854775807, "completion_tokens": 9223372036854775807})",
       "null"},
      {R"({"prompt_tokens": 9223372036854775807, "completion_tokens": 1})", "null"},
      {R"({"prompt_tokens": 9223372036854775807, "completion_tokens": 9223372036854775807,
           "total_tokens": 0})",
       R"({"input_tokens":9223372036854775807,"output_tokens":9223372036854775807,)"
       R"("total_tokens":0})"},
      {R"({"prompt_tokens": 1, "completion_tokens": 2,
           "prompt_tokens_details": {"cached_tokens": 3, "cache_creation_tokens": 1}})",
       R"({"input_tokens":1,"input_tokens_details":{"cache_creation_tokens":1,"cached_tokens":3},)"
       R"("output_tokens":2,"total_tokens":3})"},
      {R"({"prompt_tokens": 1, "completion_tokens": 2,
           "prompt_tokens_details": {"cached_tokens": null}})",
       R"({"input_tokens":1,"output_tokens":2,"total_tokens":3})"},
      {R"({"prompt_tokens": 1, "completion_tokens": 2,
           "prompt_tokens_details": {"cache_creation_tokens": 1}})",
       R"({"input_tokens":1,"output_tokens":2,"total_tokens":3})"},
      {R"({"prompt_tokens": 1, "completion_tokens": 2, "prompt_tokens_details": [3]})",
       R"({"input_tokens":1,"output_tokens":2,"total_tokens":3})"},
      {R"({"prompt_tokens": 1, "completion_tokens": 2,
           "completion_tokens_details": {"reasoning_tokens": 7}})",
       R"({"input_tokens":1,"output_tokens":2,"output_tokens_details":{"reasoning_tokens":7},)"
       R"("total_tokens":3})"},
      {R"({"prompt_tokens": 1, "completion_tokens": 2,
           "completion_tokens_details": {"reasoning_tokens": 7.5}})",
       R"({"input_tokens":1,"output_tokens":2,"total_tokens":3})"},
      {"null", "null"},
      {"[]", "null"},
      {"5", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    const Json converted = chat_usage_to_response(parse(c.usage));
    EXPECT_EQ(platform::to_compact(converted), c.expected);
    // Counts go out as integers, never as floats that merely print alike.
    if (converted.is_object()) {
      // `to_compact` alone cannot tell an unsigned integer from a float that prints the same, so
      // the type of the total is checked directly.
      EXPECT_TRUE(converted.at("total_tokens").is_number_unsigned());
    }
  }
}

// Code-built JSON stores 4 and 2 as signed integers rather than unsigned ones, and they must pass
// the same validation.
TEST(ResponsesUsage, CountsBuiltInCodeAreCounts) {
  // Usage assembled by the router (a finished stream) holds signed integers, not parsed ones.
  const Json usage = Json{{"prompt_tokens", 4}, {"completion_tokens", 2}};
  EXPECT_EQ(platform::to_compact(chat_usage_to_response(usage)),
            R"({"input_tokens":4,"output_tokens":2,"total_tokens":6})");
}

// The reverse direction does not validate. Null stays null; any other input, including "5" or
// "{}", yields the three chat keys with null for each missing count. Values such as "4", and
// details keys even when null, are copied as given.
TEST(ResponsesUsage, ResponseToChat) {
  struct Case {
    const char* usage;
    const char* expected;
  };
  const Case cases[] = {
      {"null", "null"},
      {"{}", R"({"completion_tokens":null,"prompt_tokens":null,"total_tokens":null})"},
      {"5", R"({"completion_tokens":null,"prompt_tokens":null,"total_tokens":null})"},
      {R"({"input_tokens": 4, "output_tokens": 2, "total_tokens": 6,
           "input_tokens_details": {"cached_tokens": 1}})",
       R"({"completion_tokens":2,"prompt_tokens":4,"prompt_tokens_details":{"cached_tokens":1},)"
       R"("total_tokens":6})"},
      {R"({"input_tokens": "4", "output_tokens_details": null})",
       R"({"completion_tokens":null,"completion_tokens_details":null,"prompt_tokens":"4",)"
       R"("total_tokens":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    EXPECT_EQ(platform::to_compact(response_usage_to_chat(parse(c.usage))), c.expected);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
