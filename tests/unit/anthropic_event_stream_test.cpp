// The Messages event stream over a scripted router reply body and a clock moved by hand: the
// keep-alive ping, the frames it forwards, and how each kind of ending reaches the client as one
// last "error" event.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic/event_stream.hpp"
#include "anthropic/stream_finish.hpp"
#include "platform/json.hpp"
#include "platform/sse_frames.hpp"
#include "responses_protocol/event_stream.hpp"
#include "support/build_paths.hpp"
#include "support/fixtures.hpp"
#include "support/scripted_reply.hpp"
#include "support/short_chat_stream.hpp"

namespace pellorin::anthropic {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::StreamStep;
using testing::AdvanceClock;
using testing::Pulled;
using testing::ScriptedReply;
using testing::ScriptStep;

constexpr std::string_view kPing = "event: ping\ndata: {\"type\":\"ping\"}\n\n";
constexpr std::string_view kDone = "data: [DONE]\n\n";
const std::string kRoleChunk =
    R"(data: {"id":"c1","choices":[{"index":0,"delta":{"role":"assistant"}}]})"
    "\n\n";

std::string fixture(const std::string& name) {
  const std::string text =
      testing::read_text_file(testing::pellorin_source_dir() + "/tests/fixtures/anthropic/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

std::string joined(const std::vector<std::string>& frames) {
  std::string out;
  for (const std::string& frame : frames) out += frame;
  return out;
}

class AnthropicEventStreamTest : public ::testing::Test {
 protected:
  std::unique_ptr<AnthropicEventStream> stream(std::vector<ScriptStep> script,
                                               std::function<bool()> ping_first = {}) {
    return std::make_unique<AnthropicEventStream>(
        "lab-chat", std::make_unique<ScriptedReply>(std::move(script), &clock_, trace_), true,
        std::nullopt, PingTimer{&clock_, std::move(ping_first)});
  }

  // One pull whose server deadline lies `ahead` of the clock.
  StreamStep pull(platform::ReplyStream& body, std::chrono::nanoseconds ahead = 0ns) {
    return body.next(clock_.monotonic_now() + ahead);
  }
  Pulled pull_all(platform::ReplyStream& body) {
    return testing::pull_until_end(body, [&] { return clock_.monotonic_now(); });
  }

  // The frames of a writer fed `chat` whole and then ended, as the stream must forward them.
  static std::vector<std::string> writer_frames(std::string_view chat) {
    AnthropicStreamWriter writer("lab-chat", true, std::nullopt);
    auto frames = feed_chat_stream_bytes(writer, chat);
    EXPECT_TRUE(frames) << frames.error();
    return frames ? *frames : std::vector<std::string>{};
  }

  platform::ManualClock clock_;
  std::shared_ptr<ScriptedReply::Trace> trace_ = std::make_shared<ScriptedReply::Trace>();
  const std::string chat_ = fixture("golden_chat_stream.sse");
  const std::string events_ = fixture("golden_messages_events.sse");
};

TEST_F(AnthropicEventStreamTest, SilencePingsEveryThirtySecondsBeforeAnyWriterEvent) {
  auto body = stream({StreamStep::pending(), StreamStep::pending(), StreamStep::pending(),
                      StreamStep::pending(), StreamStep::pending(),
                      StreamStep::chunk(std::string(chat_)), StreamStep::end()});
  const platform::MonotonicTime start = clock_.monotonic_now();
  // The inner body is given the earlier of the server's deadline and the ping's.
  EXPECT_EQ(pull(*body, 1h).kind, StreamStep::Kind::kPending);
  EXPECT_EQ(trace_->last_deadline, start + 30s);
  clock_.advance(30s - 1ns);
  EXPECT_EQ(pull(*body, 1ms).kind, StreamStep::Kind::kPending);
  EXPECT_EQ(trace_->last_deadline, clock_.monotonic_now() + 1ns);
  clock_.advance(1ns);
  EXPECT_EQ(pull(*body).bytes, kPing);
  clock_.advance(29s);
  EXPECT_EQ(pull(*body).kind, StreamStep::Kind::kPending);
  clock_.advance(1s);
  EXPECT_EQ(pull(*body).bytes, kPing);
  // The writer saw none of it: what follows is exactly the stream's conversion.
  const Pulled rest = pull_all(*body);
  EXPECT_FALSE(rest.error);
  EXPECT_EQ(rest.bytes(), events_);
  EXPECT_TRUE(trace_->destroyed);
}

TEST_F(AnthropicEventStreamTest, ChunkWithoutAFrameStartsANewWait) {
  auto body =
      stream({StreamStep::pending(), AdvanceClock{20s}, StreamStep::chunk("data: {\"id\"")});
  EXPECT_EQ(pull(*body).kind, StreamStep::Kind::kPending);
  // The half event arrives at 20 s: the ping is now due at 50 s, not at 30 s.
  EXPECT_EQ(pull(*body).kind, StreamStep::Kind::kPending);
  clock_.advance(29s);
  EXPECT_EQ(pull(*body).kind, StreamStep::Kind::kPending);
  clock_.advance(1s);
  EXPECT_EQ(pull(*body).bytes, kPing);
}

// The wait after a chunk starts when its last frame has gone out, not when the chunk arrived.
TEST_F(AnthropicEventStreamTest, WaitStartsWhenTheLastFrameOfAChunkIsOut) {
  // The role chunk and the first reasoning chunk: message_start, the thinking block's start and
  // its first delta.
  std::size_t two_events = chat_.find("\n\n") + 2;
  two_events = chat_.find("\n\n", two_events) + 2;
  auto body = stream({StreamStep::chunk(chat_.substr(0, two_events))});
  EXPECT_TRUE(pull(*body).bytes.starts_with("event: message_start"));
  clock_.advance(40s);
  EXPECT_TRUE(pull(*body).bytes.starts_with("event: content_block_start"));
  EXPECT_TRUE(pull(*body).bytes.starts_with("event: content_block_delta"));
  clock_.advance(30s - 1ns);
  EXPECT_EQ(pull(*body).kind, StreamStep::Kind::kPending);
  clock_.advance(1ns);
  EXPECT_EQ(pull(*body).bytes, kPing);
}

// A chunk that arrives with the ping due: whichever goes first, nothing is lost and the writer's
// frames keep their order.
TEST_F(AnthropicEventStreamTest, PingAndChunkDueTogetherBothGoOut) {
  for (const bool ping_first : {true, false}) {
    SCOPED_TRACE(ping_first ? "ping first" : "chunk first");
    *trace_ = {};
    auto body =
        stream({AdvanceClock{30s}, StreamStep::chunk(std::string(chat_)), StreamStep::end()},
               [ping_first] { return ping_first; });
    const Pulled got = pull_all(*body);
    EXPECT_FALSE(got.error);
    ASSERT_FALSE(got.frames.empty());
    EXPECT_EQ(got.frames.front() == kPing, ping_first);
    std::vector<std::string> without_pings = got.frames;
    std::erase(without_pings, std::string(kPing));
    EXPECT_EQ(joined(without_pings), events_);
    EXPECT_EQ(got.frames.size(), without_pings.size() + (ping_first ? 1 : 0));
  }
}

// A stream that ends after "[DONE]" is not finished twice; one whose end leaves only blanks
// pending closes the message the same way.
TEST_F(AnthropicEventStreamTest, CleanEndsGiveTheWholeConversionOnce) {
  ASSERT_TRUE(chat_.ends_with(kDone));
  const std::string undone = chat_.substr(0, chat_.size() - kDone.size());
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
  };
  const std::vector<Case> cases = {
      {"after [DONE]", {StreamStep::chunk(std::string(chat_)), StreamStep::end()}},
      {"after [DONE], 5-byte chunks", testing::chunk_steps(chat_, 5)},
      {"no [DONE], blanks pending",
       {StreamStep::chunk(undone + " \t\r\n \r\n"), StreamStep::end()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScriptStep> script = c.script;
    if (!std::holds_alternative<StreamStep>(script.back()) ||
        std::get<StreamStep>(script.back()).kind != StreamStep::Kind::kEnd) {
      script.emplace_back(StreamStep::end());
    }
    auto body = stream(std::move(script));
    const Pulled got = pull_all(*body);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.bytes(), events_);
  }
}

// Every way the inner body can end badly gives one last "error" event and then the end, never a
// body error; what came before it stays sent.
TEST_F(AnthropicEventStreamTest, BrokenStreamsEndWithOneErrorEvent) {
  const std::string head = chat_.substr(0, chat_.find("data: {", 200));
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"inner body error",
       {StreamStep::chunk(head),
        StreamStep::error("Provider stream interrupted; completion unknown")},
       "Provider stream interrupted: Provider stream interrupted; completion unknown"},
      {"form feed pending",
       {StreamStep::chunk(head + "\f"), StreamStep::end()},
       "Provider stream ended within an SSE event"},
      {"half an event pending",
       {StreamStep::chunk(head + "data: {\"id\":"), StreamStep::end()},
       "Provider stream ended within an SSE event"},
      {"the writer refuses a chunk",
       {StreamStep::chunk(head), StreamStep::chunk("data: {oops\n\n"), StreamStep::end()},
       "Invalid provider SSE JSON: "},
      {"the finish refuses",
       {StreamStep::chunk(head), StreamStep::end()},
       "Provider stream ended without finish_reason"},
  };
  const std::vector<std::string> before = writer_frames(head);
  ASSERT_FALSE(before.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *trace_ = {};
    auto body = stream(c.script);
    const Pulled got = pull_all(*body);
    EXPECT_FALSE(got.error);
    ASSERT_EQ(got.frames.size(), before.size() + 1);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), got.frames.begin()));
    const std::string& last = got.frames.back();
    const auto data = platform::parse_json(std::string_view(last).substr(last.find("data: ") + 6));
    ASSERT_TRUE(data);
    const std::string message = (*data)["error"]["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    EXPECT_EQ(last, "event: error\ndata: {\"error\":{\"message\":" +
                        platform::to_compact(platform::Json(message)) +
                        ",\"type\":\"api_error\"},\"error_details\":{\"completion_state\":"
                        "\"unknown\",\"retryable\":false},\"type\":\"error\"}\n\n");
    EXPECT_TRUE(trace_->destroyed);
  }
}

// Once message_stop or the error event is out, the inner body's own deadline is the only wait:
// the client gets no ping while the stream pulls the rest of the body.
TEST_F(AnthropicEventStreamTest, NoPingAfterTheLastEventWhileTheBodyIsPulledToItsEnd) {
  auto body = stream({StreamStep::chunk(std::string(chat_)), StreamStep::pending(),
                      AdvanceClock{31s}, StreamStep::pending(), StreamStep::end()});
  std::string got;
  StreamStep step = pull(*body, 1h);
  for (; step.kind == StreamStep::Kind::kChunk; step = pull(*body, 1h)) got += step.bytes;
  EXPECT_EQ(got, events_);
  EXPECT_EQ(step.kind, StreamStep::Kind::kPending);
  EXPECT_EQ(trace_->last_deadline, clock_.monotonic_now() + 1h);
  // 31 s of silence pass inside the next pull.
  EXPECT_EQ(pull(*body, 1h).kind, StreamStep::Kind::kPending);
  EXPECT_EQ(pull(*body).kind, StreamStep::Kind::kEnd);
  EXPECT_TRUE(trace_->destroyed);
}

enum class Adapter { kMessages, kResponses };

std::string event_type(std::string_view frame) {
  if (!frame.starts_with("event: ")) return {};
  return std::string(frame.substr(7, frame.find('\n') - 7));
}

// The stream of `adapter` over `steps`, pulled to its end; `trace` learns how the inner body was
// pulled and when it was let go.
Pulled run_adapter(Adapter adapter, std::vector<StreamStep> steps,
                   std::shared_ptr<ScriptedReply::Trace> trace) {
  platform::ManualClock clock;
  std::vector<ScriptStep> script(steps.begin(), steps.end());
  auto inner = std::make_unique<ScriptedReply>(std::move(script), &clock, std::move(trace));
  platform::ReplyStreamPtr body;
  if (adapter == Adapter::kMessages) {
    body = std::make_unique<AnthropicEventStream>("m", std::move(inner), false, std::nullopt,
                                                  PingTimer{&clock, {}});
  } else {
    body = std::make_unique<responses_protocol::ResponsesEventStream>(
        "m", responses_protocol::ToolWireMap{}, std::move(inner), std::nullopt);
  }
  return testing::pull_until_end(*body, [&] { return clock.monotonic_now(); });
}

// Once the client has its last event (the closing events, the writer's error event for an
// upstream error chunk, or the stream's own error event), nothing the inner body does afterwards
// reaches it. The inner body is still pulled to its end before it is let go: the relay under it
// records the attempt only when it runs to its end, and as a client cancel when dropped before.
TEST(AdapterStreams, NothingFollowsTheLastEventAndTheBodyIsPulledToItsEnd) {
  const std::string text(testing::kTextChunk);
  const std::string stop(testing::kStopChunk);
  const std::string done(kDone);
  struct Last {
    const char* name;
    std::vector<StreamStep> head;
    bool closing;  // the reply's closing events; an error event otherwise
  };
  const std::vector<Last> lasts = {
      {"closing events", {StreamStep::chunk(text + stop + done)}, true},
      {"upstream error chunk",
       {StreamStep::chunk(text), StreamStep::chunk(std::string(testing::kErrorChunk))},
       false},
      {"refused chunk", {StreamStep::chunk(text), StreamStep::chunk("data: {oops\n\n")}, false},
  };
  const StreamStep broken = StreamStep::error("Provider stream interrupted; completion unknown");
  struct After {
    const char* name;
    std::vector<StreamStep> tail;
  };
  const std::vector<After> afters = {
      {"more data, then the end", {StreamStep::chunk(text), StreamStep::end()}},
      {"half an event, then the end", {StreamStep::chunk("data: {\"id\""), StreamStep::end()}},
      {"the body breaks", {broken}},
      {"more data, then the body breaks", {StreamStep::chunk(stop + done), broken}},
      {"silence, [DONE], the end",
       {StreamStep::pending(), StreamStep::chunk(done), StreamStep::end()}},
  };
  for (const Adapter adapter : {Adapter::kMessages, Adapter::kResponses}) {
    const std::string closing =
        adapter == Adapter::kMessages ? "message_stop" : "response.completed";
    for (const Last& last : lasts) {
      SCOPED_TRACE(std::string(adapter == Adapter::kMessages ? "Messages, " : "Responses, ") +
                   last.name);
      std::vector<StreamStep> ended = last.head;
      ended.push_back(StreamStep::end());
      const Pulled reference =
          run_adapter(adapter, std::move(ended), std::make_shared<ScriptedReply::Trace>());
      ASSERT_FALSE(reference.frames.empty());
      EXPECT_EQ(event_type(reference.frames.back()), last.closing ? closing : "error");
      for (const After& after : afters) {
        SCOPED_TRACE(after.name);
        std::vector<StreamStep> steps = last.head;
        steps.insert(steps.end(), after.tail.begin(), after.tail.end());
        auto trace = std::make_shared<ScriptedReply::Trace>();
        const Pulled got = run_adapter(adapter, steps, trace);
        EXPECT_FALSE(got.error);
        EXPECT_EQ(got.frames, reference.frames);
        EXPECT_EQ(trace->pulls, steps.size());
        EXPECT_TRUE(trace->destroyed);
      }
    }
  }
}

// One event of more than 32 MiB over many pulls: each stream refuses it with its one error event
// instead of holding ever more bytes. The splitters' own tests feed their cap a byte at a time.
// The stream then pulls the rest of the body, 1 MiB a pull, without keeping any of it.
constexpr std::size_t kPastTheLimit = platform::kMaxPendingSseBytes + 64;
constexpr std::size_t kPullBytes = 1u << 20;

void expect_endless_event_refused(platform::ReplyStream& body, std::string_view message) {
  const StreamStep step = body.next(std::chrono::steady_clock::now());
  ASSERT_EQ(step.kind, StreamStep::Kind::kChunk);
  EXPECT_TRUE(step.bytes.starts_with("event: error\n")) << step.bytes;
  EXPECT_NE(step.bytes.find(message), std::string::npos) << step.bytes;
  EXPECT_EQ(body.next(std::chrono::steady_clock::now()).kind, StreamStep::Kind::kEnd);
}

TEST(AdapterStreams, MessagesStreamRefusesAnEventOver32MiB) {
  AnthropicEventStream body(
      "lab-chat", std::make_unique<testing::EndlessEvent>("data: ", 'x', kPullBytes, kPastTheLimit),
      false, std::nullopt);
  expect_endless_event_refused(body, "Provider SSE event exceeds 32 MiB");
}

TEST(AdapterStreams, ResponsesStreamRefusesAnEventOver32MiB) {
  responses_protocol::ResponsesEventStream body(
      "m", {}, std::make_unique<testing::EndlessEvent>("data: ", 'x', kPullBytes, kPastTheLimit),
      std::nullopt);
  expect_endless_event_refused(body, "SSE frame exceeds 32 MiB");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic
