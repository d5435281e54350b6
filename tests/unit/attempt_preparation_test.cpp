/*
 * Tests the step that turns a planned request into a prepared attempt: which refusal wins when
 * several apply, what each route passes upstream, the byte and length limits on names that become
 * reply headers, and where an image limit comes from (configuration, a saved observation or a
 * cached catalog). Tests run against a DispatchRouter built from kRegistry and a FakeUpstream
 * whose recorded requests show whether anything was dispatched. prepare stops before dispatch,
 * sent also dispatches, and ImagePolicy calls the image policy directly on a registry held in
 * memory.
 */
#include "main/attempt/attempt_preparation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/model_limits.hpp"
#include "discovery/discovery_state.hpp"
#include "main/attempt/image_policy.hpp"
#include "main/observe/image_limit_learning.hpp"
#include "main/request/provider_catalog.hpp"
#include "platform/files.hpp"
#include "support/chat_requests.hpp"
#include "support/dispatch_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/planned_context.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Headers;
using platform::Json;
using scheduler::Operation;
using scheduler::OperationKind;
using testing::chat;
using testing::chat_with_images;
using testing::DispatchRouter;
using testing::FakeUpstream;
using testing::kUserText;
using testing::parse_fixture;

// NVIDIA accounts (nv-b active; nv-a pooled with a member whose key is not set), an NVIDIA
// profile speaking Anthropic Messages, an NVIDIA profile named "local-llama", a compatible
// endpoint, an OpenRouter profile and a compatible profile whose name holds a tab.
constexpr std::string_view kRegistry = R"({
  "requests_per_minute": 38,
  "active_profile": "nv-b",
  "manage_image_history": true,
  "profiles": {
    "nv-a": {"provider": "nvidia", "account_id": "team-a", "api_key_env": "DISPATCH_KEY_A"},
    "nv-b": {"provider": "nvidia", "account_id": "team-b", "api_key_env": "DISPATCH_KEY_B"},
    "nv-gone": {"provider": "nvidia", "account_id": "team-d", "api_key_env": "ATTEMPT_NO_KEY"},
    "nv-claude": {"provider": "nvidia", "protocol": "anthropic", "account_id": "team-c",
                  "api_key_env": "DISPATCH_KEY_C"},
    "local-llama": {"provider": "nvidia", "account_id": "team-l", "api_key_env": "DISPATCH_KEY_C"},
    "compat": {"provider": "compatible", "base_url": "{UPSTREAM}/v1",
               "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 0},
    "free": {"provider": "openrouter", "api_key_env": "DISPATCH_KEY_B"},
    "tabbed\tname": {"provider": "compatible", "base_url": "{UPSTREAM}/tab",
                     "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 0}
  },
  "models": {
    "m": {"connection_profile": "nv-b", "kind": "chat",
          "options": {"temperature": 0.5, "max_tokens": 64,
                      "chat_template_kwargs": {"thinking": true, "style": "short"}}},
    "vis": {"connection_profile": "nv-b", "vision": true,
            "provider_limits": {"images_per_request": 1}},
    "open": {"connection_profile": "nv-b"},
    "blind": {"connection_profile": "nv-b", "vision": false},
    "claude": {"connection_profile": "nv-claude",
               "provider_limits": {"reasoning_efforts": ["low", "high"]}},
    "c-model": {"connection_profile": "compat", "options": {"top_p": 0.9}},
    "or-model": {"connection_profile": "free"}
  },
  "routing": {"admission_mode": "responsive",
              "profile_pools": {"nv-a": ["nv-a", "nv-gone", "nv-b"]}}
})";

// Every test gets a fresh upstream and router, so recorded requests and the state directory start
// empty each time.
class AttemptPreparation : public ::testing::Test {
 protected:
  AttemptPreparation() {
    // A catch-all 200 JSON reply makes every dispatch in these tests succeed unless a test clears
    // the rules, as the catalog test does.
    upstream_.add_rule(testing::Rule{
        {}, testing::Reply{200, {{"content-type", "application/json"}}, R"({"id": "r"})"}});
  }

