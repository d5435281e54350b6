/*
 * Tests server-sent event framing and the completion checks built on it. A ChatStreamTracker holds
 * unread bytes in sse_buffer. drain_sse_events cuts complete events at blank lines and checks
 * UTF-8. In chat mode it also parses each data payload through track_chat_chunk, which records
 * choices, output, tool calls, usage, [DONE] and provider errors. finish_chat_sse or
 * finish_raw_sse then judges the leftover tail and whether the completion is whole, returning the
 * last events or a FailureCode. run_stream follows that order: append, drain, finish.
 */
#include "completion.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::completion {
namespace {
namespace PELLORIN_TEST_FILE {

using main::failure_code_name;
using main::FailureCode;
using testing::parse_fixture;

// Feeds `pieces` in order, then ends the stream; returns every event and last piece, or the
// first failure code.
SseResult run_stream(const std::vector<std::string_view>& pieces, bool chat_mode = true) {
  ChatStreamTracker tracker = new_chat_stream_tracker();
  SseEvents all;
  for (std::string_view piece : pieces) {
    tracker.sse_buffer.append(piece);
    // Drains after every piece so event cutting is exercised at each piece boundary; the first
    // failure ends the run and the events gathered so far are dropped.
    auto drained = drain_sse_events(tracker, false, chat_mode);
    if (drained.failure) return std::unexpected(*drained.failure);
    all.insert(all.end(), drained.events.begin(), drained.events.end());
  }
  // The finish step matches the mode and returns the events of whatever tail was still buffered.
  auto last = chat_mode ? finish_chat_sse(tracker) : finish_raw_sse(tracker);
  if (!last) return last;
  all.insert(all.end(), last->begin(), last->end());
  return all;
}

SseResult run_whole(std::string_view stream, bool chat_mode = true) {
  return run_stream({stream}, chat_mode);
}

// Joining the events back lets a test compare them with the input and prove no byte was changed.
std::string concat(const SseEvents& events) {
  std::string out;
  for (const auto& event : events) out += event;
  return out;
}

// Covers a leading byte-order mark and CRLF line ends, a comment event, and one JSON payload split
// over two data lines. It also has a final chunk with event and id fields, "data:" with no space
// and LF endings, then [DONE].
const std::string kBomCrlfStream =
    "\xEF\xBB\xBF"
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\r\n"
    "\r\n"
    ": keep-alive\r\n\r\n"
    "data: {\"choices\":[{\"index\":0,\r\n"
    "data: \"delta\":{\"content\":\"h\xC3\xA9llo\"}}]}\r\n"
    "\r\n"
    "event: message\nid: 7\ndata:{\"choices\":[{\"index\":0,\"delta\":{},"
    "\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":3}}\n\n"
    "data: [DONE]\n\n";

// CR-only line ends: reasoning first, then a tool call with empty arguments, then stop, with no
// [DONE].
const std::string kCrOnlyToolStream =
    "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"think\"}}]}\r\r"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"type\":"
    "\"function\",\"function\":{\"name\":\"f\",\"arguments\":\"\"}}]}}]}\r\r"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\r\r";

// Two choices arrive in reverse index order, then a usage-only chunk with a null field. Both
// choices finish, and the stream ends with a comment line that lacks its closing blank line.
const std::string kTwoChoiceTailStream =
    "data: {\"choices\":[{\"index\":1,\"delta\":{\"content\":\"b\"}},"
    "{\"index\":0,\"delta\":{\"content\":\"a\"}}]}\n\n"
    "data: {\"choices\":[],\"usage\":{\"completion_tokens\":5,\"prompt_tokens\":null}}\n\n"
    "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"length\"},"
    "{\"index\":1,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    ": bye\n";

// The mark followed at once by a blank line: an empty first event.
const std::string kBomBlankStream =
    "\xEF\xBB\xBF\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"stop\"}]}\r\n\r\n"
    "data: [DONE]\r\n\r\n";

