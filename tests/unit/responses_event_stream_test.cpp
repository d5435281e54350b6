// The Responses event stream over a scripted router reply body: what it forwards, how each kind of
// ending reaches the client as one last numbered "error" event, and the body that only fails.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_contract/sample_chunk_stream.hpp"
#include "platform/json.hpp"
#include "responses_protocol/event_stream.hpp"
#include "responses_protocol/request_intake.hpp"
#include "support/build_paths.hpp"
#include "support/fixtures.hpp"
#include "support/scripted_reply.hpp"
#include "support/stream_feeding.hpp"

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;
using platform::StreamStep;
using testing::AdvanceClock;
using testing::parse_fixture;
using testing::Pulled;
using testing::ScriptedReply;
using testing::ScriptStep;

// Reads a fixture from the source tree's responses fixture folder. An empty text is reported as a
// non-fatal failure and still returned, so the test goes on and fails at its comparisons instead
// of here.
std::string fixture_text(const std::string& name) {
  const std::string text =
      testing::read_text_file(testing::pellorin_source_dir() + "/tests/fixtures/responses/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// The chat stream's terminal frame. Its length is what the broken-stream cases cut off the end of
// the fixture.
constexpr std::string_view kDone = "data: [DONE]\n\n";

// The data of an event frame.
Json data_of(std::string_view frame) {
  // The frame must hold an event line before its data line, since the search needs the line feed
  // in front of "data: ". The payload starts 7 characters after that line feed and stops before
  // the closing blank line. For "event: x\ndata: {}\n\n", at is 8, the payload starts at 15, and
  // 19 - 8 - 9 gives its 2 characters.
  const std::size_t at = frame.find("\ndata: ");
  if (at == std::string_view::npos || !frame.ends_with("\n\n")) {
    ADD_FAILURE() << "not an event frame: " << frame;
    return Json();
  }
  return parse_fixture(frame.substr(at + 7, frame.size() - at - 9));
}

// Each test gets a fresh manual clock, a fresh trace and the tool map converted from the
// agent-turn request, so stream() and writer_frames() build their writers from the same tools.
class ResponsesEventStreamTest : public ::testing::Test {
 protected:
  ResponsesEventStreamTest() {
    request_ = parse_fixture(fixture_text("agent_turn.json"));
    request_["tools"].erase(request_["tools"].size() - 1);  // the built-in tool is refused
    // The conversion's second member is the tool map. If the conversion fails, the map stays empty
    // and only the EXPECT reports it.
    auto converted = responses_request_to_chat(request_, nullptr);
    EXPECT_TRUE(converted) << converted.error();
    if (converted) tools_ = converted->second;
  }

  // The scripted reply reads time from clock_ and records into trace_. The stream owns it through
  // the unique_ptr, and trace_->destroyed shows when it is gone.
  ResponsesEventStream stream(std::vector<ScriptStep> script) {
    return ResponsesEventStream("agent-model", tools_,
                                std::make_unique<ScriptedReply>(std::move(script), &clock_, trace_),
                                std::nullopt);
  }

  // Passes the manual clock's time to each pull, so AdvanceClock steps in a script move the time
  // the stream sees.
  Pulled pull_all(platform::ReplyStream& body) {
    return testing::pull_until_end(body, [&] { return clock_.monotonic_now(); });
  }
  Pulled run(std::vector<ScriptStep> script) {
    ResponsesEventStream body = stream(std::move(script));
    return pull_all(body);
  }

  // The frames of the writer fed `chat` whole, as the stream must forward them.
  std::vector<std::string> writer_frames(std::string_view chat) {
    ResponsesEventWriter writer("agent-model", tools_, std::nullopt);
    auto frames = chat_chunk_to_response_events(writer, chat);
    EXPECT_TRUE(frames) << frames.error();
    return frames ? *frames : std::vector<std::string>{};
  }

  platform::ManualClock clock_;
  // Shared, so the test can still read the trace after the stream and its scripted reply are gone.
  std::shared_ptr<ScriptedReply::Trace> trace_ = std::make_shared<ScriptedReply::Trace>();
  Json request_;
  ToolWireMap tools_;
  const std::string chat_ = fixture_text("agent_turn_stream.sse");
};

TEST_F(ResponsesEventStreamTest, SilenceSendsNothingAndTheStreamForwardsTheWritersFrames) {
  ResponsesEventStream body = stream({});
  // With an empty script the reply only answers pending. Four pulls, ten minutes apart, each give
  // kPending and nothing else, and the trace counts one pull per call.
  for (int i = 0; i < 4; ++i) {
    clock_.advance(10min);
    EXPECT_EQ(body.next(clock_.monotonic_now()).kind, StreamStep::Kind::kPending);
  }
  EXPECT_EQ(trace_->pulls, 4u);

  std::vector<ScriptStep> script = testing::chunk_steps(chat_, 97);
  // Both inserts go at position 3, so the second lands before the first. After three chunk steps
  // come one pending step and then one hour of clock advance.
  script.emplace(script.begin() + 3, AdvanceClock{1h});
  script.emplace(script.begin() + 3, StreamStep::pending());
  script.emplace_back(StreamStep::end());
  const Pulled got = run(std::move(script));
  EXPECT_FALSE(got.error);
  // One pending result, from the inserted pending step; the hour on the clock adds none.
  EXPECT_EQ(got.pending, 1);
  // Cutting and pausing the body does not change the output: the frames equal what the writer
  // gives for the chat stream fed whole.
  EXPECT_EQ(got.frames, writer_frames(chat_));
  EXPECT_EQ(got.bytes(), fixture_text("agent_turn_events.sse"));
  // The body died when run returned, so its scripted reply must have been destroyed with it.
  EXPECT_TRUE(trace_->destroyed);
}

// Every way the inner body can end badly gives one last "error" event, numbered one above the
// event before it, and then the end.
TEST_F(ResponsesEventStreamTest, BrokenStreamsEndWithOneNumberedErrorEvent) {
  // Assumes the fixture ends with exactly the [DONE] frame.
  const std::string undone = chat_.substr(0, chat_.size() - kDone.size());
  struct Case {
    const char* name;
    std::vector<ScriptStep> script;
    std::string message;
  };
  // Each message is a prefix the error's message must start with. After "Invalid chat SSE: " the
  // writer appends the parser's detail.
  const std::vector<Case> cases = {
      {"no [DONE]",
       {StreamStep::chunk(undone), StreamStep::end()},
       "Chat stream ended without [DONE]"},
      {"only blanks after the last event",
       {StreamStep::chunk(undone + " \t\r\n"), StreamStep::end()},
       "Chat stream ended without [DONE]"},
      {"half an event",
       {StreamStep::chunk(undone), StreamStep::chunk("data: {\"id\""), StreamStep::end()},
       "Stream ended inside an SSE frame"},
      {"a form feed is not blank",
       {StreamStep::chunk(undone + "\f"), StreamStep::end()},
       "Stream ended inside an SSE frame"},
      {"inner body error",
       {StreamStep::chunk(undone),
        StreamStep::error("Provider stream interrupted; completion unknown")},
       "Provider stream interrupted: Provider stream interrupted; completion unknown"},
      {"the writer refuses a chunk",
       {StreamStep::chunk(undone), StreamStep::chunk("data: {oops\n\n"), StreamStep::end()},
       "Invalid chat SSE: "},
  };
  // The frames of the stream without [DONE] are what every case must forward before its error
  // event.
  const std::vector<std::string> before = writer_frames(undone);
  ASSERT_FALSE(before.empty());
  // The error event must carry this number plus one.
  const std::uint64_t last_number = data_of(before.back())["sequence_number"].get<std::uint64_t>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *trace_ = {};
    const Pulled got = run(c.script);
    // A broken ending reaches the client as an event, not as a stream error.
    EXPECT_FALSE(got.error);
    ASSERT_EQ(got.frames.size(), before.size() + 1);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), got.frames.begin()));
    const std::string& last = got.frames.back();
    const Json error = data_of(last);
    ASSERT_TRUE(error["message"].is_string());
    EXPECT_TRUE(error["message"].get<std::string>().starts_with(c.message)) << error["message"];
    // The message is copied from the event, because each case checks only its prefix.
    const Json expected = {
        {"code", "protocol_error"},
        {"error_details", {{"completion_state", "unknown"}, {"retryable", false}}},
        {"message", error["message"]},
        {"param", nullptr},
        {"sequence_number", last_number + 1},
        {"type", "error"}};
    EXPECT_EQ(last, "event: error\ndata: " + platform::to_compact(expected) + "\n\n");
    EXPECT_TRUE(trace_->destroyed);
  }
}

TEST_F(ResponsesEventStreamTest, ExactErrorEventWhenTheChatStreamEndsWithoutDone) {
  const Pulled got =
      run({StreamStep::chunk(
               R"(data: {"id":"c1","created":1,"choices":[{"index":0,"delta":{"content":"Hi"}}]})"
               "\n\n"),
           StreamStep::end()});
  ASSERT_FALSE(got.frames.empty());
  // Frames are numbered from 0 without gaps, so the last one, the error, carries the frame count
  // minus one.
  EXPECT_EQ(got.frames.back(),
            "event: error\ndata: "
            R"({"code":"protocol_error","error_details":{"completion_state":"unknown",)"
            R"("retryable":false},"message":"Chat stream ended without [DONE]","param":null,)"
            R"("sequence_number":)" +
                std::to_string(got.frames.size() - 1) +
                R"(,"type":"error"})"
                "\n\n");
}

// An upstream error chunk is the writer's own "error" event; after it "[DONE]" and the end add
// nothing.
TEST_F(ResponsesEventStreamTest, UpstreamErrorChunkIsTheLastEvent) {
  const Pulled got = run({StreamStep::chunk(R"(data: {"error":{"message":"overloaded"}})"
                                            "\n\n"),
                          StreamStep::chunk(std::string(kDone)), StreamStep::end()});
  // The writer's error event is the only frame. No start events come before it, and the [DONE] and
  // end after it add no second error.
  ASSERT_EQ(got.frames.size(), 1u);
  EXPECT_EQ(data_of(got.frames[0])["message"], "overloaded");
  EXPECT_EQ(data_of(got.frames[0])["code"], "upstream_error");
}

TEST(ErrorOnceStream, FailsOnceWithItsTextThenEnds) {
  ErrorOnceStream body("Cannot read router reply");
  const auto now = std::chrono::steady_clock::now();
  // The first pull gives the error with the given text; the next two pulls both give the end.
  const StreamStep first = body.next(now);
  EXPECT_EQ(first.kind, StreamStep::Kind::kError);
  EXPECT_EQ(first.error_text, "Cannot read router reply");
  EXPECT_EQ(body.next(now).kind, StreamStep::Kind::kEnd);
  EXPECT_EQ(body.next(now).kind, StreamStep::Kind::kEnd);
}

// The client contract self-check's way in: a sample stream cut into one item per byte, as the
// body the Responses stream pulls, gives exactly the writer's frames.
TEST_F(ResponsesEventStreamTest, SampleStreamOneItemPerByteGivesTheWritersFrames) {
  std::vector<StreamStep> items;
  // One step per byte, so every frame and every line ending is split across pulls.
  for (char byte : chat_) items.push_back(StreamStep::chunk(std::string(1, byte)));
  // SampleChunkStream stands where ScriptedReply stood, and the output must still be the same
  // golden bytes.
  ResponsesEventStream body("agent-model", tools_,
                            std::make_unique<client_contract::SampleChunkStream>(std::move(items)),
                            std::nullopt);
  const Pulled got = pull_all(body);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.bytes(), fixture_text("agent_turn_events.sse"));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
