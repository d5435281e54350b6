// The Claude contract's stream and local reasoning cases: their samples are the bytes the cases
// describe, each passes against the router's stream writer and conversions, and each fails with
// its own text when one step is broken.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anthropic/utf8_text.hpp"
#include "anthropic_contract/local_reasoning_history.hpp"
#include "anthropic_contract/stream_cases.hpp"

namespace pellorin::anthropic_contract {
namespace {
namespace PELLORIN_TEST_FILE {

using anthropic::AnthropicStreamWriter;
using anthropic::Frames;
using anthropic::FramesOrRefusal;
using platform::Json;

// The unaltered operations; each broken variant below copies them and replaces one step, and the
// wrappers call through to them.
const StreamOperations& real = real_stream_operations();

// Where each CR LF CR LF of `body` begins.
std::vector<std::size_t> terminator_starts(std::string_view body) {
  std::vector<std::size_t> starts;
  // The search resumes four bytes past each match, so terminators that touch are counted without
  // overlap.
  for (std::size_t at = body.find("\r\n\r\n"); at != std::string_view::npos;
       at = body.find("\r\n\r\n", at + 4)) {
    starts.push_back(at);
  }
  return starts;
}

TEST(ClaudeContractStreamSamples, HaveTheDescribedBytes) {
  const std::string finish = stream_finish_sample();
  // These sizes pin the samples to the bytes that the cases and the widths below depend on, such
  // as 620 and 140.
  EXPECT_EQ(finish.size(), 621U);
  // A three-byte UTF-8 sequence sits at byte 39, so some cut widths fall inside a character.
  EXPECT_EQ(finish.substr(39, 3), "\xE2\x9C\x93");
  const std::vector<std::size_t> ends = terminator_starts(finish);
  // Five frame ends; the last one, at 617, closes the [DONE] frame: 617 + 4 = 621.
  ASSERT_EQ(ends, (std::vector<std::size_t>{102, 347, 502, 601, 617}));
  std::vector<std::size_t> line_sizes;
  // Each frame runs from just past the previous terminator to the end of its own. The loop stops
  // before the last terminator, so the [DONE] frame is left out.
  for (std::size_t i = 0, start = 0; i + 1 < ends.size(); start = ends[i++] + 4) {
    line_sizes.push_back(ends[i] + 4 - start);
  }
  // Worked: 102+4=106, then 351-106=245, 506-351=155, and 605-506=99; bytes 605 to 621 are the
  // 16-byte [DONE] frame.
  EXPECT_EQ(line_sizes, (std::vector<std::size_t>{106, 245, 155, 99}));
  EXPECT_TRUE(finish.ends_with("data: [DONE]\r\n\r\n"));

  EXPECT_EQ(kUnfinishedStreamSample.size(), 72U);
  EXPECT_EQ(malformed_tool_sample().size(), 186U);
  EXPECT_EQ(kTruncatedToolSample.size(), 140U);

  const Json completion = local_reasoning_completion();
  const Json& message = completion.at("choices").at(0).at("message");
  EXPECT_EQ(local_reasoning_stream().size(), 429U);
  EXPECT_EQ(kStreamedThinking.size(), 32U);
  EXPECT_EQ(message.at("reasoning_content").get_ref<const std::string&>().size(), 40U);
  EXPECT_EQ(message.at("tool_calls").at(0).at("function").at("arguments"),
            R"({"file_path":"release.json"})");
}

TEST(ClaudeContractStreamHelpers, AppendDoneAndCountBlockStops) {
  // The terminator is written with LF line ends, not CR LF.
  EXPECT_EQ(append_sse_done("x"), "xdata: [DONE]\n\n");
  const auto stop = [](Json index) {
    return Json{{"type", "content_block_stop"}, {"index", std::move(index)}};
  };
  // Five events: an unsigned zero index, a signed zero, a float zero, index 1, and a zero index on
  // an event with no type.
  const Json::array_t events = {stop(Json(std::uint64_t{0})), stop(Json(std::int64_t{0})),
                                stop(0.0), stop(1), Json{{"index", 0}}};
  // Only the two integer zeros count; the float 0.0, index 1 and the untyped event do not.
  EXPECT_EQ(count_first_block_stops(events), 2U);
  EXPECT_EQ(count_first_block_stops({}), 0U);
}

TEST(StringFromUtf8, GivesTheTextOrWhereDecodingFailed) {
  EXPECT_EQ(anthropic::string_from_utf8("a\xE2\x9C\x93").value(), "a\xE2\x9C\x93");
  auto incomplete = anthropic::string_from_utf8("\xE2\x9C");
  // A sequence cut before its last byte is refused rather than passed through.
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "incomplete utf-8 byte sequence from index 0");
  // The error keeps the undecodable bytes as well as where they began.
  EXPECT_EQ(incomplete.error().bytes, "\xE2\x9C");
  // The literal is split so that the hex escape \xFF cannot take the following "b" as another hex
  // digit.
  auto invalid = anthropic::string_from_utf8(
      "a\xFF"
      "b");
  ASSERT_FALSE(invalid);
  // The single byte 0xFF at index 1 is reported as a one-byte invalid sequence.
  EXPECT_EQ(invalid.error().message(), "invalid utf-8 sequence of 1 bytes from index 1");
}

// The whole Messages writer under every cut of the main sample, and local thinking end to end.
TEST(ClaudeContractStreamCases, EachPassesAgainstTheRouterWriter) {
  // std::nullopt means that the case passed.
  EXPECT_EQ(check_stream_finish_conversion(), std::nullopt);
  EXPECT_EQ(check_incomplete_stream_rejection(), std::nullopt);
  EXPECT_EQ(check_interrupted_tool_stream(), std::nullopt);
  EXPECT_EQ(check_local_reasoning_history(), std::nullopt);
}

// Breaks of the steps a case calls, each of which the case must notice.

// The real operations with every successful feed's frames passed through `edit`, which also gets
// the bytes fed.
StreamOperations with_feed_edit(std::function<void(Frames&, std::string_view bytes)> edit) {
  // The copy keeps every real step; only the feed is replaced.
  StreamOperations operations = real;
  operations.feed_chat_stream_bytes = [edit = std::move(edit)](AnthropicStreamWriter& writer,
                                                               std::string_view bytes) {
    FramesOrRefusal frames = real.feed_chat_stream_bytes(writer, bytes);
    // Refusals pass through unedited, so `edit` sees only frames from successful feeds.
    if (frames) edit(*frames, bytes);
    return frames;
  };
  return operations;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// `from` and `to` are views captured by value; the callers pass literals, so the views stay valid.
StreamOperations rewriting_frames(std::string_view from, std::string_view to) {
  return with_feed_edit([from, to](Frames& frames, std::string_view) {
    for (std::string& frame : frames) replace_all(frame, from, to);
  });
}

// A complete message_stop frame, used to make a truncated stream look finished.
const std::string kMessageStopFrame = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// The frame's event, from its "data: " line.
Json event_of(const std::string& frame) {
  // The event is the JSON after the six characters of "data: "; value() throws if that text does
  // not parse.
  return platform::parse_json(frame.substr(frame.find("data: ") + 6)).value();
}

// Each thinking delta sent again as one delta per piece of at most three bytes, cut between
// characters, as a writer that forwards what arrives would send it.
void thinking_per_piece(Frames& frames, std::string_view) {
  Frames split;
  for (std::string& frame : frames) {
    const Json event = event_of(frame);
    // Events without a thinking delta, which the pointer lookup reports as "", pass through
    // unchanged.
    if (event.value("/delta/type"_json_pointer, "") != "thinking_delta") {
      split.push_back(std::move(frame));
      continue;
    }
    const std::string text = event.at("delta").at("thinking");
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = std::min(at + 3, text.size());
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      // Each piece is rebuilt as its own delta frame, with the original block index.
      split.push_back(anthropic::block_delta_frame(
          event.at("index").get<std::uint64_t>(),
          {{"thinking", text.substr(at, end - at)}, {"type", "thinking_delta"}}));
      at = end;
    }
  }
  frames = std::move(split);
}

// Each content_block_stop for block 0 is sent twice. The first push copies the frame so that the
// second can move it.
void close_block_zero_twice(Frames& frames, std::string_view) {
  Frames doubled;
  for (std::string& frame : frames) {
    const bool block_zero_stop =
        frame.starts_with("event: content_block_stop") && event_of(frame).at("index") == 0;
    doubled.push_back(frame);
    if (block_zero_stop) doubled.push_back(std::move(frame));
  }
  frames = std::move(doubled);
}

// fault labels the trace, run is the case entry that takes operations, operations has one step
// broken, and expected is the exact failure text that the case must give.
struct BrokenStep {
  std::string_view fault;
  CaseOutcome (*run)(const StreamOperations&);
  StreamOperations operations;
  std::string_view expected;
};

std::vector<BrokenStep> broken_steps() {
  // Ending the stream yields no frames and no refusal, so an unfinished stream looks cleanly
  // finished.
  StreamOperations accepting_end = real;
  accepting_end.finish_messages_stream_at_eof = [](AnthropicStreamWriter&) {
    return FramesOrRefusal(Frames{});
  };
  StreamOperations bad_malformed_feed = real;
  bad_malformed_feed.feed_chat_stream_bytes = [](AnthropicStreamWriter& writer,
                                                 std::string_view bytes) {
    // Only the whole malformed sample fed at once is refused, and with an unrelated reason.
    if (bytes == malformed_tool_sample()) return FramesOrRefusal(std::unexpected("bad"));
    return real.feed_chat_stream_bytes(writer, bytes);
  };
  // The converted reply gains a signature "x" on its first content block.
  StreamOperations signed_reply = real;
  signed_reply.chat_completion_to_message = [](const Json& completion, std::string_view model,
                                               bool local_thinking) {
    ConversionResult reply = real.chat_completion_to_message(completion, model, local_thinking);
    if (reply) (*reply)["content"][0]["signature"] = "x";
    return reply;
  };
  // Thinking blocks are removed only on the non-local road, so the cloud conversion never sees the
  // unsigned thinking it should refuse.
  StreamOperations stripping_cloud = real;
  stripping_cloud.messages_request_to_chat = [](const Json& request, bool require_max_tokens,
                                                bool local_thinking) {
    Json stripped = request;
    if (!local_thinking) {
      for (Json& message : stripped["messages"]) {
        if (!message["content"].is_array()) continue;
        Json kept = Json::array();
        for (const Json& block : message["content"]) {
          if (block.value("type", "") != "thinking") kept.push_back(block);
        }
        message["content"] = std::move(kept);
      }
    }
    return real.messages_request_to_chat(stripped, require_max_tokens, local_thinking);
  };
  return {
      {"every feed adds a frame", check_stream_finish_conversion_with,
       with_feed_edit(
           [](Frames& frames, std::string_view) { frames.push_back("event: ping\n\n"); }),
       "Claude SSE conversion changed under byte fragmentation width 1"},
      {"input tokens written as 0", check_stream_finish_conversion_with,
       rewriting_frames(R"("input_tokens":12)", R"("input_tokens":0)"),
       "Claude SSE finish lost token usage"},
      {"length ends as end_turn", check_stream_finish_conversion_with,
       rewriting_frames(R"("stop_reason":"max_tokens")", R"("stop_reason":"end_turn")"),
       "Provider finish_reason length did not map to max_tokens"},
      {"end of an unfinished stream accepted", check_incomplete_stream_rejection_with,
       accepting_end, "Provider stream without finish_reason was accepted"},
      {"malformed tool stream refused for another reason", check_incomplete_stream_rejection_with,
       bad_malformed_feed, "Wrong malformed-tool error: bad"},
      {"a 620-byte piece adds a frame", check_stream_finish_conversion_with,
       with_feed_edit([](Frames& frames, std::string_view bytes) {
         // 620 is one short of the 621-byte sample, the widest cut, so only that single width
         // breaks.
         if (bytes.size() == 620) frames.push_back("event: ping\n\n");
       }),
       "Claude SSE conversion changed under byte fragmentation width 620"},
      {"end of an interrupted tool stream accepted", check_interrupted_tool_stream_with,
       accepting_end, "Interrupted tool stream signaled a completed message"},
      {"message_stop after the whole truncated stream", check_interrupted_tool_stream_with,
       with_feed_edit([](Frames& frames, std::string_view bytes) {
         // 140 is the whole truncated tool sample, so message_stop is added only when the stream
         // arrives in one piece.
         if (bytes.size() == 140) frames.push_back(kMessageStopFrame);
       }),
       "Interrupted tool stream signaled a completed message"},
      {"reply thinking signed", check_local_reasoning_history_with, signed_reply,
       "Local thinking or native empty-signature contract was lost"},
      {"cloud conversion strips thinking", check_local_reasoning_history_with, stripping_cloud,
       "Cloud boundary accepted unsigned local thinking"},
      {"thinking delta per piece", check_local_reasoning_history_with,
       with_feed_edit(thinking_per_piece), "Fragmented streamed thinking was lost"},
      {"block 0 closed twice", check_local_reasoning_history_with,
       with_feed_edit(close_block_zero_twice), "Local thinking closed more than once"},
  };
}

// The finish case feeds the main sample in pieces of every width from 1 byte to one short of
// the whole, so a fault that shows under one width only is still seen.
TEST(ClaudeContractStreamCases, FinishConversionFeedsPiecesOfEveryWidth) {
  const std::size_t sample_size = stream_finish_sample().size();
  // seen is indexed by piece width, 0 to 621; the guard in the edit keeps any larger piece out of
  // range.
  std::vector<bool> seen(sample_size + 1, false);
  const StreamOperations recording = with_feed_edit([&seen](Frames&, std::string_view bytes) {
    if (bytes.size() < seen.size()) seen[bytes.size()] = true;
  });
  ASSERT_EQ(check_stream_finish_conversion_with(recording), std::nullopt);
  std::vector<std::size_t> missing;
  // Widths from 1 to 620 must all appear; a short last piece of a cut can also mark a width.
  for (std::size_t width = 1; width < sample_size; ++width) {
    if (!seen[width]) missing.push_back(width);
  }
  // gtest builds the streamed message only on failure, so front() is called only when `missing` is
  // not empty.
  EXPECT_TRUE(missing.empty()) << missing.size() << " widths never fed, the first "
                               << missing.front();
}

TEST(ClaudeContractStreamCases, EachFailsWithItsTextWhenAStepBreaks) {
  for (const BrokenStep& broken : broken_steps()) {
    SCOPED_TRACE(broken.fault);
    // Each break must give its own text, not merely some failure.
    EXPECT_EQ(broken.run(broken.operations), std::optional<std::string>(broken.expected));
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic_contract
