// The relay stream against a scripted upstream body: what the client receives, how the attempt
// record ends, what is counted and what is left in the last-failure slot, for clean ends, every
// kind of broken stream and a client that goes away.
#include "main/relay/relay_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "main/state/last_provider_error.hpp"
#include "support/build_paths.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/scripted_reply.hpp"
#include "support/upstream_requests.hpp"
#include "telemetry/attempt_log.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using native_wire::NativeReplyKind;
using pellorin::testing::locked;
using pellorin::testing::parse_fixture;
using platform::Json;
using platform::StreamStep;
using platform::TransportError;
using platform::TransportErrorKind;
using provider_protocols::ProviderProtocol;

// What the scripted upstream does on a pull. Advance moves the clock and goes on to the next step;
// Stall answers "pending" once; a script that runs out stalls for ever.
struct Advance {
  std::chrono::milliseconds by;
};
struct Stall {};
struct End {};
using Step = std::variant<std::string, Advance, Stall, TransportError, End>;

TransportError cancelled() { return {TransportErrorKind::kOther, "cancelled", true}; }

class ScriptedBody final : public platform::UpstreamBody {
 public:
  ScriptedBody(std::vector<Step> steps, platform::ManualClock& clock,
               std::shared_ptr<bool> destroyed)
      : steps_(std::move(steps)), clock_(clock), destroyed_(std::move(destroyed)) {}
  ~ScriptedBody() override { *destroyed_ = true; }

  std::expected<StreamStep, TransportError> next(platform::MonotonicTime) override {
    while (next_ < steps_.size()) {
      Step& step = steps_[next_++];
      if (auto* advance = std::get_if<Advance>(&step)) {
        clock_.advance(advance->by);
        continue;
      }
      if (auto* chunk = std::get_if<std::string>(&step)) return StreamStep::chunk(*chunk);
      if (auto* error = std::get_if<TransportError>(&step)) return std::unexpected(*error);
      if (std::holds_alternative<End>(step)) return StreamStep::end();
      return StreamStep::pending();
    }
    return StreamStep::pending();
  }
  int http_version() const override { return 1; }
  const platform::Headers& trailers() const override { return trailers_; }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  platform::ManualClock& clock_;
  std::shared_ptr<bool> destroyed_;
  platform::Headers trailers_;
};

// What the client received: data frames in order, then at most one body error.
using Received = testing::Pulled;

struct RelayShape {
  bool chat_stream = true;
  ProviderProtocol protocol = ProviderProtocol::kChatCompletions;
  std::optional<NativeReplyKind> native_kind;
};

constexpr RelayShape kConverted{};
constexpr RelayShape kAnthropicConverted{true, ProviderProtocol::kAnthropic, std::nullopt};
constexpr RelayShape kGeminiConverted{true, ProviderProtocol::kGemini, std::nullopt};
constexpr RelayShape kNativeMessages{false, ProviderProtocol::kAnthropic,
                                     NativeReplyKind::kMessages};
constexpr RelayShape kPlain{false, ProviderProtocol::kChatCompletions, std::nullopt};

std::string chat_chunk(std::string_view delta, std::string_view finish = "null") {
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m",)"
         R"("choices":[{"index":0,"delta":)" +
         std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
}

const std::string kDone = "data: [DONE]\n\n";

std::string recorded_stream(const std::string& name) {
  const std::string text = testing::read_text_file(testing::pellorin_source_dir() +
                                                   "/tests/fixtures/provider_streams/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// A small Gemini stream: CRLF framing, no "[DONE]" of its own, usage on the last chunk.
const std::string kGeminiStream =
    "data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":\"Hel\"}]},"
    "\"index\":0}]}\r\n\r\n"
    "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"lo \xC3\xA9\"}]},"
    "\"finishReason\":\"STOP\",\"index\":0}],\"usageMetadata\":{\"promptTokenCount\":5,"
    "\"candidatesTokenCount\":2,\"totalTokenCount\":7}}\r\n\r\n";

class RelayStreamTest : public ::testing::Test {
 protected:
  RelayStreamTest() {
    auto ends = telemetry::LineQueue::open(telemetry::kAttemptLineCapacity);
    receiver_ = std::make_unique<telemetry::LineQueue::Receiver>(std::move(ends.receiver));
    telemetry::AttemptLogHandoff handoff{std::move(ends.sender), "unused",
                                         std::make_shared<std::atomic<std::uint64_t>>(0),
                                         std::make_shared<std::atomic<std::uint64_t>>(0)};
    state_->dispatch.telemetry =
        std::make_shared<telemetry::TelemetryCounters>(clock_, std::move(handoff));
    profile_.provider_kind = config::ProviderKind::kCompatible;
    profile_.profile_name = "p";
    profile_.account_id = "acct";
  }

  // The attempt as the dispatcher hands it over: dispatched, headers in, counted as active.
  RelayStream relay(const RelayShape& shape, std::vector<Step> script) {
    *upstream_destroyed_ = false;
    return relay_on(shape,
                    std::make_unique<ScriptedBody>(std::move(script), clock_, upstream_destroyed_));
  }

  RelayStream relay_on(const RelayShape& shape, std::unique_ptr<platform::UpstreamBody> upstream,
                       platform::CancelToken cancel = platform::CancelToken::never()) {
    telemetry::AttemptGuard guard = telemetry::open_attempt(
        state_->dispatch.telemetry, "chat/completions", &request_, {}, "corr", 1);
    telemetry::mark_attempt_dispatched(guard, "compatible", "p");
    guard.open_record()->header_ms = 3;
    telemetry::InFlightRequest hold(std::move(guard), counters_);
    hold.dispatch_on(counters_);
    return RelayStream(RelayInputs{
        .profile = config::clone_profile_connection(profile_),
        .hold = std::move(hold),
        .model = "m",
        .route_label = "m",
        .operation = scheduler::OperationKind::kChat,
        .reply_instant = clock_.monotonic_now(),
        .observation = observation_,
        .upstream = std::move(upstream),
        .state = state_,
        .chat_stream = shape.chat_stream,
        .native_kind = shape.native_kind,
        .protocol = shape.protocol,
        .cancel = std::move(cancel),
        .clock = &clock_,
    });
  }

  // Pulls the body through the server frame's interface until it ends; a pull after the end
  // must yield the end again.
  Received pull_all(RelayStream stream) {
    platform::ReplyStreamPtr body = boxed_stream_body(std::move(stream));
    // The manual clock moves only with the script, so a relay may answer "pending" many times
    // in a row before its next step.
    return testing::pull_until_end(
        *body, [this] { return clock_.monotonic_now(); }, /*max_pending=*/100'000);
  }

  Received run(const RelayShape& shape, std::vector<Step> script) {
    return pull_all(relay(shape, std::move(script)));
  }

  std::vector<Json> lines() {
    std::vector<Json> out;
    while (auto line = receiver_->try_pop()) out.push_back(parse_fixture(*line));
    return out;
  }
  // The one attempt line the relay left; null (and a test failure) otherwise.
  Json only_line() {
    auto all = lines();
    EXPECT_EQ(all.size(), 1u);
    return all.size() == 1 ? all[0] : Json();
  }
  std::optional<Json> last_failure() { return locked(state_->last_provider_error)->record; }
  // Stores a failure observation of the relay's own identity before the reply arrived.
  void store_matching_failure() {
    auto slot = locked(state_->last_provider_error);
    Json::object_t failure = observation_.get<Json::object_t>();
    failure["code"] = "model_unavailable";
    stamp_recorded_at(std::move(failure), *slot, clock_);
    clock_.advance(1ms);
  }

  platform::ManualClock clock_;
  std::unique_ptr<telemetry::LineQueue::Receiver> receiver_;
  RouterStatePtr state_ = std::make_shared<RouterState>();
  std::shared_ptr<telemetry::QueueCounters> counters_ =
      std::make_shared<telemetry::QueueCounters>();
  config::ProfileConnection profile_;
  std::shared_ptr<bool> upstream_destroyed_ = std::make_shared<bool>(false);
  const Json request_ = parse_fixture(R"({"model":"m","stream":true})");
  const Json observation_ =
      parse_fixture(R"({"account_id":"acct","connection_profile":"p","model":"m",)"
                    R"("operation":"chat/completions","provider":"compatible","request_id":"r1"})");
};

TEST_F(RelayStreamTest, ConvertedStreamEndingAtOnceSendsOneFailureFrameAndNormalEnd) {
  const Received got = run(kConverted, {Advance{1500ms}, End{}});
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.frames[0],
            R"(data: {"error":{"code":"incomplete_completion","message":"Provider stream ended )"
            R"(without a complete finish event; no automatic resubmission.","type":"api_error"},)"
            R"("error_details":{"account_id":"acct","code":"incomplete_completion",)"
            R"("completion_state":"unknown","connection_profile":"p","http_status":502,)"
            R"("idle_ms":1500,"model":"m","operation":"chat/completions",)"
            R"("provider":"compatible","recorded_at":"Thu, 01 Jan 2026 00:00:01 GMT",)"
            R"("recorded_at_unix_ms":1767225601500,"request_id":"r1","retryable":false,)"
            R"("stream":{"done":false,"finished_choices":0,"observed_choices":0,)"
            R"("pending_bytes":0,"provider_error":false},"stream_elapsed_ms":1500}})"
            "\n\n");

  const Json line = only_line();
  EXPECT_EQ(line["outcome"], "failed");
  EXPECT_EQ(line["failure_code"], "incomplete_completion");
  EXPECT_EQ(line["completion_state"], "unknown");
  EXPECT_EQ(counters_->failed, 1u);
  EXPECT_EQ(counters_->completed, 0u);
  EXPECT_EQ(counters_->active, 0u);

  const auto slot = last_failure();
  ASSERT_TRUE(slot);
  const Json frame = parse_fixture(std::string_view(got.frames[0]).substr(6));
  EXPECT_TRUE(platform::json_equal(*slot, frame["error_details"]));
  EXPECT_TRUE(*upstream_destroyed_);
}

// Every way a relayed stream can go wrong, with what the client then receives and how the
// attempt ends. A body error is always the last item; a failure frame the last data frame.
struct FailureRow {
  const char* name;
  RelayShape shape;
  std::vector<Step> script;
  // The last data frame when it is a failure frame: its "error"."message"; else empty.
  std::string frame_message;
  std::optional<std::string> body_error;
  std::string failure_code;
  std::string completion_state;
  Json transport_error = nullptr;
  std::vector<std::string> forwarded = {};  // data frames before the failure, when checked
};

TEST_F(RelayStreamTest, BrokenStreamsEndFailedExactlyOnce) {
  const std::string role = chat_chunk(R"({"role":"assistant","content":"Hi"})");
  const std::string stop = chat_chunk("{}", R"("stop")");
  const std::string anthropic = recorded_stream("anthropic_thinking_text.sse");
  const std::string anthropic_cut = anthropic.substr(0, anthropic.find("event: message_delta"));
  const std::string native_bad = "event: content_block_delta\ndata: {bad\n\n";
  const std::vector<FailureRow> rows = {
      {"reasoning-only stop",
       kConverted,
       {chat_chunk(R"({"reasoning_content":"hmm"})"), stop, kDone, End{}},
       "Provider returned an invalid or reasoning-only completion; no automatic resubmission.",
       std::nullopt,
       "reasoning_only_completion",
       "failed",
       nullptr,
       {chat_chunk(R"({"reasoning_content":"hmm"})")}},
      {"[DONE] before every choice finished",
       kConverted,
       {role + kDone, End{}},
       "Provider returned an invalid or reasoning-only completion; no automatic resubmission.",
       std::nullopt,
       "incomplete_completion",
       "failed",
       nullptr,
       {role}},
      {"decoder refusing a chunk",
       kConverted,
       {role, std::string("data: {nope\n\n"), End{}},
       "",
       "Invalid Cerebras SSE JSON",
       "stream_protocol_error",
       "unknown",
       nullptr,
       {role}},
      {"anthropic event after message_stop",
       kAnthropicConverted,
       {anthropic + "event: ping\ndata: {\"type\":\"ping\"}\n\n", End{}},
       "",
       "Provider sent data after its terminal event",
       "stream_protocol_error",
       "unknown"},
      {"anthropic stream cut before its finish",
       kAnthropicConverted,
       {anthropic_cut, End{}},
       "",
       "Provider stream ended without completion",
       "stream_protocol_error",
       "unknown"},
      {"garbage between anthropic events",
       kAnthropicConverted,
       {anthropic_cut + "data: garbage\n\n", End{}},
       "",
       "Invalid provider SSE JSON: expected value at line 1 column 1",
       "stream_protocol_error",
       "unknown"},
      {"upstream bytes that are not UTF-8",
       kConverted,
       {role, std::string("data: {\"x\":\"\xC3\x28\"}\n\n"), End{}},
       "",
       "invalid_sse_utf8",
       "stream_protocol_error",
       "unknown",
       nullptr,
       {role}},
      {"native Messages stream ending before message_stop",
       kNativeMessages,
       {anthropic_cut, End{}},
       "",
       "Native provider stream ended without a terminal event; completion unknown",
       "stream_protocol_error",
       "unknown",
       nullptr,
       {anthropic_cut}},
      {"native chunk failing its check is withheld",
       kNativeMessages,
       {anthropic_cut, native_bad, End{}},
       "",
       "Native SSE has invalid JSON",
       "stream_protocol_error",
       "unknown",
       nullptr,
       {anthropic_cut}},
      {"upstream error after [DONE] was forwarded",
       kConverted,
       {role, stop, kDone, TransportError{TransportErrorKind::kTimeout, "timed out", false}},
       "",
       "Provider stream interrupted; completion unknown",
       "stream_interrupted",
       "unknown",
       "timeout",
       {role, stop, kDone}},
      {"plain relay broken mid-body",
       kPlain,
       {std::string("{\"data\":["), TransportError{TransportErrorKind::kBody, "reset", false}},
       "",
       "Provider stream interrupted; completion unknown",
       "stream_interrupted",
       "unknown",
       "body",
       {"{\"data\":["}},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    counters_->failed = 0;
    const Received got = run(row.shape, row.script);
    EXPECT_EQ(got.error, row.body_error);
    if (!row.frame_message.empty()) {
      ASSERT_FALSE(got.frames.empty());
      const Json frame = parse_fixture(std::string_view(got.frames.back()).substr(6));
      EXPECT_EQ(frame["error"]["message"], row.frame_message);
      EXPECT_EQ(frame["error"]["code"], row.failure_code);
      EXPECT_EQ(frame["error_details"]["completion_state"], row.completion_state);
      EXPECT_TRUE(got.frames.back().ends_with("}\n\n"));
    }
    if (!row.forwarded.empty()) {
      std::vector<std::string> before = got.frames;
      if (!row.frame_message.empty() && !before.empty()) before.pop_back();
      EXPECT_EQ(before, row.forwarded);
    }
    const Json line = only_line();
    EXPECT_EQ(line["outcome"], "failed");
    EXPECT_EQ(line["failure_code"], row.failure_code);
    EXPECT_EQ(line["completion_state"], row.completion_state);
    EXPECT_EQ(line["transport_error"], row.transport_error);
    EXPECT_EQ(counters_->failed, 1u);
    EXPECT_EQ(counters_->completed, 0u);
    EXPECT_EQ(counters_->canceled, 0u);
    EXPECT_TRUE(*upstream_destroyed_);
  }
}

TEST_F(RelayStreamTest, PlainRelayPassesBytesAndRecordsTheProviderSuccess) {
  store_matching_failure();
  const Received got = run(
      kPlain, {std::string("{\"data\":"), std::string(""), Stall{}, std::string("[1,2]}"), End{}});
  EXPECT_EQ(got.frames, (std::vector<std::string>{"{\"data\":", "[1,2]}"}));
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.pending, 1);
  const Json line = only_line();
  EXPECT_EQ(line["outcome"], "success");
  EXPECT_EQ(line["completion_state"], "completed");
  EXPECT_EQ(line["response_bytes"], 14);
  EXPECT_EQ(line["response_chunks"], 2);
  EXPECT_EQ(counters_->completed, 1u);
  EXPECT_EQ(counters_->failed, 0u);
  EXPECT_EQ(counters_->stream_bytes, 14u);
  EXPECT_EQ(last_failure(), std::nullopt);
}

TEST_F(RelayStreamTest, PlainRelayEndingAtOnceSucceedsAndKeepsAnotherAccountsFailure) {
  store_matching_failure();
  {
    auto slot = locked(state_->last_provider_error);
    (*slot->record)["account_id"] = "other";
  }
  const Received got = run(kPlain, {End{}});
  EXPECT_TRUE(got.frames.empty());
  EXPECT_EQ(only_line()["outcome"], "success");
  EXPECT_EQ(counters_->completed, 1u);
  ASSERT_TRUE(last_failure());
  EXPECT_EQ((*last_failure())["account_id"], "other");
}

TEST_F(RelayStreamTest, ConvertedChunkCarryingAnErrorIsForwardedAndEndsProviderError) {
  store_matching_failure();
  const std::string role = chat_chunk(R"({"role":"assistant","content":"Hi"})");
  const std::string error = R"(data: {"error":{"message":"overloaded","code":529}})"
                            "\n\n";
  const Received got = run(kConverted, {role, error, End{}});
  ASSERT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[0], role);
  EXPECT_EQ(parse_fixture(std::string_view(got.frames[1]).substr(6))["error"]["message"],
            "overloaded");
  EXPECT_FALSE(got.error);
  const Json line = only_line();
  EXPECT_EQ(line["outcome"], "failed");
  EXPECT_EQ(line["failure_code"], "provider_error");
  EXPECT_EQ(line["completion_state"], "failed");
  EXPECT_EQ(counters_->failed, 1u);
  // No provider success: the earlier failure stays.
  ASSERT_TRUE(last_failure());
  EXPECT_EQ((*last_failure())["code"], "model_unavailable");
}

// A Responses upstream that finished its reply and sent one more event: the client gets the whole
// reply and then the body error, and the attempt fails, whether the extra event shared the
// terminal event's read or not. The upstream then stays open: the relay does not wait for it.
TEST_F(RelayStreamTest, ResponsesReplyFollowedByAnEventIsDeliveredAndThenFails) {
  const RelayShape responses{true, ProviderProtocol::kResponses, std::nullopt};
  const std::string reply =
      "data: {\"type\":\"response.created\",\"response\":{\"id\":\"r1\",\"created_at\":5}}\n\n"
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"status\":"
      "\"completed\",\"output\":[{\"type\":\"message\",\"content\":[{\"type\":"
      "\"output_text\",\"text\":\"hi\"}]}]}}\n\n";
  const std::string extra = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n";
  std::vector<Received> got;
  for (std::vector<Step> script :
       {std::vector<Step>{reply, extra, Stall{}}, std::vector<Step>{reply + extra, Stall{}}}) {
    got.push_back(run(responses, std::move(script)));
    const Received& received = got.back();
    ASSERT_EQ(received.frames.size(), 4u);
    EXPECT_EQ(parse_fixture(std::string_view(received.frames[1]).substr(6))["choices"][0]["delta"],
              parse_fixture(R"({"content":"hi"})"));
    EXPECT_EQ(received.frames.back(), kDone);
    EXPECT_EQ(received.error, "Responses event after terminal event");
    const Json line = only_line();
    EXPECT_EQ(line["outcome"], "failed");
    EXPECT_EQ(line["failure_code"], "stream_protocol_error");
    EXPECT_EQ(line["completion_state"], "unknown");
  }
  EXPECT_EQ(got[1].frames, got[0].frames);
  EXPECT_EQ(counters_->failed, 2u);
  EXPECT_EQ(counters_->completed, 0u);
}

// The same for a native stream passed through, Messages or Responses: every byte of the finished
// reply reaches the client and then the body error, wherever the network cut the bytes.
TEST_F(RelayStreamTest, NativeReplyFollowedByAnEventIsDeliveredAndThenFails) {
  struct Case {
    const char* name;
    RelayShape shape;
    std::string reply;
    std::string extra;
  };
  const Case cases[] = {
      {"Messages", kNativeMessages, recorded_stream("anthropic_thinking_text.sse"),
       "event: ping\ndata: {\"type\":\"ping\"}\n\n"},
      {"Responses",
       {false, ProviderProtocol::kResponses, NativeReplyKind::kResponses},
       "data: {\"type\":\"response.created\",\"response\":{\"id\":\"r1\"}}\n\n"
       "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"status\":"
       "\"completed\",\"output\":[],\"usage\":{\"input_tokens\":2,\"output_tokens\":1}}}\n\n",
       "data: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n"},
  };
  for (const Case& c : cases) {
    const std::string stream = c.reply + c.extra;
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << c.name << ", cut at " << cut);
      const Received got = run(c.shape, {stream.substr(0, cut), stream.substr(cut), Stall{}});
      ASSERT_EQ(got.bytes(), c.reply);
      ASSERT_EQ(got.error, "Native provider sent an event after completion");
      const Json line = only_line();
      ASSERT_EQ(line["outcome"], "failed");
      ASSERT_EQ(line["failure_code"], "stream_protocol_error");
    }
  }
}

// A framing fault (bytes that are not UTF-8, a frame past the 32 MiB cap) behind the terminal
// event fails the stream only once the finished reply is out, whether it shares the terminal
// event's read or comes in a later one; a chat provider's reply passes the converted road as it
// came.
TEST_F(RelayStreamTest, AFinishedReplyFollowedByAFramingFaultIsDeliveredAndThenFails) {
  const std::string too_large(platform::kMaxPendingSseBytes + 1, 'x');
  struct Case {
    const char* name;
    RelayShape shape;
    std::string reply;
    const std::string* fault;
    FailureCode code;
  };
  const std::string messages = recorded_stream("anthropic_thinking_text.sse");
  const std::string responses =
      "data: {\"type\":\"response.created\",\"response\":{\"id\":\"r1\"}}\n\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r1\",\"status\":"
      "\"completed\",\"output\":[]}}\n\n";
  const std::string chat = chat_chunk(R"({"content":"hi"})", R"("stop")") + kDone;
  const std::string not_utf8 = "data: \xFF\n\n";
  const RelayShape native_responses{false, ProviderProtocol::kResponses,
                                    NativeReplyKind::kResponses};
  const Case cases[] = {
      {"chat, not UTF-8", kConverted, chat, &not_utf8, FailureCode::kInvalidSseUtf8},
      {"chat, too large", kConverted, chat, &too_large, FailureCode::kSseEventTooLarge},
      {"Messages, not UTF-8", kNativeMessages, messages, &not_utf8, FailureCode::kInvalidSseUtf8},
      {"Responses, not UTF-8", native_responses, responses, &not_utf8,
       FailureCode::kInvalidSseUtf8},
      {"Messages, too large", kNativeMessages, messages, &too_large,
       FailureCode::kSseEventTooLarge},
      {"Responses, too large", native_responses, responses, &too_large,
       FailureCode::kSseEventTooLarge},
  };
  for (const Case& c : cases) {
    // Every cut for a small fault; for the large one, one read, a cut inside the terminal event's
    // frame, and the fault in a read of its own.
    std::vector<std::size_t> cuts = {0, c.reply.size() - 3, c.reply.size()};
    if (c.fault->size() < 64) {
      cuts.clear();
      for (std::size_t cut = 0; cut <= c.reply.size(); ++cut) cuts.push_back(cut);
    }
    const std::string stream = c.reply + *c.fault;
    for (const std::size_t cut : cuts) {
      SCOPED_TRACE(::testing::Message() << c.name << ", cut at " << cut);
      const Received got = run(c.shape, {stream.substr(0, cut), stream.substr(cut), Stall{}});
      ASSERT_EQ(got.bytes(), c.reply);
      ASSERT_EQ(got.error, failure_code_name(c.code));
      const Json line = only_line();
      ASSERT_EQ(line["outcome"], "failed");
      ASSERT_EQ(line["failure_code"], "stream_protocol_error");
    }
  }
}

TEST_F(RelayStreamTest, NativeStreamPassesThroughByteForByteWithItsUsage) {
  const std::string stream = recorded_stream("anthropic_tool_use_crlf.sse");
  const Received got = run(kNativeMessages, {stream.substr(0, 100), stream.substr(100), End{}});
  EXPECT_EQ(got.bytes(), stream);
  EXPECT_FALSE(got.error);
  const Json line = only_line();
  EXPECT_EQ(line["outcome"], "success");
  EXPECT_EQ(line["usage"]["output_tokens"], 60);
  EXPECT_EQ(counters_->completed, 1u);
}

// The relay adds the usage chunk and "[DONE]" to an Anthropic or Gemini stream that ended
// cleanly, and where the network cut the upstream plays no part in what the client receives.
TEST_F(RelayStreamTest, ConvertedStreamsGiveTheSameBytesWholeAndOneBytePerChunk) {
  struct Case {
    const char* name;
    RelayShape shape;
    std::string stream;
  };
  const std::vector<Case> cases = {
      {"anthropic thinking and text", kAnthropicConverted,
       recorded_stream("anthropic_thinking_text.sse")},
      {"anthropic tool use, CRLF", kAnthropicConverted,
       recorded_stream("anthropic_tool_use_crlf.sse")},
      {"gemini", kGeminiConverted, kGeminiStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Received whole = run(c.shape, {c.stream, End{}});
    EXPECT_EQ(only_line()["outcome"], "success");
    std::vector<Step> bytewise;
    for (char byte : c.stream) bytewise.emplace_back(std::string(1, byte));
    bytewise.emplace_back(End{});
    const Received split = run(c.shape, bytewise);
    EXPECT_EQ(only_line()["outcome"], "success");

    EXPECT_FALSE(whole.error);
    EXPECT_FALSE(split.error);
    EXPECT_EQ(split.bytes(), whole.bytes());
    ASSERT_GE(whole.frames.size(), 3u);
    EXPECT_EQ(whole.frames.back(), kDone);
    const Json usage_chunk =
        parse_fixture(std::string_view(whole.frames[whole.frames.size() - 2]).substr(6));
    EXPECT_EQ(usage_chunk["choices"], Json::array());
    EXPECT_TRUE(usage_chunk["usage"].is_object());
    for (const std::string& frame : whole.frames) {
      EXPECT_TRUE(frame.starts_with("data: ") && frame.ends_with("\n\n")) << frame;
    }
  }
  EXPECT_EQ(counters_->completed, 6u);
  EXPECT_EQ(counters_->failed, 0u);
}

TEST_F(RelayStreamTest, GapsOfThirtySecondsAreCountedAndEmptyChunksTouchNoRecordField) {
  struct Case {
    std::chrono::milliseconds gap;
    int over_30s;
  };
  for (const Case c : {Case{30'000ms, 1}, Case{29'999ms, 0}}) {
    SCOPED_TRACE(c.gap.count());
    run(kPlain, {std::string("a"), Advance{c.gap}, std::string("b"), End{}});
    const Json line = only_line();
    EXPECT_EQ(line["gaps_over_30s"], c.over_30s);
    EXPECT_EQ(line["max_inter_chunk_gap_ms"], c.gap.count());
  }

  // An empty chunk is upstream life: it moves idle_ms, but is no byte of the reply.
  const std::string role = chat_chunk(R"({"role":"assistant","content":"Hi"})");
  const Received got = run(kConverted, {Advance{1000ms}, role, Advance{5000ms}, std::string(""),
                                        Advance{2000ms}, End{}});
  ASSERT_EQ(got.frames.size(), 2u);
  const Json frame = parse_fixture(std::string_view(got.frames[1]).substr(6));
  EXPECT_EQ(frame["error_details"]["stream_elapsed_ms"], 8000);
  EXPECT_EQ(frame["error_details"]["idle_ms"], 2000);
  EXPECT_EQ(frame["error_details"]["stream"]["observed_choices"], 1);
  const Json line = only_line();
  EXPECT_EQ(line["first_byte_ms"], 1000);
  EXPECT_EQ(line["last_byte_ms"], 1000);
  EXPECT_EQ(line["response_chunks"], 1);
  EXPECT_EQ(line["response_bytes"], role.size());
  EXPECT_EQ(line["first_output_ms"], 1000);
}

// The client leaves while the relay waits for the upstream: no failure, no frame, one canceled
// line whose stage the milestones give, and the upstream body is gone.
TEST_F(RelayStreamTest, ClientLeavingWhileWaitingClosesTheRecordCanceledOnce) {
  // Reasoning text counts as output, so a stream that reasoned has its first output too.
  struct Case {
    const char* stage;
    std::vector<Step> before;
    bool reasoned = false;
  };
  const std::vector<Case> cases = {
      {"after_headers", {}},
      {"after_first_byte", {std::string(": keep-alive\n\n")}},
      {"after_first_output", {chat_chunk(R"({"reasoning_content":"hmm"})")}, true},
      {"after_first_output", {chat_chunk(R"({"role":"assistant","content":"Hi"})")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    counters_->canceled = 0;
    std::vector<Step> script = c.before;
    script.emplace_back(Stall{});
    script.emplace_back(cancelled());
    RelayStream stream = relay(kConverted, std::move(script));
    EXPECT_EQ(counters_->active, 1u);
    const Received got = pull_all(std::move(stream));
    EXPECT_TRUE(got.error);
    EXPECT_EQ(got.pending, 1);
    for (const std::string& frame : got.frames) EXPECT_FALSE(frame.find("error") != frame.npos);
    EXPECT_TRUE(*upstream_destroyed_);
    const Json line = only_line();
    EXPECT_EQ(line["outcome"], "canceled");
    EXPECT_EQ(line["cancellation_stage"], c.stage);
    EXPECT_EQ(line["cancellation_reason"], "request_future_dropped");
    EXPECT_EQ(line["first_reasoning_ms"].is_null(), !c.reasoned);
    EXPECT_EQ(line["failure_code"], nullptr);
    EXPECT_EQ(line["transport_error"], nullptr);
    EXPECT_EQ(counters_->active, 0u);
    EXPECT_EQ(counters_->canceled, 1u);
    EXPECT_EQ(counters_->failed, 0u);
    EXPECT_EQ(last_failure(), std::nullopt);
  }
}

// A stalled upstream keeps the reply open; only the client's departure (or the HTTP client's
// read time-out) ends it. Dropping the body mid-stream closes the record canceled.
TEST_F(RelayStreamTest, StalledUpstreamStaysOpenUntilTheStreamIsDropped) {
  {
    platform::ReplyStreamPtr body = boxed_stream_body(
        relay(kConverted, {chat_chunk(R"({"role":"assistant","content":"Hi"})")}));
    EXPECT_EQ(body->next(clock_.monotonic_now()).kind, StreamStep::Kind::kChunk);
    for (int i = 0; i < 3; ++i) {
      clock_.advance(60s);
      EXPECT_EQ(body->next(clock_.monotonic_now()).kind, StreamStep::Kind::kPending);
    }
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(*upstream_destroyed_);
  }
  EXPECT_TRUE(*upstream_destroyed_);
  const Json line = only_line();
  EXPECT_EQ(line["outcome"], "canceled");
  EXPECT_EQ(line["cancellation_stage"], "after_first_output");
  EXPECT_EQ(counters_->canceled, 1u);
  EXPECT_EQ(counters_->active, 0u);
}

TEST_F(RelayStreamTest, OversizedEventWithoutSeparatorIsRefused) {
  const std::string megabyte(1 << 20, 'x');
  std::vector<Step> script = {std::string("data: {\"x\":\"")};
  for (int i = 0; i < 33; ++i) script.emplace_back(megabyte);
  script.emplace_back(End{});
  const Received got = run(kConverted, script);
  EXPECT_EQ(got.error, "sse_event_too_large");
  EXPECT_EQ(only_line()["failure_code"], "stream_protocol_error");
  EXPECT_EQ(counters_->failed, 1u);
}

// The same two endings over a real upstream connection on loopback: a provider that hangs up
// mid-body, and a client that leaves while the relay waits for the next piece.
TEST_F(RelayStreamTest, RealUpstreamHangingUpMidBodyEndsInterrupted) {
  testing::FakeUpstream upstream;
  const std::string role = chat_chunk(R"({"role":"assistant","content":"Hi"})");
  upstream.add_rule({{}, testing::Stream{200, {}, {{0ms, role}}, /*close_mid_body=*/true}});
  auto client = platform::HttpClient::create({});
  ASSERT_TRUE(client);
  auto response = (*client)->send(
      testing::upstream_request("POST", upstream.url() + "/v1/chat/completions", "{}"),
      platform::CancelToken::never());
  ASSERT_TRUE(response) << response.error().message;

  const Received got = pull_all(relay_on(kConverted, std::move(response->body)));
  EXPECT_EQ(got.frames, std::vector<std::string>{role});
  EXPECT_EQ(got.error, "Provider stream interrupted; completion unknown");
  const Json line = only_line();
  EXPECT_EQ(line["failure_code"], "stream_interrupted");
  EXPECT_EQ(line["transport_error"], "body");
  EXPECT_EQ(counters_->failed, 1u);
}

TEST_F(RelayStreamTest, ClientLeavingMidStreamClosesTheRealUpstreamConnection) {
  testing::FakeUpstream upstream;
  const std::string role = chat_chunk(R"({"role":"assistant","content":"Hi"})");
  upstream.add_rule({{}, testing::Stream{200, {}, {{0ms, role}, {10s, kDone}}}});
  auto client = platform::HttpClient::create({});
  ASSERT_TRUE(client);
  platform::CancelToken cancel;
  auto response = (*client)->send(
      testing::upstream_request("POST", upstream.url() + "/v1/chat/completions", "{}"), cancel);
  ASSERT_TRUE(response) << response.error().message;

  {
    platform::ReplyStreamPtr body =
        boxed_stream_body(relay_on(kConverted, std::move(response->body), cancel));
    const auto pull = [&] { return body->next(std::chrono::steady_clock::now() + 5s); };
    StreamStep first = pull();
    while (first.kind == StreamStep::Kind::kPending) first = pull();
    EXPECT_EQ(first.bytes, role);
    std::thread client_leaves([&] {
      std::this_thread::sleep_for(50ms);
      cancel.cancel();
    });
    const StreamStep next = pull();
    client_leaves.join();
    EXPECT_EQ(next.kind, StreamStep::Kind::kError);
    EXPECT_EQ(pull().kind, StreamStep::Kind::kEnd);
  }
  ASSERT_TRUE(upstream.wait_for_requests(1, 2s));
  EXPECT_TRUE(upstream.wait_for_close(upstream.requests()[0].connection_id, 2s));
  const Json line = only_line();
  EXPECT_EQ(line["outcome"], "canceled");
  EXPECT_EQ(line["cancellation_stage"], "after_first_output");
  EXPECT_EQ(counters_->canceled, 1u);
  EXPECT_EQ(counters_->failed, 0u);
}

// A failure the provider reports may quote the key, hidden from a byte search by JSON escapes or
// cut between two reads: the client gets it redacted in the event's string values, where the
// event stands, and a decoder's complaint that quotes the provider redacted in its text. A member
// name, a "type" and the syntax stay as they came, so a short key leaves the event readable.
TEST_F(RelayStreamTest, AFailureTheProviderReportsReachesTheClientWithTheKeyRedacted) {
  const std::string key = "sk-up/KEY-0123";
  const std::string role = chat_chunk(R"({"role":"assistant","content":"Hi"})");
  const std::string anthropic = recorded_stream("anthropic_thinking_text.sse");
  const std::string message_start = anthropic.substr(0, anthropic.find("\n\n") + 2);
  const std::string native = recorded_stream("anthropic_tool_use_crlf.sse");
  const std::string native_start = native.substr(0, native.find("\r\n\r\n") + 4);
  constexpr RelayShape kNativeResponses{false, ProviderProtocol::kResponses,
                                        NativeReplyKind::kResponses};
  struct Case {
    const char* name;
    RelayShape shape;
    std::string key;
    std::vector<Step> script;
    std::vector<std::string> frames;  // what the client gets, byte for byte
    std::optional<std::string> error{};
  };
  const std::vector<Case> cases = {
      {"native error event, the key cut between reads",
       kNativeMessages,
       key,
       {native_start + "event: error\r\ndata: {\"type\":\"error\",\"error\":{\"type\":"
                       "\"overloaded_error\",\"message\":\"key sk-up\\/KE",
        std::string("Y-0123 rejected\",\"sk-up\\/KEY-0123\":\"\\u0073k-up/KEY-0123\"}}\r\n\r\n"),
        End{}},
       {native_start,
        "event: error\r\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
        "\"message\":\"key [redacted] rejected\",\"sk-up\\/KEY-0123\":\"[redacted]\"}}\r\n\r\n"}},
      {"native error event, a key in every word",
       kNativeMessages,
       "e",
       {native_start,
        std::string("event: error\r\ndata: {\"type\":\"error\",\"error\":"
                    "{\"type\":\"overloaded_error\",\"message\":\"see\"}}\r\n\r\n"),
        End{}},
       {native_start,
        "event: error\r\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
        "\"message\":\"s[redacted][redacted]\"}}\r\n\r\n"}},
      {"native failed response, its data over two lines",
       kNativeResponses,
       "x",
       {std::string(
            "event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":\n"
            "data: {\"id\":\"x1\",\"status\":\"failed\",\"error\":{\"code\":\"server_error\","
            "\"message\":\"bad x\"}}}\n\n"),
        End{}},
       {"event: response.failed\ndata: {\"type\":\"response.failed\",\"response\":\n"
        "data: {\"id\":\"[redacted]1\",\"status\":\"failed\",\"error\":{\"code\":\"server_error\","
        "\"message\":\"bad [redacted]\"}}}\n\n"}},
      {"chat error chunk",
       kConverted,
       "x",
       {role,
        std::string(R"(data: {"error":{"message":"bad x","x":1,"type":"server_error"}})"
                    "\n\n"),
        kDone, End{}},
       // As the road writes a chunk without choices.
       {role,
        std::string(
            R"(data: {"choices":null,"error":{"message":"bad [redacted]","type":"server_error","x":1}})"
            "\n\n"),
        kDone}},
      {"anthropic error event",
       kAnthropicConverted,
       key,
       {message_start +
            "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
            "\"message\":\"key sk-up\\/KEY-0123 rejected\"}}\n\n",
        End{}},
       {},
       R"(Provider stream error: {"message":"key [redacted] rejected","type":"overloaded_error"})"},
      {"decoder quoting the provider",
       kAnthropicConverted,
       key,
       {message_start + "data: {\"type\":\"sk-up\\u002fKEY-0123\"}\n\n", End{}},
       {},
       "Unsupported Anthropic stream event: [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile_.credential = platform::SecretString(c.key);
    const Received got = run(c.shape, c.script);
    if (!c.frames.empty()) {
      EXPECT_EQ(got.frames, c.frames);
    }
    EXPECT_EQ(got.error, c.error);
    lines();
  }
}

// An accepted stream reaches the client as the road gives it whatever the key: the bytes it gets
// with no key at all, and for a native stream the bytes the provider sent, even when a short key
// matches in nearly every event (`x` in "index", `e` everywhere, the model's own name).
TEST_F(RelayStreamTest, AcceptedEventsGoOutAsTheRoadGivesThemWhateverTheKey) {
  auto fixture = [](const std::string& path) {
    return testing::read_text_file(testing::pellorin_source_dir() + "/tests/fixtures/" + path);
  };
  constexpr RelayShape kNativeResponses{false, ProviderProtocol::kResponses,
                                        NativeReplyKind::kResponses};
  struct Case {
    const char* name;
    RelayShape shape;
    std::string stream;
    std::string model;
  };
  const Case cases[] = {
      {"chat", kConverted, fixture("anthropic/golden_chat_stream.sse"), "other"},
      {"anthropic converted", kAnthropicConverted, recorded_stream("anthropic_thinking_text.sse"),
       "claude-x"},
      {"gemini converted", kGeminiConverted, kGeminiStream, "model"},
      {"native Messages", kNativeMessages, recorded_stream("anthropic_tool_use_crlf.sse"),
       "claude-x"},
      // Its responses carry "error":null, which reports no failure.
      {"native Responses", kNativeResponses, fixture("responses/agent_turn_events.sse"),
       "agent-model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.stream.empty());
    profile_.credential = platform::SecretString("");
    const Received keyless = run(c.shape, {c.stream, End{}});
    ASSERT_FALSE(keyless.frames.empty());
    EXPECT_EQ(keyless.error, std::nullopt);
    if (c.shape.native_kind) {
      EXPECT_EQ(keyless.bytes(), c.stream);
    }
    for (const std::string& key :
         {std::string("x"), std::string("e"), std::string("m1"), c.model}) {
      SCOPED_TRACE(key);
      profile_.credential = platform::SecretString(key);
      const Received got = run(c.shape, {c.stream, End{}});
      EXPECT_EQ(got.frames, keyless.frames);
      EXPECT_EQ(got.error, keyless.error);
    }
    lines();
  }
}

// The client leaves once it has its last event while the upstream keeps its connection open: the
// provider's own end (its "[DONE]" or an error in the stream) decides the record, not the drop.
TEST_F(RelayStreamTest, DroppedAfterTheProvidersEndTheRecordKeepsThatEnd) {
  const std::string role = chat_chunk(R"({"role":"assistant","content":"Hi"})");
  const std::string stop = chat_chunk("{}", R"("stop")");
  const std::string error = R"(data: {"error":{"message":"overloaded"}})"
                            "\n\n";
  const std::string native = recorded_stream("anthropic_tool_use_crlf.sse");
  const std::string native_start = native.substr(0, native.find("\r\n\r\n") + 4);
  struct Case {
    const char* name;
    RelayShape shape;
    std::vector<Step> script;  // then the upstream stalls
    const char* outcome;
    Json failure_code;
  };
  const std::vector<Case> cases = {
      {"[DONE]", kConverted, {role, stop, kDone}, "success", nullptr},
      {"error chunk", kConverted, {role, error}, "failed", "provider_error"},
      {"data after [DONE]", kConverted, {role, stop, kDone, role, role, role}, "success", nullptr},
      {"native terminal event", kNativeMessages, {native}, "success", nullptr},
      {"native error event",
       kNativeMessages,
       {native_start, std::string("event: error\r\ndata: {\"type\":\"error\",\"error\":"
                                  "{\"type\":\"overloaded_error\",\"message\":\"o\"}}\r\n\r\n")},
       "failed",
       "provider_error"},
      {"no end yet", kConverted, {role, stop}, "canceled", nullptr},
  };
  // The client's departure reaches the relay as its token firing under the upstream read, or as
  // the server dropping the body while the relay waits.
  for (const bool token_fires : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (token_fires ? ", token fired" : ", body dropped"));
      counters_->completed = counters_->failed = counters_->canceled = 0;
      {
        // Everything the upstream sent goes out; then the relay waits, and the client leaves.
        std::vector<Step> script = c.script;
        script.emplace_back(Stall{});
        if (token_fires) script.emplace_back(cancelled());
        platform::ReplyStreamPtr body = boxed_stream_body(relay(c.shape, std::move(script)));
        StreamStep step = body->next(clock_.monotonic_now());
        for (int frames = 0; step.kind == StreamStep::Kind::kChunk && frames < 100; ++frames) {
          step = body->next(clock_.monotonic_now());
        }
        EXPECT_EQ(step.kind, StreamStep::Kind::kPending);
        EXPECT_TRUE(lines().empty());
        if (token_fires) {
          EXPECT_EQ(body->next(clock_.monotonic_now()).kind, StreamStep::Kind::kError);
          EXPECT_EQ(body->next(clock_.monotonic_now()).kind, StreamStep::Kind::kEnd);
        }
      }
      EXPECT_TRUE(*upstream_destroyed_);
      const Json line = only_line();
      EXPECT_EQ(line["outcome"], c.outcome);
      EXPECT_EQ(line["failure_code"], c.failure_code);
      const std::string outcome = c.outcome;
      EXPECT_EQ(counters_->completed, outcome == "success" ? 1u : 0u);
      EXPECT_EQ(counters_->failed, outcome == "failed" ? 1u : 0u);
      EXPECT_EQ(counters_->canceled, outcome == "canceled" ? 1u : 0u);
      EXPECT_EQ(counters_->active, 0u);
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
