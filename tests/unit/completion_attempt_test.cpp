/*
 * Runs run_completion_attempt end to end against a fake upstream and checks what comes out. Each
 * AttemptReplies test sets one reply on FakeUpstream, then builds a planned request context from
 * the DispatchRouter's shared state and runs one attempt. It then checks the client reply and its
 * headers, the newest telemetry record and the streamed-byte counters on the provider endpoint
 * stores. kRegistry points every profile at the fake upstream's URL with pacing off. Standalone
 * tests call dispatcher_error_reply and image_limit_from_message directly. The last tests learn an
 * image limit from a provider rejection and write it to the discovery state file in the router's
 * state directory.
 */
#include "main/attempt/completion_attempt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "discovery/discovery_state.hpp"
#include "main/observe/image_limit_learning.hpp"
#include "platform/files.hpp"
#include "support/chat_requests.hpp"
#include "support/dispatch_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/planned_context.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Headers;
using platform::Json;
using testing::chat;
using testing::chat_with_images;
using testing::DispatchRouter;
using testing::FakeUpstream;
using testing::parse_fixture;

// Unpaced compatible endpoints, so no test waits for a grant.
constexpr std::string_view kRegistry = R"({
  "requests_per_minute": 38,
  "active_profile": "compat",
  "profiles": {
    "compat": {"provider": "compatible", "base_url": "{UPSTREAM}/v1", "account_id": "acct-c",
               "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 0},
    "local-llama": {"provider": "compatible", "base_url": "{UPSTREAM}/v1",
                    "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 0},
    "resp": {"provider": "compatible", "protocol": "responses", "base_url": "{UPSTREAM}/v1",
             "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 0}
  },
  "models": {
    "m": {"connection_profile": "compat", "kind": "chat"},
    "vis": {"connection_profile": "compat", "vision": true},
    "sourced": {"connection_profile": "compat", "image_limit_source": "upstream_guess"},
    "ll": {"connection_profile": "local-llama"},
    "r": {"connection_profile": "resp"}
  }
})";

// A minimal whole chat completion: one choice finished with "stop" and plain text content, used
// wherever a reply must pass every check.
constexpr std::string_view kCompletion = R"({"id": "c1", "object": "chat.completion",
  "created": 1, "model": "m", "choices": [{"index": 0, "finish_reason": "stop",
  "message": {"role": "assistant", "content": "hello"}}]})";

// Maps a missing header to the marker "<absent>", so presence and absence are compared with the
// same EXPECT_EQ.
std::string header(const platform::HttpReply& reply, std::string_view name) {
  return std::string(reply.headers.get(name).value_or("<absent>"));
}

// Each test gets its own fake upstream and a router built from kRegistry with the upstream's URL.
// upstream_ is declared before router_, so upstream_.url() already exists when router_'s
// initialiser runs.
class AttemptReplies : public ::testing::Test {
 protected:
  // Clears earlier rules before adding a single rule with a default-built match part, so only the
  // latest answer set by a test is in force.
  void answer(testing::Action action) {
    upstream_.clear_rules();
    upstream_.add_rule(testing::Rule{{}, std::move(action)});
  }
  // The JSON content type always comes first; extra headers are appended after it so tests can add
  // provider headers the router must copy or drop.
  void answer_json(int status, std::string body, Headers extra = {}) {
    Headers headers{{"content-type", "application/json"}};
    for (const auto& [name, value] : extra) headers.add(name, value);
    answer(testing::Reply{status, std::move(headers), std::move(body)});
  }

  // The connection profile is chosen through the x-nvidia-connection-profile request header. A
  // failure to plan the context and a failed attempt both come back on the unexpected side. On
  // success only the reply is kept and the rest of the outcome is discarded.
  AttemptResult run(Json body, scheduler::Operation endpoint = scheduler::OperationKind::kChat,
                    std::string_view profile = "compat") {
    auto context =
        testing::planned_context(router_->shared_state(), endpoint, std::move(body),
                                 {{"x-nvidia-connection-profile", std::string(profile)}});
    // A context that cannot be planned ends the run here, without calling run_completion_attempt.
    if (!context) return std::unexpected(std::move(context.error()));
    AttemptOutcome outcome = run_completion_attempt(*context);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(outcome->reply);
  }

  // The reply of an attempt that must give one.
  platform::HttpReply reply_of(Json body) {
    auto result = run(std::move(body));
    // Prints the error body when there is no reply, then hands back an empty reply so later
    // expectations fail instead of the test crashing.
    EXPECT_TRUE(result.has_value()) << platform::to_compact(result.error().body);
    return result ? std::move(*result) : platform::HttpReply{};
  }

  // The newest record belongs to the attempt just run; with no records the test fails and a
  // default record is returned.
  telemetry::AttemptRecord last_record() const {
    const auto records = router_->records();
    EXPECT_FALSE(records.empty());
    return records.empty() ? telemetry::AttemptRecord{} : records.back();
  }

  // The streamed bytes counted on every compatible endpoint's store so far.
  std::uint64_t stream_bytes() {
    std::uint64_t total = 0;
    // Takes the endpoint map's lock, then each entry's own lock while copying its store; an
    // endpoint without a store or counters adds nothing.
    for (const auto& [key, entry] :
         *testing::locked(router_->state().dispatch.provider_endpoints)) {
      const scheduler::ProviderEndpointStore endpoint = *testing::locked(*entry);
      if (endpoint.store && endpoint.store->counters) {
        total += endpoint.store->counters->stream_bytes.load();
      }
    }
    return total;
  }

  // The learned image limits land in this file under the observed_images section.
  std::string discovery_file() const {
    return platform::join_path(router_->state_dir(), discovery::kDiscoveryStateFileName);
  }

  FakeUpstream upstream_;
  std::unique_ptr<DispatchRouter> router_ =
      std::make_unique<DispatchRouter>(std::string(kRegistry), upstream_.url());
};

// Every status gets the same error body plus retry-after and location headers. The reply keeps the
// provider's status and message and adds the router's code and completion state under
// error_details. It passes retry-after, drops location and sets x-should-retry to false.
TEST_F(AttemptReplies, RejectionsKeepTheProviderWordsUnderTheRouterCode) {
  struct Case {
    int status;
    std::string_view code;
    std::string_view completion_state;
  };
  // For 503 and 500 the body reports completion_state "unknown", while the record checked below
  // still expects kRejected for every case.
  const std::vector<Case> cases = {
      {503, "overloaded", "unknown"},           {410, "provider_http_error", "rejected"},
      {404, "model_unavailable", "rejected"},   {403, "model_access_denied", "rejected"},
      {500, "provider_http_error", "unknown"},  {400, "provider_http_error", "rejected"},
      {302, "provider_http_error", "rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    answer_json(c.status, R"({"error": {"message": "no"}})",
                {{"retry-after", "9"}, {"location", "/elsewhere"}});
    const platform::HttpReply reply = reply_of(chat("m"));
    EXPECT_EQ(reply.status, static_cast<unsigned>(c.status));
    const Json body = parse_fixture(reply.text());
    EXPECT_EQ(body["error"]["message"], "no");
    EXPECT_EQ(body["error_details"]["code"], c.code);
    EXPECT_EQ(body["error_details"]["completion_state"], c.completion_state);
    EXPECT_EQ(header(reply, "x-should-retry"), "false");
    EXPECT_EQ(header(reply, "retry-after"), "9");
    // Rejected attempts all carry request id "0" here, while successful replies are numbered from
    // 1.
    EXPECT_EQ(header(reply, "x-router-request-id"), "0");
    EXPECT_EQ(header(reply, "location"), "<absent>");
    const telemetry::AttemptRecord record = last_record();
    EXPECT_EQ(record.outcome, telemetry::AttemptOutcome::kFailed);
    EXPECT_EQ(record.completion_state, CompletionState::kRejected);
  }
}

// The upstream body is not JSON, so the message carries the raw text. Both occurrences of key-a
// are expected to be replaced, and the invalid byte becomes a valid UTF-8 sequence.
TEST_F(AttemptReplies, RejectionTextIsRedactedAndMadeValidUtf8) {
  answer_json(400, "key-a then \xff and key-a again");
  const Json body = parse_fixture(reply_of(chat("m")).text());
  EXPECT_EQ(body["error"]["message"], "[redacted] then \xEF\xBF\xBD and [redacted] again");
}

// A successful whole reply passes through with its content. Of the provider headers only
// nvcf-reqid is copied; set-cookie, x-request-id and x-router-image-limit-observed are dropped.
// The router adds profile, account id and model headers.
TEST_F(AttemptReplies, WholeChatReplyIsConvertedCountedAndNumbered) {
  answer_json(200, std::string(kCompletion),
              {{"nvcf-reqid", "r-1"},
               {"set-cookie", "s=1"},
               {"x-request-id", "up"},
               {"x-router-image-limit-observed", "7"}});
  const platform::HttpReply first = reply_of(chat("m"));
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(parse_fixture(first.text())["choices"][0]["message"]["content"], "hello");
  // What the client gets is counted as streamed, once, to the byte.
  EXPECT_EQ(stream_bytes(), first.text().size());
  EXPECT_EQ(header(first, "x-router-request-id"), "1");
  EXPECT_EQ(header(first, "nvcf-reqid"), "r-1");
  EXPECT_EQ(header(first, "set-cookie"), "<absent>");
  EXPECT_EQ(header(first, "x-request-id"), "<absent>");
  EXPECT_EQ(header(first, "x-router-image-limit-observed"), "<absent>");
  EXPECT_EQ(header(first, "x-router-account-profile"), "compat");
  EXPECT_EQ(header(first, "x-router-account-id"), "acct-c");
  EXPECT_EQ(header(first, "x-router-model"), "m");
  EXPECT_EQ(last_record().outcome, telemetry::AttemptOutcome::kSuccess);
  // The next success in the same router gets request id "2", so ids rise with each successful
  // reply.
  EXPECT_EQ(header(reply_of(chat("m")), "x-router-request-id"), "2");

  // The copied names come first, in their fixed order, then the router's four.
  std::vector<std::string> names;
  for (const auto& [name, value] : first.headers) names.push_back(name);
  const std::vector<std::string> expected = {"content-type",
                                             "nvcf-reqid",
                                             "x-router-account-profile",
                                             "x-router-account-id",
                                             "x-router-correlation-id",
                                             "x-router-attempt-id",
                                             "x-router-request-id",
                                             "x-router-queue-ms",
                                             "x-router-upstream-header-ms",
                                             "x-router-model"};
  EXPECT_EQ(names, expected);
}

// A 200 reply that fails its whole-reply check becomes a 502 router error. An empty choices list
// is incomplete and a reasoning-only stop is reasoning_only_completion. Event-stream text is not
// JSON. A body one byte over kMaxWholeBodyBytes cannot be read.
TEST_F(AttemptReplies, WholeChatRepliesThatFailTheirChecks) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string_view code;
    std::string_view message;
  };
  // Only spaces, so nothing but its size can make it fail.
  const std::string big(kMaxWholeBodyBytes + 1, ' ');
  const std::vector<Case> cases = {
      {"no choice", R"({"id": "c", "object": "chat.completion", "created": 1, "model": "m",
                       "choices": []})",
       502, "incomplete_completion",
       "Provider completion ended without a complete finish reason. No automatic resubmission."},
      {"reasoning only",
       R"({"id": "c", "object": "chat.completion", "created": 1, "model": "m",
           "choices": [{"index": 0, "finish_reason": "stop",
                        "message": {"role": "assistant", "reasoning_content": "hmm"}}]})",
       502, "reasoning_only_completion",
       "Provider stopped after reasoning without an answer or tool call. No automatic "
       "resubmission."},
      {"not JSON", "data: {}\n\n", 502, "invalid_response", "Provider completion was not JSON"},
      {"over the bound", big, 502, "invalid_response", "Cannot read provider completion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_json(200, c.body);
    const auto result = run(chat("m"));
    // Zero streamed bytes after every case: a reply that fails its check never reaches the client,
    // so nothing is counted.
    EXPECT_EQ(stream_bytes(), 0u);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, c.status);
    EXPECT_EQ(result.error().body["error"]["code"], c.code);
    EXPECT_EQ(result.error().body["error"]["message"], c.message);
    EXPECT_EQ(last_record().outcome, telemetry::AttemptOutcome::kFailed);
  }
  // Only the last case, the body over the bound, is checked to be recorded as a body transport
  // error.
  EXPECT_EQ(last_record().transport_error, platform::TransportErrorKind::kBody);
}

// With a 16 KiB budget installed, two bodies must fail like an overlong reply: a raw text larger
// than the budget, and a smaller text whose parsed tree outgrows it. The budget must read zero
// after each failure and after a normal success, so every reservation is released.
TEST_F(AttemptReplies, AWholeReplyTheMemoryBudgetCannotHoldFailsAsAnOverlongOne) {
  constexpr std::size_t kBudget = 16 * 1024;
  auto budget = std::make_shared<platform::MemoryBudget>(kBudget);
  router_->state().memory_budget = budget;
  struct Case {
    std::string name;
    std::string body;
  };
  std::string many_choices = R"({"id": "c", "object": "chat.completion", "choices": [)";
  while (many_choices.size() < kBudget / 2) many_choices += R"({"index": 0},)";
  const std::vector<Case> cases = {
      {"text over the budget", std::string(kBudget + 1, ' ')},
      {"tree over the budget", many_choices + "{}]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_json(200, c.body);
    const auto result = run(chat("m"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 502u);
    EXPECT_EQ(result.error().body["error"]["code"], "invalid_response");
    EXPECT_EQ(result.error().body["error"]["message"], "Cannot read provider completion");
    EXPECT_EQ(last_record().outcome, telemetry::AttemptOutcome::kFailed);
    EXPECT_EQ(budget->in_use(), 0u);
  }
  // The same budget still lets a normal reply through afterwards.
  answer_json(200, std::string(kCompletion));
  EXPECT_EQ(reply_of(chat("m")).status, 200u);
  EXPECT_EQ(budget->in_use(), 0u);
}

// The input-token operation on the local-llama profile accepts only a nonnegative integer
// input_tokens. 12.0 and -1 fail with the same message, and text that is not JSON fails with
// another.
TEST_F(AttemptReplies, TokenCountsMustBeNonNegativeIntegers) {
  struct Case {
    std::string body;
    std::optional<std::string_view> failure;
  };
  const std::vector<Case> cases = {
      {R"({"input_tokens": 0})", std::nullopt},
      {R"({"input_tokens": 12.0})",
       "Native token count omitted a nonnegative integer input_tokens"},
      {R"({"input_tokens": -1})", "Native token count omitted a nonnegative integer input_tokens"},
      {"not json", "Native token count was not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    answer_json(200, c.body);
    const auto result = run(chat("ll"), scheduler::OperationKind::kChatInputTokens, "local-llama");
    if (!c.failure) {
      ASSERT_TRUE(result.has_value()) << platform::to_compact(result.error().body);
      // An accepted count is written back compactly: the space in {"input_tokens": 0} is gone.
      EXPECT_EQ(result->text(), R"({"input_tokens":0})");
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, 502u);
    EXPECT_EQ(result.error().body["error"]["message"], *c.failure);
  }
}

// On the responses protocol a reply whose status is "failed" is still passed through byte for
// byte, but its record counts as a failed provider error. A reply still "in_progress" is refused
// outright.
TEST_F(AttemptReplies, NativeResponsesRepliesPassUnchangedOrFailTheirCheck) {
  const std::string failed =
      R"({"id": "r1", "object": "response", "status": "failed", "output": [],
          "error": {"code": "server_error", "message": "no"}})";
  answer_json(200, failed);
  const Json request = parse_fixture(R"({"model": "r", "input": "hi"})");
  const auto passed = run(request, scheduler::OperationKind::kResponses, "resp");
  ASSERT_TRUE(passed.has_value()) << platform::to_compact(passed.error().body);
  EXPECT_EQ(passed->text(), failed);
  EXPECT_EQ(last_record().failure_code, FailureCode::kProviderError);
  EXPECT_EQ(last_record().outcome, telemetry::AttemptOutcome::kFailed);

  answer_json(200, R"({"id": "r1", "object": "response", "status": "in_progress", "output": []})");
  const auto refused = run(request, scheduler::OperationKind::kResponses, "resp");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().body["error"]["code"], "invalid_provider_response");
  EXPECT_EQ(refused.error().body["error"]["message"],
            "Native Responses reply has no terminal status");
}

// A chat reply carrying an error object reaches the client unchanged and is counted as streamed.
// Its record is still failed with kProviderError and completion state kFailed.
TEST_F(AttemptReplies, ChatReplyWithAnErrorObjectPassesButFailsItsRecord) {
  answer_json(200, R"({"id": "c", "object": "chat.completion", "created": 1, "model": "m",
                       "choices": [], "error": {"message": "upstream broke"}})");
  const platform::HttpReply reply = reply_of(chat("m"));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(parse_fixture(reply.text())["error"]["message"], "upstream broke");
  EXPECT_EQ(stream_bytes(), reply.text().size());
  const telemetry::AttemptRecord record = last_record();
  EXPECT_EQ(record.outcome, telemetry::AttemptOutcome::kFailed);
  EXPECT_EQ(record.failure_code, FailureCode::kProviderError);
  EXPECT_EQ(record.completion_state, CompletionState::kFailed);
}

// A stream was requested, so a JSON reply is refused as an invalid response. An event-stream
// content type with a charset parameter is accepted and relayed with the header unchanged.
TEST_F(AttemptReplies, StreamedRequestsNeedAnEventStream) {
  answer_json(200, std::string(kCompletion));
  const auto refused = run(chat("m", R"(, "stream": true)"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().body["error"]["message"],
            "Provider did not return requested SSE stream");
  EXPECT_EQ(last_record().failure_code, FailureCode::kInvalidResponse);

  answer(testing::Reply{
      200, {{"content-type", "text/event-stream; charset=utf-8"}}, "data: [DONE]\n\n"});
  const platform::HttpReply relayed = reply_of(chat("m", R"(, "stream": true)"));
  EXPECT_TRUE(relayed.is_stream());
  EXPECT_EQ(header(relayed, "content-type"), "text/event-stream; charset=utf-8");
}

// An embeddings request without "stream" still gets a relayed stream reply. No profile header is
// passed, so the context is planned without x-nvidia-connection-profile.
TEST_F(AttemptReplies, OtherOperationsAreRelayedEvenWhenNotStreamed) {
  answer_json(200, R"({"data": []})");
  RequestContext context =
      testing::planned_context(router_->shared_state(), scheduler::OperationKind::kEmbeddings,
                               parse_fixture(R"({"model": "m", "input": "x"})"))
          .value();
  const auto result = run_completion_attempt(context);
  ASSERT_TRUE(result.has_value()) << platform::to_compact(result.error().body);
  EXPECT_TRUE(result->reply.is_stream());
}

// Model "sourced" declares image_limit_source "upstream_guess" in kRegistry, and the reply carries
// no x-router-image-limit-source header.
TEST_F(AttemptReplies, ModelImageLimitSourceIsSentOnlyWhenItIsOneOfTheTwoWords) {
  answer_json(200, std::string(kCompletion));
  EXPECT_EQ(header(reply_of(chat("sourced")), "x-router-image-limit-source"), "<absent>");
}

// dispatcher_error_reply copies the correlation id and profile into headers every time and never
// sets a model header. Retry-after and account id are copied only when present, and an account id
// with a newline is left out.
TEST(DispatcherErrorReply, CopiesSendableDetailsIntoHeaders) {
  struct Case {
    std::optional<double> retry_after_seconds;
    std::optional<std::string> account_id;
    std::string_view retry_after;
    std::string_view account;
  };
  // Fractional seconds round up, so 2.2 gives "3"; 7 stays "7".
  const std::vector<Case> cases = {
      {2.2, "a", "3", "a"},
      {7, "a\nb", "7", "<absent>"},
      {std::nullopt, std::nullopt, "<absent>", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account_id.value_or("no account"));
    scheduler::DispatchError error = build_error_reply(503, FailureCode::kOverloaded, "busy");
    error.retry_after_seconds = c.retry_after_seconds;
    error.account_id = c.account_id;
    error.correlation_id = "c";
    error.connection_profile = "p";
    const platform::HttpReply reply = dispatcher_error_reply(std::move(error));
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(header(reply, "retry-after"), c.retry_after);
    EXPECT_EQ(header(reply, "x-router-account-id"), c.account);
    EXPECT_EQ(header(reply, "x-router-correlation-id"), "c");
    EXPECT_EQ(header(reply, "x-router-account-profile"), "p");
    EXPECT_EQ(header(reply, "x-router-model"), "<absent>");
  }
}

// Only the exact sentence with a positive decimal count is recognised. Surrounding whitespace and
// leading zeros are accepted; a sign, zero, a missing number, a value too large for uint64 and
// other wording give no limit.
TEST(ImageLimitSentence, RecognisesOnlyThePlainPositiveNumber) {
  const std::string tail =
      " image(s) may be provided in one prompt. Set --limit-mm-per-prompt to increase this limit.";
  struct Case {
    std::string message;
    std::optional<std::uint64_t> limit;
  };
  const std::vector<Case> cases = {
      {"At most 2" + tail, 2},
      {" At most 2" + tail + "\n", 2},
      {"At most 02" + tail, 2},
      {"At most +2" + tail, std::nullopt},
      {"At most 0" + tail, std::nullopt},
      {"At most " + tail, std::nullopt},
      {"At most 99999999999999999999" + tail, std::nullopt},
      {"At most 2 images.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(image_limit_from_message(c.message), c.limit);
  }
}

constexpr std::string_view kLimitSentence =
    "At most 2 image(s) may be provided in one prompt. Set --limit-mm-per-prompt to increase "
    "this limit.";

// A compact JSON error body whose message is the limit sentence, stating a limit of 2.
std::string limit_rejection() {
  return platform::to_compact(Json{{"error", {{"message", kLimitSentence}}}});
}

// Three steps with the same rejection. Only the last, a 400 with three images, saves the limit of
// 2. It is reported in headers and written to the discovery file with source provider_http_400 and
// a numeric time.
TEST_F(AttemptReplies, ImageLimitFromARejectionIsSavedOnceItBinds) {
  answer_json(400, limit_rejection());
  // Two images do not exceed the stated limit of 2, so the rejection is not taken as evidence of
  // it.
  const platform::HttpReply unchanged = reply_of(chat_with_images("vis", 2));
  EXPECT_EQ(header(unchanged, "x-router-image-limit-observation"), "<absent>");

  // The same body under status 422 is not recorded either, even with three images.
  answer_json(422, limit_rejection());
  EXPECT_EQ(header(reply_of(chat_with_images("vis", 3)), "x-router-image-limit-observation"),
            "<absent>");

  answer_json(400, limit_rejection());
  const platform::HttpReply saved = reply_of(chat_with_images("vis", 3));
  EXPECT_EQ(saved.status, 400u);
  EXPECT_EQ(header(saved, "x-router-image-limit-observed"), "2");
  EXPECT_EQ(header(saved, "x-router-image-limit-observation"), "saved");
  const Json section =
      parse_fixture(platform::read_file(discovery_file()).value())["observed_images"];
  // One learned entry; its key is not checked, only its value.
  ASSERT_EQ(section.size(), 1u);
  const Json& entry = section.begin().value();
  EXPECT_EQ(entry["images_per_request"], 2);
  EXPECT_EQ(entry["source"], "provider_http_400");
  EXPECT_TRUE(entry["observed_at"].is_number_unsigned());

  // What was learned now holds the next request within the limit before it leaves.
  const auto refused = run(chat_with_images("vis", 3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 400u);
}

// When the discovery file cannot be written, the provider's 400 and its message still reach the
// client. The observed header is left out and the observation header reads persistence_failed.
TEST_F(AttemptReplies, ImageLimitThatCannotBeSavedStillGivesTheRejection) {
  answer_json(400, limit_rejection());
  // A directory where the state file's temporary sibling goes makes the publish fail.
  std::filesystem::create_directories(platform::join_path(
      router_->state_dir(), "model-discovery." + std::to_string(::getpid()) + ".tmp"));
  const platform::HttpReply reply = reply_of(chat_with_images("vis", 3));
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(parse_fixture(reply.text())["error"]["message"], kLimitSentence);
  EXPECT_EQ(header(reply, "x-router-image-limit-observed"), "<absent>");
  EXPECT_EQ(header(reply, "x-router-image-limit-observation"), "persistence_failed");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
