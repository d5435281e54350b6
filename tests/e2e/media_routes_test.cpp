// The model API operation routes (chat, embeddings, ranking) and the NVIDIA media routes
// (Cosmos, OCR, invocation polls) against the built router and a fake NVIDIA upstream, as a
// client meets them: the server's body refusals, the handlers' own refusals, and requests that
// reach the provider whole or streamed.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/headers.hpp"
#include "support/router_process.hpp"
#include "support/router_requests.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;

const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kUpstreamKey = "nvapi-e2e-media-key";
constexpr std::size_t kBodyLimit = 32 * 1024 * 1024;
constexpr std::string_view kInvocationId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// Two chat models that rotation may move between, on the NVIDIA profile that --upstream-url
// points at the fake upstream.
const std::string kRegistry =
    R"({"requests_per_minute": 38,)"
    R"( "models": {"first": {"connection_profile": "default", "kind": "chat", "context": 8192},)"
    R"(            "second": {"connection_profile": "default", "kind": "chat", "context": 8192}},)"
    R"( "profiles": {"default": {"api_key_env": "PELLORIN_E2E_NVIDIA_KEY"}},)"
    R"( "routing": {"admission_mode": "responsive",)"
    R"(             "model_rotation": {"enabled": true, "candidates": ["first", "second"]}}})";

// "first" cools down far into the future.
const std::string kFirstCoolingDown = R"({"models":{"first":{"state":"backoff","updated_at_ms":1,)"
                                      R"("retry_at_ms":18446744073709551615,"http_status":503}}})";

constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"second","choices":)"
    R"([{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"hello"}}]})";

constexpr std::string_view kChatBody =
    R"({"model":"second","messages":[{"role":"user","content":"hi"}])";

class MediaRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = start_router_on_upstream(router_, kRegistry, upstream_.url(),
                                         {{"PELLORIN_API_KEY", kRouterKey},
                                          {"PELLORIN_API_KEY_FILE", std::nullopt},
                                          {"PELLORIN_E2E_NVIDIA_KEY", kUpstreamKey}},
                                         {{"state/model-recovery.json", kFirstCoolingDown}});
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  Response send(std::string_view method, std::string_view path, const std::string& body = "",
                std::optional<std::string> content_type = "application/json",
                bool with_key = true) {
    return send_to_router(client_, method, url(path), body, content_type,
                          with_key ? std::optional(kRouterKey) : std::nullopt);
  }

  std::vector<std::string> attempt_log_lines() const {
    std::istringstream log(read_text_file(router_->state_dir() + "/telemetry/attempts.jsonl"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

  FakeUpstream upstream_;
  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  int port_ = 0;
};

std::string header(const Response& response, std::string_view name) {
  return header_or_absent(response.headers, name);
}

void expect_router_refusal(const Response& response, std::string_view message) {
  EXPECT_EQ(response.status, 400);
  const platform::Json body = parse_fixture(response.body);
  EXPECT_EQ(body["error"]["code"], "invalid_request");
  EXPECT_EQ(body["error"]["message"], message);
  EXPECT_EQ(body["error_details"]["completion_state"], "rejected");
  EXPECT_EQ(header(response, "x-should-retry"), "false");
}

TEST_F(MediaRouter, OperationRoutesLeaveBodyRefusalsToTheServer) {
  std::string over_limit = R"({"model":"second","padding":")";
  over_limit += std::string(kBodyLimit - over_limit.size() - 1, 'x') + "\"}";
  ASSERT_EQ(over_limit.size(), kBodyLimit + 1);
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> content_type;
    int status;
    std::string text;  // the whole body, or its start for a parse failure
  } cases[] = {
      {"text/plain", "{}", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", "{}", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"trailing letter", "{} x", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"one byte over the limit", over_limit, "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const char* path : {"/v1/chat/completions", "/v1/embeddings", "/v1/ranking"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      const Response reply = send("POST", path, c.body, c.content_type);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
      if (c.status != 400) {
        EXPECT_EQ(reply.body, c.text);
      }
      EXPECT_EQ(header(reply, "content-type"), "text/plain; charset=utf-8");
    }
    // JSON that is not a request object reaches rotation, which refuses it in the router's form.
    const Response array = send("POST", path, "[]");
    EXPECT_EQ(array.status, 400);
    EXPECT_EQ(array.body,
              R"({"error":{"code":"invalid_request","message":"Expected JSON object with model",)"
              R"("param":null,"type":"api_error"},"error_details":{"code":"invalid_request",)"
              R"("completion_state":"rejected","http_status":400,"retryable":false}})");
    EXPECT_EQ(header(array, "x-should-retry"), "false");
  }
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(MediaRouter, ClientMembersAndRepliesPassThroughUntouched) {
  upstream_.add_rule({.match = {.path = "/v1/chat/completions"},
                      .action = Reply{200,
                                      {{"content-type", "application/json"}, {"nvcf-reqid", "n-1"}},
                                      std::string(kCompletion)}});
  const Response chat =
      send("POST", "/v1/chat/completions", std::string(kChatBody) + R"(,"x_custom":{"a":1}})");
  EXPECT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(parse_fixture(chat.body)["choices"][0]["message"]["content"], "hello");
  EXPECT_EQ(header(chat, "nvcf-reqid"), "n-1");
  EXPECT_EQ(header(chat, "x-router-account-profile"), "default");
  EXPECT_EQ(header(chat, "x-router-model"), "second");
  ASSERT_EQ(upstream_.requests().size(), 1u);
  const platform::Json sent = parse_fixture(upstream_.requests()[0].body);
  EXPECT_EQ(sent["x_custom"], parse_fixture(R"({"a":1})"));
  // The router's own key never goes upstream.
  EXPECT_EQ(upstream_.requests()[0].headers.get("authorization"), "Bearer " + kUpstreamKey);

  // A JSON media type by suffix is a JSON body.
  upstream_.add_rule({.match = {.path = "/v1/embeddings"},
                      .action = Reply{200, {{"content-type", "application/json"}}, R"({"d":[]})"}});
  const Response embedded =
      send("POST", "/v1/embeddings", R"({"model":"second","input":"x","extra":[1,{"b":null}]})",
           "application/vnd.example+json");
  EXPECT_EQ(embedded.status, 200) << embedded.body;
  EXPECT_EQ(embedded.body, R"({"d":[]})");
  EXPECT_EQ(parse_fixture(upstream_.requests().back().body),
            parse_fixture(R"({"model":"second","input":"x","extra":[1,{"b":null}]})"));
}

TEST_F(MediaRouter, StreamedReplyIsRelayedAsItArrives) {
  const std::string first =
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"second",)"
      R"("choices":[{"index":0,"delta":{"role":"assistant","content":"hel"}}]})"
      "\n\n";
  const std::string rest =
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"second",)"
      R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
      "\n\ndata: [DONE]\n\n";
  upstream_.add_rule(
      {.action = Stream{
           200, {{"content-type", "text/event-stream"}}, {Piece{0ms, first}, Piece{500ms, rest}}}});
  std::string seen_with_first_event;
  std::string body;
  auto response = client_.request_streamed(
      "POST", url("/v1/chat/completions"),
      {{"authorization", "Bearer " + kRouterKey}, {"content-type", "application/json"}},
      std::string(kChatBody) + R"(,"stream":true})", [&](std::string_view bytes) {
        body += bytes;
        if (seen_with_first_event.empty() && body.size() >= first.size()) {
          seen_with_first_event = body;
        }
        return true;
      });
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  // Had the router held the reply back, the first event would have come with the rest.
  EXPECT_EQ(seen_with_first_event, first);
  EXPECT_EQ(body, first + rest);
}

