/*
 * Tests the native_wire tracker, which follows native Messages and Responses replies either as SSE
 * event batches or as whole bodies. check_native_events parses each event's data, enforces the
 * event order, and sets completed, error_seen and stop_reason_seen on a tracker made by
 * new_native_tracker. check_native_reply judges a whole body against the same flags.
 * record_native_usage merges usage objects into the tracker, and chat_usage_from_native turns the
 * result into chat completion usage. A tracker keeps its state across batches, so each stream or
 * case needs a fresh one.
 */
#include "native_wire.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::native_wire {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;
using Events = std::vector<std::string>;

// One event; a payload written over several lines becomes several data lines, which the reader
// joins with LF again.
std::string event(std::string_view data) {
  std::string out;
  std::size_t start = 0;
  // Each LF in the payload starts a new data line, so "a\nb" becomes "data: a\ndata: b\n" before
  // the closing blank line.
  while (true) {
    const std::size_t end = data.find('\n', start);
    out += "data: ";
    // When no LF remains, end is npos and substr takes the rest of the payload.
    out += data.substr(start, end == std::string_view::npos ? end : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out + "\n";
}

// The input counts here (10 input, 3 cache read, 2 cache creation) and the initial output count of
// 1 feed the usage expectations below.
const std::string kMessageStart = event(
    R"({"type":"message_start","message":{"id":"m1","type":"message","role":"assistant",
       "content":[],"usage":{"input_tokens":10,"cache_read_input_tokens":3,
       "cache_creation_input_tokens":2,"output_tokens":1}}})");
// An event name line before the data line shows that named events are read the same way as unnamed
// ones.
const std::string kBlockStart =
    "event: content_block_start\n" +
    event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
const std::string kBlockDelta =
    event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})");
const std::string kBlockStop = event(R"({"type":"content_block_stop","index":0})");
const std::string kMessageDelta = event(
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})");
const std::string kMessageStop = event(R"({"type":"message_stop"})");
const std::string kPing = event(R"({"type":"ping"})");

// The result is folded to "ok" or the error text, so each table row compares a single string.
std::string check_error(NativeReplyTracker& tracker, const Events& events) {
  const auto result = check_native_events(tracker, events);
  return result ? std::string("ok") : result.error();
}

