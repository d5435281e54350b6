// POST /v1/messages and its count_tokens sibling against the built router and fake providers, as
// a coding agent meets them: the converted road with its golden stream, replayed reasoning,
// local stop sequences, gateway aliases, the native road, token counting, refusals and streams
// that break.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/anthropic_refusals.hpp"
#include "support/attempt_log.hpp"
#include "support/build_paths.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/headers.hpp"
#include "support/held_open_ends.hpp"
#include "support/key_echo.hpp"
#include "support/router_process.hpp"
#include "support/table_requests.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;

const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";
// With a slash, which a provider's JSON may write escaped as "\/".
const std::string kCompatibleKey = "sk-e2e/messages-key";

std::string fixture(const std::string& name) {
  const std::string text =
      read_text_file(pellorin_source_dir() + "/tests/fixtures/anthropic/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// Every compatible profile is unpaced and shares one key; "lab" lives on a second provider.
std::string messages_registry(const std::string& url, const std::string& lab_url) {
  auto profile = [](const std::string& base, std::string_view extra = "") {
    return R"({"provider": "compatible", "api_key_env": "PELLORIN_E2E_COMPAT_KEY",)"
           R"( "requests_per_minute": 0, "base_url": ")" +
           base + "\"" + std::string(extra) + "}";
  };
  return R"({"requests_per_minute": 38, "active_profile": "compat", "profiles": {)"
         R"("compat": )" +
         profile(url + "/v1") + "," + R"("lab": )" + profile(lab_url + "/lab") + "," +
         R"("local-llama": )" + profile(url + "/llama") + "," + R"("Local-llama": )" +
         profile(url + "/other-llama") + "," + R"("native": )" +
         profile(url + "/anthropic", R"(, "protocol": "anthropic")") + "," + R"("gem": )" +
         profile(url + "/gemini", R"(, "protocol": "gemini")") + "}," +
         R"("models": {"lab-chat": {"connection_profile": "compat"},)"
         R"("other-chat": {"connection_profile": "compat"},)"
         R"("lab/chat": {"connection_profile": "lab"},)"
         R"("stopper": {"connection_profile": "compat",)"
         R"( "provider_limits": {"claude_output_stop": true}}}})";
}

Reply json_reply(int status, std::string body) {
  return Reply{status, {{"content-type", "application/json"}}, std::move(body)};
}

std::string completion(std::string_view model, std::string_view text) {
  return R"({"id":"c1","object":"chat.completion","created":1,"model":")" + std::string(model) +
         R"(","choices":[{"index":0,"finish_reason":"stop",)"
         R"("message":{"role":"assistant","content":")" +
         std::string(text) + R"("}}],"usage":{"prompt_tokens":4,"completion_tokens":2}})";
}

std::string chunk_event(std::string_view delta, std::string_view finish = "null") {
  return R"(data: {"id":"c9","object":"chat.completion.chunk","created":1,"model":"up",)"
         R"("choices":[{"index":0,"delta":)" +
         std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
}

// `text` in pieces of `size` bytes, all sent at once.
std::vector<Piece> pieces_of(const std::string& text, std::size_t size) {
  std::vector<Piece> pieces;
  for (std::size_t at = 0; at < text.size(); at += size) {
    pieces.push_back(Piece{0ms, text.substr(at, size)});
  }
  return pieces;
}

Stream event_stream(std::vector<Piece> pieces, bool close_mid_body = false) {
  return Stream{200, {{"content-type", "text/event-stream"}}, std::move(pieces), close_mid_body};
}

std::string request_body(std::string_view model, std::string_view extra = "") {
  return R"({"model":")" + std::string(model) +
         R"(","max_tokens":64,"messages":[{"role":"user","content":"hi"}])" + std::string(extra) +
         "}";
}

class MessagesRouter : public ::testing::Test {
 protected:
  void SetUp() override { start_router(kCompatibleKey); }