// Each sample must pass whole and come back byte for byte. It must then give the same events fed
// one byte at a time and at every two-piece split, including empty pieces at both ends; a stream
// of n bytes has n + 1 splits.
TEST(ChatStreamFraming, SplitPointsDoNotChangeTheEvents) {
  for (const std::string& stream :
       {kBomCrlfStream, kCrOnlyToolStream, kTwoChoiceTailStream, kBomBlankStream}) {
    SCOPED_TRACE(stream);
    const SseResult whole = run_whole(stream);
    ASSERT_TRUE(whole.has_value()) << failure_code_name(whole.error());
    EXPECT_EQ(concat(*whole), stream);  // every byte is forwarded unchanged

    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i)
      bytes.push_back(std::string_view(stream).substr(i, 1));
    EXPECT_EQ(run_stream(bytes), whole);

    for (std::size_t split = 0; split <= stream.size(); ++split) {
      const std::string_view view(stream);
      ASSERT_EQ(run_stream({view.substr(0, split), view.substr(split)}), whole)
          << "split " << split;
    }
  }
}

// Five events: the first keeps the mark and its CRLF blank line, the keep-alive comment stands
// alone, and [DONE] keeps its LF endings.
TEST(ChatStreamFraming, CutsEventsAtBlankLinesAndKeepsTheMark) {
  const SseResult events = run_whole(kBomCrlfStream);
  ASSERT_TRUE(events.has_value()) << failure_code_name(events.error());
  ASSERT_EQ(events->size(), 5u);
  EXPECT_TRUE(
      (*events)[0].starts_with("\xEF\xBB\xBF"
                               "data: "));
  EXPECT_TRUE((*events)[0].ends_with("\r\n\r\n"));
  EXPECT_EQ((*events)[1], ": keep-alive\r\n\r\n");
  EXPECT_EQ((*events)[4], "data: [DONE]\n\n");
}

// feed_sse_bytes drives the same tracking. The null prompt_tokens is not merged into usage, and
// without [DONE] progress.done stays false.
TEST(ChatStreamFraming, TracksChoicesUsageAndFlags) {
  ChatStreamTracker tracker = new_chat_stream_tracker();
  ASSERT_TRUE(feed_sse_bytes(tracker, kBomCrlfStream).has_value());
  // The byte-order mark did not hide the first data line: the role chunk created choice 0.
  ASSERT_EQ(tracker.choices.size(), 1u);
  EXPECT_TRUE(tracker.choices[0].content_seen);  // from the data split over two lines
  EXPECT_TRUE(tracker.choices[0].finished);
  EXPECT_TRUE(tracker.output_seen);
  EXPECT_TRUE(tracker.done_seen);
  EXPECT_FALSE(any_choice_reasoned(tracker));
  EXPECT_EQ(tracker.usage, parse_fixture(R"({"prompt_tokens":3})"));

  ChatStreamTracker second = new_chat_stream_tracker();
  ASSERT_TRUE(feed_sse_bytes(second, kTwoChoiceTailStream).has_value());
  EXPECT_EQ(second.usage, parse_fixture(R"({"completion_tokens":5})"));
  const StreamProgress progress = second.progress();
  EXPECT_EQ(progress.observed_choices, 2u);
  EXPECT_EQ(progress.finished_choices, 2u);
  EXPECT_FALSE(progress.done);
  // ": bye\n" lacks the blank line that ends an event, so its 6 bytes stay pending.
  EXPECT_EQ(progress.pending_bytes, std::string_view(": bye\n").size());
  EXPECT_FALSE(progress.provider_error);
}

// Ending in "\r\r", the drain holds the event back because a following "\n" would make the second
// CR part of a CRLF. finish_chat_sse takes the end of the stream as closing it.
TEST(ChatStreamFraming, TrailingCrWaitsForTheNextByteUnlessTheStreamEnds) {
  ChatStreamTracker tracker = new_chat_stream_tracker();
  tracker.sse_buffer =
      "data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"stop\"}]}\r\r";
  const SseDrain drained = drain_sse_events(tracker, false, true);
  EXPECT_EQ(drained.events, SseEvents{});  // the second CR may be the start of a CRLF
  EXPECT_FALSE(drained.failure);
  auto events = finish_chat_sse(tracker);
  ASSERT_TRUE(events.has_value()) << failure_code_name(events.error());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_TRUE(tracker.sse_buffer.empty());
}

// "data:" needs no space, and with two spaces one is stripped and the other stays as JSON
// whitespace. "data :" and "DATA:" are not data lines, so no choice is created, though the event
// is still forwarded.
TEST(ChatStreamFraming, DataLineForms) {
  struct Case {
    std::string event;
    std::string expected_content;  // empty: the line is no data line, so no choice is made
  };
  const std::vector<Case> cases = {
      {"data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", "a"},
      {"data:  {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n",
       "b"},  // one space kept, JSON allows it
      {"data : {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\n\n", ""},
      {"DATA: {\"choices\":[{\"delta\":{\"content\":\"d\"}}]}\n\n", ""},
  };
  for (const Case& c : cases) {
    ChatStreamTracker tracker = new_chat_stream_tracker();
    auto events = feed_sse_bytes(tracker, c.event);
    ASSERT_TRUE(events.has_value()) << c.event;
    EXPECT_EQ(events->size(), 1u);
    EXPECT_EQ(tracker.choices.size(), c.expected_content.empty() ? 0u : 1u) << c.event;
  }
  // A byte-order mark in front of a later event stays part of its first line.
  ChatStreamTracker tracker = new_chat_stream_tracker();
  // The mark before the second event makes its line no data line, so the broken JSON "{]" is never
  // parsed and nothing fails.
  ASSERT_TRUE(feed_sse_bytes(tracker,
                             ": hi\n\n\xEF\xBB\xBF"
                             "data: {]\n\n")
                  .has_value());
  EXPECT_TRUE(tracker.choices.empty());
}

// [DONE] is optional but must end with a blank line, and a cut chunk is incomplete. Usage alone or
// one of two choices unfinished is incomplete too. A reasoning-only answer fails on stop but
// passes on length. A provider error chunk passes, a null error does not count as one, and an
// empty data line is passed over.
TEST(ChatStreamChecks, FailureCodes) {
  const std::string stop_chunk =
      "data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"stop\"}]}\n\n";
  struct Case {
    const char* name;
    std::string stream;
    std::optional<FailureCode> code;  // none: the stream passes
  };
  const std::vector<Case> cases = {
      {"content then done", stop_chunk + "data: [DONE]\n\n", std::nullopt},
      {"no done needed", stop_chunk, std::nullopt},
      {"done without blank line", stop_chunk + "data: [DONE]\n",
       FailureCode::kIncompleteCompletion},
      {"comment tail", stop_chunk + ": x\n", std::nullopt},
      {"cut inside a chunk", stop_chunk + "data: {\"cho", FailureCode::kIncompleteCompletion},
      {"invalid json", "data: {\"choices\":[}\n\n", FailureCode::kInvalidSseJson},
      {"two values", "data: {} {}\n\n", FailureCode::kInvalidSseJson},
      {"invalid utf8", "data: {\"a\":\"\xC3\x28\"}\n\n", FailureCode::kInvalidSseUtf8},
      {"usage only then done",
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1}}\n\ndata: [DONE]\n\n",
       FailureCode::kIncompleteCompletion},
      {"no chunk at all", "", FailureCode::kIncompleteCompletion},
      {"one of two finished",
       "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"},"
       "{\"index\":1,\"delta\":{\"content\":\"y\"}}]}\n\ndata: [DONE]\n\n",
       FailureCode::kIncompleteCompletion},
      {"one of two finished, no done",
       "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"},\"finish_reason\":\"stop\"},"
       "{\"index\":1,\"delta\":{\"content\":\"y\"}}]}\n\n",
       FailureCode::kIncompleteCompletion},
      {"reasoning only stop",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
       FailureCode::kReasoningOnlyCompletion},
      {"reasoning only length",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\"}}]}\n\n"
       "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\n",
       std::nullopt},
      {"provider error then done", "data: {\"error\":{\"message\":\"boom\"}}\n\ndata: [DONE]\n\n",
       std::nullopt},
      {"null error is no error", "data: {\"error\":null}\n\ndata: [DONE]\n\n",
       FailureCode::kIncompleteCompletion},
      {"blank data keep-alive", "data:\n\n" + stop_chunk, std::nullopt},
  };
  for (const Case& c : cases) {
    const SseResult result = run_whole(c.stream);
    if (!c.code) {
      EXPECT_TRUE(result.has_value())
          << c.name << ": " << (result ? "" : failure_code_name(result.error()));
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.code) << c.name;
    }
  }
}

