/*
 * Tests how the scheduler turns a profile connection and an operation into the upstream HTTP
 * request. The URL is chosen by provider, protocol and operation, headers by protocol and auth
 * mode, and the body is compact JSON. Most tests dispatch through a Dispatcher whose registry's
 * {UPSTREAM} base URLs point at a FakeUpstream, then read back the single request it received via
 * send_through. Others call build_upstream_request, upstream_request_url or dispatch_upstream
 * directly. The rest cover refusals that must happen before anything is sent: unsafe Gemini model
 * names, a stored credential bound to another origin, and a header value that holds a line break.
 */
#include "scheduler/upstream_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "credential_store/bindings.hpp"
#include "platform/url.hpp"
#include "support/dispatcher.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"

namespace pellorin::scheduler {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;
using testing::Dispatcher;
using testing::FakeUpstream;
using testing::parse_fixture;

// Covers each provider and protocol pairing. Profiles with a key read it from DISPATCH_KEY_A or
// DISPATCH_KEY_B, which the expectations below see as key-a and key-b. The three open profiles set
// auth_mode none, and model m routes to compat.
constexpr std::string_view kRegistry = R"({
  "requests_per_minute": 38,
  "profiles": {
    "compat": {"provider": "compatible", "base_url": "{UPSTREAM}/v1",
               "api_key_env": "DISPATCH_KEY_A"},
    "team": {"provider": "compatible", "base_url": "{UPSTREAM}/team",
             "api_key_env": "DISPATCH_KEY_A", "headers": {"x-org": "lab"},
             "header_env": {"x-team-token": "DISPATCH_KEY_B"}},
    "router": {"provider": "openrouter", "api_key_env": "DISPATCH_KEY_B"},
    "nv": {"provider": "nvidia", "account_id": "team-a", "api_key_env": "DISPATCH_KEY_A"},
    "gem": {"provider": "compatible", "base_url": "{UPSTREAM}/gem", "protocol": "gemini",
            "api_key_env": "DISPATCH_KEY_A"},
    "anth": {"provider": "compatible", "base_url": "{UPSTREAM}/anth", "protocol": "anthropic",
             "api_key_env": "DISPATCH_KEY_A"},
    "anth-pinned": {"provider": "compatible", "base_url": "{UPSTREAM}/pinned",
                    "protocol": "anthropic", "api_key_env": "DISPATCH_KEY_A",
                    "headers": {"anthropic-version": "2024-10-22"}},
    "open": {"provider": "compatible", "base_url": "{UPSTREAM}/open", "auth_mode": "none"},
    "open-anth": {"provider": "compatible", "base_url": "{UPSTREAM}/open-anth",
                  "protocol": "anthropic", "auth_mode": "none"},
    "open-gem": {"provider": "compatible", "base_url": "{UPSTREAM}/open-gem",
                 "protocol": "gemini", "auth_mode": "none"}
  },
  "models": {"m": {"connection_profile": "compat", "kind": "chat"}},
  "routing": {"admission_mode": "responsive"}
})";

// A minimal chat body shared by the cases. The helpers below copy it rather than change it.
const Json kChat = parse_fixture(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");

// Takes the body by value, so the caller's Json, such as kChat, is left as it was. The key is set
// or replaced on the copy.
Json with(Json body, std::string_view key, Json value) {
  body[std::string(key)] = std::move(value);
  return body;
}

Json without(Json body, std::string_view key) {
  body.erase(std::string(key));
  return body;
}

// Copies of what the fake recorded, so a result stays valid after later requests.
struct Sent {
  std::string method;
  std::string target;
  platform::Headers headers;
  std::string body;
};

// Dispatches once and gives what the fake upstream received.
std::optional<Sent> send_through(Dispatcher& dispatcher, FakeUpstream& upstream,
                                 std::string_view profile, const Operation& operation,
                                 const std::optional<Json>& body,
                                 const platform::Headers* client_headers = nullptr) {
  // Counting first lets the check demand exactly one new request, so a retry, a second attempt, or
  // nothing sent all fail the test.
  const std::size_t before = upstream.requests().size();
  auto reply =
      dispatcher.dispatch(dispatcher.connections({profile}), operation, body, client_headers);
  // EXPECT rather than ASSERT, so that an error reply still reaches the request count below and
  // shows how many requests went out.
  EXPECT_TRUE(reply.has_value()) << (reply ? "" : platform::to_compact(reply.error().body));
  const auto requests = upstream.requests();
  if (requests.size() != before + 1) {
    ADD_FAILURE() << "the fake saw " << requests.size() - before << " requests";
    return std::nullopt;
  }
  const auto& last = requests.back();
  return Sent{last.method, last.target, last.headers, last.body};
}

// Each case names a profile, an operation and a body, then the target path the fake must see,
// header values that must appear exactly once, and header names that must be missing.
TEST(UpstreamRequest, ComposesUrlHeadersAndBodyByProviderAndProtocol) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Reply{200, {{"content-type", "application/json"}}, "{}"}});
  Dispatcher dispatcher(std::string(kRegistry), upstream.url());
  // The client's own anthropic-version and beta header. These show which client headers a messages
  // operation forwards, and when a profile's pinned version overrides them.
  const platform::Headers client = {{"anthropic-beta", "tools-2024"},
                                    {"anthropic-version", "2023-01-01"}};
  // None of these may go out for an auth_mode none profile, not even the default anthropic-version
  // that an Anthropic-protocol chat otherwise gets.
  const std::vector<std::string> auth_headers = {"authorization", "x-goog-api-key", "x-api-key",
                                                 "anthropic-version"};

  struct Case {
    std::string_view profile;
    Operation operation;
    std::optional<Json> body;
    const platform::Headers* client;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // expected values
    std::vector<std::string> absent;
  };
  // Worked targets: compat appends /chat/completions to {UPSTREAM}/v1, and router lands at
  // /chat/completions with no base path. gem puts the model in the path: models/m stays models/m,
  // org/model-1 becomes models/org/model-1, and stream true picks :streamGenerateContent?alt=sse.
  // anth chat posts to /messages with 2023-06-01. In messages operations, anth-pinned's 2024-10-22
  // wins over the client's 2023-01-01, while plain anth forwards the client's.
  const std::vector<Case> cases = {
      {"compat",
       OperationKind::kChat,
       kChat,
       nullptr,
       "/v1/chat/completions",
       {{"authorization", "Bearer key-a"}, {"content-type", "application/json"}},
       {"x-api-key", "x-goog-api-key"}},
      {"team",
       OperationKind::kChat,
       kChat,
       nullptr,
       "/team/chat/completions",
       {{"authorization", "Bearer key-a"}, {"x-org", "lab"}, {"x-team-token", "key-b"}},
       {}},
      {"router",
       OperationKind::kChat,
       kChat,
       nullptr,
       "/chat/completions",
       {{"authorization", "Bearer key-b"}},
       {}},
      {"gem",
       OperationKind::kChat,
       with(with(kChat, "model", "models/m"), "stream", true),
       nullptr,
       "/gem/models/m:streamGenerateContent?alt=sse",
       {{"x-goog-api-key", "key-a"}},
       {"authorization"}},
      {"gem",
       OperationKind::kChat,
       with(kChat, "model", "models/m"),
       nullptr,
       "/gem/models/m:generateContent",
       {},
       {}},
      {"gem",
       OperationKind::kChat,
       with(kChat, "model", "org/model-1"),
       nullptr,
       "/gem/models/org/model-1:generateContent",
       {},
       {}},
      {"anth",
       OperationKind::kChat,
       with(kChat, "max_tokens", 5),
       nullptr,
       "/anth/messages",
       {{"x-api-key", "key-a"}, {"anthropic-version", "2023-06-01"}},
       {"authorization"}},
      {"anth-pinned",
       OperationKind::kMessages,
       parse_fixture(R"({"model":"m","max_tokens":5,"messages":[]})"),
       &client,
       "/pinned/messages",
       {{"anthropic-version", "2024-10-22"}, {"anthropic-beta", "tools-2024"}},
       {}},
      {"anth",
       OperationKind::kMessages,
       parse_fixture(R"({"model":"m","max_tokens":5,"messages":[]})"),
       &client,
       "/anth/messages",
       {{"anthropic-version", "2023-01-01"}, {"anthropic-beta", "tools-2024"}},
       {}},
      {"open", OperationKind::kChat, kChat, nullptr, "/open/chat/completions", {}, auth_headers},
      {"open-anth",
       OperationKind::kChat,
       with(kChat, "max_tokens", 5),
       nullptr,
       "/open-anth/messages",
       {},
       auth_headers},
      {"open-gem",
       OperationKind::kChat,
       kChat,
       nullptr,
       "/open-gem/models/m:generateContent",
       {},
       auth_headers},
      {"nv",
       Operation(OperationKind::kMediaPoll, "abc"),
       std::nullopt,
       nullptr,
       "/v2/nvcf/pexec/status/abc",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.target);
    auto sent = send_through(dispatcher, upstream, c.profile, c.operation, c.body, c.client);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->target, c.target);
    for (const auto& [name, value] : c.headers) {
      // get_all must hold exactly one value, so a header must not be sent twice. For example, the
      // client's and the profile's anthropic-version must not both appear.
      EXPECT_EQ(sent->headers.get_all(name), std::vector<std::string_view>{value}) << name;
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(sent->headers.contains(name)) << name;
    // A body means POST. The bodiless NVIDIA media poll must go out as GET with an empty body.
    if (c.body) {
      EXPECT_EQ(sent->method, "POST");
    } else {
      EXPECT_EQ(sent->method, "GET");
      EXPECT_EQ(sent->body, "");
    }
  }
}

// The profile's key and its headers, some read from the environment, stay secrets until the
// client writes its header lines: no plain text member of the request carries them.
TEST(UpstreamRequest, CredentialAndProfileHeadersAreHeldAsSecrets) {
  FakeUpstream upstream;
  Dispatcher dispatcher(std::string(kRegistry), upstream.url());
  // The body is passed as a shared string so the request can carry it without its plain body
  // member holding the text.
  const UpstreamBodyText body = std::make_shared<const std::string>(platform::to_compact(kChat));
  using Secrets = std::map<std::string, std::string>;
  // team's static x-org value is held as a secret along with its key and env-read token. Gemini
  // and Anthropic keys go under their own header names, and open has no secrets at all.
  const std::vector<std::pair<std::string_view, Secrets>> cases = {
      {"team", {{"authorization", "Bearer key-a"}, {"x-org", "lab"}, {"x-team-token", "key-b"}}},
      {"gem", {{"x-goog-api-key", "key-a"}}},
      {"anth", {{"x-api-key", "key-a"}}},
      {"open", {}},
  };
  for (const auto& [profile, expected] : cases) {
    SCOPED_TRACE(profile);
    const auto connections = dispatcher.connections({profile});
    // Builds without dispatching, with an arbitrary target URL. Only the split between plain and
    // secret headers matters here.
    auto request =
        build_upstream_request(connections.front(), dispatcher.snapshot().view,
                               upstream.url() + "/x", OperationKind::kChat, body, nullptr);
    ASSERT_TRUE(request);
    Secrets secrets;
    for (const platform::SecretHeader& header : request->secret_headers) {
      secrets.emplace(header.name, header.value.view());
    }
    EXPECT_EQ(secrets, expected);
    // Both keys are searched for in every plain header value and in the method, URL, body and
    // shared body text. None of them may hold either key.
    for (const std::string_view key : {testing::kKeyA, testing::kKeyB}) {
      for (const auto& [name, value] : request->headers) {
        EXPECT_EQ(value.find(key), std::string::npos) << name;
      }
      // Checked before the loop below dereferences it.
      ASSERT_NE(request->shared_body, nullptr);
      for (const std::string* text : std::initializer_list<const std::string*>{
               &request->method, &request->url, &request->body, request->shared_body.get()}) {
        EXPECT_EQ(text->find(key), std::string::npos) << *text;
      }
    }
  }
}

// The chat body goes out as to_compact of the prepared request. The expected text below shows keys
// written in sorted order.
TEST(UpstreamRequest, ChatBodyIsThePreparedRequestAsCompactJson) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Reply{200, {}, "{}"}});
  Dispatcher dispatcher(std::string(kRegistry), upstream.url());
  const Json body = parse_fixture(R"({"model": "m", "max_tokens": 7,
      "messages": [{"role": "user", "content": "hi"}]})");
  auto sent = send_through(dispatcher, upstream, "compat", OperationKind::kChat, body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->body, platform::to_compact(body));

  // Reasoning metadata from an earlier reply is turned back into the provider's own field.
  const Json replayed = parse_fixture(R"({"model": "m", "messages": [
      {"role": "assistant", "content": "x", "reasoning_content": "why",
       "provider_content": {"protocol": "chat_completions",
                            "parts": [{"type": "reasoning_field", "field": "reasoning"}]}}]})");
  // The reasoning_content value moves to the field named in provider_content's reasoning_field
  // part, here reasoning. provider_content itself is not sent.
  auto adapted = send_through(dispatcher, upstream, "compat", OperationKind::kChat, replayed);
  ASSERT_TRUE(adapted);
  EXPECT_EQ(adapted->body,
            R"({"messages":[{"content":"x","reasoning":"why","role":"assistant"}],"model":"m"})");
}

// The Dispatcher's upstream URL ends in /v1//. Both endpoints are appended to the base with the
// trailing slashes removed, so neither target gets repeated slashes.
TEST(UpstreamRequest, NvidiaBaseDropsTrailingSlashesOfTheUpstreamUrl) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Reply{200, {}, "{}"}});
  Dispatcher dispatcher(std::string(kRegistry), upstream.url() + "/v1//");
  auto sent = send_through(dispatcher, upstream, "nv", OperationKind::kChat, kChat);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->target, "/v1/chat/completions");
  auto ocr = send_through(dispatcher, upstream, "nv", OperationKind::kOcr, kChat);
  ASSERT_TRUE(ocr);
  EXPECT_EQ(ocr->target, "/v1/cv/nvidia/nemotron-ocr-v2");
}

// A default-constructed ProfileConnection is treated as NVIDIA. The NVIDIA base URL is passed as
// the upstream, and the expected URLs show that OCR, Cosmos and media poll use fixed hosts of
// their own rather than that base.
TEST(UpstreamRequest, DefaultUpstreamChoosesTheFixedEndpoints) {
  config::ProfileConnection nvidia;
  config::ProfileConnection openrouter;
  openrouter.provider_kind = config::ProviderKind::kOpenRouter;
  config::ProfileConnection gemini;  // and a request without a model
  gemini.provider_kind = config::ProviderKind::kCompatible;
  gemini.protocol = provider_protocols::ProviderProtocol::kGemini;
  gemini.base_url = "https://gem.example/v1";
  const std::string_view upstream = credential_store::kNvidiaBaseUrl;
  const std::string nvidia_base(upstream);
  struct Case {
    const config::ProfileConnection* connection;
    Operation operation;
    std::string url;
  };
  const Case cases[] = {
      {&openrouter, OperationKind::kChat, "https://openrouter.ai/api/v1/chat/completions"},
      {&nvidia, OperationKind::kChat, nvidia_base + "/chat/completions"},
      {&nvidia, OperationKind::kOcr, "https://ai.api.nvidia.com/v1/cv/nvidia/nemotron-ocr-v2"},
      {&nvidia, OperationKind::kCosmos, "https://ai.api.nvidia.com/v1/cosmos/nvidia/cosmos3-nano"},
      {&nvidia, Operation(OperationKind::kMediaPoll, "abc"),
       "https://api.nvcf.nvidia.com/v2/nvcf/pexec/status/abc"},
      {&gemini, OperationKind::kChat, "https://gem.example/v1/models/:generateContent"},
  };
  for (const Case& c : cases) {
    // Only the Gemini case drops the model, to check the empty-name path. The other cases send
    // kChat unchanged.
    const Json body = c.connection == &gemini ? without(kChat, "model") : kChat;
    auto url = upstream_request_url(*c.connection, upstream, c.operation, &body);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(*url, c.url);
  }
}

// Each model name would leave or alter its path segment through dot segments, empty or edge
// slashes, an encoded slash, a backslash, a query or fragment mark, a space, a non-ASCII byte or a
// control byte. models/m and org/model-1 above stay accepted.
TEST(UpstreamRequest, GeminiModelThatWouldLeaveItsPathIsRefusedBeforeAnythingIsSent) {
  FakeUpstream upstream;
  Dispatcher dispatcher(std::string(kRegistry), upstream.url());
  const auto gem = dispatcher.connections({"gem"});
  for (const char* model : {"a/../b?c#d", "..", "models/./x", "a//b", "a/", "/a", "a%2Fb", "a\\b",
                            "a?b", "a#b", "a b", "caf\xC3\xA9", "a\x01"}) {
    SCOPED_TRACE(model);
    const Json body = with(kChat, "model", model);
    // The URL builder refuses on its own, and dispatch then turns the same refusal into a 400
    // invalid_request carrying kUnsafeGeminiModelMessage.
    auto url = upstream_request_url(gem.front(), upstream.url(), OperationKind::kChat, &body);
    ASSERT_FALSE(url);
    auto reply = dispatcher.dispatch(gem, OperationKind::kChat, body);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().status, 400u);
    EXPECT_EQ(reply.error().body["error"]["code"], "invalid_request");
    EXPECT_EQ(reply.error().body["error"]["message"], kUnsafeGeminiModelMessage);
  }
  // A refusal at this stage sends nothing to the fake and writes no dispatch record.
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(dispatcher.records().empty());
}

// The fake replies with its own x-router-correlation-id. The reply must carry exactly one, and it
// must be the router's value, matching the open record's correlation_id.
TEST(UpstreamRequest, RouterCorrelationIdReplacesTheProvidersOwn) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Reply{200, {{"x-router-correlation-id", "forged"}}, "{}"}});
  Dispatcher dispatcher(std::string(kRegistry), upstream.url());
  auto reply = dispatcher.dispatch(dispatcher.connections({"compat"}), OperationKind::kChat, kChat);
  ASSERT_TRUE(reply);
  const auto ids = reply->headers.get_all("x-router-correlation-id");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0], "forged");
  EXPECT_EQ(reply->hold.guard->open_record()->correlation_id, ids[0]);
}

TEST(UpstreamRequest, StoredCredentialBoundToAnotherOriginIsNeverSent) {
  FakeUpstream upstream;
  Dispatcher dispatcher(std::string(kRegistry), upstream.url());
  // Connections are resolved before the registry edit, and only the edited registry is handed to
  // dispatch_upstream, so the binding check sees the new api_key_store entry.
  const auto compat = dispatcher.connections({"compat"});
  // The registry now binds the profile's stored key to another endpoint's origin.
  Json registry = dispatcher.registry();
  registry["profiles"]["compat"]["api_key_store"] = {
      {"entry", "twcred_0123456789abcdef0123456789abcdef"},
      {"provider_id", "compatible"},
      {"provider_origin", "https://elsewhere.example"}};
  auto reply = dispatch_upstream(DispatchRequest{.candidates = compat,
                                                 .site = dispatcher.site(),
                                                 .registry = config::RegistryView(registry),
                                                 .operation = OperationKind::kChat,
                                                 .body = &kChat,
                                                 .cancel = platform::CancelToken::never()});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().reply.status, 503u);
  EXPECT_EQ(reply.error().reply.body["error"]["code"], "credential_binding_mismatch");
  EXPECT_TRUE(upstream.requests().empty());
}

TEST(UpstreamRequest, HeaderValueWithAControlByteFailsAsATransportFailure) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Reply{200, {}, "{}"}});
  Dispatcher dispatcher(std::string(kRegistry), upstream.url());
  auto compat = dispatcher.connections({"compat"});
  // The CR LF in this value would start a new header line if written as is.
  compat.front().extra_headers.insert_or_assign("x-team",
                                                platform::SecretString("a\r\nx-injected: 1"));
  // The request is refused before any bytes reach the fake, and the refusal is reported as a 502
  // connection_failed rather than as a client error.
  auto reply = dispatcher.dispatch(compat, OperationKind::kChat, kChat);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().status, 502u);
  EXPECT_EQ(reply.error().body["error"]["code"], "connection_failed");
  EXPECT_TRUE(upstream.requests().empty());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::scheduler
