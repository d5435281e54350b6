#include "failure/error_reply.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure/redaction.hpp"
#include "platform/text.hpp"
#include "support/fixtures.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;

// The whole body, compared kind-strictly (7 is not 7.0), so no stray or missing member slips by.
void expect_body(const Json& actual, std::string_view expected) {
  EXPECT_TRUE(platform::json_equal(actual, testing::parse_fixture(expected)))
      << "actual:   " << platform::to_compact(actual) << "\nexpected: " << expected;
}

TEST(BuildErrorReply, CompletionStateFollowsTheCodeExactly) {
  struct Case {
    unsigned status;
    FailureCode code;
    std::string_view word;
    std::string_view state;
  };
  const Case cases[] = {
      {502, FailureCode::kInvalidResponse, "invalid_response", "unknown"},
      {502, FailureCode::kConnectionFailed, "connection_failed", "unknown"},
      {504, FailureCode::kIncompleteCompletion, "incomplete_completion", "unknown"},
      {502, FailureCode::kReasoningOnlyCompletion, "reasoning_only_completion", "failed"},
      {404, FailureCode::kModelNotFound, "model_not_found", "rejected"},
      {401, FailureCode::kInvalidApiKey, "invalid_api_key", "rejected"},
      // Neighbours of the codes above that say nothing was produced upstream.
      {502, FailureCode::kInvalidProviderResponse, "invalid_provider_response", "rejected"},
      {502, FailureCode::kTransportConnect, "transport_connect", "rejected"},
      {502, FailureCode::kEmptyCompletion, "empty_completion", "rejected"},
      {502, FailureCode::kStreamInterrupted, "stream_interrupted", "rejected"},
      {400, FailureCode::kOther, "other", "rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    const ErrorReply reply = build_error_reply(c.status, c.code, "what happened");
    EXPECT_EQ(reply.status, c.status);
    Json expected = {{"error",
                      {{"code", c.word},
                       {"message", "what happened"},
                       {"param", nullptr},
                       {"type", "api_error"}}},
                     {"error_details",
                      {{"code", c.word},
                       {"completion_state", c.state},
                       {"http_status", c.status},
                       {"retryable", false}}}};
    EXPECT_TRUE(platform::json_equal(reply.body, expected)) << platform::to_compact(reply.body);

    // Every reply the router builds tells the client not to resubmit on its own.
    const platform::HttpReply response = into_error_response(reply);
    EXPECT_EQ(response.headers.get_all("x-should-retry"), std::vector<std::string_view>{"false"});
  }
}

TEST(BuildErrorReply, OnlyFourCodesClaimSomethingMayHaveRun) {
  // kOther is the last enumerator, so this walks every code.
  for (int i = 0; i <= static_cast<int>(FailureCode::kOther); ++i) {
    const auto code = static_cast<FailureCode>(i);
    SCOPED_TRACE(std::string(failure_code_name(code)));
    const Json state = build_error_reply(500, code, "m").body["error_details"]["completion_state"];
    if (code == FailureCode::kInvalidResponse || code == FailureCode::kConnectionFailed ||
        code == FailureCode::kIncompleteCompletion) {
      EXPECT_EQ(state, "unknown");
    } else if (code == FailureCode::kReasoningOnlyCompletion) {
      EXPECT_EQ(state, "failed");
    } else {
      EXPECT_EQ(state, "rejected");
    }
  }
}

TEST(IntoErrorResponse, WritesTheBodyCompactWithErrorBeforeDetailsAndSortedKeys) {
  const platform::HttpReply response = into_error_response(
      build_error_reply(404, FailureCode::kModelNotFound, "Model \"x\" is not here"));
  EXPECT_EQ(response.status, 404u);
  ASSERT_FALSE(response.is_stream());
  EXPECT_EQ(response.text(),
            R"({"error":{"code":"model_not_found","message":"Model \"x\" is not here",)"
            R"("param":null,"type":"api_error"},"error_details":{"code":"model_not_found",)"
            R"("completion_state":"rejected","http_status":404,"retryable":false}})");
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  EXPECT_EQ(response.headers.get("x-should-retry"), "false");
}

TEST(IntoErrorResponse, BodyWithoutDetailsGetsNoRetryHint) {
  // Adapters derive bodies of their own form from ours; without "error_details" there is
  // nothing to base a hint on.
  const platform::HttpReply response = into_error_response(ErrorReply{
      529, testing::parse_fixture(R"({"type":"error","error":{"type":"overloaded_error"}})")});
  EXPECT_EQ(response.status, 529u);
  EXPECT_EQ(response.text(), R"({"error":{"type":"overloaded_error"},"type":"error"})");
  EXPECT_FALSE(response.headers.contains("x-should-retry"));
}

TEST(RelayProviderError, WrapsOrPassesTheProviderBody) {
  struct Case {
    std::string_view name;
    unsigned status;
    std::string body;
    std::string_view expected;
  };
  const Case cases[] = {
      {"empty body", 503, "",
       R"({"error":{"code":"provider_http_error","message":"Provider returned HTTP 503 with an empty error body"},
           "error_details":{"code":"provider_http_error","completion_state":"unknown","http_status":503,"retryable":false}})"},
      // Line breaks, tabs, a no-break space and a line separator are all Unicode white space.
      {"blank body", 503, " \r\n\t\xC2\xA0\xE2\x80\xA8\n",
       R"({"error":{"code":"provider_http_error","message":"Provider returned HTTP 503 with an empty error body"},
           "error_details":{"code":"provider_http_error","completion_state":"unknown","http_status":503,"retryable":false}})"},
      {"object without error", 400, R"({"detail":"bad field","n":7})",
       R"({"detail":"bad field","n":7,
           "error_details":{"code":"provider_http_error","completion_state":"rejected","http_status":400,"retryable":false}})"},
      {"provider error and details", 400,
       R"({"error":{"odd":[1.0]},"error_details":{"retryable":true,"account":"a-1"}})",
       R"({"error":{"odd":[1.0]},
           "error_details":{"code":"provider_http_error","completion_state":"rejected","http_status":400,"retryable":false}})"},
      {"string", 502, R"("overloaded")",
       R"({"error":{"code":"provider_http_error","message":"overloaded"},
           "error_details":{"code":"provider_http_error","completion_state":"unknown","http_status":502,"retryable":false}})"},
      {"null", 500, " null\n",
       R"({"error":{"code":"provider_http_error","message":null},
           "error_details":{"code":"provider_http_error","completion_state":"unknown","http_status":500,"retryable":false}})"},
      {"array", 429, R"([{"m":1},2])",
       R"({"error":{"code":"provider_http_error","message":[{"m":1},2]},
           "error_details":{"code":"provider_http_error","completion_state":"rejected","http_status":429,"retryable":false}})"},
      {"number keeps its kind", 400, "7",
       R"({"error":{"code":"provider_http_error","message":7},
           "error_details":{"code":"provider_http_error","completion_state":"rejected","http_status":400,"retryable":false}})"},
      {"plain text with invalid utf-8", 502, "gateway \xFF\xFE broke ",
       R"({"error":{"code":"provider_http_error","message":"gateway \uFFFD\uFFFD broke "},
           "error_details":{"code":"provider_http_error","completion_state":"unknown","http_status":502,"retryable":false}})"},
      // Not JSON as a whole, so the text goes through untrimmed rather than the leading object.
      {"object with trailing text", 500, " {\"a\":1} and more",
       R"({"error":{"code":"provider_http_error","message":" {\"a\":1} and more"},
           "error_details":{"code":"provider_http_error","completion_state":"unknown","http_status":500,"retryable":false}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    for (const ProviderBodyReading reading :
         {ProviderBodyReading::kBytes, ProviderBodyReading::kText}) {
      const ErrorReply reply =
          relay_provider_error(c.status, c.body, FailureCode::kProviderHttpError, "", reading);
      EXPECT_EQ(reply.status, c.status);
      expect_body(reply.body, c.expected);
    }
  }
}

