// POST /v1/chat/completions against the built router and a fake upstream, as an agent meets it:
// whole and streamed replies with the router's diagnostic headers, and what the router does when
// the provider refuses, throttles, hangs up or is left behind by the client.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/attempt_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/headers.hpp"
#include "support/held_open_ends.hpp"
#include "support/key_echo.hpp"
#include "support/router_process.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;

const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";
// Each with a slash, which a provider's JSON may write escaped as "\/".
const std::string kUpstreamKey = "nvapi-e2e/chat-key";
const std::string kCompatibleKey = "sk-e2e/compatible-key";

// A compatible profile named `name` that speaks `protocol`, whose replies the chat route converts.
// Its base URL is its own, so that its pace is not folded into the profiles that share one.
std::string converting_profile(std::string_view name, std::string_view protocol,
                               const std::string& upstream_url) {
  return "\"" + std::string(name) +
         R"(": {"provider": "compatible", "api_key_env": "PELLORIN_E2E_COMPAT_KEY", "protocol": ")" +
         std::string(protocol) + R"(", "base_url": ")" + upstream_url + "/" + std::string(name) +
         R"(", "requests_per_minute": 0})";
}

// "chat-model" is served by the NVIDIA default profile at the highest pace the registry allows,
// so two of its requests wait about 1.6 s for each other. The compatible profiles are reached
// through their base URLs: "compat" unpaced, "paced" at 40 requests a minute, "refused" where
// nothing listens.
std::string chat_registry(const std::string& upstream_url) {
  const std::string compatible =
      R"("provider": "compatible", "api_key_env": "PELLORIN_E2E_COMPAT_KEY")";
  return R"({"requests_per_minute": 38, "models": {)"
         R"("chat-model": {"connection_profile": "default"},)"
         R"("compat-model": {"connection_profile": "compat"},)"
         R"("paced-model": {"connection_profile": "paced"},)"
         R"("refused-model": {"connection_profile": "refused"}},)"
         R"( "profiles": {"default": {"api_key_env": "PELLORIN_E2E_NVIDIA_KEY"},)"
         R"("compat": {)" +
         compatible + R"(, "base_url": ")" + upstream_url + R"(/v1", "requests_per_minute": 0},)" +
         R"("paced": {)" + compatible + R"(, "base_url": ")" + upstream_url +
         R"(/v1", "requests_per_minute": 40},)" + R"("refused": {)" + compatible +
         R"(, "base_url": ")" + FakeUpstream::refused_url() +
         R"(/v1", "requests_per_minute": 0},)" +
         converting_profile("claude", "anthropic", upstream_url) + "," +
         converting_profile("gem", "gemini", upstream_url) + "," +
         converting_profile("resp", "responses", upstream_url) + "}}";
}

constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"chat-model","choices":)"
    R"([{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"hello"}}]})";

// A profile the client picks with its routing header, and a model the registry lists for it.
struct Target {
  std::string_view profile;
  std::string_view model;
};
constexpr Target kNvidia{"default", "chat-model"};
constexpr Target kCompatible{"compat", "compat-model"};
constexpr Target kPaced{"paced", "paced-model"};
constexpr Target kRefused{"refused", "refused-model"};

Reply completion_reply() {
  return Reply{200, {{"content-type", "application/json"}}, std::string(kCompletion)};
}

class ChatRouter : public ::testing::Test {
 protected:
  void SetUp() override { start_router(chat_registry(upstream_.url())); }

