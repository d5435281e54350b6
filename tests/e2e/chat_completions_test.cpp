// POST /v1/chat/completions against the built router and a fake NVIDIA upstream, as an agent
// meets it: whole and streamed replies with the router's diagnostic headers.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "platform/json.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/router_process.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {

using namespace std::chrono_literals;

const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kUpstreamKey = "nvapi-e2e-chat-key";

// The highest pace the registry allows, so two requests wait about 1.6 s for each other.
const std::string kRegistry =
    R"({"requests_per_minute": 38, "models": {"chat-model": {"connection_profile": "default"}},)"
    R"( "profiles": {"default": {"api_key_env": "PELLORIN_E2E_NVIDIA_KEY"}}})";

constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"chat-model","choices":)"
    R"([{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"hello"}}]})";

class ChatRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = start_on_free_port(router_, [this](RouterProcess& router, std::uint16_t port) {
      return router.start(
          {"--config", router.write_registry(kRegistry), "--state-dir", router.state_dir(),
           "--port", std::to_string(port), "--upstream-url", upstream_.url() + "/v1"},
          {{"PELLORIN_API_KEY", kRouterKey},
           {"PELLORIN_API_KEY_FILE", std::nullopt},
           {"PELLORIN_E2E_NVIDIA_KEY", kUpstreamKey}});
    });
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

  Headers request_headers() const {
    return {{"authorization", "Bearer " + kRouterKey}, {"content-type", "application/json"}};
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
  }

  Response chat(std::string_view extra = "") {
    auto response =
        client_.request("POST", url(), request_headers(),
                        R"({"model":"chat-model","messages":[{"role":"user","content":"hi"}])" +
                            std::string(extra) + "}");
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response.value_or(Response{});
  }

  FakeUpstream upstream_;
  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  int port_ = 0;
};

std::string header(const Response& response, std::string_view name) {
  return std::string(response.headers.get(name).value_or("<absent>"));
}

TEST_F(ChatRouter, WholeRepliesCarryTheRouterHeadersAndNumbers) {
  upstream_.add_rule({.action = Reply{200,
                                      {{"content-type", "application/json"},
                                       {"nvcf-reqid", "nv-1"},
                                       {"set-cookie", "s=1"},
                                       {"x-request-id", "up-1"}},
                                      std::string(kCompletion)}});
  const Response first = chat();
  const Response second = chat();
  const std::regex id_form(R"(^\d+-\d+-\d+$)");
  for (const Response* response : {&first, &second}) {
    EXPECT_EQ(response->status, 200) << response->body;
    EXPECT_EQ(platform::parse_json(response->body).value()["choices"][0]["message"]["content"],
              "hello");
    EXPECT_TRUE(std::regex_match(header(*response, "x-router-correlation-id"), id_form));
    EXPECT_TRUE(std::regex_match(header(*response, "x-router-attempt-id"), id_form));
    EXPECT_EQ(header(*response, "x-router-model"), "chat-model");
    EXPECT_EQ(header(*response, "x-router-account-profile"), "default");
    EXPECT_EQ(header(*response, "x-router-account-id"), "legacy-nvidia");
    EXPECT_TRUE(std::regex_match(header(*response, "x-router-queue-ms"), std::regex(R"(^\d+$)")));
    EXPECT_TRUE(
        std::regex_match(header(*response, "x-router-upstream-header-ms"), std::regex(R"(^\d+$)")));
    EXPECT_EQ(header(*response, "nvcf-reqid"), "nv-1");
    EXPECT_EQ(header(*response, "set-cookie"), "<absent>");
    EXPECT_EQ(header(*response, "x-request-id"), "<absent>");
    EXPECT_EQ(header(*response, "x-router-model-rotation"), "<absent>");
  }
  EXPECT_EQ(header(first, "x-router-request-id"), "1");
  EXPECT_EQ(header(second, "x-router-request-id"), "2");
  EXPECT_NE(header(first, "x-router-correlation-id"), header(second, "x-router-correlation-id"));
  EXPECT_NE(header(first, "x-router-attempt-id"), header(second, "x-router-attempt-id"));
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.get("authorization").value_or(""), "Bearer " + kUpstreamKey);
}

TEST_F(ChatRouter, StreamedReplyReachesTheClientByteForByte) {
  const std::string content =
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"chat-model",)"
      R"("choices":[{"index":0,"delta":{"role":"assistant","content":"hel"}}]})"
      "\n\n";
  const std::string finishing =
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"chat-model",)"
      R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
      "\n\n";
  const std::string done = "data: [DONE]\n\n";
  const std::string events = content + finishing + done;
  // Cut at odd places: inside the prefix, inside a JSON string, and between the two LFs.
  std::vector<Piece> pieces;
  std::size_t start = 0;
  for (const std::size_t cut : {std::size_t{3}, std::size_t{57}, content.size() - 1,
                                content.size() + finishing.size() + 4, events.size()}) {
    pieces.push_back(Piece{5ms, events.substr(start, cut - start)});
    start = cut;
  }
  upstream_.add_rule(
      {.action = Stream{200, {{"content-type", "text/event-stream"}}, std::move(pieces)}});
  const Response response = chat(R"(,"stream":true)");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(header(response, "content-type"), "text/event-stream");
  EXPECT_EQ(response.body, events);
}

TEST_F(ChatRouter, DrainingRouterRefusesNewCompletions) {
  auto drained =
      client_.request("POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/update/drain",
                      {{"authorization", "Bearer " + kRouterKey}}, "");
  ASSERT_TRUE(drained.has_value());
  ASSERT_EQ(drained->status, 200) << drained->body;
  const Response response = chat();
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(platform::parse_json(response.body).value()["error"]["code"], "update_draining");
  EXPECT_EQ(header(response, "retry-after"), "5");
  EXPECT_TRUE(upstream_.requests().empty());
}

}  // namespace
}  // namespace pellorin::testing