// The second event fails as JSON. The first event is not returned, yet both stay removed from the
// buffer, and only the unfinished tail is left.
TEST(ChatStreamChecks, FailureDropsTheEventsOfThatCall) {
  ChatStreamTracker tracker = new_chat_stream_tracker();
  auto result = feed_sse_bytes(tracker, "data: {\"choices\":[]}\n\ndata: nope\n\ndata: {\"x\"");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), FailureCode::kInvalidSseJson);
  EXPECT_EQ(tracker.sse_buffer, "data: {\"x\"");  // the cut events stay removed
}

// A drain gives the events it cut before a fault together with the fault: a reply they finish
// can still reach its client. The cut events, the bad one too, stay removed from the buffer.
TEST(ChatStreamChecks, ADrainReturnsTheEventsCutBeforeItsFault) {
  // Each case puts one good event before the fault, and the drain must return that event alongside
  // the failure code.
  const std::string good = "data: {\"choices\":[]}\n\n";
  struct Case {
    const char* name;
    bool chat_mode;
    std::string bytes;
    FailureCode code;
    std::string left;
  };
  // Raw-mode bad UTF-8, a raw tail over the pending cap, and a chat-mode JSON fault each leave
  // only what follows the last cut event.
  const Case cases[] = {
      {"not UTF-8", false, good + "data: \xFF\n\ndata: x", FailureCode::kInvalidSseUtf8, "data: x"},
      {"tail over the cap", false, good + std::string(platform::kMaxPendingSseBytes + 1, 'a'),
       FailureCode::kSseEventTooLarge, std::string(platform::kMaxPendingSseBytes + 1, 'a')},
      {"chat check", true, good + "data: nope\n\ndata: x", FailureCode::kInvalidSseJson, "data: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatStreamTracker tracker = new_chat_stream_tracker();
    tracker.sse_buffer = c.bytes;
    const SseDrain drained = drain_sse_events(tracker, false, c.chat_mode);
    EXPECT_EQ(drained.events, SseEvents{good});
    EXPECT_EQ(drained.failure, c.code);
    EXPECT_TRUE(tracker.sse_buffer == c.left);
  }
}

// A pending tail of exactly kMaxPendingSseBytes passes a drain; one more byte fails with
// kSseEventTooLarge.
TEST(ChatStreamChecks, PendingCapIsExactly32MiB) {
  ChatStreamTracker tracker = new_chat_stream_tracker();
  const std::string pending(platform::kMaxPendingSseBytes, 'a');
  tracker.sse_buffer = pending;
  EXPECT_FALSE(drain_sse_events(tracker, false, false).failure);
  auto result = feed_sse_bytes(tracker, "a");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), FailureCode::kSseEventTooLarge);

  // Complete events in the same append do not count against the cap.
  ChatStreamTracker big = new_chat_stream_tracker();
  std::string many;
  const std::string event = ": " + std::string(1000, 'c') + "\n\n";
  while (many.size() <= platform::kMaxPendingSseBytes) many += event;
  many += "data: {";
  big.sse_buffer = many;
  EXPECT_FALSE(drain_sse_events(big, false, true).failure);
  EXPECT_EQ(big.sse_buffer, "data: {");
}

// Raw mode never parses data, so "not json" passes, and the comment tail without a blank line is
// forwarded as a last event. A cut data event is still incomplete, and bad UTF-8 still fails.
TEST(ChatStreamChecks, RawModeChecksOnlyFramingAndUtf8) {
  const SseResult passed = run_whole("event: x\ndata: not json\n\n: tail\n", false);
  ASSERT_TRUE(passed.has_value()) << failure_code_name(passed.error());
  ASSERT_EQ(passed->size(), 2u);
  EXPECT_EQ((*passed)[1], ": tail\n");

  const SseResult cut = run_whole("data: x\n\ndata: half", false);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), FailureCode::kIncompleteCompletion);

  const SseResult bad = run_whole("data: \xFF\n\n", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), FailureCode::kInvalidSseUtf8);
}

// Empty tool-call arguments mark a tool call but not output, and non-empty arguments mark both. A
// legacy function_call counts only as a tool call, while a refusal and whole-reply message content
// count as output. An index that is fractional or negative is read as 0. A delta that is present
// wins over a message even when it is not an object.
TEST(ChatChunkTracking, OutputAndChoiceRules) {
  struct Case {
    const char* name;
    const char* chunk;
    bool output_seen;
    bool tool_calls_seen;
    std::uint64_t index;
  };
  const std::vector<Case> cases = {
      {"empty arguments are no output",
       R"({"choices":[{"index":2,"delta":{"tool_calls":[{"function":{"arguments":""}}]}}]})", false,
       true, 2},
      {"arguments are output",
       R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{}"}}]}}]})", true, true,
       0},
      {"legacy call", R"({"choices":[{"delta":{"function_call":{}}}]})", false, true, 0},
      {"refusal", R"({"choices":[{"delta":{"refusal":"no"}}]})", true, false, 0},
      {"whole reply message", R"({"choices":[{"index":1,"message":{"content":"hi"}}]})", true,
       false, 1},
      {"fractional index reads as 0", R"({"choices":[{"index":1.0,"delta":{"content":"a"}}]})",
       true, false, 0},
      {"negative index reads as 0", R"({"choices":[{"index":-1,"delta":{}}]})", false, false, 0},
      {"delta wins over message even when not an object",
       R"({"choices":[{"delta":"x","message":{"content":"hi"}}]})", false, false, 0},
  };
  for (const Case& c : cases) {
    ChatStreamTracker tracker = new_chat_stream_tracker();
    EXPECT_FALSE(track_chat_chunk(tracker, parse_fixture(c.chunk)).has_value()) << c.name;
    EXPECT_EQ(tracker.output_seen, c.output_seen) << c.name;
    ASSERT_EQ(tracker.choices.size(), 1u) << c.name;
    ASSERT_TRUE(tracker.choices.contains(c.index)) << c.name;
    EXPECT_EQ(tracker.choices[c.index].tool_calls_seen, c.tool_calls_seen) << c.name;
  }
}

// A chunk without choices creates none and reports nothing. In a whole reply, a first choice that
// stops after reasoning alone returns kReasoningOnlyCompletion at once, before the next choice is
// tracked.
TEST(ChatChunkTracking, WholeReplyCompleteness) {
  ChatStreamTracker tracker = new_chat_stream_tracker();
  EXPECT_FALSE(track_chat_chunk(tracker, parse_fixture(R"({"id":"x"})")).has_value());
  EXPECT_TRUE(tracker.choices.empty());  // a reply without choices finishes nothing

  ChatStreamTracker reasoned = new_chat_stream_tracker();
  const auto code = track_chat_chunk(
      reasoned,
      parse_fixture(R"({"choices":[{"message":{"reasoning_content":"r"},"finish_reason":"stop"},
                                   {"index":1,"message":{"content":"late"}}]})"));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, FailureCode::kReasoningOnlyCompletion);
  EXPECT_TRUE(any_choice_reasoned(reasoned));
  EXPECT_FALSE(reasoned.choices.contains(1));  // later elements are not looked at
}

// Blank lines and comment lines count as blank, as does an unfinished comment after a blank line.
// A space before the colon, a data line or an invalid byte does not.
TEST(ChatStreamHelpers, TailCheck) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},       {"\n\r\n", true},     {": c\n", true}, {" \t\n:x", true},
      {" :x\n", false}, {"data: x\n", false}, {"\xFF", false}, {"\xE3\x80\x80\n", true},
  };
  for (const auto& [bytes, blank] : cases) EXPECT_EQ(sse_tail_is_blank(bytes), blank) << bytes;
}

// A null target becomes an object, and an incoming null does not overwrite a value already there.
// Nested objects merge key by key, so details holds both a and b.
TEST(ChatStreamHelpers, MergeUsage) {
  platform::Json target;  // null becomes an object
  merge_usage(target, parse_fixture(R"({"prompt_tokens":3,"details":{"a":1}})"));
  merge_usage(target,
              parse_fixture(R"({"prompt_tokens":null,"completion_tokens":5,"details":{"b":2}})"));
  EXPECT_TRUE(platform::json_equal(
      target,
      parse_fixture(R"({"prompt_tokens":3,"completion_tokens":5,"details":{"a":1,"b":2}})")));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::completion
