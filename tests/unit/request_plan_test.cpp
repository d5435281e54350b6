// A request resolves its profile once, at its intake, whatever road it takes after that.
#include "main/request/request_plan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/profile_connection.hpp"
#include "credential_store/bindings.hpp"
#include "main/handlers/messages_intake.hpp"
#include "main/handlers/model_api.hpp"
#include "main/handlers/responses_route.hpp"
#include "platform/json.hpp"
#include "support/dispatch_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"

namespace pellorin {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// The key comes from the OS credential store, so every build of the connection is one read.
constexpr std::string_view kRegistry = R"({
  "requests_per_minute": 38,
  "active_profile": "lab",
  "profiles": {
    "lab": {"provider": "compatible", "base_url": "{UPSTREAM}/v1", "requests_per_minute": 0,
            "api_key_store": ["twcred_0123456789abcdef0123456789abcdef", "compatible",
                              "{UPSTREAM}"]}
  },
  "models": {"m": {"connection_profile": "lab", "kind": "chat"}}
})";

// The one chat completion, with usage, that the fake upstream returns for requests on every road.
constexpr std::string_view kCompletion =
    R"({"id": "c1", "object": "chat.completion", "created": 1, "model": "m", "choices": [{"index": 0,
      "message": {"role": "assistant", "content": "done"}, "finish_reason": "stop"}],
      "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4}})";

// Each test gets its own fake upstream, a router built from kRegistry and pointed at that
// upstream, and a counter of credential reads.
class RequestPlanning : public ::testing::Test {
 protected:
  RequestPlanning() {
    // One rule, with its match part left default, serves kCompletion as JSON; every road below
    // expects a 200 reply built from it.
    upstream_.add_rule(
        testing::Rule{{},
                      testing::Reply{200,
                                     {{"content-type", "application/json"}},
                                     platform::to_compact(testing::parse_fixture(kCompletion))}});
    // Swaps in a client cache whose credential reader counts each call and returns a fixed secret.
    // reads_ then counts how often the profile's stored key is resolved, and the OS store is never
    // touched.
    router_.state().clients = std::make_shared<config::ClientCache>(
        config::ClientCache::Factory{},
        [this](const credential_store::Binding&)
            -> std::expected<platform::SecretString, std::string> {
          ++reads_;
          return platform::SecretString("stored-key");
        });
  }

  // Builds a POST with a JSON content type, a target equal to the bare path and a cancel token
  // that never fires.
  static platform::HttpRequest request(std::string path) {
    platform::HttpRequest request;
    request.method = "POST";
    request.path = std::move(path);
    request.target = request.path;
    request.headers.insert("content-type", "application/json");
    request.cancel = platform::CancelToken::never();
    return request;
  }

  testing::FakeUpstream upstream_;
  testing::DispatchRouter router_{std::string(kRegistry), upstream_.url()};
  // Counts credential reads made by the reader above; each case resets it to zero.
  std::atomic<int> reads_{0};
};

// Exactly one read per request shows that the profile was resolved once, at intake. The Messages
// and Responses roads are converted to chat first, and their later steps must reuse that plan.
TEST_F(RequestPlanning, EveryRoadReadsTheCredentialOnce) {
  struct Case {
    const char* road;
    std::function<platform::HttpReply(platform::HttpRequest&, Json)> serve;
    const char* path;
    const char* body;
  };
  const auto& state = router_.shared_state();
  const Case cases[] = {
      {"chat",
       [&](auto& r, Json b) { return main::serve_chat_completions(state, r, std::move(b)); },
       "/v1/chat/completions",
       R"({"model": "m", "messages": [{"role": "user", "content": "hi"}]})"},
      // Stop sequences the router applies itself, a replay key and the chat attempt: four
      // resolutions when each step resolved on its own.
      {"converted Messages",
       [&](auto& r, Json b) { return main::serve_messages(state, r, std::move(b)); },
       "/v1/messages",
       R"({"model": "m", "max_tokens": 10, "stop_sequences": ["x"],
           "messages": [{"role": "user", "content": "hi"}]})"},
      {"converted Responses",
       [&](auto& r, Json b) { return main::serve_responses(state, r, std::move(b)); },
       "/v1/responses", R"({"model": "m", "input": "hi"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    reads_ = 0;
    platform::HttpRequest sent = request(c.path);
    // The body is parsed first because each serve function takes the parsed Json, not the raw
    // text.
    const platform::HttpReply reply = c.serve(sent, testing::parse_fixture(c.body));
    // The reply text is read only from a reply that is not a stream.
    EXPECT_EQ(reply.status, 200u) << (reply.is_stream() ? "" : reply.text());
    EXPECT_EQ(reads_, 1);
  }
}

// A plan holds the snapshot current at the intake and the connection the headers select; a
// profile that cannot be resolved is refused there.
TEST_F(RequestPlanning, APlanHoldsItsSnapshotAndConnection) {
  // With no headers the active profile lab is chosen, the credential comes from the counting
  // reader, and the plan keeps the snapshot the config holds at that moment.
  auto plan = main::plan_request(router_.state(), {}, platform::CancelToken::never());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)->connection.profile_name, "lab");
  EXPECT_EQ((*plan)->connection.credential.view(), "stored-key");
  EXPECT_EQ((*plan)->snapshot, router_.state().config->snapshot());

  // A header that names an unknown profile fails at planning with a 400, before any upstream call.
  auto unknown = main::plan_request(router_.state(), {{"x-nvidia-connection-profile", "nope"}},
                                    platform::CancelToken::never());
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().status, 400u);
  EXPECT_EQ(unknown.error().body["error"]["message"], "Unknown connection profile");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin
