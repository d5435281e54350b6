// POST /v1/responses reached through the gated model API table in process, against a fake
// provider: the model check that comes before everything, the native road that changes nothing,
// and the converted road with its refusals, its adapted replies and its replay scope.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main/http/routes.hpp"
#include "platform/http_router.hpp"
#include "responses_protocol/reply_adaptation.hpp"
#include "support/dispatch_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/headers.hpp"
#include "support/responses_turns.hpp"
#include "support/table_requests.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::HttpReply;
using platform::Json;
using testing::FakeUpstream;
using testing::header_or_absent;
using testing::parse_fixture;

// Three profiles: compat is active and lab also speaks chat completions under another base path,
// while native declares the responses protocol and another key variable. The router fixture
// receives this text together with the fake upstream's URL.
constexpr std::string_view kRegistry = R"({
  "requests_per_minute": 38,
  "active_profile": "compat",
  "profiles": {
    "compat": {"provider": "compatible", "base_url": "{UPSTREAM}/v1",
               "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 0},
    "lab": {"provider": "compatible", "base_url": "{UPSTREAM}/lab",
            "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 0},
    "native": {"provider": "compatible", "protocol": "responses",
               "base_url": "{UPSTREAM}/native", "api_key_env": "DISPATCH_KEY_B",
               "requests_per_minute": 0}
  },
  "models": {"agent-model": {"connection_profile": "compat"}}
})";

// The whole error body is compared as text, so member order and spelling must match the route's
// output byte for byte, not just its JSON value.
constexpr std::string_view kModelRequired =
    R"({"error":{"code":"invalid_request","message":"Responses requires model","param":null,)"
    R"("type":"api_error"},"error_details":{"code":"invalid_request",)"
    R"("completion_state":"rejected","http_status":400,"retryable":false}})";

// The refusal text is checked exactly. It names the tool and states that nothing was dropped from
// the request.
constexpr std::string_view kWebSearchRefusal =
    "Responses built-in tool 'web_search' requires provider-side execution and cannot be "
    "represented by this Chat Completions connection; no tool was removed";

// A Responses reply as a provider that speaks the protocol writes it, spacing included.
constexpr std::string_view kNativeReply =
    R"({"id": "resp_1", "object": "response", "status": "completed", "output": []})";

// A whole chat completion; `reasoning` is the provider's own reasoning member, if any.
std::string completion(std::string_view text, std::string_view reasoning = "") {
  // Neither `text` nor `reasoning` is escaped, so callers must pass strings that are already valid
  // inside JSON quotes.
  std::string message = R"({"role":"assistant","content":")" + std::string(text) + "\"";
  // The reasoning member is added only when it is non-empty. The replay test uses it so that the
  // converted reply gains a reasoning output item with sealed content.
  if (!reasoning.empty()) message += R"(,"reasoning":")" + std::string(reasoning) + "\"";
  return R"({"id":"c1","object":"chat.completion","created":1,"model":"up",)"
         R"("choices":[{"index":0,"finish_reason":"stop","message":)" +
         message + R"(}}],"usage":{"prompt_tokens":4,"completion_tokens":2}})";
}

// A small Responses request for `model`, with `extra` members (leading comma included).
std::string responses_request(std::string_view model, std::string_view extra = "") {
  // `extra` goes just before the closing brace, so it must start with a comma. For example, ("m",
  // ",\"stream\":true") gives {"model":"m","input":"hi","stream":true}.
  return R"({"model":")" + std::string(model) + R"(","input":"hi")" + std::string(extra) + "}";
}

// Each test gets a fresh fake provider, dispatch router and route table, so recorded requests and
// rule changes never leak between tests.
class ResponsesRoute : public ::testing::Test {
 protected:
  ResponsesRoute() {
    // Requests under /native get the Responses reply unchanged. This rule is added before the
    // catch-all rule below.
    upstream_.add_rule(testing::Rule{
        {.path_prefix = "/native"},
        testing::Reply{200, {{"content-type", "application/json"}}, std::string(kNativeReply)}});
    // Every other path, the chat completions paths of compat and lab included, gets a plain
    // completion whose text is "hello".
    upstream_.add_rule(testing::Rule{
        {}, testing::Reply{200, {{"content-type", "application/json"}}, completion("hello")}});
  }

  // Posts to /v1/responses through the layered table and passes the router state's router_key, so
  // requests get past the gate and reach the route itself.
  HttpReply call(std::string body, const platform::Headers& extra = {},
                 std::string content_type = "application/json") {
    return testing::post_to_table(table_, "/v1/responses", std::move(body),
                                  router_->state().router_key.view(), extra,
                                  std::move(content_type));
  }

  // Parses the body of the most recent request the fake provider received; it is only meaningful
  // after at least one request went upstream.
  Json sent() { return testing::last_request_body(upstream_); }

  // The declaration order matters. upstream_ must exist before router_ reads its URL, and table_
  // is built from router_'s shared state, so reordering these members would use objects that are
  // not yet constructed.
  FakeUpstream upstream_;
  std::unique_ptr<testing::DispatchRouter> router_ =
      std::make_unique<testing::DispatchRouter>(std::string(kRegistry), upstream_.url());
  platform::Router table_ =
      layer_router(model_api_routes(router_->shared_state()), router_->shared_state());
};

// The same 400 body must come back whether the profile header is absent, names an unknown profile
// or is not text. This shows the model check runs before any profile or configuration lookup.
TEST_F(ResponsesRoute, ModelIsCheckedBeforeConfigurationAndProfile) {
  // Every body that is not an object, and every object whose model is missing or not a string.
  const char* bodies[] = {"[]",
                          R"("x")",
                          "5",
                          "null",
                          "true",
                          "{}",
                          R"({"model":5})",
                          R"({"model":null})",
                          R"({"model":true})",
                          R"({"model":["m"]})",
                          R"({"model":{}})"};
  // A profile that does not exist, and one whose name is not text, are not looked at yet.
  const platform::Headers profiles[] = {
      {}, {{"x-nvidia-connection-profile", "missing"}}, {{"x-nvidia-connection-profile", "a\x01"}}};
  // Each body is tried with each profile header, 33 calls in all.
  for (const char* body : bodies) {
    for (const platform::Headers& profile : profiles) {
      SCOPED_TRACE(body);
      HttpReply reply = call(body, profile);
      EXPECT_EQ(reply.status, 400u);
      EXPECT_EQ(header_or_absent(reply.headers, "content-type"), "application/json");
      EXPECT_EQ(header_or_absent(reply.headers, "x-should-retry"), "false");
      EXPECT_EQ(reply.text(), kModelRequired);
    }
  }
  // No call reached the provider, so the refusals were decided locally.
  EXPECT_TRUE(upstream_.requests().empty());

  // A profile header that is not text counts as absent: the active profile serves.
  HttpReply control = call(responses_request("m"), {{"x-nvidia-connection-profile", "lab\x01"}});
  EXPECT_EQ(control.status, 200u) << control.text();
  EXPECT_EQ(upstream_.requests().back().path, "/v1/chat/completions");

  // An empty model passes the check: the profile is looked at next.
  HttpReply empty = call(R"({"model":""})", {{"x-nvidia-connection-profile", "missing"}});
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(parse_fixture(empty.text())["error"]["code"], "connection_config_error")
      << empty.text();

  // A body the server cannot take is refused by the server, in plain text.
  HttpReply plain = call(responses_request("m"), {}, "text/plain");
  EXPECT_EQ(plain.status, 415u);
  EXPECT_EQ(plain.text(), "Expected request with `Content-Type: application/json`");
}

// A protocol-native profile forwards the body as sent and returns the provider's bytes, spacing
// included, with no capabilities header added.
TEST_F(ResponsesRoute, NativeRoadChangesNothing) {
  // Members the converter would refuse, a built-in tool among them, are the provider's business.
  const std::string body =
      responses_request("gpt-x", R"(,"tools":[{"type":"web_search"}],"store":true,"x":1)");
  HttpReply reply = call(body, {{"x-nvidia-connection-profile", "native"}});
  ASSERT_EQ(reply.status, 200u) << reply.text();
  EXPECT_EQ(reply.text(), kNativeReply);
  EXPECT_EQ(header_or_absent(reply.headers, std::string(responses_protocol::kCapabilitiesHeader)),
            testing::kAbsentHeader);
  EXPECT_EQ(upstream_.requests().back().path, "/native/responses");
  // The forwarded body must equal the client's as JSON, so the web_search tool, store and the
  // unknown member "x" all pass through.
  EXPECT_TRUE(platform::json_equal(sent(), parse_fixture(body)))
      << upstream_.requests().back().body;
}

// Both chat-completions profiles refuse the built-in tool with the same error and send nothing
// upstream.
TEST_F(ResponsesRoute, ConvertedRoadRefusesWhatChatCannotCarry) {
  const std::string body = responses_request("m", R"(,"tools":[{"type":"web_search"}])");
  for (const char* profile : {"compat", "lab"}) {
    HttpReply reply = call(body, {{"x-nvidia-connection-profile", profile}});
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(header_or_absent(reply.headers, "x-should-retry"), "false");
    Json error = parse_fixture(reply.text());
    EXPECT_EQ(error["error"]["code"], "unsupported_responses_input");
    EXPECT_EQ(error["error"]["message"], kWebSearchRefusal);
    EXPECT_EQ(error["error"]["type"], "api_error");
    EXPECT_EQ(error["error_details"]["completion_state"], "rejected");
  }
  EXPECT_TRUE(upstream_.requests().empty());
}

// Leaving stream out and sending stream false both take the non-streaming road.
TEST_F(ResponsesRoute, ConvertedRoadAdaptsTheChatReply) {
  for (const char* extra : {"", R"(,"stream":false)"}) {
    SCOPED_TRACE(extra);
    HttpReply reply = call(responses_request("asked-model", extra));
    ASSERT_EQ(reply.status, 200u) << reply.text();
    EXPECT_EQ(header_or_absent(reply.headers, "content-type"), "application/json");
    EXPECT_EQ(header_or_absent(reply.headers, std::string(responses_protocol::kCapabilitiesHeader)),
              responses_protocol::kReplayCapabilities);
    Json response = parse_fixture(reply.text());
    EXPECT_EQ(response["object"], "response");
    // The reply reports the model the client asked for, not the "up" model named in the provider's
    // completion.
    EXPECT_EQ(response["model"], "asked-model");
    EXPECT_EQ(response["output"][0]["content"][0]["text"], "hello");
    EXPECT_EQ(upstream_.requests().back().path, "/v1/chat/completions");
    Json chat = sent();
    EXPECT_EQ(chat["model"], "asked-model");
    // The string input "hi" becomes a single user message in the chat request.
    EXPECT_EQ(chat["messages"], parse_fixture(R"([{"role":"user","content":"hi"}])"));
  }

  // A stream member that is not the literal true asks for no stream; the chat request carries it
  // as sent, and the request checks refuse it before anything goes upstream.
  const std::size_t sent_before = upstream_.requests().size();
  // A string "true" and the number 1 are both rejected with "stream must be boolean", as JSON and
  // not as a stream.
  for (const char* extra : {R"(,"stream":"true")", R"(,"stream":1)"}) {
    SCOPED_TRACE(extra);
    HttpReply reply = call(responses_request("asked-model", extra));
    EXPECT_EQ(reply.status, 400u);
    EXPECT_FALSE(reply.is_stream());
    EXPECT_EQ(header_or_absent(reply.headers, "content-type"), "application/json");
    Json error = parse_fixture(reply.text());
    EXPECT_EQ(error["error"]["message"], "stream must be boolean") << reply.text();
    EXPECT_EQ(error["error_details"]["code"], "invalid_request");
  }
  EXPECT_EQ(upstream_.requests().size(), sent_before);

  // From here on the provider answers with one chat chunk and [DONE] as an event stream, so stream
  // true yields a streamed reply.
  upstream_.clear_rules();
  upstream_.add_rule(testing::Rule{
      {},
      testing::Stream{200,
                      {{"content-type", "text/event-stream"}},
                      {testing::Piece{{},
                                      "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\","
                                      "\"created\":1,\"model\":\"up\",\"choices\":[{\"index\":0,"
                                      "\"delta\":{\"content\":\"hi\"},\"finish_reason\":\"stop\"}"
                                      "]}\n\ndata: [DONE]\n\n"}}}});
  HttpReply streamed = call(responses_request("asked-model", R"(,"stream":true)"));
  ASSERT_EQ(streamed.status, 200u);
  EXPECT_TRUE(streamed.is_stream());
  EXPECT_EQ(header_or_absent(streamed.headers, "content-type"), "text/event-stream");
  EXPECT_EQ(sent()["stream"], true);
}

// When the provider hangs up, the error keeps the router's own form: a JSON error with
// error_details, no Responses object and no capabilities header. This holds whether or not the
// client asked for a stream.
TEST_F(ResponsesRoute, RotationFailureKeepsTheRoutersForm) {
  upstream_.clear_rules();
  upstream_.add_rule(testing::Rule{{}, testing::Hangup{}});
  for (const char* extra : {"", R"(,"stream":true)"}) {
    SCOPED_TRACE(extra);
    HttpReply reply = call(responses_request("m", extra));
    EXPECT_GE(reply.status, 500u) << reply.text();
    EXPECT_EQ(header_or_absent(reply.headers, "content-type"), "application/json");
    EXPECT_EQ(header_or_absent(reply.headers, std::string(responses_protocol::kCapabilitiesHeader)),
              testing::kAbsentHeader);
    Json body = parse_fixture(reply.text());
    EXPECT_EQ(body["error"]["type"], "api_error") << reply.text();
    EXPECT_TRUE(body["error_details"].is_object()) << reply.text();
    EXPECT_FALSE(body.contains("object")) << reply.text();
  }
}

// Sealed reasoning opens only for the profile and the model text it was sealed for.
TEST_F(ResponsesRoute, ReplayKeyIsScopedToProfileAndModelAsSent) {
  // The provider's completion carries the reasoning "Think.", which the converted reply turns into
  // a sealed reasoning item placed first in its output.
  upstream_.clear_rules();
  upstream_.add_rule(testing::Rule{
      {}, testing::Reply{200, {{"content-type", "application/json"}}, completion("ok", "Think.")}});
  HttpReply first = call(responses_request("a"));
  ASSERT_EQ(first.status, 200u) << first.text();
  const Json reasoning = parse_fixture(first.text())["output"][0];
  ASSERT_EQ(reasoning["type"], "reasoning") << first.text();
  ASSERT_TRUE(reasoning["encrypted_content"].is_string()) << first.text();

  // Replaying that item under the same model and the default profile opens it, and the original
  // reasoning text reaches the first chat message.
  ASSERT_EQ(call(testing::replay_turn(reasoning, "a")).status, 200u);
  EXPECT_EQ(sent()["messages"][0]["reasoning"], "Think.");

  // Counts requests so far, so the refused replays can be shown to send nothing upstream.
  const std::size_t before = upstream_.requests().size();
  struct Case {
    const char* name;
    std::string model;
    platform::Headers headers;
  };
  // Each case changes exactly one part of the scope: the model text or the connection profile.
  const std::vector<Case> cases = {
      {"another model", "b", {}},
      {"another profile", "a", {{"x-nvidia-connection-profile", "lab"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply refused = call(testing::replay_turn(reasoning, c.model), c.headers);
    EXPECT_EQ(refused.status, 400u);
    Json error = parse_fixture(refused.text());
    EXPECT_EQ(error["error"]["code"], "unsupported_responses_input");
    EXPECT_EQ(error["error"]["message"],
              "Tarnwick replay authentication failed: altered envelope or different "
              "provider/model scope");
  }
  EXPECT_EQ(upstream_.requests().size(), before);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