  void start_router(const std::string& registry, const EnvOverrides& extra_env = {}) {
    EnvOverrides env{{"PELLORIN_API_KEY", kRouterKey},
                     {"PELLORIN_API_KEY_FILE", std::nullopt},
                     {"PELLORIN_E2E_NVIDIA_KEY", kUpstreamKey},
                     {"PELLORIN_E2E_COMPAT_KEY", kCompatibleKey}};
    for (const auto& [name, value] : extra_env) env.insert_or_assign(name, value);
    auto port = start_router_on_upstream(router_, registry, upstream_.url(), env);
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

  Headers request_headers(std::string_view profile = kNvidia.profile) const {
    return {{"authorization", "Bearer " + kRouterKey},
            {"content-type", "application/json"},
            {"x-nvidia-connection-profile", std::string(profile)}};
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
  }
  static std::string chat_body(std::string_view model, std::string_view extra = "") {
    return R"({"model":")" + std::string(model) +
           R"(","messages":[{"role":"user","content":"hi"}])" + std::string(extra) + "}";
  }

  Response chat(const Target& target = kNvidia, std::string_view extra = "") {
    auto response = client_.request("POST", url(), request_headers(target.profile),
                                    chat_body(target.model, extra));
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response.value_or(Response{});
  }

  std::string state_file(const std::string& name) const {
    return read_text_file(router_->state_dir() + "/" + name);
  }

  // The attempt log once it holds at least `count` lines (fewer when it never gets there).
  std::vector<platform::Json> attempt_lines(std::size_t count) const {
    return attempt_log_lines(router_->state_dir(), count);
  }

  FakeUpstream upstream_;
  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  int port_ = 0;
};

std::string header(const Response& response, std::string_view name) {
  return header_or_absent(response.headers, name);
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
  const auto digits = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Three runs of digits joined by hyphens.
  const auto id_form = [&](std::string_view text) {
    const auto first = text.find('-');
    const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
    return second != std::string_view::npos && digits(text.substr(0, first)) &&
           digits(text.substr(first + 1, second - first - 1)) && digits(text.substr(second + 1));
  };
  for (const Response* response : {&first, &second}) {
    EXPECT_EQ(response->status, 200) << response->body;
    EXPECT_EQ(platform::parse_json(response->body).value()["choices"][0]["message"]["content"],
              "hello");
    EXPECT_TRUE(id_form(header(*response, "x-router-correlation-id")));
    EXPECT_TRUE(id_form(header(*response, "x-router-attempt-id")));
    EXPECT_EQ(header(*response, "x-router-model"), "chat-model");
    EXPECT_EQ(header(*response, "x-router-account-profile"), "default");
    EXPECT_EQ(header(*response, "x-router-account-id"), "legacy-nvidia");
    EXPECT_TRUE(digits(header(*response, "x-router-queue-ms")));
    EXPECT_TRUE(digits(header(*response, "x-router-upstream-header-ms")));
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
  const auto lines = attempt_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  for (const platform::Json& line : lines) EXPECT_EQ(line["outcome"], "success");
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
  const Response response = chat(kNvidia, R"(,"stream":true)");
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

// Two NVIDIA accounts behind one pool: the first has run out of quota, the second's key is
// refused. Both get blocked, the client sees the last provider error, and nothing more is sent.
class PooledChatRouter : public ChatRouter {
 protected:
  static constexpr std::string_view kKeyA = "nvapi-e2e-pool-key-a";
  static constexpr std::string_view kKeyB = "nvapi-e2e-pool-key-b";

  void SetUp() override {
    start_router(
        R"({"requests_per_minute": 38, "models": {"chat-model": {"connection_profile": "primary"}},)"
        R"( "profiles": {"primary": {"provider": "nvidia", "api_key_env": "E2E_KEY_A"},)"
        R"( "acct-a": {"provider": "nvidia", "account_id": "acct-a", "api_key_env": "E2E_KEY_A"},)"
        R"( "acct-b": {"provider": "nvidia", "account_id": "acct-b", "api_key_env": "E2E_KEY_B"}},)"
        R"( "routing": {"profile_pools": {"primary": ["acct-a", "acct-b"]}}})",
        {{"E2E_KEY_A", std::string(kKeyA)}, {"E2E_KEY_B", std::string(kKeyB)}});
  }
};

TEST_F(PooledChatRouter, QuarantinesEachAccountOnceAndThenRefusesWithoutSending) {
  upstream_.add_rule({.match = {.authorization = "Bearer " + std::string(kKeyA)},
                      .action = Reply{402, {{"content-type", "application/json"}}, "{}"}});
  upstream_.add_rule(
      {.match = {.authorization = "Bearer " + std::string(kKeyB)},
       .action = Reply{401,
                       {{"content-type", "application/json"}},
                       R"({"error":{"message":"Invalid key )" + std::string(kKeyB) + R"("}})"}});

  constexpr Target kPool{"primary", "chat-model"};
  const Response first = chat(kPool);
  EXPECT_EQ(first.status, 401);
  EXPECT_EQ(header(first, "x-router-account-profile"), "acct-b");
  EXPECT_EQ(first.body,
            R"({"error":{"message":"Invalid key [redacted]"},"error_details":{"account_id":)"
            R"("acct-b","attempts":2,"backoff_source":"account_block","code":)"
            R"("authentication_failed","completion_state":"rejected","connection_profile":)"
            R"("acct-b","cooldown_scope":"account","correlation_id":")" +
                header(first, "x-router-correlation-id") +
                R"(","http_status":401,"provider_retry_after_seconds":null,)"
                R"("retry_after_seconds":null,"retryable":false,)"
                R"("scope_reason":"legacy_account_policy"}})");

  const std::string owner_a = platform::sha256_hex("account:acct-a");
  const std::string owner_b = platform::sha256_hex("account:acct-b");
  const platform::Json bindings{{"account:acct-a", owner_a},
                                {"account:acct-b", owner_b},
                                {"credential:" + platform::sha256_hex(kKeyA), owner_a},
                                {"credential:" + platform::sha256_hex(kKeyB), owner_b}};
  EXPECT_EQ(state_file("accounts.json"),
            R"({"bindings":)" + platform::to_compact(bindings) + R"(,"blocked_credentials":{")" +
                platform::sha256_hex(kKeyB) + R"(":"authentication_failed"},)" +
                R"("blocked_accounts":{")" + owner_a + R"(":"quota_exhausted"}})");

  const Response second = chat(kPool);
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body,
            R"({"error":{"code":"accounts_unavailable","message":"All selected account )"
            R"(credentials are quarantined or quotas exhausted; inspect account status",)"
            R"("param":null,"type":"api_error"},"error_details":{"code":"accounts_unavailable",)"
            R"("completion_state":"rejected","http_status":503,"retryable":false}})");
  EXPECT_EQ(upstream_.requests().size(), 2u);
}

// The NVIDIA rejection is the dispatcher's, the compatible one the completion attempt's; the key
// comes back escaped, where the byte search cannot see it and the parser undoes it.
TEST_F(ChatRouter, AnEscapedKeyInARejectionNeverReachesTheClient) {
  for (const auto& [target, key] :
       {std::pair{kNvidia, kUpstreamKey}, std::pair{kCompatible, kCompatibleKey}}) {
    SCOPED_TRACE(std::string(target.profile));
    upstream_.clear_rules();
    upstream_.add_rule(
        {.action = Reply{401,
                         {{"content-type", "application/json"}},
                         R"({"error":{"message":"Invalid key )" + slashes_escaped(key) +
                             R"(","param":")" + unicode_escaped(key) + R"("}})"}});
    const Response response = chat(target);
    EXPECT_EQ(response.status, 401) << response.body;
    for (const std::string& form : {std::string(key), slashes_escaped(key), unicode_escaped(key)}) {
      EXPECT_EQ(response.body.find(form), std::string::npos) << response.body;
    }
    const platform::Json body = platform::parse_json(response.body).value();
    EXPECT_EQ(platform::to_compact(body).find(key), std::string::npos);
    EXPECT_EQ(body["error"]["message"], "Invalid key [redacted]");
    EXPECT_EQ(body["error"]["param"], "[redacted]");
  }
}

// An accepted reply reaches the client as the road gives it whatever the upstream key, even a key
// that matches in nearly every reply ("x" in "index", "m1" the model's name); a failure the
// provider reports on the same road reaches it with the key redacted from its words, and its
// member names and "type" as they came.
TEST_F(ChatRouter, AnAcceptedReplyArrivesUnchangedAndAFailureRedactedWhateverTheKey) {
  for (const std::string& key : {std::string("x"), std::string("m1"), kCompatibleKey}) {
    SCOPED_TRACE(key);
    start_router(chat_registry(upstream_.url()), {{"PELLORIN_E2E_COMPAT_KEY", key}});
    const std::string text = "x, m1 and " + key;
    const std::string whole =
        R"({"id":"c1","object":"chat.completion","created":1,"model":"m1","choices":)"
        R"([{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":")" +
        text + R"("}}]})";
    const std::string stream = chat_stream_saying(text);
    upstream_.clear_rules();
    upstream_.add_rule({.action = Reply{200, {{"content-type", "application/json"}}, whole}});
    const Response accepted = chat(kCompatible);
    EXPECT_EQ(accepted.status, 200);
    // The road writes a whole chat reply as compact JSON.
    EXPECT_EQ(accepted.body, platform::to_compact(parse_fixture(whole)));
    upstream_.clear_rules();
    upstream_.add_rule(
        {.action = Stream{200, {{"content-type", "text/event-stream"}}, {Piece{0ms, stream}}}});
    const Response streamed = chat(kCompatible, R"(,"stream":true)");
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(streamed.body, stream);

    // The key in two values, one escaped, and as a member's name.
    const std::string error = R"({"error":{"message":"key )" + slashes_escaped(key) +
                              R"( rejected","param":")" + unicode_escaped(key) +
                              R"(","type":"invalid_request_error",")" + key + R"(":1}})";
    auto expect_redacted = [&](const platform::Json& reported) {
      const platform::Json& reported_error = platform::member_or_null(reported, "error");
      EXPECT_EQ(platform::member_or_null(reported_error, "message"), "key [redacted] rejected");
      EXPECT_EQ(platform::member_or_null(reported_error, "param"), "[redacted]");
      EXPECT_EQ(platform::member_or_null(reported_error, "type"), "invalid_request_error");
      EXPECT_EQ(platform::member_or_null(reported_error, key), 1) << reported;
    };
    upstream_.clear_rules();
    upstream_.add_rule({.action = Reply{200, {{"content-type", "application/json"}}, error}});
    const Response failed = chat(kCompatible);
    EXPECT_EQ(failed.status, 200);
    expect_redacted(parse_fixture(failed.body));
    upstream_.clear_rules();
    upstream_.add_rule({.action = Stream{200,
                                         {{"content-type", "text/event-stream"}},
                                         {Piece{0ms, "data: " + error + "\n\n"},
                                          Piece{0ms, "data: [DONE]\n\n"}}}});
    const Response failed_stream = chat(kCompatible, R"(,"stream":true)");
    EXPECT_EQ(failed_stream.status, 200);
    ASSERT_TRUE(failed_stream.body.starts_with("data: ")) << failed_stream.body;
    expect_redacted(parse_fixture(failed_stream.body.substr(6, failed_stream.body.find('\n') - 6)));
  }
}

// A whole reply the router cannot convert fails with its conversion's message, which quotes the
// provider's words; the key in them, as written or escaped, reaches the client redacted.
TEST_F(ChatRouter, TheKeyInAConversionErrorReachesTheClientRedacted) {
  for (const auto& [profile, protocol] :
       {std::pair{"claude", "anthropic"}, std::pair{"gem", "gemini"},
        std::pair{"resp", "responses"}}) {
    SCOPED_TRACE(profile);
    expect_conversion_errors_redacted(upstream_, protocol, kCompatibleKey, [&] {
      return chat(Target{profile, "converted-model"}, R"(,"max_tokens":64)");
    });
  }
}

// A rejection that is not JSON reaches the client as a JSON string, which the client reads with
// its escapes undone: a key the provider wrote escaped in it shows there unless redacted.
TEST_F(ChatRouter, AnEscapedKeyInATextRejectionNeverReachesTheClient) {
  for (const std::string& form :
       {slashes_escaped(kCompatibleKey), unicode_escaped(kCompatibleKey)}) {
    for (const std::string_view extra : {"", R"(,"stream":true)"}) {
      SCOPED_TRACE(form + std::string(extra));
      upstream_.clear_rules();
      upstream_.add_rule({.action = text_rejection(form)});
      const Response response = chat(kCompatible, extra);
      EXPECT_EQ(response.status, 401) << response.body;
      expect_key_redacted(response.body, kCompatibleKey);
    }
  }
  // The NVIDIA rejection is the dispatcher's; its account is blocked after one.
  upstream_.clear_rules();
  upstream_.add_rule({.action = text_rejection(unicode_escaped(kUpstreamKey))});
  const Response response = chat(kNvidia);
  EXPECT_EQ(response.status, 401) << response.body;
  expect_key_redacted(response.body, kUpstreamKey);
}

TEST_F(ChatRouter, NvidiaRateLimitIsWaitedOutAndRetriedOnce) {
  upstream_.add_rule({.action = Reply{429,
                                      {{"content-type", "application/json"}, {"retry-after", "2"}},
                                      R"({"error":{"message":"slow down"}})"},
                      .once = true});
  upstream_.add_rule({.action = completion_reply()});

  const Response response = chat();
  EXPECT_EQ(response.status, 200) << response.body;
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_GE(requests[1].arrival - requests[0].arrival, 2000ms);

  const auto lines = attempt_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  const platform::Json& limited = lines[0];
  EXPECT_EQ(limited["attempt_number"], 1);
  EXPECT_EQ(limited["outcome"], "failed");
  EXPECT_EQ(limited["failure_code"], "provider_rate_limited");
  EXPECT_EQ(limited["completion_state"], "rejected");
  EXPECT_TRUE(platform::json_equal(limited["provider_retry_after_seconds"], platform::Json(2.0)));
  EXPECT_TRUE(platform::json_equal(limited["effective_cooldown_seconds"], platform::Json(2.0)));
  EXPECT_EQ(limited["backoff_source"], "provider_retry_after");
  EXPECT_EQ(limited["backoff_scope"], "account");
  EXPECT_EQ(lines[1]["attempt_number"], 2);
  EXPECT_EQ(lines[1]["outcome"], "success");
  EXPECT_EQ(lines[1]["correlation_id"], limited["correlation_id"]);

  platform::Json notices;
  EXPECT_TRUE(eventually(
      [&] {
        notices = platform::parse_json(state_file("messages.json")).value_or(platform::Json());
        return notices.is_object() && !notices.empty();
      },
      10s));
  EXPECT_EQ(notices.size(), 1u) << notices;
}

TEST_F(ChatRouter, CompatibleRateLimitReachesTheClientWithoutARetry) {
  upstream_.add_rule({.action = Reply{429,
                                      {{"content-type", "application/json"}, {"retry-after", "3"}},
                                      R"({"error":{"message":"slow down"}})"}});
  const Response response = chat(kCompatible);
  EXPECT_EQ(response.status, 429);
  const platform::Json body = parse_fixture(response.body);
  EXPECT_EQ(body["error"]["message"], "slow down");
  EXPECT_EQ(body["error_details"]["code"], "provider_rate_limited");
  EXPECT_EQ(body["error_details"]["completion_state"], "rejected");
  EXPECT_EQ(header(response, "retry-after"), "3");
  EXPECT_EQ(header(response, "x-should-retry"), "false");
  EXPECT_EQ(header(response, "x-router-request-id"), "0");
  EXPECT_EQ(upstream_.requests().size(), 1u);
}

constexpr std::string_view kTransportFailure =
    R"({"error":{"code":"connection_failed","message":"Provider transport failed; completion is )"
    R"(unknown. No automatic resubmission.","param":null,"type":"api_error"},"error_details":)"
    R"({"code":"connection_failed","completion_state":"unknown","http_status":502,)"
    R"("retryable":false}})";

TEST_F(ChatRouter, HangUpOnAWarmConnectionIsNeverResent) {
  upstream_.add_rule({.action = completion_reply(), .once = true});
  upstream_.add_rule({.action = Hangup{}});
  ASSERT_EQ(chat(kCompatible).status, 200);

  const Response response = chat(kCompatible);
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(response.body, kTransportFailure);
  EXPECT_EQ(header(response, "x-should-retry"), "false");
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection_id, requests[0].connection_id);  // the warm one
}

