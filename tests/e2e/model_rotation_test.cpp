// Model rotation through the built router: a chat request for an NVIDIA model fails over to the
// next configured candidate when its model is gone, stays put when the provider may have started
// on it, and is refused without a word upstream when every candidate is in recovery.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "platform/json.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/headers.hpp"
#include "support/router_process.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

// The bearer token a client must send; `start` hands it to the router as PELLORIN_API_KEY and
// `chat` puts it in the authorization header.
const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";
// Set as PELLORIN_E2E_NVIDIA_KEY, the variable that the registry's "default" profile names as its
// api_key_env.
const std::string kUpstreamKey = "nvapi-e2e-rotation-key";

// Two NVIDIA chat models of one context, reached through --upstream-url, rotating with a
// 30-second cooldown.
const std::string kRegistry = R"({
  "requests_per_minute": 38,
  "models": {
    "model-a": {"connection_profile": "default", "kind": "chat", "context": 8192},
    "model-b": {"connection_profile": "default", "kind": "chat", "context": 8192}
  },
  "profiles": {"default": {"api_key_env": "PELLORIN_E2E_NVIDIA_KEY"}},
  "routing": {"model_rotation": {"enabled": true, "candidates": ["model-a", "model-b"],
                                 "cooldown_seconds": 30}}
})";

// A canned success whose model field says model-b, the candidate that answers in the failover
// test; the all-retired test also registers it for both models, but no request ever reaches them.
constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"model-b","choices":)"
    R"([{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"hello"}}]})";

// Each test gets a fresh fake provider, router process and client. `start` must run before `chat`,
// because `port_` stays 0 until the router is up.
class RotatingRouter : public ::testing::Test {
 protected:
  // `recovery_state`, when given, is model-recovery.json as the router finds it at start.
  void start(const std::string& recovery_state = "") {
    // Only the recovery file is seeded. An empty `recovery_state` leaves the state directory
    // without it, so the router starts with no recovery history.
    std::map<std::string, std::string> state_files;
    if (!recovery_state.empty()) state_files["state/model-recovery.json"] = recovery_state;
    auto port = start_router_on_upstream(router_, kRegistry, upstream_.url(),
                                         {{"PELLORIN_API_KEY", kRouterKey},
                                          {"PELLORIN_API_KEY_FILE", std::nullopt},
                                          {"PELLORIN_E2E_NVIDIA_KEY", kUpstreamKey}},
                                         state_files);
    // ASSERT only returns from `start`, so each caller wraps it in ASSERT_NO_FATAL_FAILURE to stop
    // the test as well.
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

  // Always asks for model-a. Which candidate actually serves the request is left to the router's
  // rotation.
  Response chat() {
    auto response = client_.request(
        "POST", "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions",
        {{"authorization", "Bearer " + kRouterKey}, {"content-type", "application/json"}},
        R"({"model":"model-a","messages":[{"role":"user","content":"hi"}]})");
    // A transport failure is recorded here, and a default Response is returned so that the
    // caller's status checks fail instead of crashing.
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response.value_or(Response{});
  }

  // Adds a rule that the fake provider applies to requests whose body names `model`. It answers
  // with `status` and the JSON `body`.
  void answer(const std::string& model, int status, std::string body) {
    upstream_.add_rule(
        {.match = {.model = model},
         .action = Reply{status, {{"content-type", "application/json"}}, std::move(body)}});
  }

  // Reads the recovery state that the router wrote into its own state directory during the
  // request.
  std::string recovery_file() const {
    return read_text_file(router_->state_dir() + "/model-recovery.json");
  }

  FakeUpstream upstream_;
  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  int port_ = 0;
};

std::string header(const Response& response, std::string_view name) {
  return header_or_absent(response.headers, name);
}

// A 404 from model-a counts as a gone model, so the router retries on model-b within the same
// client request and reports two attempts.
TEST_F(RotatingRouter, AGoneModelFailsOverToTheNextCandidate) {
  ASSERT_NO_FATAL_FAILURE(start());
  answer("model-a", 404, R"({"error":{"message":"Function not found"}})");
  answer("model-b", 200, std::string(kCompletion));

  const Response response = chat();
  EXPECT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(platform::parse_json(response.body).value()["choices"][0]["message"]["content"],
            "hello");
  EXPECT_EQ(header(response, "x-router-model-requested"), "model-a");
  EXPECT_EQ(header(response, "x-router-model"), "model-b");
  EXPECT_EQ(header(response, "x-router-model-attempts"), "2");
  EXPECT_EQ(header(response, "x-router-model-rotation"), "failover");
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(parse_fixture(requests[0].body)["model"], "model-a");
  EXPECT_EQ(parse_fixture(requests[1].body)["model"], "model-b");

  // The file is the state rebuilt in full: two-space indentation, keys ascending, no newline.
  const std::string text = recovery_file();
  // The timestamps cannot be known in advance. The test reads them back from the file, checks only
  // that they are unsigned numbers and how far apart they are, and then copies them into
  // `expected`.
  const platform::Json state = parse_fixture(text);
  const platform::Json& rotation = state["last_rotation"];
  const platform::Json& a = state["models"]["model-a"];
  const platform::Json& b = state["models"]["model-b"];
  ASSERT_TRUE(rotation["at_ms"].is_number_unsigned()) << text;
  ASSERT_TRUE(a["retry_at_ms"].is_number_unsigned()) << text;
  ASSERT_TRUE(a["updated_at_ms"].is_number_unsigned()) << text;
  ASSERT_TRUE(b["updated_at_ms"].is_number_unsigned()) << text;
  // The retry time lies exactly one cooldown past the update: 30 cooldown_seconds × 1000 = 30000
  // ms.
  EXPECT_EQ(a["retry_at_ms"].get<std::uint64_t>() - a["updated_at_ms"].get<std::uint64_t>(),
            30000u);
  // model-a is put in backoff with the 404 recorded. model-b, which succeeded, is marked available
  // with no http_status, and last_rotation names both models and the reason for the switch.
  const platform::Json expected = {
      {"last_rotation",
       {{"at_ms", rotation["at_ms"]},
        {"effective", "model-b"},
        {"reason", "HTTP 404 from model-a"},
        {"requested", "model-a"}}},
      {"models",
       {{"model-a",
         {{"http_status", 404},
          {"retry_at_ms", a["retry_at_ms"]},
          {"state", "backoff"},
          {"updated_at_ms", a["updated_at_ms"]}}},
        {"model-b", {{"state", "available"}, {"updated_at_ms", b["updated_at_ms"]}}}}}};
  // The comparison is on the exact text, so an extra field, a different key order or different
  // spacing fails the test.
  EXPECT_EQ(text, expected.dump(2));
}

// A 500 is passed back as it is, because the provider may already have begun the completion
// (completion_state "unknown"). Retrying on model-b could then produce a second answer.
TEST_F(RotatingRouter, AServerErrorIsReturnedWithoutTryingAnotherModel) {
  ASSERT_NO_FATAL_FAILURE(start());
  answer("model-a", 500, R"({"error":{"message":"boom"}})");
  answer("model-b", 200, std::string(kCompletion));

  const Response response = chat();
  EXPECT_EQ(response.status, 500) << response.body;
  const platform::Json body = parse_fixture(response.body);
  EXPECT_EQ(body["error_details"]["code"], "provider_http_error");
  EXPECT_EQ(body["error_details"]["completion_state"], "unknown");
  EXPECT_EQ(header(response, "x-router-model-requested"), "model-a");
  EXPECT_EQ(header(response, "x-router-model"), "model-a");
  EXPECT_EQ(header(response, "x-router-model-attempts"), "1");
  EXPECT_EQ(header(response, "x-router-model-rotation"), "none");
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(parse_fixture(requests[0].body)["model"], "model-a");

  const platform::Json state = parse_fixture(recovery_file());
  // model-a still goes into backoff with status 500, even though no rotation took place.
  EXPECT_EQ(state["models"]["model-a"]["state"], "backoff");
  EXPECT_EQ(state["models"]["model-a"]["http_status"], 500);
  // model-b was never tried, so it gets no entry, and last_rotation stays null.
  EXPECT_FALSE(state["models"].contains("model-b"));
  EXPECT_TRUE(state["last_rotation"].is_null());
}

TEST_F(RotatingRouter, EveryCandidateRetiredIsRefusedWithoutAnUpstreamRequest) {
  // Both candidates are seeded as retired (HTTP 410), so the router has no model left to try.
  ASSERT_NO_FATAL_FAILURE(start(R"({"last_rotation": null, "models": {
    "model-a": {"http_status": 410, "state": "retired", "updated_at_ms": 1},
    "model-b": {"http_status": 410, "state": "retired", "updated_at_ms": 1}}})"));
  // Both rules would answer 200. An empty request list at the end therefore shows that the router
  // refused on its own, not that the provider failed.
  answer("model-a", 200, std::string(kCompletion));
  answer("model-b", 200, std::string(kCompletion));

  const Response response = chat();
  EXPECT_EQ(response.status, 503) << response.body;
  const platform::Json body = parse_fixture(response.body);
  EXPECT_EQ(body["error"]["code"], "models_in_recovery");
  EXPECT_EQ(body["error"]["message"],
            "Configured compatible models are retired or cooling down; inspect model rotation "
            "status");
  EXPECT_EQ(body["error_details"]["code"], "models_in_recovery");
  EXPECT_EQ(body["error_details"]["http_status"], 503);
  EXPECT_TRUE(upstream_.requests().empty());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
