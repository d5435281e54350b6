// The model API operation handlers and the NVIDIA media handlers, reached through the gated
// model API table in process (as the MCP helper reaches it) against a fake NVIDIA upstream.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "main/handlers/media.hpp"
#include "main/handlers/model_api.hpp"
#include "main/http/routes.hpp"
#include "platform/http_router.hpp"
#include "support/dispatch_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::HttpReply;
using platform::HttpRequest;
using platform::Json;
using testing::FakeUpstream;
using testing::parse_fixture;

// "pooled" routes over two accounts, so its media polls must name one.
constexpr std::string_view kRegistry = R"({
  "requests_per_minute": 38,
  "active_profile": "nv",
  "profiles": {
    "nv": {"provider": "nvidia", "account_id": "team-a", "api_key_env": "DISPATCH_KEY_A"},
    "nv-b": {"provider": "nvidia", "account_id": "team-b", "api_key_env": "DISPATCH_KEY_B"},
    "pooled": {"provider": "nvidia", "account_id": "team-c", "api_key_env": "DISPATCH_KEY_C"}
  },
  "models": {"m": {"connection_profile": "nv", "kind": "chat"}},
  "routing": {"admission_mode": "responsive", "profile_pools": {"pooled": ["nv", "nv-b"]}}
})";

// The body of the /chat/completions rule's 200 reply.
constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":)"
    R"([{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"hi"}}]})";

// An invocation id in canonical hyphenated form, used by the poll tests.
constexpr std::string_view kInvocationId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

// The whole body of a reply, pulled to its end when it is a stream.
std::string body_text(HttpReply& reply) {
  // A buffered reply returns its text directly; a stream is read step by step, each step with a
  // 10-second deadline, until it ends.
  if (!reply.is_stream()) return reply.text();
  std::string out;
  auto& stream = *std::get<platform::ReplyStreamPtr>(reply.body);
  for (;;) {
    auto step = stream.next(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (step.kind == platform::StreamStep::Kind::kChunk) out += step.bytes;
    if (step.kind == platform::StreamStep::Kind::kEnd) return out;
    // A broken stream records a failure but still returns what arrived, so the caller's own checks
    // can report it.
    if (step.kind == platform::StreamStep::Kind::kError) {
      ADD_FAILURE() << "stream broke: " << step.error_text;
      return out;
    }
  }
}

// Fixture: a fake upstream with two rules, a dispatch router built from kRegistry that points at
// it, and the gated in-process route table over the router's shared state.
class MediaHandlers : public ::testing::Test {
 protected:
  MediaHandlers() {
    upstream_.add_rule(testing::Rule{
        {.path = "/chat/completions"},
        testing::Reply{200, {{"content-type", "application/json"}}, std::string(kCompletion)}});
    // This rule has an empty match and answers other requests with {"ok":1} and an nvcf-reqid
    // header, which the tests expect to see forwarded.
    upstream_.add_rule(testing::Rule{
        {},
        testing::Reply{
            200, {{"content-type", "application/json"}, {"nvcf-reqid", "inv-1"}}, R"({"ok":1})"}});
  }

  // Sends a request straight into the table, with the router's own key as a bearer token and a
  // JSON content type, then any extra headers.
  HttpReply call(std::string method, std::string path, std::string body = "",
                 platform::Headers extra = {}) {
    HttpRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.headers.add("authorization",
                        "Bearer " + std::string(router_->state().router_key.view()));
    request.headers.add("content-type", "application/json");
    for (const auto& [name, value] : extra) request.headers.add(name, value);
    request.body = std::move(body);
    // Dispatches with nullptr in place of a connection.
    return table_.dispatch(request, nullptr);
  }

  // Expects the router's own 400 refusal, given before anything went upstream.
  void expect_refused(HttpReply reply, std::string_view message) {
    // Every router refusal is a 400 marked rejected and not retryable.
    EXPECT_EQ(reply.status, 400u);
    const Json body = parse_fixture(reply.text());
    EXPECT_EQ(body["error"]["code"], "invalid_request");
    EXPECT_EQ(body["error"]["message"], message);
    EXPECT_EQ(body["error_details"]["completion_state"], "rejected");
    EXPECT_EQ(reply.headers.get("x-should-retry"), "false");
  }

  FakeUpstream upstream_;
  // Declared after upstream_, whose URL it needs, and before table_, which reads its shared state;
  // reordering these members would break construction.
  std::unique_ptr<testing::DispatchRouter> router_ =
      std::make_unique<testing::DispatchRouter>(std::string(kRegistry), upstream_.url());
  // The in-process copy of the model API table, gated as the served one.
  platform::Router table_ =
      layer_router(model_api_routes(router_->shared_state()), router_->shared_state());
};

TEST_F(MediaHandlers, CosmosNeedsADocumentedModeAndAlwaysNamesItsModel) {
  // The mode must match a listed name exactly, so case, trailing spaces and separators all count;
  // a number, null, a wrong key, a non-object body or an empty object are refused the same way.
  for (const char* body : {R"({"model_mode": "Text2Video"})", R"({"model_mode": "text2video "})",
                           R"({"model_mode": "text-2-video"})", R"({"model_mode": "text_2_video"})",
                           R"({"model_mode": 1})", R"({"model_mode": null})",
                           R"({"mode": "text2video"})", "[]", R"("text2video")", "{}"}) {
    SCOPED_TRACE(body);
    expect_refused(call("POST", "/v1/cosmos/nvidia/cosmos3-nano", body),
                   "Cosmos requires a documented model_mode");
  }
  // Refusals happen before any upstream call or attempt record.
  EXPECT_TRUE(upstream_.requests().empty());
  EXPECT_TRUE(router_->records().empty());

  // Each of the seven documented modes is accepted with arbitrary other content.
  const std::vector<std::string> modes = {"policy",          "text2image",  "text2video",
                                          "image2video",     "video2video", "forward_dynamics",
                                          "inverse_dynamics"};
  for (const std::string& mode : modes) {
    HttpReply reply = call("POST", "/v1/cosmos/nvidia/cosmos3-nano",
                           R"({"model_mode": ")" + mode + R"(", "prompt": {"a": [1, 2.5]}})");
    EXPECT_EQ(reply.status, 200u) << mode << ": " << body_text(reply);
  }
  // Whatever the client put in "model", or nothing, the route's model goes to rotation; the
  // upstream path names it, so the body arrives without it.
  for (const char* model : {R"("model": "other", )", R"("model": 42, )", ""}) {
    SCOPED_TRACE(model);
    HttpReply reply = call("POST", "/v1/cosmos/nvidia/cosmos3-nano",
                           std::string("{") + model + R"("model_mode": "text2video", "seed": 7})");
    EXPECT_EQ(reply.status, 200u) << body_text(reply);
    EXPECT_EQ(reply.headers.get("nvcf-reqid"), "inv-1");
    // No profile header was sent, so the active profile "nv" serves the call.
    EXPECT_EQ(reply.headers.get("x-router-account-profile"), "nv");
    const auto requests = upstream_.requests();
    ASSERT_FALSE(requests.empty());
    const auto& sent = requests.back();
    // The upstream path is the route path without its /v1 prefix.
    EXPECT_EQ(sent.path, "/cosmos/nvidia/cosmos3-nano");
    // The body sent upstream is the client's with "model" removed and nothing else changed.
    EXPECT_EQ(parse_fixture(sent.body),
              parse_fixture(R"({"model_mode": "text2video", "seed": 7})"));
  }
}

TEST_F(MediaHandlers, OcrNeedsANonEmptyInputArray) {
  // Arrays that are empty, values of other types, and a top-level array that wraps a valid object
  // are all refused.
  for (const char* body : {R"({"input": []})", R"({"input": "x"})", R"({"input": {}})",
                           R"({"input": null})", "{}", R"([{"input": [1]}])"}) {
    SCOPED_TRACE(body);
    expect_refused(call("POST", "/v1/cv/nvidia/nemotron-ocr-v2", body),
                   "OCR requires a nonempty input array");
  }
  EXPECT_TRUE(upstream_.requests().empty());

  HttpReply reply =
      call("POST", "/v1/cv/nvidia/nemotron-ocr-v2", R"({"model": [], "input": [null], "k": 1})");
  EXPECT_EQ(reply.status, 200u) << body_text(reply);
  EXPECT_EQ(body_text(reply), R"({"ok":1})");
  const auto requests = upstream_.requests();
  ASSERT_FALSE(requests.empty());
  const auto& sent = requests.back();
  EXPECT_EQ(sent.path, "/cv/nvidia/nemotron-ocr-v2");
  EXPECT_EQ(parse_fixture(sent.body), parse_fixture(R"({"input": [null], "k": 1})"));
}

TEST_F(MediaHandlers, PollTakesACanonicalInvocationIdAsSent) {
  const std::string lower = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  struct Case {
    std::string segment;
    std::string polled;  // the id the upstream is asked about
  } passing[] = {
      {std::string(kInvocationId), std::string(kInvocationId)},
      {lower, lower},
      {"3F2504E0%2D4F89-11d3-9a0c-0305E82C3301", "3F2504E0-4F89-11d3-9a0c-0305E82C3301"},
  };
  for (const Case& c : passing) {
    // A GET body is ignored and not forwarded.
    HttpReply reply = call("GET", "/v1/media/requests/" + c.segment, R"({"ignored": true})");
    EXPECT_EQ(reply.status, 200u) << c.segment << ": " << body_text(reply);
    const auto requests = upstream_.requests();
    ASSERT_FALSE(requests.empty());
    const auto& sent = requests.back();
    EXPECT_EQ(sent.method, "GET");
    // Polls go to the status path with the decoded id appended.
    EXPECT_EQ(sent.path, "/v2/nvcf/pexec/status/" + c.polled);
    EXPECT_TRUE(sent.body.empty());
  }

  const std::size_t before = upstream_.requests().size();
  // Refused forms: no hyphens, braces, a misplaced hyphen, a non-hex digit, a digit too many or
  // too few, an encoded slash, and a plus in place of a hyphen.
  for (const char* segment :
       {"3F2504E04F8911D39A0C0305E82C3301", "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}",
        "3F2504E-04F89-11D3-9A0C-0305E82C3301", "3F2504E0-4F89-11D3-9A0C-0305E82C330g",
        "3F2504E0-4F89-11D3-9A0C-0305E82C33011", "3F2504E0-4F89-11D3-9A0C-0305E82C330",
        "3F2504E0-4F89-11D3-9A0C-0305E82C33%2F", "3F2504E0+4F89-11D3-9A0C-0305E82C3301"}) {
    SCOPED_TRACE(segment);
    expect_refused(call("GET", std::string("/v1/media/requests/") + segment),
                   "Expected NVIDIA invocation UUID");
  }
  // A 5,000-character segment gets the same refusal as any other malformed id.
  expect_refused(call("GET", "/v1/media/requests/" + std::string(5000, 'a')),
                 "Expected NVIDIA invocation UUID");
  // %FF decodes to a byte that is not valid UTF-8, so URL decoding fails first, with a plain-text
  // error instead of the JSON refusal.
  HttpReply not_utf8 = call("GET", "/v1/media/requests/%FF");
  EXPECT_EQ(not_utf8.status, 400u);
  EXPECT_TRUE(not_utf8.text().starts_with("Invalid URL: ")) << not_utf8.text();
  // An empty segment, extra segments or no segment at all do not match the route, giving 404.
  for (const char* path : {"/v1/media/requests/", "/v1/media/requests//x", "/v1/media/requests/a/b",
                           "/v1/media/requests"}) {
    EXPECT_EQ(call("GET", path).status, 404u) << path;
  }
  // None of these refused polls reached the upstream.
  EXPECT_EQ(upstream_.requests().size(), before);
}

TEST_F(MediaHandlers, PollRedirectMeansTheResultIsReadyForDownload) {
  const std::string path = "/v1/media/requests/" + std::string(kInvocationId);
  struct Case {
    platform::Headers headers;
    Json location;
  } cases[] = {
      {{{"location", "https://assets.example/r/1"}}, "https://assets.example/r/1"},
      {{}, nullptr},
  };
  // For each case, an upstream 302 becomes a 200 whose body carries the location, or null when the
  // upstream gave none, and no location header is passed on.
  for (Case& c : cases) {
    SCOPED_TRACE(platform::to_compact(c.location));
    upstream_.clear_rules();
    // Dropping the fixture's rules leaves the 302 as the only answer.
    upstream_.add_rule(testing::Rule{{}, testing::Reply{302, c.headers, ""}});
    HttpReply reply = call("GET", path);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(parse_fixture(body_text(reply)),
              (Json{{"location", c.location}, {"status", "download_required"}}));
    EXPECT_FALSE(reply.headers.get("location").has_value());
    const auto records = router_->records();
    ASSERT_FALSE(records.empty());
    // The redirect is recorded as a successful attempt.
    EXPECT_EQ(records.back().outcome, telemetry::AttemptOutcome::kSuccess);
  }
}

TEST_F(MediaHandlers, PollOverAPoolNamesItsAccount) {
  const std::string path = "/v1/media/requests/" + std::string(kInvocationId);
  // "pooled" spans two accounts, so without x-nvidia-account-profile the poll is refused as
  // account_pin_required before anything goes upstream.
  HttpReply unpinned = call("GET", path, "", {{"x-nvidia-connection-profile", "pooled"}});
  EXPECT_EQ(unpinned.status, 400u);
  EXPECT_EQ(parse_fixture(unpinned.text())["error"]["code"], "account_pin_required");
  EXPECT_TRUE(upstream_.requests().empty());

  // Pinning nv-b, a member of the pool, sends the poll with that account's key and names nv-b in
  // the reply.
  HttpReply pinned =
      call("GET", path, "",
           {{"x-nvidia-connection-profile", "pooled"}, {"x-nvidia-account-profile", "nv-b"}});
  EXPECT_EQ(pinned.status, 200u) << body_text(pinned);
  EXPECT_EQ(pinned.headers.get("x-router-account-profile"), "nv-b");
  const auto requests = upstream_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().headers.get("authorization").value_or(""),
            "Bearer " + std::string(testing::kKeyB));
}

TEST_F(MediaHandlers, OperationRoutesHandTheBodyOnUntouched) {
  struct Case {
    const char* route;
    const char* upstream_path;
    const char* body;
  } cases[] = {
      {"/v1/embeddings", "/embeddings", R"({"model": "m", "input": ["a"], "x_custom": {"a": 1}})"},
      {"/v1/ranking", "/ranking", R"({"model": "m", "query": {"text": "q"}, "x_custom": 2})"},
      {"/v1/chat/completions", "/chat/completions",
       R"({"model": "m", "messages": [{"role": "user", "content": "hi"}], "x_custom": 3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    HttpReply reply = call("POST", c.route, c.body);
    EXPECT_EQ(reply.status, 200u) << body_text(reply);
    EXPECT_EQ(reply.headers.get("x-router-model"), "m");
    // No rotation header is set on these routes.
    EXPECT_EQ(reply.headers.get("x-router-model-rotation"), std::nullopt);
    const auto requests = upstream_.requests();
    ASSERT_FALSE(requests.empty());
    const auto& sent = requests.back();
    EXPECT_EQ(sent.path, c.upstream_path);
    // The upstream receives the same JSON the client sent, model included.
    EXPECT_EQ(parse_fixture(sent.body), parse_fixture(c.body));

    // Not a request object: rotation's own refusal, in the router's form.
    HttpReply refused = call("POST", c.route, "[]");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.text(),
              R"({"error":{"code":"invalid_request","message":"Expected JSON object with model",)"
              R"("param":null,"type":"api_error"},"error_details":{"code":"invalid_request",)"
              R"("completion_state":"rejected","http_status":400,"retryable":false}})");
    EXPECT_EQ(refused.headers.get("x-should-retry"), "false");
  }
  // Exactly one upstream request per case, so none of the refused "[]" bodies was sent.
  EXPECT_EQ(upstream_.requests().size(), std::size(cases));
}

TEST_F(MediaHandlers, InProcessCopyAnswersLikeTheServedTable) {
  // A served router built over the same shared state, to compare against the in-process copy.
  platform::Router served = build_served_router(router_->shared_state(), "18082");
  const std::string poll = "/v1/media/requests/" + std::string(kInvocationId);
  struct Case {
    const char* method;
    std::string path;
    const char* body;
  } cases[] = {
      {"POST", "/v1/embeddings", "[]"},
      {"POST", "/v1/ranking", "{} x"},
      {"POST", "/v1/cosmos/nvidia/cosmos3-nano", "{}"},
      {"POST", "/v1/cv/nvidia/nemotron-ocr-v2", "{}"},
      {"GET", "/v1/media/requests/nope", ""},
      {"PUT", poll, ""},
      {"GET", "/v1/embeddings", ""},
      {"POST", "/v1/unknown", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Each case is sent with and without x-api-key, so authentication refusals must match as well.
    for (const bool keyed : {true, false}) {
      // Builds a separate but identical request for each table from the same inputs.
      auto request = [&] {
        HttpRequest r;
        r.method = c.method;
        r.path = c.path;
        r.headers.add("content-type", "application/json");
        if (keyed) {
          r.headers.add("x-api-key", std::string(router_->state().router_key.view()));
        }
        r.body = c.body;
        return r;
      };
      HttpRequest for_copy = request();
      HttpRequest for_served = request();
      HttpReply from_copy = table_.dispatch(for_copy, nullptr);
      HttpReply from_served = served.dispatch(for_served, nullptr);
      EXPECT_EQ(from_copy.status, from_served.status);
      EXPECT_EQ(body_text(from_copy), body_text(from_served));
      // Comparing the allow header makes method refusals list the same methods on both tables.
      EXPECT_EQ(from_copy.headers.get("allow"), from_served.headers.get("allow"));
    }
  }
  // Every case was refused or unauthenticated, so nothing reached the upstream.
  EXPECT_TRUE(upstream_.requests().empty());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