TEST(RelayProviderError, JsonWithAStrayByteIsRelayedAsJsonOnlyWhenReadAsText) {
  const std::string body = "{\"error\":{\"message\":\"bad \xFF byte\"}}";
  expect_body(relay_provider_error(400, body, FailureCode::kProviderHttpError, "",
                                   ProviderBodyReading::kBytes)
                  .body,
              R"({"error":{"code":"provider_http_error",
                           "message":"{\"error\":{\"message\":\"bad \uFFFD byte\"}}"},
                  "error_details":{"code":"provider_http_error","completion_state":"rejected",
                                   "http_status":400,"retryable":false}})");
  expect_body(relay_provider_error(400, body, FailureCode::kProviderHttpError, "",
                                   ProviderBodyReading::kText)
                  .body,
              R"({"error":{"message":"bad \uFFFD byte"},
                  "error_details":{"code":"provider_http_error","completion_state":"rejected",
                                   "http_status":400,"retryable":false}})");
}

// An upstream that echoes the key may write it with JSON escapes, which the byte search cannot
// see and the parser undoes: the relayed reply must not show it in any form.
TEST(RelayProviderError, RedactsTheCredentialHoweverTheBodyWritesIt) {
  constexpr std::string_view kKey = "nv/key-1";
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view error;  // the relayed "error", or for an object body the whole body
  };
  const Case cases[] = {
      {"as sent", R"({"error":{"message":"bad nv/key-1"}})",
       R"({"error":{"message":"bad [redacted]"}})"},
      {"escaped slash", R"({"error":{"message":"bad nv\/key-1"}})",
       R"({"error":{"message":"bad [redacted]"}})"},
      {"unicode escapes", R"({"error":{"message":"bad \u006ev\u002Fkey-\u0031!"}})",
       R"({"error":{"message":"bad [redacted]!"}})"},
      {"deep and twice", R"({"a":[1,{"b":["x \u006ev/key-1 and nv\/key-1"]}]})",
       R"({"a":[1,{"b":["x [redacted] and [redacted]"]}]})"},
      {"member name", R"({"nv\/key-1":{"nv\/key-1x":true}})",
       R"({"[redacted]":{"[redacted]x":true}})"},
      // The text is redacted before it is read: two names that become one leave the later, as
      // any reading of a document that repeats a name does.
      {"member name taken", R"({"[redacted]":1,"nv\/key-1":2})", R"({"[redacted]":2})"},
      // Every occurrence in the text, even one that begins inside an escape: what is left is no
      // document and is wrapped whole.
      {"inside an escape", R"({"m":"a\nv/key-1"})",
       R"({"error":{"code":"provider_http_error","message":"{\"m\":\"a\\[redacted]\"}"}})"},
      {"string body", R"("\u006ev\/key-1")",
       R"({"error":{"code":"provider_http_error","message":"[redacted]"}})"},
      {"array body", R"(["nv\/key-1"])",
       R"({"error":{"code":"provider_http_error","message":["[redacted]"]}})"},
      {"plain text", "key nv/key-1 \xFF",
       R"({"error":{"code":"provider_http_error","message":"key [redacted] \uFFFD"}})"},
      // A text is read as the client reads it: escaped, it still spells the key.
      {"plain text, slashes escaped", "key nv\\/key-1 \xFF",
       R"({"error":{"code":"provider_http_error","message":"key [redacted] \uFFFD"}})"},
      {"plain text, unicode escapes", "key \\u006Ev\\u002fkey-1!",
       R"({"error":{"code":"provider_http_error","message":"key [redacted]!"}})"},
      // A JSON document quoted in a string holds the key escaped once more.
      {"quoted document", R"({"error":{"message":"{\"detail\":\"bad nv\\\/key-1\"}"}})",
       R"({"error":{"message":"{\"detail\":\"bad [redacted]\"}"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    for (const ProviderBodyReading reading :
         {ProviderBodyReading::kBytes, ProviderBodyReading::kText}) {
      ErrorReply reply =
          relay_provider_error(400, c.body, FailureCode::kProviderHttpError, kKey, reading);
      const std::string written = platform::to_compact(reply.body);
      EXPECT_FALSE(find_credential(written, kKey)) << written;
      ASSERT_TRUE(reply.body.is_object());
      reply.body.erase("error_details");
      expect_body(reply.body, c.error);
    }
  }
  // An empty credential redacts nothing.
  expect_body(relay_provider_error(400, R"({"m":"nv\/key-1 [x]"})", FailureCode::kProviderHttpError,
                                   "", ProviderBodyReading::kText)
                  .body,
              R"({"m":"nv/key-1 [x]","error_details":{"code":"provider_http_error",
                  "completion_state":"rejected","http_status":400,"retryable":false}})");
}

// Each occurrence of a short key becomes the longer marker, and each stray byte a three-byte
// U+FFFD: the text is cut at the bound instead, and a text cut short is no JSON document any more.
TEST(RelayProviderError, ARedactedBodyNeverGrowsPastTheBound) {
  constexpr std::size_t kBound = kMaxRedactedTextBytes;
  // {"m":"<marker>...x..."} with the markers and the x's filling the text to `size` bytes.
  const std::size_t markers = 6'000'000;
  auto body_redacted_to = [&](std::size_t size) {
    std::string body = R"({"m":")";
    for (std::size_t i = 0; i < markers; ++i) body += "ab";
    body.append(size - 8 - markers * 10, 'x');
    return body + R"("})";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string_view key;
    bool passes_as_json;
    std::string_view begins;  // the relayed message's first bytes, when wrapped
  };
  // Wrapped, every byte of a text of control bytes is written as a six-byte escape.
  const std::string control_bytes(62'914'560, '\x01');
  std::string escape_then_two_byte_characters = "x\x01";
  for (std::size_t i = 0; i < kBound / 2; ++i) escape_then_two_byte_characters += "\xC3\xA9";
  const Case cases[] = {
      {"redacted to the bound", body_redacted_to(kBound), "ab", true, ""},
      {"one byte over", body_redacted_to(kBound + 1), "ab", false, R"({"m":"[redacted][redacted])"},
      {"stray bytes", std::string(kBound / 3 + 1, '\xFF'), "", false, "\uFFFD\uFFFD"},
      {"control bytes", control_bytes, "", false, "\x01\x01"},
      // Cut by what it takes escaped, the text would end inside a character.
      {"an escape before two-byte characters", escape_then_two_byte_characters, "", false,
       "x\x01\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not const: a member the body lacks reads as null instead of stopping the test.
    ErrorReply reply = relay_provider_error(401, c.body, FailureCode::kProviderHttpError, c.key,
                                            ProviderBodyReading::kBytes);
    if (c.passes_as_json) {
      ASSERT_TRUE(reply.body["m"].is_string());
      EXPECT_EQ(reply.body["m"].get_ref<const std::string&>().size(), kBound - 8);
      EXPECT_TRUE(reply.body["m"].get_ref<const std::string&>().starts_with("[redacted]"));
      continue;
    }
    EXPECT_EQ(reply.body["error"]["code"], "provider_http_error");
    const Json& message = reply.body["error"]["message"];
    ASSERT_TRUE(message.is_string());
    const std::string& text = message.get_ref<const std::string&>();
    // What the client receives of the text: the string as written, quotes aside. The bound cuts
    // it short of at most one character, which escaped takes six bytes at most.
    const std::size_t written = platform::to_compact(message).size() - 2;
    EXPECT_LE(written, kBound);
    EXPECT_GE(written, kBound - 5);
    EXPECT_TRUE(platform::is_valid_utf8(text));
    EXPECT_TRUE(text.starts_with(c.begins));
  }
}

// A bound cuts the text at the last whole character within it, whatever made it grow.
TEST(RedactTextWithin, StopsAtTheByteBound) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string_view key;
    std::size_t max_bytes;
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {"a KEY b", "KEY", 14, "a [redacted] b", false},
      {"a KEY b", "KEY", 13, "a [redacted] ", true},
      {"a KEY b", "KEY", 5, "a [re", true},
      {"KEYKEY", "KEY", 12, "[redacted][r", true},
      {"\xC3\xA9\xC3\xA9", "", 4, "\xC3\xA9\xC3\xA9", false},
      {"\xC3\xA9\xC3\xA9", "", 3, "\xC3\xA9", true},
      {"\xFF\xFF", "", 6, r + r, false},
      {"\xFF\xFF", "", 5, r, true},
      {"\xFF", "", 2, "", true},
      {"KEY\xFF", "KEY", 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes + " within " + std::to_string(c.max_bytes));
    const RedactedText redacted = redact_text_within(c.bytes, c.key, c.max_bytes);
    EXPECT_EQ(redacted.text, c.text);
    EXPECT_EQ(redacted.cut, c.cut);
  }
}

// A failure a provider reports in an accepted reply keeps the reply's shape for its client
// whatever the key: only the key's runs inside string values change, never a member name, the
// protocol's words ("type", "object", "status"), a number or the syntax, and nothing else of the
// text, escapes included.
TEST(RedactStringValues, ReplacesTheKeyInStringValuesAlone) {
  struct Case {
    const char* name;
    std::string_view key;
    std::string_view json;
    std::optional<std::string_view> redacted;  // nothing: the text holds no run in a value
  };
  const Case cases[] = {
      {"a short key", "x", R"({"error":{"message":"bad x","index":0,"x":"x"},"type":"error"})",
       R"({"error":{"message":"bad [redacted]","index":0,"x":"[redacted]"},"type":"error"})"},
      {"a key in every word", "e",
       R"({"type":"error","error":{"type":"overloaded_error","message":"see e"}})",
       R"({"type":"error","error":{"type":"overloaded_error","message":"s[redacted][redacted] [redacted]"}})"},
      {"a failed response", "e",
       R"({"type":"response.failed","response":{"object":"response","status":"failed",)"
       R"("error":{"code":"e","message":"e"}}})",
       R"({"type":"response.failed","response":{"object":"response","status":"failed",)"
       R"("error":{"code":"[redacted]","message":"[redacted]"}}})"},
      {"a model name", "m1", R"({"model":"m1","error": {"message" : "m1\/x"}})",
       R"({"model":"[redacted]","error": {"message" : "[redacted]\/x"}})"},
      {"escaped, other escapes kept", "sk-up/Z9",
       R"({"error":{"message":"\u00e9 sk-up\/Z9 \u00e9","param":"\u0073k-up/Z9"}})",
       R"({"error":{"message":"\u00e9 [redacted] \u00e9","param":"[redacted]"}})"},
      {"a quoted document", "sk-up/Z9", R"({"error":{"message":"{\"k\":\"sk-up\\\/Z9\"}"}})",
       R"({"error":{"message":"{\"k\":\"[redacted]\"}"}})"},
      // Only in names, numbers or across the syntax: nothing for the client to read as a value.
      {"names and numbers only", "1", R"({"1":[10,"a"],"e1":1})", std::nullopt},
      {"across the syntax", "a\",", R"({"m":"a","n":1})", std::nullopt},
      // Backslashes in the key: an escape is never split, so a string never ends early.
      {"an escaped quote", "a\\", R"({"m":"a\"b"})", std::nullopt},
      {"an escaped backslash", "a\\", R"({"m":"a\\b"})", R"({"m":"[redacted]b"})"},
      {"the key's first byte inside an escape", "n", R"({"m":"a\nb","o":"n"})",
       R"({"m":"a\nb","o":"[redacted]"})"},
      {"an empty key", "", R"({"m":"x"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto redacted = redact_string_values(c.json, c.key);
    EXPECT_EQ(redacted, c.redacted);
    if (redacted) {
      EXPECT_TRUE(platform::parse_json(*redacted).has_value()) << *redacted;
    }
  }
}

// The markers may grow a text of many short runs tenfold: past the bound, each value that holds
// the key is emptied, which shrinks the text, rather than cut where the JSON would break.
TEST(RedactStringValues, ValuesAreEmptiedWhenTheMarkersWouldPassTheBound) {
  const std::string json = R"({"type":"error","message":"xxxx","n":1,"other":"yy"})";
  EXPECT_EQ(redact_string_values(json, "x", json.size() + 36),
            R"({"type":"error","message":"[redacted][redacted][redacted][redacted]","n":1,)"
            R"("other":"yy"})");
  EXPECT_EQ(redact_string_values(json, "x", json.size() + 35),
            R"({"type":"error","message":"","n":1,"other":"yy"})");
}