  std::expected<PreparedAttempt, ErrorReply> prepare(Operation endpoint, Json body,
                                                     Headers headers = {}) {
    // Planning can already refuse. Its error has the same ErrorReply type, so expect_error checks
    // planning and preparation refusals the same way.
    auto context = testing::planned_context(router_->shared_state(), endpoint, std::move(body),
                                            std::move(headers));
    if (!context) return std::unexpected(std::move(context.error()));
    // Nothing is dispatched here. The upstream sees only what preparation fetches on its own, such
    // as a catalog GET.
    return prepare_completion_attempt(*context);
  }

  // Prepares and dispatches; gives the request the provider saw.
  testing::RecordedRequest sent(Operation endpoint, Json body, Headers headers = {}) {
    // value() throws if planning refuses, so sent is only for requests expected to plan. The
    // context stays alive across preparation and dispatch because both take it.
    RequestContext request = testing::planned_context(router_->shared_state(), endpoint,
                                                      std::move(body), std::move(headers))
                                 .value();
    auto prepared = prepare_completion_attempt(request);
    EXPECT_TRUE(prepared.has_value()) << platform::to_compact(prepared.error().body);
    // An empty RecordedRequest lets the caller's field checks fail instead of crashing. The
    // failure has already been recorded above.
    if (!prepared) return {};
    auto reply = dispatch_prepared_attempt(*prepared, request);
    EXPECT_TRUE(reply.has_value()) << platform::to_compact(reply.error().reply.body);
    const auto requests = upstream_.requests();
    EXPECT_FALSE(requests.empty());
    // The upstream keeps every request of the test, so back() is the one this call just
    // dispatched.
    return requests.empty() ? testing::RecordedRequest{} : requests.back();
  }

  // Makes the saved image-limit observations unreadable.
  void break_observation_store() {
    // The key names no scope and the value is a bare number, not an observation object. Any path
    // that reads the store then fails with 503 image_policy_unavailable, as at 816, so a passing
    // test proves the store was never read.
    Json document = parse_fixture(R"({"observed_images": {"not-a-key": 3}})");
    // The discovery state file in the router's state directory is overwritten. This is the file
    // the image policy reads observations from.
    std::ofstream(platform::join_path(router_->state_dir(), discovery::kDiscoveryStateFileName))
        << platform::to_compact(document);
  }

  // upstream_ is declared before router_ and so is built first. router_'s initializer needs
  // upstream_.url(), so the two must stay in this order.
  FakeUpstream upstream_;
  std::unique_ptr<DispatchRouter> router_ =
      std::make_unique<DispatchRouter>(std::string(kRegistry), upstream_.url());
};

void expect_error(const std::expected<PreparedAttempt, ErrorReply>& result, unsigned status,
                  std::string_view code, std::string_view message) {
  // gtest streams the message only when the assertion fails, so result-> is dereferenced only when
  // a result exists. ASSERT returns from this helper only, not from the calling test.
  ASSERT_FALSE(result.has_value()) << "prepared for " << result->model_id;
  EXPECT_EQ(result.error().status, status);
  EXPECT_EQ(result.error().body["error"]["code"], code);
  EXPECT_EQ(result.error().body["error"]["message"], message);
}

// Each case breaks more than one rule, and the expected error shows which check runs first. A
// non-object body beats everything else. An empty messages array beats a null stream. The
// token-counting and route checks beat a bad body. The vision check for a text-only model beats
// the broken observation store.
TEST_F(AttemptPreparation, RefusalsComeInOrderAndTheFirstWins) {
  struct Case {
    const char* name;
    OperationKind endpoint;
    Json body;
    Headers headers;
    unsigned status;
    const char* code;
    const char* message;
  };
  // Header names select the path: x-nvidia-connection-profile picks a connection profile,
  // x-local-nvidia-profile must agree with the body's model, and x-nvidia-account-profile pins an
  // account within a pool.
  const Case cases[] = {
      {"body is an array",
       OperationKind::kChat,
       parse_fixture("[]"),
       {},
       400,
       "invalid_request",
       "Expected JSON object with model"},
      {"model is a number, stream null",
       OperationKind::kChat,
       parse_fixture(R"({"model": 1, "messages": [], "stream": null})"),
       {},
       400,
       "invalid_request",
       "Expected JSON object with model"},
      {"a body of another type",
       OperationKind::kEmbeddings,
       parse_fixture(R"("m")"),
       {},
       400,
       "invalid_request",
       "Expected JSON object with model"},
      {"empty messages",
       OperationKind::kChat,
       parse_fixture(R"({"model": "m", "messages": [], "stream": null})"),
       {},
       400,
       "invalid_request",
       "messages must be a nonempty array"},
      {"token count refused before the body",
       OperationKind::kChatInputTokens,
       parse_fixture(R"({"model": "m", "messages": {}})"),
       {{"x-nvidia-connection-profile", "nv-claude"}},
       400,
       "unsupported_token_counting",
       "Exact token counting is available only for the configured local-llama chat-completions "
       "connection; no token estimate was substituted"},
      {"stream null",
       OperationKind::kChat,
       chat("m", R"(, "stream": null)"),
       {},
       400,
       "invalid_request",
       "stream must be boolean"},
      {"stream as text",
       OperationKind::kEmbeddings,
       parse_fixture(R"({"model": "m", "stream": "true"})"),
       {},
       400,
       "invalid_request",
       "stream must be boolean"},
      {"count on an NVIDIA local-llama",
       OperationKind::kMessagesCountTokens,
       chat("m"),
       {{"x-nvidia-connection-profile", "local-llama"}},
       400,
       "unsupported_token_counting",
       "Exact token counting is available only for the configured local-llama chat-completions "
       "connection; no token estimate was substituted"},
      {"OpenRouter before the body",
       OperationKind::kResponses,
       parse_fixture("[]"),
       {{"x-nvidia-connection-profile", "free"}},
       400,
       "unsupported_route",
       "OpenRouter free profile supports chat completions only"},
      {"profile header names another model",
       OperationKind::kChat,
       chat("m"),
       {{"x-local-nvidia-profile", "vis"}},
       400,
       "model_profile_error",
       "Model/profile mismatch"},
      {"a native request checked in chat terms",
       OperationKind::kMessages,
       parse_fixture(R"({"model": "claude", "max_tokens": 10, "messages": [{"role": "user",
         "content": "hi"}], "thinking": {"type": "disabled"}, "output_config": {"effort": "high"}})"),
       {{"x-nvidia-connection-profile", "nv-claude"}},
       400,
       "invalid_request",
       "Unsupported reasoning effort for selected model"},
      {"a text-only model skips the image read",
       OperationKind::kChat,
       chat_with_images("blind", 1),
       {},
       400,
       "invalid_request",
       "Selected model cannot read user-supplied images. Retrying the same conversation will not "
       "fix this. Use a vision-capable model or replace the image with an OCR/text description; "
       "the router has not analyzed the image."},
      {"unknown pinned profile",
       OperationKind::kChat,
       chat("m"),
       {{"x-nvidia-account-profile", "nv-z"}},
       400,
       "connection_config_error",
       "Pinned account profile is not a member of the selected pool"},
  };
  // The image cases must not depend on the saved limits.
  break_observation_store();
  // All cases share one router. That is safe here because no case dispatches or changes the
  // registry.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(prepare(c.endpoint, c.body, c.headers), c.status, c.code, c.message);
  }
  // Every refusal came before dispatch, and none needed a catalog fetch.
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(AttemptPreparation, WhatEachRoutePassesReachesTheProvider) {
  // Options sit under the client's members; chat_template_kwargs merge key by key.
  auto merged =
      sent(OperationKind::kChat,
           chat("m", R"(, "temperature": 0.9, "chat_template_kwargs": {"thinking": false})"));
  Json body = parse_fixture(merged.body);
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["temperature"], 0.9);
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["chat_template_kwargs"],
            parse_fixture(R"({"thinking": false, "style": "short"})"));

  // The header's name is the one resolved when it agrees with the body.
  body = parse_fixture(
      sent(OperationKind::kChat, chat("vis"), {{"x-local-nvidia-profile", "vis"}}).body);
  // With the header and body both naming "vis", the model passes unchanged.
  EXPECT_EQ(body["model"], "vis");

  // "messages": [] is fine where no chat is expected.
  body = parse_fixture(sent(OperationKind::kEmbeddings,
                            parse_fixture(R"({"model": "m", "messages": [], "input": "x"})"))
                           .body);
  // Embeddings get the model's options too (max_tokens 64), and the empty messages array is not
  // refused on this route.
  EXPECT_EQ(body["input"], "x");
  EXPECT_EQ(body["max_tokens"], 64);

  // Natively counted tokens pass on a Messages profile.
  body = parse_fixture(sent(OperationKind::kMessagesCountTokens, chat("claude"),
                            {{"x-nvidia-connection-profile", "nv-claude"}})
                           .body);
  // Token counting goes through on a profile that speaks the Messages protocol, unlike the
  // refusals in the case table above.
  EXPECT_EQ(body["model"], "claude");

  const auto media = sent(OperationKind::kOcr,
                          parse_fixture(R"({"model": "nvidia/nemotron-ocr-v2", "input": [1]})"));
  body = parse_fixture(media.body);
  // For OCR the "model" member is taken out of the body, while input passes unchanged.
  EXPECT_FALSE(body.contains("model"));
  EXPECT_EQ(body["input"], parse_fixture("[1]"));

  const auto poll = sent(Operation(OperationKind::kMediaPoll, "inv-7"),
                         parse_fixture(R"({"model": "nvidia/media-result"})"));
  // A media poll built with the id "inv-7" goes out as a GET with no body, and the id is the last
  // path segment.
  EXPECT_EQ(poll.method, "GET");
  EXPECT_TRUE(poll.body.empty());
  EXPECT_TRUE(poll.path.ends_with("/inv-7")) << poll.path;
}

TEST_F(AttemptPreparation, ACompatibleProfilePassesAnUnknownModelAsItIs) {
  const std::size_t before = upstream_.requests().size();
  const auto request = sent(OperationKind::kChat, chat("vendor/unknown", R"(, "top_k": 3)"),
                            {{"x-nvidia-connection-profile", "compat"}});
  // Exactly one more request means the dispatch alone. A compatible profile does no catalog lookup
  // for an unknown model.
  EXPECT_EQ(upstream_.requests().size(), before + 1);  // no catalog request
  const Json body = parse_fixture(request.body);
  // The body equals the client's exactly, top_k included, with no options added because the model
  // has no entry.
  EXPECT_EQ(body, parse_fixture(R"({"model": "vendor/unknown", "top_k": 3, "messages": [)" +
                                std::string(kUserText) + "]}"));
  // A configured model of the endpoint still gets its options.
  EXPECT_EQ(parse_fixture(sent(OperationKind::kChat, chat("c-model"),
                               {{"x-nvidia-connection-profile", "compat"}})
                              .body)["top_p"],
            0.9);
}

TEST_F(AttemptPreparation, AnUnreadableRegistryIsAConfigurationError) {
  // The registry file is rewritten after the router was built. The 503 shows that preparation
  // reads the file again for this request.
  std::ofstream(router_->state().config->registry_path()) << "{\"broken\": ";
  expect_error(prepare(OperationKind::kChat, chat("m")), 503, "configuration_error",
               "Invalid model registry JSON");
}

TEST_F(AttemptPreparation, TextsThatCannotBeReplyHeadersAreRefusedBeforeDispatch) {
  // Control bytes are refused: 0x01 here and 0x7F (DEL) next, since neither can appear in a reply
  // header value.
  expect_error(prepare(OperationKind::kChat, chat(R"(m\u0001)"),
                       {{"x-nvidia-connection-profile", "compat"}}),
               400, "invalid_request", "Invalid model identifier");
  expect_error(prepare(OperationKind::kChat, chat(R"(m\u007f)"),
                       {{"x-nvidia-connection-profile", "compat"}}),
               400, "invalid_request", "Invalid model identifier");
  // A tab is a header byte; so are bytes above 0x7E.
  EXPECT_TRUE(prepare(OperationKind::kChat, chat(R"(m\t\u00e9)"),
                      {{"x-nvidia-connection-profile", "compat"}})
                  .has_value());
  const auto tabbed = sent(OperationKind::kChat, chat("anything"),
                           {{"x-nvidia-connection-profile", "tabbed\tname"}});
  // A tab in a profile name is accepted too. The path comes from base_url {UPSTREAM}/tab plus
  // /chat/completions.
  EXPECT_EQ(tabbed.path, "/tab/chat/completions");

  FakeUpstream other;
  // A newline in a profile name and DEL in an account id both give connection_config_error. Each
  // registry gets its own router against a second upstream, which must stay untouched.
  for (const auto& [registry, message] :
       {std::pair{R"({"requests_per_minute": 38, "active_profile": "a\nb", "models": {},
          "profiles": {"a\nb": {"provider": "compatible", "base_url": "{UPSTREAM}/v1",
                                "api_key_env": "DISPATCH_KEY_A"}}})",
                  "Invalid profile header"},
        std::pair{R"({"requests_per_minute": 38, "active_profile": "p", "models": {},
          "profiles": {"p": {"provider": "compatible", "base_url": "{UPSTREAM}/v1",
                             "account_id": "acct\u007f", "api_key_env": "DISPATCH_KEY_A"}}})",
                  "Invalid account header"}}) {
    SCOPED_TRACE(message);
    DispatchRouter router{registry, other.url()};
    RequestContext request =
        testing::planned_context(router.shared_state(), OperationKind::kChat, chat("m")).value();
    auto prepared = prepare_completion_attempt(request);
    expect_error(prepared, 400, "connection_config_error", message);
  }
  EXPECT_TRUE(other.requests().empty());
}

// The server cannot write a header value longer than 65,533 bytes, so a longer model, profile or
// account name would be answered and billed upstream while the client got nothing. A model name
// the client made up is held to 4 KiB, so that the reply head stays one that clients read.
TEST_F(AttemptPreparation, TextsTooLongForAReplyHeaderAreRefusedBeforeDispatch) {
  // 65,533 is the longest header value the server writes. A model name absent from the registry is
  // held to 4,096 bytes instead.
  constexpr std::size_t kLongest = 65'533;
  constexpr std::size_t kLongestUnlisted = 4096;
  struct Case {
    std::string name;
    std::string model;
    bool listed;  // the registry holds the model
    std::string profile;
    std::string account;
    std::optional<std::pair<std::string, std::string>> refusal;  // code, message
  };
  const std::string longest(kLongest, 'x');
  const std::string over(kLongest + 1, 'x');
  const std::pair<std::string, std::string> bad_model{"invalid_request",
                                                      "Invalid model identifier"};
  const std::pair<std::string, std::string> bad_profile{"connection_config_error",
                                                        "Invalid profile header"};
  const std::pair<std::string, std::string> bad_account{"connection_config_error",
                                                        "Invalid account header"};
  // Each limit is tried at its bound, where the request is prepared and dispatched once, and one
  // byte over, where it is refused with nothing sent. Cases that do not test the model use the
  // unlisted name "m", which passes a compatible profile as it is.
  const std::vector<Case> cases = {
      {"unlisted model at its bound", std::string(kLongestUnlisted, 'u'), false, "p", "acct",
       std::nullopt},
      {"unlisted model one over", std::string(kLongestUnlisted + 1, 'u'), false, "p", "acct",
       bad_model},
      {"listed model at the bound", longest, true, "p", "acct", std::nullopt},
      {"listed model one over", over, true, "p", "acct", bad_model},
      {"profile at the bound", "m", false, longest, "acct", std::nullopt},
      {"profile one over", "m", false, over, "acct", bad_profile},
      {"account at the bound", "m", false, "p", longest, std::nullopt},
      {"account one over", "m", false, "p", over, bad_account},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh upstream per case keeps the request counts separate.
    FakeUpstream provider;
    provider.add_rule(testing::Rule{
        {}, testing::Reply{200, {{"content-type", "application/json"}}, R"({"id": "r"})"}});
    Json registry = parse_fixture(R"({"requests_per_minute": 38, "models": {}})");
    // The case's profile is made active, so a request without profile headers uses it.
    registry["active_profile"] = c.profile;
    registry["profiles"][c.profile] = {{"provider", "compatible"},
                                       {"base_url", "{UPSTREAM}/v1"},
                                       {"account_id", c.account},
                                       {"api_key_env", "DISPATCH_KEY_A"}};
    // Only listed cases get a model entry. Unlisted ones fall under the 4,096-byte bound.
    if (c.listed) registry["models"][c.model] = {{"connection_profile", c.profile}};
    DispatchRouter router{platform::to_compact(registry), provider.url()};
    RequestContext request =
        testing::planned_context(router.shared_state(), OperationKind::kChat, chat(c.model))
            .value();
    auto prepared = prepare_completion_attempt(request);
    // Dispatching only what was prepared means an accepted case shows exactly one upstream
    // request, and a refused one none.
    if (prepared) {
      auto reply = dispatch_prepared_attempt(*prepared, request);
      EXPECT_TRUE(reply.has_value()) << platform::to_compact(reply.error().reply.body);
    }
    if (c.refusal) {
      expect_error(prepared, 400, c.refusal->first, c.refusal->second);
      EXPECT_TRUE(provider.requests().empty());
    } else {
      ASSERT_TRUE(prepared.has_value()) << platform::to_compact(prepared.error().body);
      // Equal length shows the name was passed on whole, not cut to fit.
      EXPECT_EQ(prepared->model_id.size(), c.model.size());
      EXPECT_EQ(provider.requests().size(), 1u);
    }
  }
}

TEST_F(AttemptPreparation, ImagesOfAModelWithAKnownLimitNeverReadTheObservations) {
  // Neither request may read the store. "open" is asked with text only, and "vis" has
  // images_per_request 1 in its configuration.
  break_observation_store();
  auto text = prepare(OperationKind::kChat, chat("open"));
  ASSERT_TRUE(text.has_value()) << platform::to_compact(text.error().body);
  auto limited = prepare(OperationKind::kChat, chat_with_images("vis", 1));
  ASSERT_TRUE(limited.has_value()) << platform::to_compact(limited.error().body);
  // The limit in the prepared model entry is the configured one.
  EXPECT_EQ(limited->model_entry["provider_limits"]["images_per_request"], 1);
}

TEST_F(AttemptPreparation, UnreadableSavedLimitsStopAnImageRequestThatNeedsThem) {
  break_observation_store();
  // "open" has no configured limit, so an image request needs the saved observations, and an
  // unreadable store stops it with 503 before any dispatch.
  expect_error(prepare(OperationKind::kChat, chat_with_images("open", 1)), 503,
               "image_policy_unavailable",
               "The router could not read saved image limits for this endpoint. No inference was "
               "dispatched; text requests and models with configured image limits remain "
               "available.");
  EXPECT_TRUE(upstream_.requests().empty());
}

// Two images in an older user turn and one in the latest, for a model that takes one.
Json image_history_request(std::string_view model) {
  // The request ends up with three images and limit 1: two in the first user turn, an assistant
  // "ok", then one image in the last user turn.
  Json request = chat_with_images(model, 2);
  request["messages"].push_back(parse_fixture(R"({"role": "assistant", "content": "ok"})"));
  // The single user message of a one-image request becomes the latest turn.
  request["messages"].push_back(chat_with_images(model, 1)["messages"][0]);
  return request;
}

TEST_F(AttemptPreparation, AnObservedLimitInForceTrimsTheImageHistory) {
  // The observation key is scoped by upstream url, the nv-b connection and the model, so it must
  // be built the same way preparation builds it.
  auto connection = config::build_profile_connection(
      *router_->state().clients, config::RegistryView(router_->registry()), "nv-b", std::nullopt);
  ASSERT_TRUE(connection.has_value());
  const std::string key = image_limit_scope_key(router_->state().upstream_url, *connection, "open");
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto write_observation = [&](std::int64_t observed_at) {
    Json document = Json::object();
    document["observed_images"][key] = {
        {"images_per_request", 1}, {"observed_at", observed_at}, {"source", "provider_http_400"}};
    std::ofstream(platform::join_path(router_->state_dir(), discovery::kDiscoveryStateFileName))
        << platform::to_compact(document);
  };

  // An observation of 60 s ago limits "open" to one image per request.
  write_observation(now - 60);
  auto observed = prepare(OperationKind::kChat, image_history_request("open"));
  ASSERT_TRUE(observed.has_value()) << platform::to_compact(observed.error().body);
  // The entry records where the limit came from, and the history is trimmed: of the three images
  // the latest stays and the older two are omitted.
  EXPECT_EQ(observed->model_entry["image_limit_source"], "observed_provider_rejection");
  EXPECT_EQ(observed->model_entry["provider_limits"]["images_per_request"], 1);
  ASSERT_TRUE(observed->image_history.has_value());
  EXPECT_EQ(observed->image_history->omitted_images, 2u);
  EXPECT_EQ(config::count_image_parts(*observed->request), 1u);

  // A day later the observation is no longer in force: nothing limits the images.
  write_observation(now - 2 * 86400);
  auto expired = prepare(OperationKind::kChat, image_history_request("open"));
  ASSERT_TRUE(expired.has_value()) << platform::to_compact(expired.error().body);
  EXPECT_FALSE(expired->model_entry.contains("image_limit_source"));
  EXPECT_FALSE(expired->image_history.has_value());
  EXPECT_EQ(config::count_image_parts(*expired->request), 3u);
}

// The image policy on a registry a file could not hold.
class ImagePolicy : public AttemptPreparation {
 protected:
  // The connection is built from the given registry, not the file, so a test can set values a
  // registry file could not hold. The request is changed in place.
  std::expected<ImagePolicyResult, ErrorReply> apply(
      const Json& registry, Json& request, bool chat_like, std::string_view model = "vis",
      const platform::Clock& clock = platform::system_clock()) {
    auto connection = config::build_profile_connection(
        *router_->state().clients, config::RegistryView(registry), "nv-b", std::nullopt);
    EXPECT_TRUE(connection.has_value()) << connection.error();
    // With no catalog passed, a catalog limit can come only from the router's cache, as the
    // cached-catalog test seeds it.
    return apply_image_policy(ImagePolicyRequest{.state = router_->state(),
                                                 .registry = registry,
                                                 .connection = *connection,
                                                 .model_id = model,
                                                 .loaded_catalog = nullptr,
                                                 .chat_like = chat_like,
                                                 .cancel = platform::CancelToken::never(),
                                                 .clock = clock},
                              request);
  }
};

// manage_image_history must be the JSON boolean true. The string "true" leaves history unmanaged,
// so three images against limit 1 are refused instead of trimmed.
TEST_F(ImagePolicy, OnlyTheBooleanTrueManagesImageHistory) {
  Json registry = router_->registry();
  registry["manage_image_history"] = true;
  Json request = image_history_request("vis");
  auto managed = apply(registry, request, true);
  ASSERT_TRUE(managed.has_value()) << platform::to_compact(managed.error().body);
  ASSERT_TRUE(managed->image_history.has_value());
  EXPECT_EQ(managed->image_history->omitted_images, 2u);

  registry["manage_image_history"] = "true";
  // The request is rebuilt because the first call trimmed it in place.
  request = image_history_request("vis");
  auto unmanaged = apply(registry, request, true);
  ASSERT_FALSE(unmanaged.has_value());
  EXPECT_EQ(unmanaged.error().status, 400u);
  EXPECT_EQ(unmanaged.error().body["error"]["code"], "invalid_request");
  EXPECT_TRUE(unmanaged.error().body["error"]["message"].get<std::string>().starts_with(
      "Image count 3 exceeds model limit 1."));
}

// A route that is not chat-like gets the model entry with its limit but no trimming or reasoning
// check. An effort no model accepts still leaves the request exactly as it was.
TEST_F(ImagePolicy, RoutesThatAreNotChatLikeOnlyGetTheModelEntry) {
  Json registry = router_->registry();
  registry["manage_image_history"] = true;
  Json request = image_history_request("vis");
  request["reasoning_effort"] = "no such effort";
  const Json before = request;
  auto result = apply(registry, request, false);
  ASSERT_TRUE(result.has_value()) << platform::to_compact(result.error().body);
  EXPECT_EQ(result->model_entry["provider_limits"]["images_per_request"], 1);
  EXPECT_FALSE(result->image_history.has_value());
  EXPECT_FALSE(result->reasoning.has_value());
  EXPECT_EQ(request, before);
}

TEST_F(AttemptPreparation, AnNvidiaNameKnownNowhereIsLookedUpInTheCatalogFirst) {
  // The only rule answers GETs, so a catalog fetch succeeds and nothing else does.
  upstream_.clear_rules();
  upstream_.add_rule(testing::Rule{
      {.method = "GET"},
      testing::Reply{200, {{"content-type", "application/json"}}, R"({"data": [{"id": "x/y"}]})"}});
  // A name missing from both registry and catalog gives 404 after exactly one GET.
  expect_error(prepare(OperationKind::kChat, chat("nowhere/model")), 404, "model_not_found",
               "Model unavailable in selected provider registry");
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");

  // A name the catalog lists resolves to it and goes upstream as it is.
  auto listed = prepare(OperationKind::kChat, chat("x/y"));
  ASSERT_TRUE(listed.has_value()) << platform::to_compact(listed.error().body);
  // A name the catalog lists is prepared and keeps its id unchanged.
  EXPECT_EQ(listed->model_id, "x/y");
}

// Puts `catalog` into the connection's cache slot as fetched `age` ago on `clock`.
void seed_catalog(RouterState& state, const config::ProfileConnection& connection,
                  std::string_view catalog, const platform::Clock& clock,
                  std::chrono::seconds age) {
  // The cache slot is keyed by the connection's client key, so the seeded entry is the one
  // preparation finds for that connection.
  auto slot = state.catalogs.slot(connection.client_key, platform::CancelToken::never());
  ASSERT_TRUE(slot.has_value());
  auto entry = (*slot)->entry.lock(platform::CancelToken::never());
  ASSERT_TRUE(entry.has_value());
  **entry = CatalogEntry{.fetched_at = clock.monotonic_now() - age,
                         .catalog = std::make_shared<const Json>(parse_fixture(catalog))};
}

TEST_F(AttemptPreparation, AnOpenRouterModelMustBeInTheFreeCatalog) {
  Json registry = router_->registry();
  auto free = config::build_profile_connection(
      *router_->state().clients, config::RegistryView(registry), "free", std::nullopt);
  ASSERT_TRUE(free.has_value()) << free.error();
  const Headers headers = {{"x-nvidia-connection-profile", "free"}};
  // A catalog that lacks the model, and one with no "data" array at all, both refuse the model as
  // not free.
  for (const char* catalog : {R"({"data": [{"id": "paid/model"}]})", R"({"object": "list"})"}) {
    SCOPED_TRACE(catalog);
    seed_catalog(router_->state(), *free, catalog, platform::system_clock(),
                 std::chrono::seconds(0));
    // Age 0 makes the seeded catalog current, so these preparations fetch nothing.
    expect_error(prepare(OperationKind::kChat, chat("or-model"), headers), 400, "model_not_free",
                 "Selected OpenRouter model is absent from the live zero-price text-output "
                 "catalog");
  }
  seed_catalog(router_->state(), *free, R"({"data": [{"id": "or-model"}]})",
               platform::system_clock(), std::chrono::seconds(0));
  // With the model listed, a plugins member is still refused on the free profile.
  expect_error(prepare(OperationKind::kChat, chat("or-model", R"(, "plugins": [])"), headers), 400,
               "free_profile_required",
               "plugins is unavailable in the free text-only OpenRouter profile");
  auto listed = prepare(OperationKind::kChat, chat("or-model"), headers);
  ASSERT_TRUE(listed.has_value()) << platform::to_compact(listed.error().body);
  // Every answer came from the seeded cache, so nothing reached the upstream.
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(ImagePolicy, ACachedCatalogAnswersForFiftyNineSecondsAndIsNeverRefreshed) {
  platform::ManualClock clock;
  auto connection = config::build_profile_connection(
      *router_->state().clients, config::RegistryView(router_->registry()), "nv-b", std::nullopt);
  ASSERT_TRUE(connection.has_value());
  // On the manual clock a catalog 59 s old supplies images_per_request 4 with source
  // provider_catalog, while at 60 s it is ignored. Each round replaces the seeded entry.
  for (const auto& [age, from_catalog] : {std::pair{59, true}, std::pair{60, false}}) {
    SCOPED_TRACE(age);
    seed_catalog(router_->state(), *connection,
                 R"({"data": [{"id": "open", "provider_limits": {"images_per_request": 4}}]})",
                 clock, std::chrono::seconds(age));
    Json request = chat_with_images("open", 1);
    auto result = apply(router_->registry(), request, true, "open", clock);
    ASSERT_TRUE(result.has_value()) << platform::to_compact(result.error().body);
    if (from_catalog) {
      EXPECT_EQ(result->model_entry["image_limit_source"], "provider_catalog");
      EXPECT_EQ(result->model_entry["provider_limits"]["images_per_request"], 4);
    } else {
      EXPECT_FALSE(result->model_entry.contains("image_limit_source"));
    }
  }
  // An expired entry is not fetched again: the upstream saw no request in either round.
  EXPECT_TRUE(upstream_.requests().empty());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