TEST_F(ChatRouter, RefusedConnectionIsATransportFailure) {
  const Response response = chat(kRefused);
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(response.body, kTransportFailure);
  EXPECT_EQ(header(response, "x-should-retry"), "false");
  const auto lines = attempt_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["transport_error"], "connect");
  EXPECT_EQ(lines[0]["failure_code"], "connection_failed");
}

TEST_F(ChatRouter, ClientLeavingMidStreamEndsTheUpstreamRequest) {
  const std::string first_event =
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"chat-model",)"
      R"("choices":[{"index":0,"delta":{"role":"assistant","content":"hel"}}]})"
      "\n\n";
  upstream_.add_rule({.action = Stream{200,
                                       {{"content-type", "text/event-stream"}},
                                       {Piece{0ms, first_event}, Piece{60s, "data: [DONE]\n\n"}}}});
  auto response = client_.request_streamed(
      "POST", url(), request_headers(), chat_body("chat-model", R"(,"stream":true)"),
      [received = std::string()](std::string_view bytes) mutable {
        received += bytes;
        return received.find("\n\n") == std::string::npos;
      });
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_TRUE(response->hung_up);
  EXPECT_EQ(response->body, first_event);

  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(upstream_.wait_for_close(requests[0].connection_id, 2s));
  const auto lines = attempt_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "canceled");
  EXPECT_EQ(lines[0]["cancellation_reason"], "request_future_dropped");
  EXPECT_EQ(lines[0]["cancellation_stage"], "after_first_output");
}

TEST_F(ChatRouter, ClientLeavingAfterItsLastEventKeepsTheProvidersEnd) {
  expect_provider_end_kept(upstream_, client_,
                           {url(), request_headers(kCompatible.profile),
                            chat_body(kCompatible.model, R"(,"stream":true)"), "data: [DONE]\n\n",
                            "overloaded", router_->state_dir()});
}

// A model name the registry does not hold is the client's own; one that would make the reply head
// longer than common clients read is refused before anything goes upstream, whether the profile
// passes unknown names through or looks them up in the provider's catalog first.
TEST_F(ChatRouter, AnOverlongUnlistedModelNameSendsNothingUpstream) {
  upstream_.add_rule({.action = completion_reply()});
  const std::string name(20'000, 'm');
  for (const Target& profile : {kNvidia, kCompatible}) {
    SCOPED_TRACE(std::string(profile.profile));
    const Response response = chat(Target{profile.profile, name});
    EXPECT_EQ(response.status, 400) << response.body;
    EXPECT_EQ(platform::parse_json(response.body).value()["error"]["message"],
              "Invalid model identifier");
  }
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(ChatRouter, PacedProfileSpacesItsRequests) {
  upstream_.add_rule({.action = completion_reply()});
  for (int request = 0; request < 3; ++request) ASSERT_EQ(chat(kPaced).status, 200);
  ASSERT_EQ(upstream_.requests().size(), 3u);
  // Pacing spaces the grants, which the profile's rate.json records. Arrivals upstream are not
  // the measure: on a loaded machine the state write after one grant (an fsync) can delay that
  // request by more than the slack the spacing adds, while its grant was on time.
  std::vector<std::string> rate_files;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(router_->state_dir() + "/providers")) {
    if (entry.path().filename() == "rate.json") rate_files.push_back(entry.path().string());
  }
  ASSERT_EQ(rate_files.size(), 1u);
  const platform::Json rate = platform::parse_json(read_text_file(rate_files[0])).value();
  const platform::Json& calls = rate["calls"];
  ASSERT_EQ(calls.size(), 3u) << rate;
  for (std::size_t grant = 1; grant < calls.size(); ++grant) {
    EXPECT_GE(calls[grant].get<double>() - calls[grant - 1].get<double>(), 1.5) << rate;
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