TEST(ReportsFailure, ErrorsAndFailedResponsesOnly) {
  struct Case {
    std::string_view json;
    bool reports;
  };
  const Case cases[] = {
      {R"({"error":{"message":"m"}})", true},
      {R"({"error":"m"})", true},
      {R"({"error":null,"choices":[]})", false},
      {R"({"type":"error"})", true},
      {R"({"type":"response.failed","response":{}})", true},
      {R"({"type":"response.completed","response":{"status":"failed"}})", false},
      {R"({"type":"content_block_delta","delta":{"text":"error"}})", false},
      {R"(["error"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    EXPECT_EQ(reports_failure(testing::parse_fixture(c.json)), c.reports);
    // The byte test before the parse never turns away a text that reports one.
    if (c.reports) {
      EXPECT_TRUE(may_report_failure(c.json));
    }
  }
  EXPECT_TRUE(may_report_failure(R"({"\u0065rror":{}})"));
  EXPECT_FALSE(may_report_failure(R"({"type":"content_block_delta","delta":{"text":"x"}})"));
}

TEST(RelayProviderError, OnlyProviderStatuses500To599LeaveTheOutcomeUnknown) {
  const std::pair<unsigned, std::string_view> cases[] = {
      {400, "rejected"}, {499, "rejected"}, {500, "unknown"},  {503, "unknown"},
      {599, "unknown"},  {600, "rejected"}, {200, "rejected"}, {999, "rejected"},
  };
  for (const auto& [status, state] : cases) {
    SCOPED_TRACE(status);
    const ErrorReply reply =
        relay_provider_error(status, R"({"error":"x"})", FailureCode::kProviderHttpError, "",
                             ProviderBodyReading::kBytes);
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body["error_details"]["completion_state"], state);
    EXPECT_EQ(reply.body["error_details"]["http_status"], status);
    EXPECT_EQ(reply.body["error_details"]["code"], "provider_http_error");
  }
}

TEST(AddShouldRetryHeader, InsertsFalseOnlyWhenTheDetailsForbidARetry) {
  struct Case {
    std::string_view body;
    std::optional<std::string_view> present;  // a value already in the map, if any
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {R"({"error_details":{"retryable":false}})", std::nullopt, "false"},
      // An unknown outcome forbids a resubmission even when marked retryable.
      {R"({"error_details":{"retryable":true,"completion_state":"unknown"}})", std::nullopt,
       "false"},
      {R"({"error_details":{"completion_state":"unknown"}})", std::nullopt, "false"},
      {R"({"error_details":{"retryable":true,"completion_state":"rejected"}})", std::nullopt,
       std::nullopt},
      // A retryable written as text is not a boolean and does not count.
      {R"({"error_details":{"retryable":"false","completion_state":"rejected"}})", std::nullopt,
       std::nullopt},
      {R"({"error_details":{"retryable":0,"completion_state":"Unknown"}})", std::nullopt,
       std::nullopt},
      {R"({"error_details":{}})", std::nullopt, std::nullopt},
      {R"({"error":{"code":"x"}})", std::nullopt, std::nullopt},
      {R"({"error":{"error_details":{"retryable":false}}})", std::nullopt, std::nullopt},
      {R"({"error_details":"retryable false"})", std::nullopt, std::nullopt},
      {R"([{"error_details":{"retryable":false}}])", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      // A value already present is replaced when the rule applies and kept otherwise.
      {R"({"error_details":{"retryable":false}})", "true", "false"},
      {R"({"error_details":{"retryable":true}})", "true", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " with " + std::string(c.present.value_or("none")));
    platform::Headers headers;
    headers.add("content-type", "application/json");
    if (c.present) headers.add("X-Should-Retry", std::string(*c.present));

    add_should_retry_header(headers, testing::parse_fixture(c.body));

    const auto values = headers.get_all("x-should-retry");
    if (c.expected) {
      EXPECT_EQ(values, std::vector<std::string_view>{*c.expected});
    } else {
      EXPECT_TRUE(values.empty());
    }
    EXPECT_EQ(headers.get("content-type"), "application/json");
  }
}

// A client that reads a text as JSON, or as the string it would be in JSON, undoes its escapes:
// a run that spells the key through them shows the key.
TEST(RedactCredential, ReplacesEveryRunThatSpellsTheKeyRawOrEscaped) {
  struct Case {
    const char* name;
    std::string_view key;
    std::string_view text;
    std::string_view redacted;
  };
  const Case cases[] = {
      {"raw", "sk-up/Z9", "a sk-up/Z9 b", "a [redacted] b"},
      {"slashes escaped", "sk-up/Z9", R"(a sk-up\/Z9 b)", "a [redacted] b"},
      {"unicode escapes", "sk-up/Z9", R"(a \u0073k-up\u002FZ9 b)", "a [redacted] b"},
      {"a quote escaped", "k\"y", R"(k\"y)", "[redacted]"},
      // A run may begin with an escape, short or not, of the key's first character.
      {"the first character escaped", "/k\"", R"(a \/k\" \u002fk\u0022 /k")",
       "a [redacted] [redacted] [redacted]"},
      {"beyond ASCII", "k\xC3\xA9y", R"(k\u00e9y)", "[redacted]"},
      {"a surrogate pair", "k\xF0\x9F\x98\x80", R"(k\ud83d\ude00)", "[redacted]"},
      {"a backslash in the key, raw", R"(sk\up)", R"(x sk\up)", "x [redacted]"},
      {"a backslash in the key, escaped", R"(sk\up)", R"(x sk\\up)", "x [redacted]"},
      // "\\" reads as one escaped backslash first; only as two raw ones does it spell the key.
      {"backslashes read two ways", R"(\\x)", R"(a \\x)", "a [redacted]"},
      {"two runs and a near miss", "sk-up/Z9", R"(sk-up\/Z9sk-up/Z9 sk-up\/Z)",
       R"([redacted][redacted] sk-up\/Z)"},
      {"the escape of another character", "sk-up/Z9", R"(sk-up\u002eZ9)", R"(sk-up\u002eZ9)"},
      {"broken escapes", "sk-up/Z9", R"(sk-up\u002Z9 sk-up\qZ9)", R"(sk-up\u002Z9 sk-up\qZ9)"},
      {"a lone surrogate", "k\xF0\x9F\x98\x80", R"(k\ud83d)", R"(k\ud83d)"},
      {"an empty key", "", R"(sk-up\/Z9)", R"(sk-up\/Z9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_credential(c.text, c.key), c.redacted);
  }
  const auto run = find_credential(R"(a sk-up\/Z9 b)", "sk-up/Z9");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->position, 2u);
  EXPECT_EQ(run->length, 9u);
}

// A client that reads a JSON document quoted in a JSON string undoes two escapings: a run that
// spells the key through both is a run as much as one through a single escaping.
TEST(FindCredential, SeesTheKeyEscapedOnceOrTwice) {
  constexpr std::string_view kKey = "sk-up/Z9";
  struct Case {
    std::string_view text;
    std::optional<CredentialRun> run;
  };
  const Case cases[] = {
      {R"({"m":"nothing here"})", std::nullopt},
      {R"({"m":"sk-up/Z9"})", CredentialRun{6, 8}},
      {R"({"m":"sk-up\/Z9"})", CredentialRun{6, 9}},
      {R"({"sk-\u0075p/Z9":1})", CredentialRun{2, 13}},
      {R"({"m":"sk-up\\\/Z9"})", CredentialRun{6, 11}},
      {R"({"m":"sk-up\\u002fZ9"})", CredentialRun{6, 14}},
      {R"({"m":"sk-up\u005c/Z9"})", CredentialRun{6, 14}},
      {R"({"m":"\\u0073k-up/Z9"})", CredentialRun{6, 14}},
      {R"({"m":"a\\b sk-up Z9"})", std::nullopt},
      {R"({"m":"sk-up\\Z9"})", std::nullopt},
      // A doubled escape of another character, and one broken once undone.
      {R"({"m":"sk-up\\u002eZ9"})", std::nullopt},
      {R"({"m":"sk-up\\u002Z9"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto run = find_credential(c.text, kKey);
    ASSERT_EQ(run.has_value(), c.run.has_value());
    if (!run) continue;
    EXPECT_EQ(run->position, c.run->position);
    EXPECT_EQ(run->length, c.run->length);
  }
  EXPECT_FALSE(find_credential(R"({"m":"sk-up/Z9"})", ""));
}

TEST(RedactCredential, ReplacesEveryOccurrenceOfANonEmptyCredential) {
  EXPECT_EQ(redact_credential("key sk-1 and sk-1sk-1.", "sk-1"),
            "key [redacted] and [redacted][redacted].");
  EXPECT_EQ(redact_credential("nothing here", "sk-1"), "nothing here");
  EXPECT_EQ(redact_credential("an empty key changes nothing", ""), "an empty key changes nothing");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
