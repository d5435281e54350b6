// The Messages routes reached through the gated model API table in process, against a fake
// provider: the intake's refusals, gateway aliases, the native and converted roads, local stop
// sequences, token counting and the system merge, each answered in the Anthropic form.
#include "main/handlers/messages_intake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/http/routes.hpp"
#include "platform/http_router.hpp"
#include "support/anthropic_refusals.hpp"
#include "support/dispatch_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/table_requests.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::HttpReply;
using platform::Json;
using testing::FakeUpstream;
using testing::parse_fixture;

// Each profile has its own base path, so the path the fake provider receives shows which profile
// was chosen. "local-llama" and "Local-llama" differ only in case, to show that names match
// exactly. Only "native" and "gem" set a protocol, and "stopper" and "plain" differ only in
// claude_output_stop.
constexpr std::string_view kRegistry = R"({
  "requests_per_minute": 38,
  "active_profile": "compat",
  "profiles": {
    "compat": {"provider": "compatible", "base_url": "{UPSTREAM}/v1",
               "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 0},
    "lab": {"provider": "compatible", "base_url": "{UPSTREAM}/lab",
            "api_key_env": "DISPATCH_KEY_B", "requests_per_minute": 0},
    "local-llama": {"provider": "compatible", "base_url": "{UPSTREAM}/llama",
                    "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 0},
    "Local-llama": {"provider": "compatible", "base_url": "{UPSTREAM}/other-llama",
                    "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 0},
    "native": {"provider": "compatible", "protocol": "anthropic",
               "base_url": "{UPSTREAM}/anthropic", "api_key_env": "DISPATCH_KEY_C",
               "requests_per_minute": 0},
    "gem": {"provider": "compatible", "protocol": "gemini", "base_url": "{UPSTREAM}/gemini",
            "api_key_env": "DISPATCH_KEY_C", "requests_per_minute": 0}
  },
  "models": {
    "lab/chat": {"connection_profile": "lab", "kind": "chat"},
    "stopper": {"connection_profile": "compat", "kind": "chat",
                "provider_limits": {"claude_output_stop": true}},
    "plain": {"connection_profile": "compat", "kind": "chat",
              "provider_limits": {"claude_output_stop": false}}
  }
})";

// What the fake provider answers under /anthropic; the native road must hand it back byte for
// byte.
constexpr std::string_view kNativeReply =
    R"({"type":"message","id":"msg_1","role":"assistant","content":[],"stop_reason":"end_turn"})";

// A chat completion whose message is `text`; the text is spliced into the JSON raw, so it must
// need no escaping.
std::string completion(std::string_view text) {
  return R"({"id":"c1","object":"chat.completion","created":1,"model":"up",)"
         R"("choices":[{"index":0,"finish_reason":"stop",)"
         R"("message":{"role":"assistant","content":")" +
         std::string(text) + R"("}}],"usage":{"prompt_tokens":4,"completion_tokens":2}})";
}

// A small valid Messages request for `model`, with `extra` members (leading comma included).
std::string messages_request(std::string_view model, std::string_view extra = "") {
  // `extra` goes in raw just before the closing brace, so it must be valid JSON members.
  return R"({"model":")" + std::string(model) +
         R"(","max_tokens":64,"messages":[{"role":"user","content":"hi"}])" + std::string(extra) +
         "}";
}

// "claude-nvidia-" and each byte of `model` as three decimal digits.
std::string gateway_alias(std::string_view model) {
  // Each byte becomes exactly three digits, padded with zeros: a byte of 7 gives "007" and one of
  // 97 gives "097".
  std::string alias = "claude-nvidia-";
  for (unsigned char byte : model) {
    const std::string digits = std::to_string(byte);
    alias += std::string(3 - digits.size(), '0') + digits;
  }
  return alias;
}

class MessagesIntake : public ::testing::Test {
 protected:
  MessagesIntake() {
    // Two rules match by path prefix, and the last, with no condition, answers every other request
    // with a completion containing "END".
    upstream_.add_rule(testing::Rule{
        {.path_prefix = "/anthropic"},
        testing::Reply{200, {{"content-type", "application/json"}}, std::string(kNativeReply)}});
    upstream_.add_rule(testing::Rule{
        {.path_prefix = "/llama"},
        testing::Reply{200, {{"content-type", "application/json"}}, R"({"input_tokens":12})"}});
    upstream_.add_rule(testing::Rule{
        {}, testing::Reply{200, {{"content-type", "application/json"}}, completion("abcENDdef")}});
  }

