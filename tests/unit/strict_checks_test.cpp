// The member allow-list and the function-arguments check every strict Responses conversion uses.
#include "responses_protocol/strict_checks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string_view>

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// .value() throws on text that is not JSON, so every fixture here must parse.
Json parse(const char* text) { return platform::parse_json(text).value(); }

// An empty allow-list still accepts the empty object but rejects any member. Non-object values
// fail with the object message before any member is looked at.
TEST(StrictChecks, RejectUnknownFields) {
  constexpr std::array<std::string_view, 2> kTypeAndText = {"type", "text"};
  struct Case {
    const char* value;
    std::span<const std::string_view> allowed;
    const char* expected;  // "" when the value passes
  };
  const Case cases[] = {
      {R"({"type": "x", "text": "y"})", kTypeAndText, ""},
      // Members are visited in byte order, so the smaller unlisted key is named.
      {R"({"citations": 1, "cache_control": 1})", kTypeAndText,
       "Unsupported Responses mapping field: cache_control"},
      {R"({"type": "x", "Text": "y"})", kTypeAndText, "Unsupported Responses mapping field: Text"},
      {"{}", kTypeAndText, ""},
      {"{}", {}, ""},
      {R"({"type": "x"})", {}, "Unsupported Responses mapping field: type"},
      {"[]", kTypeAndText, "Request must be an object"},
      {R"("x")", kTypeAndText, "Request must be an object"},
      {"null", kTypeAndText, "Request must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto checked = reject_unknown_fields(parse(c.value), c.allowed);
    // Success is mapped to "" so that passing and failing cases share one comparison.
    EXPECT_EQ(checked ? "" : checked.error(), c.expected);
  }
}

// The arguments string is returned exactly as sent, keeping spaces and member order, provided it
// parses to a JSON object. A non-string, a missing member or a null function gives the string
// error.
TEST(StrictChecks, RequireFunctionArguments) {
  struct Case {
    const char* function;
    const char* expected;  // the returned text, or the error text
  };
  const Case cases[] = {
      {R"({"arguments": " {} "})", " {} "},
      {R"({"arguments": "{\"b\": 1,  \"a\": [ ]}"})", R"({"b": 1,  "a": [ ]})"},
      {R"({"arguments": "[]"})", "Function arguments must be a JSON object"},
      {R"({"arguments": "7"})", "Function arguments must be a JSON object"},
      {R"({"arguments": {}})", "arguments must be a string"},
      {R"({"name": "f"})", "arguments must be a string"},
      {"null", "arguments must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    const Json function = parse(c.function);
    auto arguments = require_function_arguments(function);
    EXPECT_EQ(arguments ? std::string(*arguments) : arguments.error(), c.expected);
  }
  // An unparsable string such as "{" fails with the prefix followed by the parser's own message.
  // Only the prefix is fixed here, and the message just has to be non-empty.
  auto cut = require_function_arguments(parse(R"({"arguments": "{"})"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Invalid function arguments: ")) << cut.error();
  EXPECT_GT(cut.error().size(), std::string_view("Invalid function arguments: ").size());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
