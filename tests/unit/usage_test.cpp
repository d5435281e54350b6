/*
 * Checks normalize_provider_usage, which turns a provider's usage object (Anthropic or Gemini
 * field names) into chat-completions style prompt, completion and total counts with optional
 * detail objects. A table pairs a protocol, an input usage JSON and the expected output; each case
 * is parsed, normalized and compared structurally. A separate test covers a null usage value.
 */
#include "provider_protocols/usage.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::provider_protocols {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

TEST(NormalizeProviderUsage, ProviderShapes) {
  struct Case {
    const char* name;
    ProviderProtocol protocol;
    const char* usage;
    const char* expected;
  };
  // Worked cases: Anthropic prompt is 10+100+5=115 and total is 115+7=122. A missing input_tokens
  // leaves prompt and total null even when a cache count is present. A non-integer, negative or
  // string count is dropped entirely. Gemini completion is 30+8=38, but the total is the
  // provider's 55, not 12+38. Thoughts alone give no completion count. A total at the 64-bit
  // maximum saturates instead of wrapping. Input that is not an object yields null.
  const std::vector<Case> cases = {
      {"anthropic with cache", ProviderProtocol::kAnthropic,
       R"({"input_tokens":10,"cache_read_input_tokens":100,"cache_creation_input_tokens":5,"output_tokens":7})",
       R"({"prompt_tokens":115,"completion_tokens":7,"total_tokens":122,
           "prompt_tokens_details":{"cached_tokens":100,"cache_creation_tokens":5}})"},
      {"anthropic output only", ProviderProtocol::kAnthropic,
       R"({"output_tokens":7,"cache_read_input_tokens":3})",
       R"({"prompt_tokens":null,"completion_tokens":7,"total_tokens":null,
           "prompt_tokens_details":{"cached_tokens":3}})"},
      {"anthropic bad counts", ProviderProtocol::kAnthropic,
       R"({"input_tokens":1.0,"output_tokens":-1,"cache_read_input_tokens":"12"})",
       R"({"prompt_tokens":null,"completion_tokens":null,"total_tokens":null})"},
      {"gemini with thoughts and total", ProviderProtocol::kGemini,
       R"({"promptTokenCount":12,"candidatesTokenCount":30,"thoughtsTokenCount":8,"totalTokenCount":55})",
       R"({"prompt_tokens":12,"completion_tokens":38,"total_tokens":55,
           "completion_tokens_details":{"reasoning_tokens":8}})"},
      {"gemini thoughts only", ProviderProtocol::kGemini, R"({"thoughtsTokenCount":4})",
       R"({"prompt_tokens":null,"completion_tokens":null,"total_tokens":null,
           "completion_tokens_details":{"reasoning_tokens":4}})"},
      {"gemini cached and provider total", ProviderProtocol::kGemini,
       R"({"cachedContentTokenCount":6,"totalTokenCount":9})",
       R"({"prompt_tokens":null,"completion_tokens":null,"total_tokens":9,
           "prompt_tokens_details":{"cached_tokens":6}})"},
      {"empty", ProviderProtocol::kGemini, R"({})",
       R"({"prompt_tokens":null,"completion_tokens":null,"total_tokens":null})"},
      {"saturating total", ProviderProtocol::kAnthropic,
       R"({"input_tokens":18446744073709551615,"output_tokens":2})",
       R"({"prompt_tokens":18446744073709551615,"completion_tokens":2,"total_tokens":18446744073709551615})"},
      {"not an object", ProviderProtocol::kAnthropic, R"([1])", "null"},
      {"text", ProviderProtocol::kGemini, R"("12")", "null"},
  };
  for (const Case& c : cases) {
    // Both sides go through the same fixture parser, so the large integer in the saturating case
    // is read identically on each side.
    const Json got = normalize_provider_usage(c.protocol, parse_fixture(c.usage));
    // EXPECT lets the loop go on after a failure, so the case name and the compact result show
    // which row broke.
    EXPECT_TRUE(platform::json_equal(got, parse_fixture(c.expected)))
        << c.name << ": " << platform::to_compact(got);
  }
}

TEST(NormalizeProviderUsage, NullUsageGivesNull) {
  // A null Json differs from the empty-object case: it yields null itself, not an object of null
  // counts.
  EXPECT_TRUE(normalize_provider_usage(ProviderProtocol::kAnthropic, Json()).is_null());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::provider_protocols
