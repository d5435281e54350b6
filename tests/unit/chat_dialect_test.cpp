// Protocol names, a profile's chat dialect and its output-token field.
#include "provider_protocols/chat_dialect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json.hpp"
#include "provider_protocols/protocol_names.hpp"
#include "support/fixtures.hpp"

namespace pellorin {
namespace {

using chat_dialect::ChatDialect;
using chat_dialect::OutputTokenField;
using platform::Json;
using provider_protocols::ProviderProtocol;

TEST(ProtocolNames, ExactNamesOnly) {
  EXPECT_EQ(provider_protocols::parse_protocol_name("chat_completions"),
            ProviderProtocol::kChatCompletions);
  EXPECT_EQ(provider_protocols::parse_protocol_name("responses"), ProviderProtocol::kResponses);
  EXPECT_EQ(provider_protocols::parse_protocol_name("anthropic"), ProviderProtocol::kAnthropic);
  EXPECT_EQ(provider_protocols::parse_protocol_name("gemini"), ProviderProtocol::kGemini);
  for (std::string_view name : {"Gemini", "chat-completions", "", " responses"}) {
    SCOPED_TRACE(name);
    auto parsed = provider_protocols::parse_protocol_name(name);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "Unknown provider protocol: " + std::string(name));
  }
}

TEST(ResolveProfileDialect, ExplicitAndImpliedDialects) {
  struct Case {
    const char* profile;
    std::optional<ChatDialect> dialect;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", ChatDialect::kStandard, nullptr},
      {R"("a profile that is a string")", ChatDialect::kStandard, nullptr},
      {R"({"chat_dialect": "standard", "protocol": "anthropic"})", ChatDialect::kStandard, nullptr},
      {R"({"chat_dialect": "cerebras"})", ChatDialect::kCerebras, nullptr},
      {R"({"chat_dialect": "cohere", "protocol": "chat_completions"})", ChatDialect::kCohere,
       nullptr},
      {R"({"chat_dialect": "cohere", "protocol": 5})", ChatDialect::kCohere, nullptr},
      {R"({"chat_dialect": "cohere", "protocol": "gemini"})", std::nullopt,
       "Selected chat dialect requires chat_completions protocol"},
      {R"({"chat_dialect": "cerebras", "protocol": "Responses"})", std::nullopt,
       "Unknown provider protocol: Responses"},
      {R"({"chat_dialect": null})", std::nullopt,
       "chat_dialect must be standard, cerebras or cohere"},
      {R"({"chat_dialect": "Cerebras"})", std::nullopt,
       "chat_dialect must be standard, cerebras or cohere"},
      // Implied by a compatible profile's endpoint.
      {R"({"provider": "compatible", "base_url": "https://api.cerebras.ai/v1/"})",
       ChatDialect::kCerebras, nullptr},
      {R"({"provider": "compatible", "base_url": "https://API.Cerebras.ai/v1"})",
       ChatDialect::kCerebras, nullptr},
      {R"({"provider": "compatible", "base_url": "https://api.cerebras.ai"})",
       ChatDialect::kStandard, nullptr},
      {R"({"provider": "compatible", "base_url": "http://api.cerebras.ai/v1"})",
       ChatDialect::kStandard, nullptr},
      {R"({"provider": "compatible", "base_url": "https://api.cohere.ai/compatibility/v1"})",
       ChatDialect::kCohere, nullptr},
      {R"({"provider": "compatible", "base_url": "https://api.cohere.ai/v1"})",
       ChatDialect::kStandard, nullptr},
      {R"({"provider": "compatible", "base_url": "not a url"})", ChatDialect::kStandard, nullptr},
      {R"({"provider": "openrouter", "base_url": "https://api.cerebras.ai/v1"})",
       ChatDialect::kStandard, nullptr},
      {R"({"base_url": "https://api.cerebras.ai/v1"})", ChatDialect::kStandard, nullptr},
      {R"({"provider": "compatible", "base_url": "https://api.cerebras.ai/v1",
           "protocol": "anthropic"})",
       std::nullopt, "Selected chat dialect requires chat_completions protocol"},
      {R"({"provider": "compatible", "base_url": "https://api.cerebras.ai/v1",
           "chat_dialect": "standard", "protocol": "anthropic"})",
       ChatDialect::kStandard, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    auto dialect = chat_dialect::resolve_profile_dialect(testing::parse_fixture(c.profile));
    if (c.dialect) {
      ASSERT_TRUE(dialect.has_value()) << dialect.error();
      EXPECT_EQ(*dialect, *c.dialect);
    } else {
      ASSERT_FALSE(dialect.has_value());
      EXPECT_EQ(dialect.error(), c.message);
    }
  }
}

TEST(ParseOutputTokenField, NamesAndErrors) {
  struct Case {
    const char* profile;
    std::optional<OutputTokenField> field;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", OutputTokenField::kPreserve, nullptr},
      {R"([1])", OutputTokenField::kPreserve, nullptr},
      {R"({"output_token_field": "preserve"})", OutputTokenField::kPreserve, nullptr},
      {R"({"output_token_field": "max_tokens"})", OutputTokenField::kMaxTokens, nullptr},
      {R"({"output_token_field": "max_completion_tokens"})", OutputTokenField::kMaxCompletionTokens,
       nullptr},
      {R"({"output_token_field": 1})", std::nullopt, "output_token_field must be a string"},
      {R"({"output_token_field": null})", std::nullopt, "output_token_field must be a string"},
      {R"({"output_token_field": "Max_Tokens"})", std::nullopt, "Invalid output_token_field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    auto field = chat_dialect::parse_output_token_field(testing::parse_fixture(c.profile));
    if (c.field) {
      ASSERT_TRUE(field.has_value()) << field.error();
      EXPECT_EQ(*field, *c.field);
    } else {
      ASSERT_FALSE(field.has_value());
      EXPECT_EQ(field.error(), c.message);
    }
  }
}

}  // namespace
}  // namespace pellorin