TEST_F(MediaRouter, AClientThatHangsUpEndsTheUpstreamRequest) {
  upstream_.add_rule({.action = Stream{200,
                                       {{"content-type", "application/json"}},
                                       {Piece{0ms, R"({"data":[)"}, Piece{20s, "]}"}}}});
  auto response = client_.request_streamed(
      "POST", url("/v1/embeddings"),
      {{"authorization", "Bearer " + kRouterKey}, {"content-type", "application/json"}},
      R"({"model":"second","input":"x"})", [](std::string_view) { return false; });
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_TRUE(response->hung_up);
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_TRUE(upstream_.wait_for_close(upstream_.requests()[0].connection_id, 10s));
}

TEST_F(MediaRouter, OnlyChatRotatesAwayFromACoolingModel) {
  upstream_.add_rule(
      {.action = Reply{200, {{"content-type", "application/json"}}, R"({"data":[]})"}});
  for (const char* path : {"/v1/embeddings", "/v1/ranking"}) {
    SCOPED_TRACE(path);
    const Response reply = send("POST", path, R"({"model":"first","input":"x"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(header(reply, "x-router-model"), "first");
    for (const char* name :
         {"x-router-model-requested", "x-router-model-attempts", "x-router-model-rotation"}) {
      EXPECT_EQ(header(reply, name), "<absent>") << name;
    }
    EXPECT_EQ(parse_fixture(upstream_.requests().back().body)["model"], "first");
  }
  EXPECT_EQ(upstream_.requests().size(), 2u);

  // Chat with the same model is served by the next candidate.
  upstream_.clear_rules();
  upstream_.add_rule(
      {.action = Reply{200, {{"content-type", "application/json"}}, std::string(kCompletion)}});
  const Response chat = send("POST", "/v1/chat/completions",
                             R"({"model":"first","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(header(chat, "x-router-model-requested"), "first");
  EXPECT_EQ(header(chat, "x-router-model"), "second");
  EXPECT_EQ(header(chat, "x-router-model-rotation"), "failover");
  ASSERT_EQ(upstream_.requests().size(), 3u);
  EXPECT_EQ(parse_fixture(upstream_.requests().back().body)["model"], "second");
}

TEST_F(MediaRouter, MediaRoutesCheckTheirInputAndNameTheModel) {
  upstream_.add_rule(
      {.action = Reply{200,
                       {{"content-type", "application/json"}, {"nvcf-reqid", "inv-9"}},
                       R"({"status":"ok"})"}});
  // Refusals first: none of them goes upstream or leaves an attempt line.
  expect_router_refusal(
      send("POST", "/v1/cosmos/nvidia/cosmos3-nano", R"({"model_mode":"Text2Video"})"),
      "Cosmos requires a documented model_mode");
  expect_router_refusal(send("POST", "/v1/cosmos/nvidia/cosmos3-nano", "[]"),
                        "Cosmos requires a documented model_mode");
  expect_router_refusal(send("POST", "/v1/cv/nvidia/nemotron-ocr-v2", R"({"input":[]})"),
                        "OCR requires a nonempty input array");
  expect_router_refusal(send("GET", "/v1/media/requests/3F2504E04F8911D39A0C0305E82C3301"),
                        "Expected NVIDIA invocation UUID");
  expect_router_refusal(send("GET", "/v1/media/requests/" + std::string(4000, 'f')),
                        "Expected NVIDIA invocation UUID");
  const Response not_utf8 = send("GET", "/v1/media/requests/%FF");
  EXPECT_EQ(not_utf8.status, 400);
  EXPECT_TRUE(not_utf8.body.starts_with("Invalid URL: ")) << not_utf8.body;
  EXPECT_EQ(send("GET", "/v1/media/requests//x").status, 404);
  EXPECT_EQ(send("POST", "/v1/cosmos/nvidia/cosmos3-nano", "{}", "text/plain").status, 415);
  EXPECT_TRUE(upstream_.requests().empty());

  const Response cosmos = send("POST", "/v1/cosmos/nvidia/cosmos3-nano",
                               R"({"model":42,"model_mode":"text2video","prompt":"p"})");
  EXPECT_EQ(cosmos.status, 200) << cosmos.body;
  EXPECT_EQ(header(cosmos, "nvcf-reqid"), "inv-9");
  EXPECT_EQ(header(cosmos, "x-router-account-profile"), "default");
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].path, "/v1/cosmos/nvidia/cosmos3-nano");
  EXPECT_EQ(parse_fixture(upstream_.requests()[0].body),
            parse_fixture(R"({"model_mode":"text2video","prompt":"p"})"));

  const Response ocr = send("POST", "/v1/cv/nvidia/nemotron-ocr-v2", R"({"input":[null]})");
  EXPECT_EQ(ocr.status, 200) << ocr.body;
  EXPECT_EQ(upstream_.requests().back().path, "/v1/cv/nvidia/nemotron-ocr-v2");
  EXPECT_EQ(parse_fixture(upstream_.requests().back().body), parse_fixture(R"({"input":[null]})"));

  // An escaped dash is a dash; the id keeps the case it was sent in.
  const Response poll = send("GET", "/v1/media/requests/3f2504e0%2D4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(poll.status, 200) << poll.body;
  EXPECT_EQ(poll.body, R"({"status":"ok"})");
  EXPECT_EQ(upstream_.requests().back().method, "GET");
  EXPECT_EQ(upstream_.requests().back().path,
            "/v1/v2/nvcf/pexec/status/3f2504e0-4F89-11D3-9A0C-0305E82C3301");

  // One attempt line for each request that went upstream, and none for the refusals before.
  EXPECT_TRUE(eventually([&] { return attempt_log_lines().size() >= 3; }))
      << attempt_log_lines().size();
  EXPECT_EQ(attempt_log_lines().size(), 3u);
}

TEST_F(MediaRouter, DrainingStopsNewCompletionsButNotPolls) {
  upstream_.add_rule(
      {.match = {.path = "/v1/chat/completions"},
       .action = Reply{200, {{"content-type", "application/json"}}, std::string(kCompletion)}});
  upstream_.add_rule(
      {.action = Reply{200, {{"content-type", "application/json"}}, R"({"status":"ok"})"}});
  ASSERT_EQ(send("POST", "/api/update/drain", "", std::nullopt).status, 200);

  const Response refused = send("POST", "/v1/chat/completions", std::string(kChatBody) + "}");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(parse_fixture(refused.body)["error"]["code"], "update_draining");
  EXPECT_EQ(header(refused, "retry-after"), "5");
  EXPECT_EQ(header(refused, "x-should-retry"), "false");
  const Response keyless =
      send("POST", "/v1/chat/completions", std::string(kChatBody) + "}", "application/json", false);
  EXPECT_EQ(keyless.status, 401);
  EXPECT_TRUE(upstream_.requests().empty());

  const Response poll = send("GET", "/v1/media/requests/" + std::string(kInvocationId));
  EXPECT_EQ(poll.status, 200) << poll.body;
  ASSERT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(upstream_.requests()[0].path, "/v1/v2/nvcf/pexec/status/" + std::string(kInvocationId));

  ASSERT_EQ(send("POST", "/api/update/resume", "", std::nullopt).status, 200);
  const Response resumed = send("POST", "/v1/chat/completions", std::string(kChatBody) + "}");
  EXPECT_EQ(resumed.status, 200) << resumed.body;
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
