// The router's chat-completions reply as a Messages client receives it: whole messages with the
// local stop sequences, streams, provider failures and the router's own refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "anthropic/reply_adapter.hpp"
#include "failure/error_reply.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "support/anthropic_refusals.hpp"
#include "support/fixtures.hpp"
#include "support/scripted_reply.hpp"

namespace pellorin::anthropic {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::HttpReply;
using platform::Json;
using platform::StreamStep;
using testing::parse_fixture;

// A cancel token that never fires, so no read in these tests is stopped as a client cancel.
const platform::CancelToken kNever = platform::CancelToken::never();

// A message with the given content and stop reason, as the whole-reply conversion makes it.
Json message(std::string_view content, std::string_view stop_reason = "end_turn") {
  // Builds the message by joining text, so `content` must already be a JSON array; the stop
  // sequence starts as null, and a cut case overwrites both it and the stop reason.
  return parse_fixture(R"({"content":)" + std::string(content) + R"(,"stop_reason":")" +
                       std::string(stop_reason) + R"(","stop_sequence":null,"type":"message"})");
}

// Only text blocks are searched: a thinking block holding "END" is kept, while the earliest match
// in a run of text blocks drops the matched bytes, the rest of that run and every block after it.
TEST(LocalStopSequences, CutAtTheEarliestMatchInsideARunOfTextBlocks) {
  struct Case {
    const char* name;
    std::vector<std::string> stops;
    const char* content;
    // When `cut` is null, `matched` is null too, and the loop expects the message back unchanged,
    // stop reason included.
    const char* cut;  // the content after the cut; null when nothing may change
    const char* matched;
  };
  const std::vector<Case> cases = {
      {"one block",
       {"END"},
       R"([{"type":"text","text":"abcENDdef"}])",
       R"([{"type":"text","text":"abc"}])",
       "END"},
      {"earlier start wins over list order",
       {"B", "AB"},
       R"([{"type":"text","text":"xxABxx"}])",
       R"([{"type":"text","text":"xx"}])",
       "AB"},
      {"equal starts: first in the list",
       {"AB", "A"},
       R"([{"type":"text","text":"xxABxx"}])",
       R"([{"type":"text","text":"xx"}])",
       "AB"},
      {"match at a block boundary keeps the block before whole",
       {"STOP"},
       R"([{"type":"text","text":"Hello "},{"type":"text","text":"STOP now"}])",
       R"([{"type":"text","text":"Hello "}])",
       "STOP"},
      {"a match spanning two blocks",
       {"lo wo"},
       R"([{"type":"text","text":"Hel"},{"type":"text","text":"lo world"}])",
       R"([{"type":"text","text":"Hel"}])",
       "lo wo"},
      {"a match at the very start drops its block and what follows",
       {"END"},
       R"([{"type":"text","text":"END"},{"type":"tool_use","id":"t","name":"n","input":{}}])",
       "[]",
       "END"},
      {"thinking before the text stays",
       {"END"},
       R"([{"type":"thinking","thinking":"END","signature":""},{"type":"text","text":"aENDb"}])",
       R"([{"type":"thinking","thinking":"END","signature":""},{"type":"text","text":"a"}])",
       "END"},
      {"a later run after a tool call",
       {"X"},
       R"([{"type":"text","text":"ab"},{"type":"tool_use","id":"t","name":"n","input":{}},)"
       R"({"type":"text","text":"cXd"},{"type":"text","text":"e"}])",
       R"([{"type":"text","text":"ab"},{"type":"tool_use","id":"t","name":"n","input":{}},)"
       R"({"type":"text","text":"c"}])",
       "X"},
      {"bytes, not characters",
       {"!"},
       R"([{"type":"text","text":"h\u00e9!"}])",
       R"([{"type":"text","text":"h\u00e9"}])",
       "!"},
      {"no match", {"Z"}, R"([{"type":"text","text":"abc"}])", nullptr, nullptr},
      {"empty sequences never match",
       {"", ""},
       R"([{"type":"text","text":"abc"}])",
       nullptr,
       nullptr},
      {"no stop list", {}, R"([{"type":"text","text":"abc"}])", nullptr, nullptr},
  };
  // Each case runs on a fresh message, because apply_local_stop_sequences changes its argument in
  // place.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json cut = message(c.content);
    apply_local_stop_sequences(cut, c.stops);
    if (c.cut == nullptr) {
      EXPECT_EQ(cut, message(c.content));
      continue;
    }
    // The expected form of a cut: stop reason "stop_sequence", with stop_sequence naming the match
    // rather than staying null.
    Json expected = message(c.cut, "stop_sequence");
    expected["stop_sequence"] = c.matched;
    EXPECT_EQ(cut, expected);
  }

  // A long list is searched whole; the one sequence that occurs still wins.
  std::vector<std::string> many(20000, "never");
  // The one sequence that occurs is last among 20001, so a search that stopped early or capped the
  // list would leave stop_sequence null.
  many.push_back("END");
  Json long_list = message(R"([{"type":"text","text":"abcENDdef"}])");
  apply_local_stop_sequences(long_list, many);
  EXPECT_EQ(long_list["stop_sequence"], "END");

  const std::vector<std::string> stops = {"END"};
  // A "refusal" stop reason keeps its text whole even though "END" occurs in it.
  Json refusal = message(R"([{"type":"text","text":"abcENDdef"}])", "refusal");
  apply_local_stop_sequences(refusal, stops);
  EXPECT_EQ(refusal, message(R"([{"type":"text","text":"abcENDdef"}])", "refusal"));
}

