/*
 * Tests the mappers that turn a pipeline step's result into either a passed-through value or an
 * HTTP error reply with status, error code, message and completion state. Mappers that also take
 * the in-flight attempt close its telemetry record as failed and count one queue failure. Attempt
 * builds counters, queue counters and an opened attempt, so a test can read the closed record and
 * counts afterwards. Further tests cover key redaction, the message size bound, token-count
 * parsing, dialect normalisation of success replies, and how a streamed completion's failure code
 * is chosen.
 */
#include "main/attempt/error_mappers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "failure/redaction.hpp"
#include "platform/clock.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// One attempt whose record and counters the test can inspect after a mapper closed it.
struct Attempt {
  // Members initialise in declaration order, so clock exists before counters is given it, and
  // counters and queue both exist before hold opens the attempt on them.
  Attempt()
      : counters(std::make_shared<telemetry::TelemetryCounters>(clock, std::nullopt)),
        queue(std::make_shared<telemetry::QueueCounters>()),
        hold(telemetry::open_attempt(counters, "chat/completions", nullptr, {}, "corr", 1), queue) {
  }

  // Reads the last entry of recent under the stats lock, so call it only after the attempt has
  // been closed.
  telemetry::AttemptRecord closed_record() { return counters->stats.lock()->recent.back(); }
  std::uint64_t stats_failed() { return counters->stats.lock()->failed; }

  platform::ManualClock clock;
  telemetry::TelemetryCountersPtr counters;
  std::shared_ptr<telemetry::QueueCounters> queue;
  telemetry::InFlightRequest hold;
};

// Every error reply checked here must be non-retryable; only status, code, message and
// completion_state differ between cases.
void expect_reply(const ErrorReply& reply, unsigned status, std::string_view code,
                  std::string_view message, std::string_view state) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body["error"]["code"], code);
  EXPECT_EQ(reply.body["error"]["message"], message);
  EXPECT_EQ(reply.body["error_details"]["completion_state"], state);
  EXPECT_EQ(reply.body["error_details"]["retryable"], false);
}

// On success each mapper passes 7 through unchanged. On failure the step's text becomes the
// message verbatim, trailing punctuation included, with completion_state "rejected". Only
// model-not-found uses 404; the rest use 400.
TEST(ErrorMappers, StepMessageMappersUseTheirStatusAndCode) {
  using Mapper = std::function<ReplyResult<int>(StepResult<int>)>;
  struct Case {
    const char* name;
    Mapper map;
    unsigned status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"reasoning", reasoning_request_error<int>, 400, "invalid_request"},
      {"native defaults", native_defaults_error<int>, 400, "invalid_native_defaults"},
      {"connection", connection_config_error<int>, 400, "connection_config_error"},
      {"model profile", model_profile_error<int>, 400, "model_profile_error"},
      {"not found", model_not_found_error<int>, 404, "model_not_found"},
      {"limits", request_limits_error<int>, 400, "invalid_request"},
      {"free", free_profile_required_error<int>, 400, "free_profile_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto passed = c.map(7);
    ASSERT_TRUE(passed.has_value());
    EXPECT_EQ(*passed, 7);
    const auto failed = c.map(std::unexpected(std::string("step said: no, really.")));
    ASSERT_FALSE(failed.has_value());
    expect_reply(failed.error(), c.status, c.code, "step said: no, really.", "rejected");
  }
}

// A StepResult<void> success maps to a value too, and its failure maps the same way as a valued
// step.
TEST(ErrorMappers, ChecksWithoutAValueMapToo) {
  EXPECT_TRUE(request_limits_error(StepResult<void>{}).has_value());
  const auto failed = free_profile_required_error(StepResult<void>(std::unexpected("no plugins")));
  ASSERT_FALSE(failed.has_value());
  expect_reply(failed.error(), 400, "free_profile_required", "no plugins", "rejected");
}

// The writer's own text is dropped; the client gets status 502 and a fixed message.
TEST(ErrorMappers, SerializeFailureUsesFixedMessage) {
  const auto failed = provider_reply_serialize_error<std::string>(std::unexpected("writer error"));
  ASSERT_FALSE(failed.has_value());
  expect_reply(failed.error(), 502, "invalid_provider_response", "Cannot serialize provider reply",
               "rejected");
}

// A parsed 12 and a signed 12 built in code both give 12 and leave the attempt open for the
// caller. A float 12.0, -1, a string, null, a missing member or an array all give 502
// invalid_response with completion state "unknown", close the record with kInvalidResponse, and
// count one queue failure.
TEST(ErrorMappers, TokenCountAcceptsOnlyUnsignedIntegers) {
  {
    Attempt attempt;
    const auto ok = token_count_reply_error(Json::parse(R"({"input_tokens":12})"), attempt.hold);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 12u);
    EXPECT_TRUE(attempt.hold.guard->is_open());
    EXPECT_EQ(attempt.queue->failed.load(), 0u);
  }
  {
    // A reply built in code holds the count as a signed integer.
    Attempt attempt;
    const auto ok = token_count_reply_error(Json{{"input_tokens", std::int64_t{12}}}, attempt.hold);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 12u);
  }
  for (const char* text :
       {R"({"input_tokens":12.0})", R"({"input_tokens":-1})", R"({"input_tokens":"12"})",
        R"({"input_tokens":null})", R"({})", R"([12])"}) {
    SCOPED_TRACE(text);
    Attempt attempt;
    const auto failed = token_count_reply_error(Json::parse(text), attempt.hold);
    ASSERT_FALSE(failed.has_value());
    expect_reply(failed.error(), 502, "invalid_response",
                 "Native token count omitted a nonnegative integer input_tokens", "unknown");
    const auto record = attempt.closed_record();
    EXPECT_EQ(record.failure_code, FailureCode::kInvalidResponse);
    EXPECT_EQ(record.completion_state, CompletionState::kUnknown);
    EXPECT_EQ(attempt.queue->failed.load(), 1u);
  }
}

// Both mappers reply 502 with completion state "rejected", yet record the attempt as kUnknown and
// add one failed count. On success the guard stays open.
TEST(ErrorMappers, ProviderReplyFailureRecordsUnknownButRepliesRejected) {
  using Mapper = std::function<ReplyResult<Json>(StepResult<Json>, telemetry::InFlightRequest&)>;
  const Mapper provider_reply = [](StepResult<Json> step, telemetry::InFlightRequest& hold) {
    return provider_reply_error(std::move(step), hold, "sk-up/KEY");
  };
  for (const Mapper& map : {provider_reply, Mapper(native_reply_error<Json>)}) {
    Attempt attempt;
    const auto failed = map(std::unexpected(std::string("bad choices")), attempt.hold);
    ASSERT_FALSE(failed.has_value());
    expect_reply(failed.error(), 502, "invalid_provider_response", "bad choices", "rejected");
    const auto record = attempt.closed_record();
    EXPECT_EQ(record.failure_code, FailureCode::kInvalidProviderResponse);
    EXPECT_EQ(record.completion_state, CompletionState::kUnknown);
    EXPECT_EQ(attempt.stats_failed(), 1u);

    Attempt untouched;
    const auto passed = map(Json::object(), untouched.hold);
    ASSERT_TRUE(passed.has_value());
    EXPECT_TRUE(untouched.hold.guard->is_open());
  }
}

// The conversion's message quotes the provider (its error object, a block type, a stop reason),
// which may hold the key raw or, in a quoted document, escaped: it reaches the client redacted,
// and within the bound however large the provider's words.
TEST(ErrorMappers, ProviderReplyFailureRedactsTheKeyFromTheProvidersWords) {
  // The key appears raw, JSON-escaped as "sk-up\/KEY" inside a quoted document, and twice back to
  // back. Each occurrence becomes "[redacted]", and text without the key passes unchanged.
  constexpr std::string_view kKey = "sk-up/KEY";
  struct Case {
    std::string words;
    std::string message;
  };
  const Case cases[] = {
      {R"(Provider error: {"message":"key sk-up/KEY rejected"})",
       R"(Provider error: {"message":"key [redacted] rejected"})"},
      {R"(Provider error: {"message":"{\"k\":\"sk-up\\/KEY\"}"})",
       R"(Provider error: {"message":"{\"k\":\"[redacted]\"}"})"},
      {"Unsupported Anthropic output block: sk-up/KEYsk-up/KEY",
       "Unsupported Anthropic output block: [redacted][redacted]"},
      {"Unsupported provider stop reason: none", "Unsupported provider stop reason: none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    Attempt attempt;
    const auto failed = provider_reply_error<int>(std::unexpected(c.words), attempt.hold, kKey);
    ASSERT_FALSE(failed.has_value());
    expect_reply(failed.error(), 502, "invalid_provider_response", c.message, "rejected");
  }
  // A message of the provider's words escapes to about twice its size: it is cut so that what
  // the client receives stays within the bound.
  Attempt attempt;
  // Each quote escapes to two bytes, so a message of kMaxRedactedTextBytes / 2 quotes escapes to
  // exactly the bound; that is the length the client receives.
  const std::string quotes(kMaxRedactedTextBytes, '"');
  const auto failed = provider_reply_error<int>(std::unexpected(quotes), attempt.hold, kKey);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().body["error"]["message"].get_ref<const std::string&>().size(),
            kMaxRedactedTextBytes / 2);
}

// The attempt is closed as a success first. A later failure mapper leaves that record as it is (no
// failure code) but still counts one queue failure, and a second mapper on the same hold adds
// nothing.
TEST(ErrorMappers, AttemptIsCountedFailedOnceEvenWhenAlreadyClosed) {
  Attempt attempt;
  telemetry::finish_attempt(*attempt.hold.guard, telemetry::AttemptOutcome::kSuccess);
  ASSERT_FALSE(provider_reply_error<int>(std::unexpected("first"), attempt.hold, "").has_value());
  EXPECT_EQ(attempt.closed_record().failure_code, std::nullopt);
  EXPECT_EQ(attempt.queue->failed.load(), 1u);
  ASSERT_FALSE(native_reply_error<int>(std::unexpected("second"), attempt.hold).has_value());
  EXPECT_EQ(attempt.queue->failed.load(), 1u);
}

// A writer error is appended after a fixed prefix; a successful serialisation passes its string
// through unchanged.
TEST(ErrorMappers, ContractReportMessageKeepsWriterError) {
  EXPECT_EQ(contract_report_serialize_error(std::string("{}")).value(), "{}");
  EXPECT_EQ(contract_report_serialize_error(std::unexpected("disk full")).error(),
            "Cannot serialize Claude contract report: disk full");
}

// Only a success reply is normalised for the dialect. For kCerebras, reasoning moves to
// reasoning_content and the old key is removed; an error passes through untouched.
TEST(ErrorMappers, DialectReplyNormalizesOnlySuccess) {
  const Json reply = Json::parse(R"({"choices":[{"index":0,"message":{"reasoning":"r"}}]})");
  const auto mapped = map_dialect_reply(reply, chat_dialect::ChatDialect::kCerebras);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ((*mapped)["choices"][0]["message"]["reasoning_content"], "r");
  EXPECT_FALSE((*mapped)["choices"][0]["message"].contains("reasoning"));
  EXPECT_EQ(
      map_dialect_reply(std::unexpected("broken"), chat_dialect::ChatDialect::kStandard).error(),
      "broken");
}

// The step's own failure code wins. Otherwise there must be at least one choice and every choice
// must be finished, unless an error object was seen with no choices. Leftover stream text of only
// comments and blank lines is ignored, while a data line or non-UTF-8 bytes make it incomplete,
// even after an error object.
TEST(ErrorMappers, CompletionFailureCode) {
  struct Case {
    const char* name;
    std::optional<FailureCode> step;
    std::vector<std::pair<std::uint64_t, bool>> choices;  // index, finished
    bool error_seen;
    std::string leftover;
    std::optional<FailureCode> expected;
  };
  const std::vector<Case> cases = {
      {"tracker failure wins",
       FailureCode::kReasoningOnlyCompletion,
       {{0, true}},
       false,
       "",
       FailureCode::kReasoningOnlyCompletion},
      {"all finished", std::nullopt, {{0, true}, {1, true}}, false, "", std::nullopt},
      {"one unfinished",
       std::nullopt,
       {{0, true}, {1, false}},
       false,
       "",
       FailureCode::kIncompleteCompletion},
      {"no choices", std::nullopt, {}, false, "", FailureCode::kIncompleteCompletion},
      {"error object, no choices", std::nullopt, {}, true, "", std::nullopt},
      {"error object, leftover data",
       std::nullopt,
       {},
       true,
       "data: {}",
       FailureCode::kIncompleteCompletion},
      {"comment and blank line",
       std::nullopt,
       {{0, true}},
       false,
       ": keep-alive\r\n \t\n",
       std::nullopt},
      {"leftover data line",
       std::nullopt,
       {{0, true}},
       false,
       ": ok\ndata: {\"x\"",
       FailureCode::kIncompleteCompletion},
      {"leftover not utf-8",
       std::nullopt,
       {{0, true}},
       false,
       ": \xff",
       FailureCode::kIncompleteCompletion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tracker fields are set directly, standing for the state a finished stream would leave
    // behind.
    auto tracker = completion::new_chat_stream_tracker();
    for (const auto& [index, finished] : c.choices) tracker.choices[index].finished = finished;
    tracker.error_seen = c.error_seen;
    tracker.sse_buffer = c.leftover;
    EXPECT_EQ(completion_failure_code(c.step, tracker), c.expected);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