  HttpReply call(std::string path, std::string body, platform::Headers extra = {},
                 std::string content_type = "application/json", bool with_key = true) {
    std::optional<std::string_view> key;
    // Without a key the request meets the gate's refusal instead of the routes.
    if (with_key) key = router_->state().router_key.view();
    return testing::post_to_table(table_, std::move(path), std::move(body), key, extra,
                                  std::move(content_type));
  }

  // The body the provider received last.
  Json sent() { return testing::last_request_body(upstream_); }

  // Members are built in declaration order: the router needs the fake provider's URL, and the
  // table needs the router's shared state.
  FakeUpstream upstream_;
  std::unique_ptr<testing::DispatchRouter> router_ =
      std::make_unique<testing::DispatchRouter>(std::string(kRegistry), upstream_.url());
  platform::Router table_ =
      layer_router(model_api_routes(router_->shared_state()), router_->shared_state());
};

// A 400 in the Anthropic form that the router gave itself.
void expect_invalid_request(const HttpReply& reply, std::string_view message) {
  // Besides the message, the reply must say not to retry and mark the completion as rejected.
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");
  EXPECT_EQ(reply.headers.get("x-should-retry"), "false");
  Json body = parse_fixture(reply.text());
  EXPECT_EQ(body["type"], "error");
  EXPECT_EQ(body["error"]["type"], "invalid_request_error");
  EXPECT_EQ(body["error"]["message"], message);
  EXPECT_EQ(body["error_details"]["completion_state"], "rejected");
}

TEST_F(MessagesIntake, RefusedBodiesAndAliasesInTheAnthropicForm) {
  // The same refusals hold on the plain path and on the count path behind the /claude prefix.
  for (const char* path : {"/v1/messages", "/claude/v1/messages/count_tokens"}) {
    SCOPED_TRACE(path);
    // Valid JSON that is not an object, including a bare string, is refused as a whole.
    for (const char* body : {"[]", R"("text")", "3", "null", "true"}) {
      expect_invalid_request(call(path, body), "Expected a Messages JSON object");
    }
    expect_invalid_request(call(path, "{}", {}, "text/plain"),
                           "Expected request with `Content-Type: application/json`");
    // Text after the object makes the parse fail, and the parser's description follows the fixed
    // prefix.
    HttpReply broken = call(path, "{} x");
    EXPECT_EQ(broken.status, 400u);
    EXPECT_TRUE(parse_fixture(broken.text())["error"]["message"].get<std::string>().starts_with(
        "Failed to parse the request body as JSON: "))
        << broken.text();
    // One byte past the route's body limit is refused while buffering, before any parse.
    HttpReply too_long = call(path, std::string(kRouteBodyLimit + 1, ' '));
    expect_invalid_request(too_long, "Failed to buffer the request body: length limit exceeded");
  }

  // "12" is not a whole number of three-digit groups; the whole body is checked to fix the
  // refusal's exact shape.
  HttpReply alias = call("/v1/messages", messages_request("claude-nvidia-12"));
  EXPECT_EQ(alias.text(),
            R"({"error":{"code":"invalid_request","message":"Invalid NVIDIA gateway model alias",)"
            R"("type":"invalid_request_error"},"error_details":{"code":"invalid_request",)"
            R"("completion_state":"rejected","http_status":400,"retryable":false},)"
            R"("type":"error"})");
  // No digits, a suffix with no digits, a group above 255, a non-digit and a leftover digit are
  // each refused.
  for (const char* model : {"claude-nvidia-", "claude-nvidia-[1m]", "claude-nvidia-256",
                            "claude-nvidia-12a", "claude-nvidia-1234"}) {
    expect_invalid_request(call("/v1/messages", messages_request(model)),
                           "Invalid NVIDIA gateway model alias");
  }
  // Two bytes of 255 are valid groups but not valid UTF-8, which has its own message.
  expect_invalid_request(call("/v1/messages", messages_request("claude-nvidia-255255")),
                         "Invalid NVIDIA gateway model alias UTF-8");
  // Every refusal here happened before anything reached the provider.
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(MessagesIntake, GatewayAliasPinsItsModelsProfile) {
  const std::string alias = gateway_alias("lab/chat");
  // With or without the "[1m]" suffix, the alias picks the lab profile, the reply names the alias,
  // and the provider receives the model's own name.
  for (const std::string& model : {alias, alias + "[1m]"}) {
    SCOPED_TRACE(model);
    HttpReply reply = call("/claude/v1/messages", messages_request(model));
    ASSERT_EQ(reply.status, 200u) << reply.text();
    EXPECT_EQ(parse_fixture(reply.text())["model"], model);
    const auto request = upstream_.requests().back();
    EXPECT_EQ(request.path, "/lab/chat/completions");
    EXPECT_EQ(parse_fixture(request.body)["model"], "lab/chat");
  }

  // A profile the client names wins, even one that is not text.
  HttpReply named =
      call("/v1/messages", messages_request(alias), {{"x-nvidia-connection-profile", "compat"}});
  EXPECT_EQ(named.status, 200u) << named.text();
  EXPECT_EQ(upstream_.requests().back().path, "/v1/chat/completions");
  HttpReply not_text =
      call("/v1/messages", messages_request(alias), {{"x-nvidia-connection-profile", "l\x01"}});
  EXPECT_EQ(not_text.status, 200u) << not_text.text();
  EXPECT_EQ(upstream_.requests().back().path, "/v1/chat/completions");
}

TEST_F(MessagesIntake, LocalStopSequencesForWholeRepliesOnly) {
  const std::string stops = R"(,"stop_sequences":["END"])";
  // "stopper" keeps its stop sequences local: none are sent upstream, and the reply "abcENDdef" is
  // cut to "abc" with the stop sequence reported.
  HttpReply reply = call("/v1/messages", messages_request("stopper", stops));
  ASSERT_EQ(reply.status, 200u) << reply.text();
  EXPECT_FALSE(sent().contains("stop"));
  Json message = parse_fixture(reply.text());
  EXPECT_EQ(message["content"], parse_fixture(R"([{"type":"text","text":"abc"}])"));
  EXPECT_EQ(message["stop_reason"], "stop_sequence");
  EXPECT_EQ(message["stop_sequence"], "END");

  // A model without the limit keeps its stop sequences upstream and its reply whole.
  reply = call("/v1/messages", messages_request("plain", stops));
  ASSERT_EQ(reply.status, 200u) << reply.text();
  // The stop sequences go upstream as the chat field `stop`.
  EXPECT_EQ(sent()["stop"], parse_fixture(R"(["END"])"));
  EXPECT_EQ(parse_fixture(reply.text())["stop_reason"], "end_turn");

  // A stream keeps them upstream and is not cut.
  upstream_.clear_rules();
  // A stream that ends at once; only the request it caused matters here.
  upstream_.add_rule(testing::Rule{
      {},
      testing::Stream{
          200, {{"content-type", "text/event-stream"}}, {testing::Piece{{}, "data: [DONE]\n\n"}}}});
  reply = call("/v1/messages", messages_request("stopper", stops + R"(,"stream":true)"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.headers.get("content-type"), "text/event-stream");
  EXPECT_EQ(sent()["stop"], parse_fixture(R"(["END"])"));
}

TEST_F(MessagesIntake, ConversionRefusalsAndTokenCounting) {
  const std::string no_budget = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  // Without max_tokens a message is refused locally and nothing is sent.
  expect_invalid_request(call("/v1/messages", no_budget), "max_tokens must be a positive integer");
  EXPECT_TRUE(upstream_.requests().empty());

  // The same body may be counted; only local-llama counts, and nothing is sent for the others.
  HttpReply refused = call("/v1/messages/count_tokens", no_budget);
  EXPECT_EQ(refused.status, 400u);
  Json body = parse_fixture(refused.text());
  EXPECT_EQ(body["error"]["code"], "unsupported_token_counting");
  EXPECT_EQ(body["error"]["message"],
            "Exact token counting is available only for the configured local-llama "
            "chat-completions connection; no token estimate was substituted");
  EXPECT_EQ(refused.headers.get("x-should-retry"), "false");
  EXPECT_TRUE(upstream_.requests().empty());

  HttpReply counted =
      call("/claude/v1/messages/count_tokens",
           R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})",
           {{"x-nvidia-connection-profile", "local-llama"}});
  ASSERT_EQ(counted.status, 200u) << counted.text();
  EXPECT_EQ(counted.text(), R"({"input_tokens":12})");
  Json upstream_body = sent();
  EXPECT_EQ(upstream_body["stream"], false);
  EXPECT_FALSE(upstream_body.contains("stream_options"));
}

TEST_F(MessagesIntake, SystemMessagesMergeForLocalLlamaExactly) {
  const std::string body =
      R"({"model":"m","max_tokens":8,"system":"first","messages":[{"role":"user","content":"hi"},)"
      R"({"role":"system","content":"second"}]})";
  // local-llama answers with counts only, which the conversion refuses, but the request is sent.
  call("/v1/messages", body, {{"x-nvidia-connection-profile", "local-llama"}});
  Json merged = sent();
  ASSERT_TRUE(merged["messages"].is_array());
  // For local-llama the two system texts become one leading system message, so two messages are
  // sent instead of three.
  EXPECT_EQ(merged["messages"].size(), 2u);
  EXPECT_EQ(merged["messages"][0]["role"], "system");
  EXPECT_EQ(merged["messages"][1]["role"], "user");

  // "Local-llama" is another profile, so nothing is merged and all three messages are sent.
  HttpReply other = call("/v1/messages", body, {{"x-nvidia-connection-profile", "Local-llama"}});
  EXPECT_EQ(other.status, 200u) << other.text();
  EXPECT_EQ(upstream_.requests().back().path, "/other-llama/chat/completions");
  EXPECT_EQ(sent()["messages"].size(), 3u);
}

// A large request on the converted road: the provider receives its texts whole, and the raw text
// the server frame buffered is let go once the body is parsed.
TEST_F(MessagesIntake, LargeRequestReachesTheProviderWholeAndItsRawTextIsLetGo) {
  std::string text;
  while (text.size() < 300'000) text += "line of a large source file read by a tool;\n";
  Json body = parse_fixture(messages_request("plain"));
  body["messages"][0]["content"] = Json::array(
      {Json{{"type", "text"}, {"text", "read this:\n"}}, Json{{"type", "text"}, {"text", text}}});
  // The request is built by hand and given straight to serve_messages with its parsed body, as the
  // server frame would after buffering it.
  platform::HttpRequest request;
  request.method = "POST";
  request.path = "/v1/messages";
  request.target = request.path;
  request.headers.insert("content-type", "application/json");
  request.body = platform::to_compact(body);
  HttpReply reply = serve_messages(router_->shared_state(), request, parse_fixture(request.body));
  ASSERT_EQ(reply.status, 200u) << reply.text();
  // The raw text's storage has shrunk below the size of the large text it once held.
  EXPECT_LT(request.body.capacity(), text.size());
  // The two text parts arrive joined as one string, the large text whole.
  EXPECT_EQ(sent()["messages"][0]["content"], "read this:\n" + text);
}

TEST_F(MessagesIntake, NativeRoadPassesTheBodyAndSuccessUnchanged) {
  const std::string body = messages_request("claude-x", R"(,"top_k":40)");
  HttpReply reply = call("/v1/messages", body, {{"x-nvidia-connection-profile", "native"}});
  ASSERT_EQ(reply.status, 200u) << reply.text();
  EXPECT_EQ(reply.text(), kNativeReply);
  EXPECT_EQ(upstream_.requests().back().path, "/anthropic/messages");
  // Nothing is converted: the provider receives the very body sent, `top_k` included.
  EXPECT_EQ(sent(), parse_fixture(body));

  upstream_.clear_rules();
  upstream_.add_rule(testing::Rule{
      {},
      testing::Reply{429,
                     {{"content-type", "application/json"}},
                     R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})"}});
  // A provider's error on the native road comes back with its status and its own error type, and
  // is marked not to be retried.
  HttpReply limited = call("/v1/messages", body, {{"x-nvidia-connection-profile", "native"}});
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(parse_fixture(limited.text())["error"]["type"], "rate_limit_error");
  EXPECT_EQ(limited.headers.get("x-should-retry"), "false");
}

TEST_F(MessagesIntake, GeminiRefusesWhatItCannotCarry) {
  // The metadata user id becomes the chat field `user`, which the Gemini conversion cannot carry,
  // so the request is refused before anything is sent.
  HttpReply reply =
      call("/v1/messages", messages_request("gemini-x", R"(,"metadata":{"user_id":"u1"})"),
           {{"x-nvidia-connection-profile", "gem"}});
  expect_invalid_request(reply, "Unsupported chat request field: user");
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(MessagesIntake, GateRefusesMessagesInTheAnthropicForm) {
  for (const char* path : {"/v1/messages", "/claude/v1/messages"}) {
    HttpReply reply = call(path, messages_request("m"), {}, "application/json", false);
    // Without a key, the message routes answer with the gate's refusal in the Anthropic form.
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.headers.get("x-should-retry"), "false");
    EXPECT_EQ(reply.headers.get("content-type"), "application/json");
    EXPECT_EQ(reply.text(), testing::kAnthropicKeyRefusal);
  }
  for (const char* path : {"/v1/messages/count_tokens", "/claude/v1/messages/count_tokens"}) {
    // The count routes refuse with an `api_error` in a body that has no top-level `type`, unlike
    // the message routes.
    HttpReply reply = call(path, messages_request("m"), {}, "application/json", false);
    EXPECT_EQ(reply.status, 401u);
    Json body = parse_fixture(reply.text());
    EXPECT_EQ(body["error"]["type"], "api_error") << reply.text();
    EXPECT_FALSE(body.contains("type"));
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
