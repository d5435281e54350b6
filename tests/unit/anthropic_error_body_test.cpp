// Router failures in the Anthropic error form, and the context-overflow wording that both client
// adapters rewrite with its exact counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "anthropic/error_body.hpp"
#include "failure/context_overflow.hpp"
#include "failure/redaction.hpp"
#include "platform/json.hpp"
#include "platform/json_array.hpp"
#include "support/fixtures.hpp"

namespace pellorin::anthropic {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// The exact wording that the parser accepts, with 440947 requested above 262144 available.
constexpr const char* kOverflow =
    "request (440947 tokens) exceeds the available context size (262144 tokens), try increasing it";

// The expected texts show the members in alphabetical order.
std::string anthropic_body(std::uint16_t status, const Json& router_body) {
  return platform::to_compact(build_error_body(status, router_body));
}

// A router rejection whose code and error_details are carried into the Anthropic body.
Json router_body(std::string_view message) {
  return Json{{"error", {{"code", "context_length_exceeded"}, {"message", message}}},
              {"error_details", {{"completion_state", "rejected"}, {"retryable", false}}}};
}

TEST(AnthropicErrorBody, ContextOverflowIsRewrittenWithItsCounts) {
  // At 400 the message becomes the prompt-too-long wording, both counts are added, and the
  // original text is kept as upstream_message.
  EXPECT_EQ(
      anthropic_body(400, router_body(kOverflow)),
      R"({"error":{"code":"context_length_exceeded","input_tokens":440947,"max_context_tokens":262144,)"
      R"("message":"prompt is too long: 440947 tokens > 262144 maximum","type":"invalid_request_error",)"
      R"("upstream_message":"request (440947 tokens) exceeds the available context size (262144 tokens), try increasing it"},)"
      R"("error_details":{"completion_state":"rejected","retryable":false},"type":"error"})");
  // Status 422 is rewritten too.
  EXPECT_EQ(build_error_body(422, router_body(kOverflow))["error"]["input_tokens"], 440947);

  // At 413 and 500 the message stays verbatim and no counts are added.
  for (const std::uint16_t status : {413, 500}) {
    SCOPED_TRACE(status);
    const Json body = build_error_body(status, router_body(kOverflow));
    EXPECT_EQ(body["error"]["message"], kOverflow);
    EXPECT_FALSE(body["error"].contains("input_tokens"));
    EXPECT_FALSE(body["error"].contains("upstream_message"));
  }
}

TEST(ContextOverflow, OnlyTheExactWordingWithAGenuineOverflow) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> requested;
    // Rejected rows leave `available` at 0, and it is never compared for them.
    std::uint64_t available = 0;
  };
  // Builds the wording around the two counts given as raw text.
  auto overflow = [](std::string_view n, std::string_view k) {
    return "request (" + std::string(n) + " tokens) exceeds the available context size (" +
           std::string(k) + " tokens), try increasing it";
  };
  // Accepted: a leading plus, leading zeros and the largest 64-bit value. Rejected: requested not
  // above available, zero available, spaces, minus, a bare or doubled plus, a decimal, values past
  // 2^64-1, extra text, a capital R and a truncated wording.
  const Case cases[] = {
      {overflow("440947", "262144"), 440947, 262144},
      {overflow("+5", "+4"), 5, 4},
      {overflow("007", "1"), 7, 1},
      {overflow("18446744073709551615", "18446744073709551614"), 18446744073709551615u,
       18446744073709551614u},
      {overflow("5", "5"), std::nullopt},
      {overflow("5", "6"), std::nullopt},
      {overflow("5", "0"), std::nullopt},
      {overflow(" 5", "4"), std::nullopt},
      {overflow("5", "4 "), std::nullopt},
      {overflow("-1", "4"), std::nullopt},
      {overflow("5", "-1"), std::nullopt},
      {overflow("+", "4"), std::nullopt},
      {overflow("", "4"), std::nullopt},
      {overflow("++5", "4"), std::nullopt},
      {overflow("5.0", "4"), std::nullopt},
      {overflow("18446744073709551616", "4"), std::nullopt},
      {overflow("99999999999999999999", "4"), std::nullopt},
      {" " + overflow("5", "4"), std::nullopt},
      {overflow("5", "4") + ".", std::nullopt},
      {"Request (5 tokens) exceeds the available context size (4 tokens), try increasing it",
       std::nullopt},
      {"request (5 tokens), try increasing it", std::nullopt},
      {"request (", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = main::parse_context_overflow(c.text);
    // ASSERT stops the row before parsed is dereferenced when the outcomes differ.
    ASSERT_EQ(parsed.has_value(), c.requested.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->requested_tokens, *c.requested);
    EXPECT_EQ(parsed->available_tokens, c.available);
  }
}

TEST(AnthropicErrorBody, ErrorTypeFollowsTheStatus) {
  struct Case {
    std::uint16_t status;
    const char* type;
  };
  // Statuses without a mapping of their own, such as 402, 5xx other than 529, and 200, get
  // api_error.
  const Case cases[] = {
      {400, "invalid_request_error"},
      {401, "authentication_error"},
      {402, "api_error"},
      {403, "permission_error"},
      {404, "not_found_error"},
      {413, "request_too_large"},
      {422, "invalid_request_error"},
      {429, "rate_limit_error"},
      {500, "api_error"},
      {502, "api_error"},
      {503, "api_error"},
      {504, "api_error"},
      {529, "overloaded_error"},
      {200, "api_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(build_error_body(c.status, router_body("no overflow"))["error"]["type"], c.type);
  }
}

TEST(AnthropicErrorBody, MessageAndCarriedMembers) {
  struct Case {
    const char* router_body;
    const char* anthropic_body;
  };
  // The message comes from error.message when it is text, else from a top-level text message, else
  // from the whole body written compact. code and error_details are carried even when null, and
  // only a bare string body that has the overflow wording is rewritten; the same text inside an
  // array is not.
  const Case cases[] = {
      {R"({"error":{"message":"invalid tool schema"}})",
       R"({"error":{"message":"invalid tool schema","type":"invalid_request_error"},"type":"error"})"},
      {R"({"error":{"message":7}})",
       R"({"error":{"message":"{\"error\":{\"message\":7}}","type":"invalid_request_error"},"type":"error"})"},
      {R"({"error":{"message":7,"code":null},"message":"top","error_details":[1]})",
       R"({"error":{"code":null,"message":"top","type":"invalid_request_error"},"error_details":[1],"type":"error"})"},
      {R"({"error":"flat","message":null,"error_details":null})",
       R"({"error":{"message":"{\"error\":\"flat\",\"error_details\":null,\"message\":null}","type":"invalid_request_error"},"error_details":null,"type":"error"})"},
      {R"("bare text")",
       R"({"error":{"message":"bare text","type":"invalid_request_error"},"type":"error"})"},
      {"null", R"({"error":{"message":"null","type":"invalid_request_error"},"type":"error"})"},
      {R"(["request (9 tokens) exceeds the available context size (8 tokens), try increasing it"])",
       R"({"error":{"message":"[\"request (9 tokens) exceeds the available context size (8 tokens), try increasing it\"]","type":"invalid_request_error"},"type":"error"})"},
      {R"("request (9 tokens) exceeds the available context size (8 tokens), try increasing it")",
       R"({"error":{"input_tokens":9,"max_context_tokens":8,"message":"prompt is too long: 9 tokens > 8 maximum","type":"invalid_request_error","upstream_message":"request (9 tokens) exceeds the available context size (8 tokens), try increasing it"},"type":"error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.router_body);
    // Each router body is parsed from its JSON text and converted at status 400.
    EXPECT_EQ(anthropic_body(400, testing::parse_fixture(c.router_body)), c.anthropic_body);
  }
}

// A rejection whose message is not text falls back to the whole body, which is the provider's
// redacted text of up to the redaction bound: written compact and then escaped as a message, a
// body of quotes would double. It is cut instead, so the reply stays within the bound as the
// other roads' replies do.
TEST(AnthropicErrorBody, TheWholeBodyAsTheMessageStaysWithinTheRedactionBound) {
  // 40u << 20 is 41943040 quote characters, each written as two bytes in the compact body.
  constexpr std::size_t kPad = 40u << 20;
  Json body = Json{{"error", {{"message", nullptr}}}, {"pad", std::string(kPad, '"')}};
  const Json error = build_error_body(401, body);
  const std::string& message = error["error"]["message"].get_ref<const std::string&>();
  EXPECT_TRUE(message.starts_with(R"({"error":{"message":null},"pad":"\"\")"))
      << message.substr(0, 40);
  // What the client receives of the message: the string as written, quotes aside.
  const std::size_t written = platform::to_compact(error["error"]["message"]).size() - 2;
  EXPECT_LE(written, main::kMaxRedactedTextBytes);
  // The cut leaves the message at most five bytes short of the bound.
  EXPECT_GE(written, main::kMaxRedactedTextBytes - 5);
}

TEST(JsonArrayFromValues, CopiesInOrder) {
  // std::map iterates by key, 0, 1, 2, so the values arrive as {"a":1}, null, "c" and must keep
  // that order.
  const std::map<int, Json> values = {{2, "c"}, {0, Json{{"a", 1}}}, {1, nullptr}};
  EXPECT_EQ(platform::to_compact(main::json_array_from_values(std::views::values(values))),
            R"([{"a":1},null,"c"])");
  // An empty input gives an empty array, not null.
  EXPECT_EQ(platform::to_compact(main::json_array_from_values(std::vector<Json>{})), "[]");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic
