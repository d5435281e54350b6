// Reading the router_receipts tool's arguments.
#include "mcp_helper/receipts_args.hpp"

#include <gtest/gtest.h>

namespace pellorin::mcp_helper {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// Arguments come as an object with an optional receipt_id, or positionally as an array of at most
// one element; an empty container or a null leaves receipt_id unset.
TEST(ParseReceiptsArgs, Accepted) {
  struct Case {
    const char* arguments;
    std::optional<std::string> receipt_id;
  };
  const Case cases[] = {
      {"{}", std::nullopt},
      {R"({"receipt_id": null})", std::nullopt},
      {R"({"receipt_id": "r-1"})", "r-1"},
      {"[]", std::nullopt},
      {"[null]", std::nullopt},
      {R"(["r-2"])", "r-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // parse_json(...).value() relies on each fixture being valid JSON.
    auto args = parse_receipts_args(platform::parse_json(c.arguments).value());
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(args->receipt_id, c.receipt_id);
  }
}

// Unknown members, a non-string receipt_id, more than one array element and any top-level value
// other than an object or array are refused, each with its own message.
TEST(ParseReceiptsArgs, Refused) {
  struct Case {
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {R"({"receipt_id": "r", "verbose": true})", "unknown field `verbose`, expected `receipt_id`"},
      {R"({"limit": 1})", "unknown field `limit`, expected `receipt_id`"},
      {R"({"receipt_id": 7})", "invalid type: integer `7`, expected a string"},
      {R"([{}])", "invalid type: map, expected a string"},
      {R"(["a", "b"])", "invalid length 2, expected fewer elements in array"},
      {R"("r-1")", "invalid type: string \"r-1\", expected struct ReceiptsArgs"},
      {"null", "invalid type: null, expected struct ReceiptsArgs"},
      {"true", "invalid type: boolean `true`, expected struct ReceiptsArgs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto args = parse_receipts_args(platform::parse_json(c.arguments).value());
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error(), c.message);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::mcp_helper