// A whole upstream completion whose text contains "END" and whose prompt and completion token
// counts (5 and 3) must reappear as input_tokens and output_tokens.
constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"upstream-name",)"
    R"("choices":[{"index":0,"finish_reason":"stop",)"
    R"("message":{"role":"assistant","content":"abcENDdef"}}],)"
    R"("usage":{"prompt_tokens":5,"completion_tokens":3}})";

// The upstream headers carry a length and an encoding that the adapted reply must drop, and a
// served-model header that it must pass through unchanged.
HttpReply chat_reply(unsigned status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.headers = {{"content-type", "application/json"},
                   {"content-length", std::to_string(body.size())},
                   {"content-encoding", "identity"},
                   {"x-router-model-served", "lab-chat"}};
  reply.body = std::move(body);
  return reply;
}

// Every call here presents the reply under the client model name "claude-nvidia-x", so a test can
// tell it from the upstream "upstream-name".
HttpReply adapt(HttpReply reply, bool stream = false, std::vector<std::string> stops = {}) {
  return adapt_router_reply(std::move(reply), "claude-nvidia-x", stops, stream, false, std::nullopt,
                            kNever);
}

// The adapted body differs from the upstream bytes, so the upstream content-length and
// content-encoding must not survive. content-type stays JSON and the served-model header is kept.
void expect_json_headers(const HttpReply& reply) {
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");
  EXPECT_FALSE(reply.headers.contains("content-length"));
  EXPECT_FALSE(reply.headers.contains("content-encoding"));
  EXPECT_EQ(reply.headers.get("x-router-model-served"), "lab-chat");
}

// The expected text is the compact JSON with its keys in sorted order. The model is swapped for
// the client's, "END" cuts "abcENDdef" to "abc", and the usage names are renamed.
TEST(RouterReplyAdapter, WholeReplyIsTheMessageUnderTheClientModelCutLocally) {
  HttpReply reply = adapt(chat_reply(200, std::string(kCompletion)), false, {"END"});
  EXPECT_EQ(reply.status, 200u);
  expect_json_headers(reply);
  EXPECT_EQ(reply.text(),
            R"({"content":[{"text":"abc","type":"text"}],"id":"c1","model":"claude-nvidia-x",)"
            R"("role":"assistant","stop_reason":"stop_sequence","stop_sequence":"END",)"
            R"("type":"message","usage":{"input_tokens":5,"output_tokens":3}})");

  // "error": null is no error.
  Json with_null = parse_fixture(kCompletion);
  // An explicit null "error" must read as success. With no stop list the text also stays whole.
  with_null["error"] = nullptr;
  reply = adapt(chat_reply(200, platform::to_compact(with_null)));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(parse_fixture(reply.text())["content"][0]["text"], "abcENDdef");
}