// The prompt is 10 input plus 3 cache-read plus 2 cache-creation, which is 15. The completion is 5
// from message_delta rather than 1 from message_start.
TEST(NativeMessagesStream, CompleteStreamYieldsChatUsage) {
  auto tracker = new_native_tracker(NativeReplyKind::kMessages);
  // Events arrive in batches as the framing cuts them; the state carries across batches.
  ASSERT_TRUE(check_native_events(tracker, {kMessageStart, kBlockStart}));
  ASSERT_TRUE(check_native_events(tracker, {kBlockDelta, kPing, kBlockStop, kMessageDelta}));
  // A stop reason has arrived with message_delta, but the stream completes only at message_stop.
  EXPECT_FALSE(tracker.completed);
  ASSERT_TRUE(check_native_events(tracker, {kMessageStop}));
  EXPECT_TRUE(tracker.completed);
  EXPECT_FALSE(tracker.error_seen);
  // The message_delta count overrides the message_start one; cached input is added to prompt.
  EXPECT_TRUE(platform::json_equal(chat_usage_from_native(tracker), parse_fixture(R"({
      "prompt_tokens": 15, "completion_tokens": 5,
      "prompt_tokens_details": {"cached_tokens": 3, "cache_creation_tokens": 2}})")))
      << chat_usage_from_native(tracker).dump();
}

TEST(NativeMessagesStream, EventOrderFailures) {
  struct Case {
    const char* name;
    Events events;
    std::string message;
  };
  // message_stop needs an earlier message_delta with a non-null stop_reason, and message_delta
  // needs message_start. A provider error event ends the stream, so even a ping after it fails.
  // Each data payload must be one JSON object with a string type. Two values, or "[DONE]" followed
  // by text, are invalid JSON. A byte that opens a multi-byte UTF-8 sequence with nothing after it
  // fails the UTF-8 check.
  const std::vector<Case> cases = {
      {"stop without message_delta",
       {kMessageStart, kBlockStart, kBlockDelta, kBlockStop, kMessageStop},
       "Native message_stop lacks a stop reason"},
      {"message_delta without stop reason",
       {kMessageStart, event(R"({"type":"message_delta","delta":{"stop_reason":null}})"),
        kMessageStop},
       "Native message_stop lacks a stop reason"},
      {"stop without start", {kMessageStop}, "Native message_stop lacks a stop reason"},
      {"delta before start", {kMessageDelta}, "Native message_delta before message_start"},
      {"second start", {kMessageStart, kMessageStart}, "Duplicate native message_start"},
      {"ping after stop",
       {kMessageStart, kMessageDelta, kMessageStop, kPing},
       "Native provider sent an event after completion"},
      {"event after provider error",
       {kMessageStart, event(R"({"type":"error","error":{"type":"overloaded_error"}})"), kPing},
       "Native provider sent an event after completion"},
      {"no type", {event(R"({"kind":"message_start"})")}, "Native Messages event has no type"},
      {"type not a string", {event(R"({"type":7})")}, "Native Messages event has no type"},
      {"array payload", {event("[1,2]")}, "Native Messages event has no type"},
      {"invalid JSON", {event("{\"type\":")}, "Native SSE has invalid JSON"},
      {"two values", {event("{} {}")}, "Native SSE has invalid JSON"},
      {"done with trailing text", {event("[DONE] x")}, "Native SSE has invalid JSON"},
      {"not UTF-8", {"data: {\"type\":\"ping\",\"x\":\"\xC3\"}\n\n"}, "Native SSE is not UTF-8"},
  };
  for (const auto& c : cases) {
    // A fresh tracker for each case keeps one failure from leaking into the next row.
    auto tracker = new_native_tracker(NativeReplyKind::kMessages);
    EXPECT_EQ(check_error(tracker, c.events), c.message) << c.name;
  }
}

TEST(NativeMessagesStream, EventsWithoutDataPassEvenAfterCompletion) {
  auto tracker = new_native_tracker(NativeReplyKind::kMessages);
  ASSERT_TRUE(check_native_events(tracker, {kMessageStart, kMessageDelta, kMessageStop}));
  // After completion, events without a JSON payload still pass. These are the [DONE] marker, even
  // padded with a space and an ideographic space, a comment line, an event name with no data, and
  // an empty data line.
  EXPECT_EQ(check_error(tracker, {event("[DONE]"), event(" [DONE]\u3000"), ": keepalive\n\n",
                                  "event: ping\n\n", "data:\n\n"}),
            "ok");
}

TEST(NativeMessagesStream, ByteOrderMarksAndCrlfFramingAreRead) {
  auto tracker = new_native_tracker(NativeReplyKind::kMessages);
  // Both byte order marks before the first event are skipped. The message_delta uses CRLF line
  // ends and splits its JSON over two data lines that are joined back together.
  const Events events = {
      "\xEF\xBB\xBF\xEF\xBB\xBF" + kMessageStart,
      "event: message_delta\r\ndata: {\"type\":\"message_delta\",\r\ndata: "
      "\"delta\":{\"stop_reason\":\"tool_use\"}}\r\n\r\n",
      kMessageStop,
  };
  ASSERT_EQ(check_error(tracker, events), "ok");
  EXPECT_TRUE(tracker.completed);
}

// Any object with a non-null error member counts as a provider error, whatever its type or error
// shape. It completes the tracker and sets error_seen.
TEST(NativeMessagesStream, ProviderErrorCompletesWithErrorSeen) {
  const std::vector<std::string> errors = {
      R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
      R"({"type":"content_block_delta","error":"boom"})",
      R"({"error":{}})",
  };
  for (const auto& error : errors) {
    auto tracker = new_native_tracker(NativeReplyKind::kMessages);
    ASSERT_EQ(check_error(tracker, {event(error)}), "ok") << error;
    EXPECT_TRUE(tracker.completed) << error;
    EXPECT_TRUE(tracker.error_seen) << error;
  }
  // A null "error" member is no error report.
  auto tracker = new_native_tracker(NativeReplyKind::kMessages);
  ASSERT_EQ(check_error(tracker, {event(R"({"type":"ping","error":null})")}), "ok");
  EXPECT_FALSE(tracker.completed);
  EXPECT_FALSE(tracker.error_seen);
}

TEST(NativeMessagesStream, StreamWithoutStopStaysIncomplete) {
  auto tracker = new_native_tracker(NativeReplyKind::kMessages);
  ASSERT_TRUE(check_native_events(tracker, {kMessageStart, kBlockStart, kMessageDelta}));
  EXPECT_FALSE(tracker.completed);
  // stop_reason_seen records the message_delta even though message_stop never came.
  EXPECT_TRUE(tracker.stop_reason_seen);
}

TEST(NativeResponsesStream, TerminalEvents) {
  struct Case {
    const char* name;
    std::string terminal;
    std::string result;
    bool error_seen;
  };
  // Only a terminal event whose response.status is completed, incomplete or failed ends the
  // stream; an error event ends it too. Failed and error set error_seen. A response.completed
  // event whose status is still in_progress, or which has no response member, is refused. In every
  // row, completed is true exactly when the result is "ok".
  const std::vector<Case> cases = {
      {"completed", R"({"type":"response.completed","response":{"status":"completed"}})", "ok",
       false},
      {"incomplete", R"({"type":"response.incomplete","response":{"status":"incomplete"}})", "ok",
       false},
      {"failed", R"({"type":"response.failed","response":{"status":"failed"}})", "ok", true},
      {"error event", R"({"type":"error","code":"server_error","message":"boom"})", "ok", true},
      {"still in progress", R"({"type":"response.completed","response":{"status":"in_progress"}})",
       "Native Responses reply has no terminal status", false},
      {"no response member", R"({"type":"response.completed"})",
       "Native Responses reply has no terminal status", false},
  };
  for (const auto& c : cases) {
    auto tracker = new_native_tracker(NativeReplyKind::kResponses);
    const Events events = {
        event(R"({"type":"response.created","response":{"status":"in_progress"}})"),
        event(R"({"type":"response.output_text.delta","delta":"hi"})"), event(c.terminal)};
    EXPECT_EQ(check_error(tracker, events), c.result) << c.name;
    EXPECT_EQ(tracker.completed, c.result == "ok") << c.name;
    EXPECT_EQ(tracker.error_seen, c.error_seen) << c.name;
  }
}

TEST(NativeResponsesStream, Failures) {
  auto tracker = new_native_tracker(NativeReplyKind::kResponses);
  EXPECT_EQ(check_error(tracker, {event(R"({"delta":"hi"})")}),
            "Native Responses event has no type");
  // Assigning a new tracker resets all state before the second check.
  tracker = new_native_tracker(NativeReplyKind::kResponses);
  EXPECT_EQ(
      check_error(tracker,
                  {event(R"({"type":"response.completed","response":{"status":"completed"}})"),
                   event(R"({"type":"response.output_text.delta","delta":"late"})")}),
      "Native provider sent an event after completion");
}

TEST(NativeResponsesStream, UsageDetailsCarryOver) {
  auto tracker = new_native_tracker(NativeReplyKind::kResponses);
  ASSERT_TRUE(check_native_events(
      tracker, {event(R"({"type":"response.completed","response":{"status":"completed","usage":{
          "input_tokens":20,"output_tokens":9,"total_tokens":29,
          "input_tokens_details":{"cached_tokens":4},
          "output_tokens_details":{"reasoning_tokens":7}}}})")}));
  // The Responses usage is renamed without adding cached tokens to the prompt, so 20 stays 20.
  // total_tokens is dropped, and the detail objects move to their chat names.
  EXPECT_TRUE(platform::json_equal(chat_usage_from_native(tracker), parse_fixture(R"({
      "prompt_tokens": 20, "completion_tokens": 9,
      "prompt_tokens_details": {"cached_tokens": 4},
      "completion_tokens_details": {"reasoning_tokens": 7}})")))
      << chat_usage_from_native(tracker).dump();
}

TEST(NativeWholeReply, Boundaries) {
  struct Case {
    const char* name;
    NativeReplyKind kind;
    const char* reply;
    std::string result;
    bool error_seen;
  };
  // A Messages body needs type "message", a content array and a non-null stop_reason. A Responses
  // body needs a status of completed or failed, while queued or a missing status is refused.
  // Failed sets error_seen. The same tracker flags are updated as for streams.
  const std::vector<Case> cases = {
      {"message", NativeReplyKind::kMessages,
       R"({"type":"message","content":[],"stop_reason":"end_turn"})", "ok", false},
      {"null stop reason", NativeReplyKind::kMessages,
       R"({"type":"message","content":[],"stop_reason":null})",
       "Native Messages reply has no complete message boundary", false},
      {"content not an array", NativeReplyKind::kMessages,
       R"({"type":"message","content":"hi","stop_reason":"end_turn"})",
       "Native Messages reply has no complete message boundary", false},
      {"wrong type", NativeReplyKind::kMessages,
       R"({"type":"error","content":[],"stop_reason":"end_turn"})",
       "Native Messages reply has no complete message boundary", false},
      {"array", NativeReplyKind::kMessages, "[]",
       "Native Messages reply has no complete message boundary", false},
      {"responses completed", NativeReplyKind::kResponses, R"({"status":"completed"})", "ok",
       false},
      {"responses failed", NativeReplyKind::kResponses, R"({"status":"failed"})", "ok", true},
      {"responses queued", NativeReplyKind::kResponses, R"({"status":"queued"})",
       "Native Responses reply has no terminal status", false},
      {"responses without status", NativeReplyKind::kResponses, R"({"output":[]})",
       "Native Responses reply has no terminal status", false},
  };
  for (const auto& c : cases) {
    auto tracker = new_native_tracker(c.kind);
    const auto result = check_native_reply(tracker, parse_fixture(c.reply));
    EXPECT_EQ(result ? std::string("ok") : result.error(), c.result) << c.name;
    EXPECT_EQ(tracker.completed, c.result == "ok") << c.name;
    EXPECT_EQ(tracker.error_seen, c.error_seen) << c.name;
  }
}

TEST(NativeUsage, RecordingMergesNonNullMembers) {
  auto tracker = new_native_tracker(NativeReplyKind::kResponses);
  // A usage value that is not an object is ignored, so both the stored usage and the chat form
  // stay null.
  record_native_usage(tracker, Json("not usage"));
  EXPECT_TRUE(tracker.usage.is_null());
  EXPECT_TRUE(chat_usage_from_native(tracker).is_null());

  record_native_usage(tracker, parse_fixture(R"({"input_tokens":3,"output_tokens":1,
      "input_tokens_details":{"cached_tokens":1,"audio_tokens":2}})"));
  // Nulls never erase; a nested object replaces the old one whole.
  record_native_usage(tracker, parse_fixture(R"({"input_tokens":null,"output_tokens":8,
      "input_tokens_details":{"cached_tokens":2}})"));
  // The second record keeps input_tokens 3 because its null is skipped, takes output_tokens 8, and
  // replaces the details object whole, so audio_tokens is gone.
  EXPECT_TRUE(platform::json_equal(tracker.usage, parse_fixture(R"({"input_tokens":3,
      "output_tokens":8,"input_tokens_details":{"cached_tokens":2}})")))
      << tracker.usage.dump();
}

TEST(NativeUsage, MessagesChatForm) {
  struct Case {
    const char* name;
    const char* usage;
    const char* chat;
  };
  // A missing input or output count becomes a null prompt or completion. Cache counts are added to
  // the prompt only when they and the input are plain integers: 1.0 and "2" are neither added nor
  // reported, and 5.5 is copied without the 2 added. The first value in the last row is the
  // largest unsigned 64-bit integer, so adding 5 stays there instead of wrapping.
  const std::vector<Case> cases = {
      {"output only", R"({"output_tokens":4})", R"({"prompt_tokens":null,"completion_tokens":4})"},
      {"cache counts without input stay out of the prompt",
       R"({"cache_read_input_tokens":3,"output_tokens":1})",
       R"({"prompt_tokens":null,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":3}})"},
      {"counts that are not plain integers are not added",
       R"({"input_tokens":5,"cache_read_input_tokens":1.0,"cache_creation_input_tokens":"2"})",
       R"({"prompt_tokens":5,"completion_tokens":null})"},
      {"input that is no integer is copied as it is",
       R"({"input_tokens":5.5,"cache_read_input_tokens":2})",
       R"({"prompt_tokens":5.5,"completion_tokens":null,"prompt_tokens_details":{"cached_tokens":2}})"},
      {"totals and server tools dropped",
       R"({"input_tokens":1,"output_tokens":2,"server_tool_use":{"web_search_requests":1}})",
       R"({"prompt_tokens":1,"completion_tokens":2})"},
      {"sum saturates", R"({"input_tokens":18446744073709551615,"cache_read_input_tokens":5})",
       R"({"prompt_tokens":18446744073709551615,"completion_tokens":null,
           "prompt_tokens_details":{"cached_tokens":5}})"},
  };
  for (const auto& c : cases) {
    auto tracker = new_native_tracker(NativeReplyKind::kMessages);
    record_native_usage(tracker, parse_fixture(c.usage));
    EXPECT_TRUE(platform::json_equal(chat_usage_from_native(tracker), parse_fixture(c.chat)))
        << c.name << ": " << chat_usage_from_native(tracker).dump();
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::native_wire