  // A router whose compatible profiles send the upstream key `key`.
  void start_router(const std::string& key) {
    const EnvOverrides env{{"PELLORIN_API_KEY", kRouterKey},
                           {"PELLORIN_API_KEY_FILE", std::nullopt},
                           {"PELLORIN_E2E_COMPAT_KEY", key}};
    auto port = start_router_on_upstream(router_, messages_registry(upstream_.url(), lab_.url()),
                                         upstream_.url(), env);
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

  std::string url(std::string_view path = "/v1/messages") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  Headers headers(std::optional<std::string> profile = std::nullopt,
                  std::string content_type = "application/json") const {
    Headers out{{"x-api-key", kRouterKey}, {"content-type", std::move(content_type)}};
    if (profile) out.add("x-nvidia-connection-profile", *profile);
    return out;
  }

  Response post(const std::string& body, std::optional<std::string> profile = std::nullopt,
                std::string_view path = "/v1/messages") {
    auto response = client_.request("POST", url(path), headers(std::move(profile)), body);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response.value_or(Response{});
  }

  Json last_upstream_body(const FakeUpstream& upstream) const {
    return last_request_body(upstream);
  }

  std::vector<Json> attempt_lines(std::size_t count) const {
    return attempt_log_lines(router_->state_dir(), count);
  }

  FakeUpstream upstream_;
  FakeUpstream lab_;
  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  int port_ = 0;
};

// An Anthropic error body that the router gave itself, status 400.
void expect_refusal(const Response& response, std::string_view message) {
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(header_or_absent(response.headers, "content-type"), "application/json");
  EXPECT_EQ(header_or_absent(response.headers, "x-should-retry"), "false");
  Json body = parse_fixture(response.body);
  EXPECT_EQ(body["type"], "error");
  EXPECT_EQ(body["error"]["type"], "invalid_request_error");
  EXPECT_EQ(body["error"]["message"], message) << response.body;
}

TEST_F(MessagesRouter, CodingAgentStreamGetsTheGoldenEventsHoweverTheBytesArrive) {
  const std::string request = fixture("agent_request.json");
  // On a standard-dialect profile the provider receives the converted request untouched, its
  // model being the registry's own name for it.
  const std::string expected_upstream = fixture("agent_request_chat.json");
  const std::string chat = fixture("golden_chat_stream.sse");
  const std::string events = fixture("golden_messages_events.sse");
  std::string crlf = chat;
  for (std::size_t at = crlf.find("\n\n"); at != std::string::npos; at = crlf.find("\n\n", at)) {
    crlf.replace(at, 2, "\r\n\r\n");
    at += 4;
  }
  struct Variant {
    const char* name;
    std::vector<Piece> pieces;
  };
  const std::vector<Variant> variants = {{"whole", pieces_of(chat, chat.size())},
                                         {"1-byte pieces", pieces_of(chat, 1)},
                                         {"7-byte pieces", pieces_of(chat, 7)},
                                         {"CR LF event ends", pieces_of(crlf, 64)}};
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    upstream_.clear_rules();
    upstream_.add_rule({.action = event_stream(variant.pieces)});
    auto response = client_.request("POST", url("/v1/messages?beta=true"), headers(), request);
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(header_or_absent(response->headers, "content-type"), "text/event-stream");
    EXPECT_EQ(header_or_absent(response->headers, "content-length"), kAbsentHeader);
    EXPECT_EQ(header_or_absent(response->headers, "x-router-account-profile"), "compat");
    EXPECT_NE(header_or_absent(response->headers, "x-router-attempt-id"), kAbsentHeader);
    EXPECT_EQ(response->body, events);
    const auto sent = upstream_.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().path, "/v1/chat/completions");
    EXPECT_EQ(sent.back().body, expected_upstream);
  }
}

TEST_F(MessagesRouter, ReplayedReasoningReturnsToItsProviderAndNowhereElse) {
  upstream_.add_rule({.action = event_stream({Piece{0ms, chunk_event(R"({"role":"assistant"})")},
                                              Piece{0ms, chunk_event(R"({"reasoning":"Think."})")},
                                              Piece{0ms, chunk_event(R"({"content":"Done."})")},
                                              Piece{0ms, chunk_event("{}", R"("stop")")},
                                              Piece{0ms, "data: [DONE]\n\n"}}),
                      .once = true});
  upstream_.add_rule({.action = json_reply(200, completion("lab-chat", "again"))});

  Response first = post(request_body("lab-chat", R"(,"stream":true)"));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string_view delta_head = R"("delta":{"signature":")";
  const auto at = first.body.find(std::string(delta_head) + "tarnwick-replay-v1:");
  ASSERT_NE(at, std::string::npos) << first.body;
  const auto start = at + delta_head.size();
  const auto end = first.body.find('"', start);
  ASSERT_NE(end, std::string::npos) << first.body;
  ASSERT_TRUE(
      std::string_view(first.body).substr(end).starts_with(R"(","type":"signature_delta"})"))
      << first.body;
  const std::string signature = first.body.substr(start, end - start);

  const std::string history =
      R"(,"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[)"
      R"({"type":"thinking","thinking":"Think.","signature":")" +
      signature + R"("},{"type":"text","text":"Done."}]},{"role":"user","content":"more"}]})";
  auto with_history = [&](std::string_view model) {
    return R"({"model":")" + std::string(model) + R"(","max_tokens":64)" + history;
  };
  Response second = post(with_history("lab-chat"));
  ASSERT_EQ(second.status, 200) << second.body;
  Json assistant = last_upstream_body(upstream_)["messages"][1];
  EXPECT_EQ(assistant["role"], "assistant");
  EXPECT_EQ(assistant["reasoning"], "Think.");
  EXPECT_FALSE(assistant.contains("reasoning_content"));
  EXPECT_FALSE(assistant.contains("provider_content"));

  const std::size_t sent = upstream_.requests().size();
  expect_refusal(post(with_history("other-chat")),
                 "Tarnwick replay authentication failed: altered envelope or different "
                 "provider/model scope");
  EXPECT_EQ(upstream_.requests().size(), sent);
}

TEST_F(MessagesRouter, LocalStopSequencesCutWholeRepliesOnly) {
  upstream_.add_rule({.action = json_reply(200, completion("stopper", "abcENDdef"))});
  Response whole = post(request_body("stopper", R"(,"stop_sequences":["END"])"));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_FALSE(last_upstream_body(upstream_).contains("stop"));
  Json message = parse_fixture(whole.body);
  EXPECT_EQ(message["content"], parse_fixture(R"([{"type":"text","text":"abc"}])"));
  EXPECT_EQ(message["stop_reason"], "stop_sequence");
  EXPECT_EQ(message["stop_sequence"], "END");

  upstream_.clear_rules();
  upstream_.add_rule({.action = event_stream({Piece{0ms, chunk_event(R"({"content":"abcENDdef"})")},
                                              Piece{0ms, chunk_event("{}", R"("stop")")},
                                              Piece{0ms, "data: [DONE]\n\n"}})});
  Response streamed = post(request_body("stopper", R"(,"stop_sequences":["END"],"stream":true)"));
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  EXPECT_EQ(last_upstream_body(upstream_)["stop"], parse_fixture(R"(["END"])"));
  EXPECT_NE(streamed.body.find("abcENDdef"), std::string::npos) << streamed.body;
}

TEST_F(MessagesRouter, GatewayAliasReachesItsModelsProfile) {
  lab_.add_rule({.action = json_reply(200, completion("lab/chat", "hello"))});
  std::string alias = "claude-nvidia-";
  for (unsigned char byte : std::string("lab/chat")) {
    const std::string digits = std::to_string(byte);
    alias += std::string(3 - digits.size(), '0') + digits;
  }
  for (const std::string& model : {alias, alias + "[1m]"}) {
    SCOPED_TRACE(model);
    Response response = post(request_body(model));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(parse_fixture(response.body)["model"], model);
    EXPECT_EQ(last_upstream_body(lab_)["model"], "lab/chat");
  }
  EXPECT_EQ(lab_.requests().size(), 2u);
  EXPECT_TRUE(upstream_.requests().empty());

  Response bad = post(request_body("claude-nvidia-12"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            R"({"error":{"code":"invalid_request","message":"Invalid NVIDIA gateway model alias",)"
            R"("type":"invalid_request_error"},"error_details":{"code":"invalid_request",)"
            R"("completion_state":"rejected","http_status":400,"retryable":false},)"
            R"("type":"error"})");
}

TEST_F(MessagesRouter, NativeRoadPassesThroughByteForByte) {
  const std::string body = request_body("claude-x", R"(,"top_k":40)");
  const std::string native_reply =
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x",)"
      R"("content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn"})";
  const std::string native_events =
      "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
      "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"claude-x\"}}\r\n\r\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}\n\n"
      "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
      "\"end_turn\"},\"usage\":{\"output_tokens\":1}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  upstream_.add_rule({.action = json_reply(200, native_reply), .once = true});
  upstream_.add_rule({.action = event_stream(pieces_of(native_events, 5)), .once = true});
  upstream_.add_rule(
      {.action = json_reply(429, R"({"type":"error","error":{"type":"rate_limit_error",)"
                                 R"("message":"slow down"}})")});

  Response whole = post(body, "native");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, native_reply);
  EXPECT_EQ(upstream_.requests().back().path, "/anthropic/messages");
  EXPECT_EQ(last_upstream_body(upstream_), parse_fixture(body));

  Response streamed = post(request_body("claude-x", R"(,"stream":true)"), "native");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body, native_events);

  Response limited = post(body, "native");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(parse_fixture(limited.body)["error"]["type"], "rate_limit_error");
  EXPECT_EQ(header_or_absent(limited.headers, "x-should-retry"), "false");
}

// The provider writes the key with an escape the byte search cannot see; the parser undoes it.
TEST_F(MessagesRouter, AnEscapedKeyInARejectionNeverReachesTheClient) {
  upstream_.add_rule({.action = json_reply(
                          401, R"({"error":{"message":"Invalid key \u0073k-e2e/messages-key"}})")});
  const Response response = post(request_body("lab-chat"));
  EXPECT_EQ(response.status, 401) << response.body;
  EXPECT_EQ(response.body.find(kCompatibleKey), std::string::npos) << response.body;
  EXPECT_EQ(response.body.find("k-e2e/messages-key"), std::string::npos) << response.body;
  EXPECT_EQ(parse_fixture(response.body)["error"]["message"], "Invalid key [redacted]");
}

// An accepted reply reaches the client as the road gives it whatever the upstream key, even a key
// that matches in nearly every event ("x" in "index" and "text_delta", "m1" the model's name): a
// native one byte for byte, a converted one with the provider's words intact. A failure the
// provider reports on the same roads reaches the client with the key redacted from its words,
// however it wrote the key; a native error event keeps every other byte.
TEST_F(MessagesRouter, AnAcceptedReplyArrivesUnchangedAndAFailureRedactedWhateverTheKey) {
  for (const std::string& key : {std::string("x"), std::string("m1"), kCompatibleKey}) {
    SCOPED_TRACE(key);
    start_router(key);
    const std::string text = "x, m1 and " + key;
    const std::string native_reply =
        R"({"id":"msg_1","type":"message","role":"assistant","model":"m1",)"
        R"("content":[{"type":"text","text":")" +
        text + R"("}],"stop_reason":"end_turn"})";
    const std::string native_events =
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
        "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"m1\"}}\n\n"
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
        "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
        text +
        "\"}}\n\n"
        "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":"
        "\"end_turn\"},\"usage\":{\"output_tokens\":1}}\n\n"
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    upstream_.clear_rules();
    upstream_.add_rule({.action = json_reply(200, native_reply)});
    EXPECT_EQ(post(request_body("m1"), "native").body, native_reply);
    upstream_.clear_rules();
    upstream_.add_rule({.action = event_stream({Piece{0ms, native_events}})});
    EXPECT_EQ(post(request_body("m1", R"(,"stream":true)"), "native").body, native_events);

    upstream_.clear_rules();
    upstream_.add_rule({.action = json_reply(200, completion("m1", text))});
    const Response converted = post(request_body("lab-chat"));
    EXPECT_EQ(converted.status, 200);
    EXPECT_EQ(parse_fixture(converted.body)["content"][0]["text"], text) << converted.body;
    EXPECT_EQ(converted.body.find("[redacted]"), std::string::npos) << converted.body;
    upstream_.clear_rules();
    upstream_.add_rule({.action = event_stream({Piece{0ms, chat_stream_saying(text)}})});
    const Response converted_stream = post(request_body("lab-chat", R"(,"stream":true)"));
    EXPECT_EQ(converted_stream.status, 200);
    EXPECT_NE(converted_stream.body.find("\"text\":\"" + text + "\""), std::string::npos)
        << converted_stream.body;
    EXPECT_EQ(converted_stream.body.find("[redacted]"), std::string::npos);

    const std::string error = R"({"error":)" + error_echoing_key(key) + "}";
    const std::string native_error = R"({"type":"error","error":{"type":"overloaded_error",)" +
                                     error_echoing_key(key).substr(1) + "}";
    upstream_.clear_rules();
    upstream_.add_rule(
        {.action = event_stream({Piece{0ms, "event: error\ndata: " + native_error + "\n\n"}})});
    EXPECT_EQ(post(request_body("m1", R"(,"stream":true)"), "native").body,
              "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\"," +
                  std::string(kEchoingErrorRedacted.substr(1)) + "}\n\n");
    upstream_.clear_rules();
    upstream_.add_rule({.action = json_reply(200, error)});
    const Response failed = post(request_body("lab-chat"));
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(parse_fixture(failed.body)["type"], "error");
    expect_words_redacted(failed.body, key);
    upstream_.clear_rules();
    upstream_.add_rule({.action = event_stream({Piece{0ms, "data: " + error + "\n\n"},
                                                Piece{0ms, "data: [DONE]\n\n"}})});
    const Response failed_stream = post(request_body("lab-chat", R"(,"stream":true)"));
    EXPECT_NE(failed_stream.body.find("event: error\n"), std::string::npos) << failed_stream.body;
    expect_words_redacted(failed_stream.body, key);
  }
}

// A whole reply from a gemini profile that the adapter's road cannot convert fails with the
// conversion's message, which quotes the provider's words: the key in them, as written or
// escaped, reaches the client redacted.
TEST_F(MessagesRouter, TheKeyInAConversionErrorReachesTheClientRedacted) {
  expect_conversion_errors_redacted(upstream_, "gemini", kCompatibleKey,
                                    [&] { return post(request_body("gemini-x"), "gem"); });
}

// A rejection that is not JSON reaches the client as a JSON string, which the client reads with
// its escapes undone, on the converted road and the native one.
TEST_F(MessagesRouter, AnEscapedKeyInATextRejectionNeverReachesTheClient) {
  for (const std::optional<std::string>& profile :
       {std::optional<std::string>(), std::optional<std::string>("native")}) {
    for (const std::string& form :
         {slashes_escaped(kCompatibleKey), unicode_escaped(kCompatibleKey)}) {
      for (const std::string_view extra : {"", R"(,"stream":true)"}) {
        SCOPED_TRACE(profile.value_or("compat") + " " + form + std::string(extra));
        upstream_.clear_rules();
        upstream_.add_rule({.action = text_rejection(form)});
        const Response response =
            post(request_body(profile ? "claude-x" : "lab-chat", extra), profile);
        EXPECT_EQ(response.status, 401) << response.body;
        expect_key_redacted(response.body, kCompatibleKey);
      }
    }
  }
}

TEST_F(MessagesRouter, IntakeRefusalsAndTokenCounting) {
  expect_refusal(post("[]"), "Expected a Messages JSON object");
  auto plain = client_.request("POST", url(), headers(std::nullopt, "text/plain"), "{}");
  ASSERT_TRUE(plain.has_value());
  expect_refusal(*plain, "Expected request with `Content-Type: application/json`");
  expect_refusal(post(std::string(33554433, ' ')),
                 "Failed to buffer the request body: length limit exceeded");
  Response broken = post("{} x");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(parse_fixture(broken.body)["error"]["message"].get<std::string>().starts_with(
      "Failed to parse the request body as JSON: "));
  const std::string no_budget = R"({"model":"lab-chat","stream":true,)"
                                R"("messages":[{"role":"user","content":"hi"}]})";
  expect_refusal(post(no_budget), "max_tokens must be a positive integer");
  EXPECT_TRUE(upstream_.requests().empty());

  Response uncountable = post(no_budget, std::nullopt, "/v1/messages/count_tokens");
  EXPECT_EQ(uncountable.status, 400);
  Json refusal = parse_fixture(uncountable.body);
  EXPECT_EQ(refusal["error"]["code"], "unsupported_token_counting");
  EXPECT_EQ(refusal["error"]["message"],
            "Exact token counting is available only for the configured local-llama "
            "chat-completions connection; no token estimate was substituted");
  EXPECT_TRUE(upstream_.requests().empty());

  upstream_.add_rule({.action = json_reply(200, R"({"input_tokens":12})")});
  Response counted = post(no_budget, "local-llama", "/claude/v1/messages/count_tokens");
  EXPECT_EQ(counted.status, 200);
  EXPECT_EQ(counted.body, R"({"input_tokens":12})");
  Json sent = last_upstream_body(upstream_);
  EXPECT_EQ(sent["stream"], false);
  EXPECT_FALSE(sent.contains("stream_options"));
}

TEST_F(MessagesRouter, SystemMessagesMergeOnlyForLocalLlama) {
  upstream_.add_rule({.action = json_reply(200, completion("m", "ok"))});
  const std::string body =
      R"({"model":"m","max_tokens":8,"system":"first","messages":[{"role":"user","content":"hi"},)"
      R"({"role":"system","content":"second"}]})";
  ASSERT_EQ(post(body, "local-llama").status, 200);
  Json merged = last_upstream_body(upstream_)["messages"];
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0]["role"], "system");
  ASSERT_EQ(post(body, "Local-llama").status, 200);
  EXPECT_EQ(upstream_.requests().back().path, "/other-llama/chat/completions");
  EXPECT_EQ(last_upstream_body(upstream_)["messages"].size(), 3u);
}

TEST_F(MessagesRouter, GeminiRefusesTheUserField) {
  expect_refusal(post(request_body("gemini-x", R"(,"metadata":{"user_id":"u1"})"), "gem"),
                 "Unsupported chat request field: user");
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(MessagesRouter, GateAnswersMessagesInTheAnthropicForm) {
  const Headers keyless{{"content-type", "application/json"}};
  auto refused = client_.request("POST", url("/claude/v1/messages"), keyless, request_body("m"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(header_or_absent(refused->headers, "content-type"), "application/json");
  EXPECT_EQ(header_or_absent(refused->headers, "x-should-retry"), "false");
  EXPECT_EQ(refused->body, kAnthropicKeyRefusal);

  auto counting =
      client_.request("POST", url("/v1/messages/count_tokens"), keyless, request_body("m"));
  ASSERT_TRUE(counting.has_value());
  EXPECT_EQ(counting->status, 401);
  Json body = parse_fixture(counting->body);
  EXPECT_EQ(body["error"]["type"], "api_error");
  EXPECT_FALSE(body.contains("type"));
}

// The attempt line tells what happened upstream, whatever the client was told: a provider error
// is the provider's failure, not a client that went away.
TEST_F(MessagesRouter, BrokenStreamsEndWithOneErrorEvent) {
  const std::string content = chunk_event(R"({"role":"assistant","content":"par"})");
  struct Case {
    const char* name;
    Stream stream;
    const char* message;
    const char* failure_code;
  };
  const std::vector<Case> cases = {
      {"error chunk",
       event_stream(
           {Piece{0ms, content}, Piece{0ms, "data: {\"error\":{\"message\":\"overloaded\"}}\n\n"}}),
       "overloaded", "provider_error"},
      {"clean end inside an event",
       event_stream({Piece{0ms, content}, Piece{0ms, "data: {\"id\""}}),
       "Provider stream interrupted: incomplete_completion", "stream_protocol_error"},
      {"connection cut inside an event",
       event_stream({Piece{0ms, content}, Piece{0ms, "data: {\"id\""}}, true),
       "Provider stream interrupted: Provider stream interrupted; completion unknown",
       "stream_interrupted"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    upstream_.clear_rules();
    upstream_.add_rule({.action = c.stream});
    Response response = post(request_body("lab-chat", R"(,"stream":true)"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.find("message_stop"), std::string::npos) << response.body;
    const std::size_t error_at = response.body.find("event: error\n");
    ASSERT_NE(error_at, std::string::npos) << response.body;
    EXPECT_EQ(response.body.find("event: ", error_at + 1), std::string::npos) << response.body;
    const std::string data = response.body.substr(error_at);
    Json event = parse_fixture(data.substr(data.find("data: ") + 6));
    EXPECT_NE(event["error"]["message"].get<std::string>().find(c.message), std::string::npos)
        << response.body;
    const auto lines = attempt_lines(i + 1);
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_EQ(lines[i]["outcome"], "failed");
    EXPECT_EQ(lines[i]["failure_code"], c.failure_code);
  }
}

// A provider that hangs up after "[DONE]" leaves the client a finished message: an error event
// after message_stop would make an SDK throw the whole answer away. The attempt line still says
// the stream broke.
TEST_F(MessagesRouter, HangUpAfterDoneLeavesTheMessageFinished) {
  upstream_.add_rule({.action = event_stream({Piece{0ms, chunk_event(R"({"content":"done"})")},
                                              Piece{0ms, chunk_event("{}", R"("stop")")},
                                              Piece{0ms, "data: [DONE]\n\n"}},
                                             /*close_mid_body=*/true)});
  Response response = post(request_body("lab-chat", R"(,"stream":true)"));
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"))
      << response.body;
  EXPECT_EQ(response.body.find("event: error"), std::string::npos) << response.body;
  const auto lines = attempt_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "failed");
  EXPECT_EQ(lines[0]["failure_code"], "stream_interrupted");
}

TEST_F(MessagesRouter, ClientLeavingAfterItsLastEventKeepsTheProvidersEnd) {
  expect_provider_end_kept(upstream_, client_,
                           {url(), headers(), request_body("lab-chat", R"(,"stream":true)"),
                            "event: message_stop\n", "event: error\n", router_->state_dir()});
}

TEST_F(MessagesRouter, ClientLeavingMidStreamCancelsTheAttempt) {
  upstream_.add_rule({.action = event_stream({Piece{0ms, chunk_event(R"({"content":"hel"})")},
                                              Piece{60s, "data: [DONE]\n\n"}})});
  auto response = client_.request_streamed(
      "POST", url(), headers(), request_body("lab-chat", R"(,"stream":true)"),
      [received = std::string()](std::string_view bytes) mutable {
        received += bytes;
        return received.find("content_block_delta") == std::string::npos;
      });
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_TRUE(response->hung_up);
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(upstream_.wait_for_close(requests[0].connection_id, 5s));
  const auto lines = attempt_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "canceled");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