// A streaming request gets an event stream built over the body without reading it, whether the
// upstream body is a live stream or a whole string.
TEST(RouterReplyAdapter, StreamedSuccessBecomesTheEventStreamUnread) {
  const std::string chat_stream =
      R"(data: {"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","content":"hi"}}]})"
      "\n\n"
      R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
      "\n\ndata: [DONE]\n\n";
  // The whole-body pass keeps the string body; the streamed pass replaces it with a scripted
  // stream whose trace counts the pulls.
  for (bool as_stream : {true, false}) {
    SCOPED_TRACE(as_stream ? "streamed body" : "whole body");
    HttpReply upstream = chat_reply(200, chat_stream);
    // The event-stream content type must come out even though a text/plain type is inserted here.
    upstream.headers.insert("content-type", "text/plain");
    auto trace = std::make_shared<testing::ScriptedReply::Trace>();
    if (as_stream) {
      upstream.body = std::make_unique<testing::ScriptedReply>(
          std::vector<testing::ScriptStep>{StreamStep::chunk(chat_stream), StreamStep::end()},
          nullptr, trace);
    }
    HttpReply reply = adapt(std::move(upstream), true, {"hi"});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.headers.get("content-type"), "text/event-stream");
    EXPECT_FALSE(reply.headers.contains("content-length"));
    EXPECT_FALSE(reply.headers.contains("content-encoding"));
    EXPECT_EQ(reply.headers.get("x-router-model-served"), "lab-chat");
    ASSERT_TRUE(reply.is_stream());
    // Zero pulls shows that adaptation returns before any upstream byte is read; the events are
    // produced only as the client pulls them.
    EXPECT_EQ(trace->pulls, 0u);
    auto& body = *std::get<platform::ReplyStreamPtr>(reply.body);
    // This body is pulled against the real steady clock, with each deadline set 5 s ahead.
    const std::string events = testing::pull_until_end(body, [] {
                                 return std::chrono::steady_clock::now() + std::chrono::seconds(5);
                               }).bytes();
    EXPECT_TRUE(events.starts_with("event: message_start\n")) << events;
    EXPECT_NE(events.find(R"("model":"claude-nvidia-x")"), std::string::npos) << events;
    // Streams are never cut locally.
    EXPECT_NE(events.find(R"("text":"hi")"), std::string::npos) << events;
    // The stop list {"hi"} is passed, yet "hi" still arrives and the stream closes normally with
    // message_stop.
    EXPECT_TRUE(events.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"))
        << events;
  }
}

// The router's error form for a failure with `status`.
std::string router_error(unsigned status, std::string_view message) {
  // Builds the router's own invalid-request error body for `status`, so the adapter meets the
  // router's refusal form rather than a provider's.
  return platform::to_compact(
      main::build_error_reply(status, main::FailureCode::kInvalidRequest, message).body);
}

// Each case maps an upstream status and body to the client's final status, error type, message and
// completion state; a null message skips only the message check.
TEST(RouterReplyAdapter, FailuresInTheAnthropicForm) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    bool stream;
    unsigned final_status;
    const char* type;
    const char* message;
    const char* completion_state;
  };
  // As the relay hands a provider's 500 on: its own details beside the provider's error.
  const std::string details =
      R"(,"error_details":{"completion_state":"unknown","http_status":500,"retryable":false}})";
  // This provider 500 carries the "Jinja Exception" marker and must come out as a 400
  // invalid_request_error. The same body under 502 stays a 502 api_error.
  const std::string jinja_system =
      R"({"error":{"message":"Jinja Exception: System message must be at the beginning."})" +
      details;
  const std::string jinja_effort =
      R"({"error":{"message":"Unexpected reasoning effort; Jinja Exception: bad"})" + details;
  // Case pattern: a 2xx that holds an error, isn't JSON or is refused by the conversion becomes a
  // 502 api_error with state unknown. A 404 maps to not_found_error with state rejected, and a 503
  // keeps its status with state unknown.
  const std::vector<Case> cases = {
      {"429 to a streaming request is JSON", 429,
       R"({"error":{"message":"slow down"},"error_details":{"completion_state":"rejected",)"
       R"("retryable":false}})",
       true, 429, "rate_limit_error", "slow down", "rejected"},
      {"2xx with an error object", 200, R"({"error":{"message":"overloaded"}})", false, 502,
       "api_error", "overloaded", "unknown"},
      {"2xx that is not JSON", 200, "<html>oops", false, 502, "api_error",
       "Provider response has no choices array", "unknown"},
      {"2xx that the conversion refuses", 200, R"({"choices":[]})", false, 502, "api_error",
       nullptr, "unknown"},
      {"provider body without details, server side", 503, R"({"error":{"message":"down"}})", false,
       503, "api_error", "down", "unknown"},
      {"provider body without details, client side", 404, "not here", false, 404, "not_found_error",
       "not here", "rejected"},
      {"router refusal", 400, router_error(400, "max_tokens must be a positive integer"), true, 400,
       "invalid_request_error", "max_tokens must be a positive integer", "rejected"},
      {"chat template refusal: system message", 500, jinja_system, false, 400,
       "invalid_request_error", "Jinja Exception: System message must be at the beginning.",
       "unknown"},
      {"chat template refusal: reasoning effort", 500, jinja_effort, false, 400,
       "invalid_request_error", "Unexpected reasoning effort; Jinja Exception: bad", "unknown"},
      {"the chat template rule holds for 500 only", 502, jinja_system, false, 502, "api_error",
       "Jinja Exception: System message must be at the beginning.", "unknown"},
      {"reasoning effort without the template marker", 500,
       R"({"error":{"message":"Unexpected reasoning effort"}})", false, 500, "api_error",
       "Unexpected reasoning effort", "unknown"},
      {"the markers are case-sensitive", 500,
       R"({"error":{"message":"jinja exception: System message must be at the beginning"}})", false,
       500, "api_error", "jinja exception: System message must be at the beginning", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case passes a stop list, which shows that error bodies come back as JSON errors, never
    // as cut messages.
    HttpReply reply = adapt(chat_reply(c.status, c.body), c.stream, {"x"});
    EXPECT_EQ(reply.status, c.final_status);
    expect_json_headers(reply);
    ASSERT_FALSE(reply.is_stream());
    Json body = parse_fixture(reply.text());
    EXPECT_EQ(body["type"], "error");
    EXPECT_EQ(body["error"]["type"], c.type);
    if (c.message != nullptr) {
      EXPECT_EQ(body["error"]["message"], c.message);
    }
    EXPECT_EQ(body["error_details"]["completion_state"], c.completion_state);
    // Retrying is refused in every case, both for the router's own refusals and for provider
    // failures.
    EXPECT_EQ(reply.headers.get("x-should-retry"), "false");
    // Only the chat-template rewrite turns a 500 into a 400. For example, jinja_system at 500
    // gives upstream_http_status 500 beside http_status 400, while at 502 the rule does not apply
    // and neither field pair appears.
    const bool template_rule = c.status == 500 && c.final_status == 400;
    EXPECT_EQ(body["error_details"].contains("upstream_http_status"), template_rule);
    if (template_rule) {
      EXPECT_EQ(body["error_details"]["upstream_http_status"], 500);
      EXPECT_EQ(body["error_details"]["http_status"], 400);
    }
  }
}

// The body breaks after a partial JSON object, so the read error itself becomes a 502 whose
// message starts "Cannot read provider response: ".
TEST(RouterReplyAdapter, UnreadableBodyIsABadGateway) {
  HttpReply upstream = chat_reply(200, "");
  upstream.body = std::make_unique<testing::ScriptedReply>(
      std::vector<testing::ScriptStep>{StreamStep::chunk(R"({"id":)"),
                                       StreamStep::error("connection reset")},
      nullptr, std::make_shared<testing::ScriptedReply::Trace>());
  HttpReply reply = adapt(std::move(upstream));
  EXPECT_EQ(reply.status, 502u);
  Json body = parse_fixture(reply.text());
  EXPECT_EQ(body["error"]["message"], "Cannot read provider response: connection reset");
  EXPECT_EQ(body["error_details"]["completion_state"], "unknown");
  EXPECT_EQ(reply.headers.get("x-should-retry"), "false");

  // A client that went away stops the read of a body that never ends.
  platform::CancelToken cancel;
  // The token is cancelled before adapting, so reading the endless body must stop. The result is a
  // 502 even though the upstream status was 500.
  cancel.cancel();
  upstream = chat_reply(500, "");
  upstream.body = std::make_unique<testing::EndlessEvent>("{", ' ');
  reply = adapt_router_reply(std::move(upstream), "", false, cancel);
  EXPECT_EQ(reply.status, 502u);
}

TEST(RouterReplyAdapter, ShortFormOfTheGateRefusal) {
  // The router gate's 401 refusal for a bad key, passed through the same adapter as a provider
  // reply.
  HttpReply refusal = main::into_error_response(
      main::build_error_reply(401, main::FailureCode::kInvalidApiKey, "Invalid router API key"));
  HttpReply reply = adapt_router_reply(std::move(refusal), "", false, kNever);
  // The status is kept, and the body is replaced by the fixed short Anthropic-form key refusal.
  EXPECT_EQ(reply.status, 401u);
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");
  EXPECT_EQ(reply.headers.get("x-should-retry"), "false");
  EXPECT_EQ(reply.text(), testing::kAnthropicKeyRefusal);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic
