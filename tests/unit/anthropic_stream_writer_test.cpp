// A streamed chat-completions reply converted into the Anthropic Messages event stream: the
// frames a client sees, however the upstream bytes were cut, and every refusal that ends a
// stream.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic/error_body.hpp"
#include "anthropic/stream_finish.hpp"
#include "anthropic/stream_writer.hpp"
#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"
#include "support/build_paths.hpp"
#include "support/fixtures.hpp"
#include "support/replay_keys.hpp"
#include "support/stream_feeding.hpp"

namespace pellorin::anthropic {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using responses_protocol::ReplayKey;

// Without a replay key. local_thinking decides whether streamed reasoning becomes thinking blocks
// or is ignored.
AnthropicStreamWriter writer(bool local_thinking = true) {
  return AnthropicStreamWriter("lab-chat", local_thinking, std::nullopt);
}

// Has a replay key and local thinking turned off, so that provider_content is read and sealed.
AnthropicStreamWriter keyed_writer() {
  return AnthropicStreamWriter("lab-chat", false, testing::test_replay_key());
}

std::string fixture(const std::string& name) {
  const std::string text =
      testing::read_text_file(testing::pellorin_source_dir() + "/tests/fixtures/anthropic/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// What a client receives: every frame in order, and the refusal that ended the stream, if any
// (the frames of a refused call never reach it).
struct StreamRun {
  // The frames of every step that succeeded, joined in order.
  std::string frames;
  // Set from the first step that refused. Nothing is fed after it.
  std::optional<std::string> refusal;
};

// Feeds each piece, then ends the input as the stream does when the upstream body ends.
StreamRun run(AnthropicStreamWriter writer, const std::vector<std::string_view>& pieces) {
  // The writer is taken by value, so callers can reuse one starting writer for many runs.
  StreamRun out;
  // Records a refusal and discards that step's frames, since a refused call gives the client no
  // frames. Returns whether to go on.
  auto take = [&](const FramesOrRefusal& step) {
    if (!step) {
      out.refusal = step.error();
      return false;
    }
    for (const std::string& frame : *step) out.frames += frame;
    return true;
  };
  for (std::string_view piece : pieces) {
    if (!take(feed_chat_stream_bytes(writer, piece))) return out;
  }
  // The end-of-input step always runs when no piece was refused, so frames it adds (such as a
  // message_stop when [DONE] never came) and its refusal are both recorded.
  take(finish_messages_stream_at_eof(writer));
  return out;
}

StreamRun run_whole(const AnthropicStreamWriter& start, std::string_view body) {
  return run(start, {body});
}

StreamRun run_in_pieces(const AnthropicStreamWriter& start, std::string_view body,
                        std::size_t width) {
  std::vector<std::string_view> pieces;
  // The last piece may be shorter than width. The views point into body, which must outlive the
  // run.
  for (std::size_t at = 0; at < body.size(); at += width) pieces.push_back(body.substr(at, width));
  return run(start, pieces);
}

// "data: <chunk>\n\n" for each chunk.
std::string sse(const std::vector<std::string_view>& chunks) {
  std::string out;
  // Each chunk becomes one SSE event terminated by a blank line.
  for (std::string_view chunk : chunks) out.append("data: ").append(chunk).append("\n\n");
  return out;
}

// The data of every frame, as compact JSON; each frame's event line must name the data's type.
std::vector<std::string> frame_data(std::string_view frames) {
  std::vector<std::string> out;
  while (!frames.empty()) {
    // A frame ends at the first blank line. A frame that starts with "event: " but has no blank
    // line after it is also reported as broken.
    const std::size_t end = frames.find("\n\n");
    if (!frames.starts_with("event: ") || end == std::string_view::npos) {
      ADD_FAILURE() << "not an event frame: " << frames;
      break;
    }
    const std::string_view frame = frames.substr(0, end);
    frames.remove_prefix(end + 2);
    // The data line must follow the event line directly. Both "event: " and "\ndata: " are 7
    // characters long, which is where the 7s below come from.
    const std::size_t data_line = frame.find("\ndata: ");
    if (data_line == std::string_view::npos) {
      ADD_FAILURE() << "frame without data line: " << frame;
      break;
    }
    const std::string_view type = frame.substr(7, data_line - 7);
    // The data text runs from the data line up to the end of the frame, so a frame with more lines
    // after its data would fail to parse here.
    const Json data = testing::parse_fixture(frame.substr(data_line + 7));
    // A frame whose event name differs from its data's "type" is flagged but still collected.
    EXPECT_TRUE(data.is_object() && data["type"] == type) << frame;
    // The expected frames in these tests are written in this compact form, with keys in
    // alphabetical order.
    out.push_back(platform::to_compact(data));
  }
  return out;
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  // Counts occurrences that do not overlap: each search resumes after the end of the previous
  // match.
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

// Turns each "\n\n" event terminator into "\r\n\r\n" and leaves the single newlines inside an
// event alone. For example, "data: a\n\n" becomes "data: a\r\n\r\n". body must end with "\n\n".
std::string with_crlf_terminators(std::string_view body) {
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t end = body.find("\n\n", at);
    out.append(body.substr(at, end - at)).append("\r\n\r\n");
    at = end + 2;
  }
  return out;
}

// The chunks become SSE events, and refusal is the exact text the stream must end with.
struct RefusalCase {
  std::vector<std::string_view> chunks;
  const char* refusal;
};

// Each stream of chunks, fed to a fresh copy of `start`, ends with its refusal.
void expect_refusals(const AnthropicStreamWriter& start, const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.chunks.back());
    // run_whole copies start, so every case begins from the same writer state.
    const StreamRun out = run_whole(start, sse(c.chunks));
    // "(converted)" stands for a stream that was not refused, so such a stream fails against any
    // expected refusal text.
    EXPECT_EQ(out.refusal.value_or("(converted)"), c.refusal);
  }
}

// The golden body must yield exactly the golden frames, with exactly one message_stop, whether it
// is given whole, byte by byte, in 7-byte pieces, cut in two at every offset (including the empty
// pieces at 0 and at the end), or with CR LF CR LF terminators.
TEST(AnthropicStreamGolden, SameFramesHoweverTheBytesAreCut) {
  const std::string body = fixture("golden_chat_stream.sse");
  const std::string expected = fixture("golden_messages_events.sse");
  const AnthropicStreamWriter start = writer();

  const StreamRun whole = run_whole(start, body);
  ASSERT_FALSE(whole.refusal) << *whole.refusal;
  EXPECT_EQ(whole.frames, expected);
  EXPECT_EQ(count_of(whole.frames, "event: message_stop"), 1u);

  auto expect_same = [&](const StreamRun& other, const std::string& how) {
    EXPECT_FALSE(other.refusal) << how << ": " << other.refusal.value_or("");
    EXPECT_EQ(other.frames, expected) << how;
    return !other.refusal && other.frames == expected;
  };
  expect_same(run_in_pieces(start, body, 1), "byte by byte");
  expect_same(run_in_pieces(start, body, 7), "7-byte pieces");
  // Stops at the first cut that differs, so one fault does not produce a failure for every offset.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    const std::string_view view = body;
    if (!expect_same(run(start, {view.substr(0, cut), view.substr(cut)}),
                     "cut at " + std::to_string(cut))) {
      break;
    }
  }
  const std::string crlf = with_crlf_terminators(body);
  expect_same(run_whole(start, crlf), "CR LF CR LF");
  expect_same(run_in_pieces(start, crlf, 1), "CR LF CR LF byte by byte");

  // Without "[DONE]" the end of the body closes the message the same way.
  const std::string_view done = "data: [DONE]\n\n";
  ASSERT_TRUE(body.ends_with(done));
  // After dropping "[DONE]" the body ends with blank bytes, "\n \r\n", which end of input accepts.
  // The finish then closes the message just as "[DONE]" did.
  const std::string undone = body.substr(0, body.size() - done.size()) + "\n \r\n";
  expect_same(run_whole(start, undone), "no [DONE]");
  expect_same(run_in_pieces(start, undone, 3), "no [DONE], 3-byte pieces");
}

TEST(AnthropicStreamGolden, FinishedWriterAddsNothingAtTheEnd) {
  // When the body is given whole, "[DONE]" finishes the writer inside the feed call itself.
  AnthropicStreamWriter w = writer();
  ASSERT_TRUE(feed_chat_stream_bytes(w, fixture("golden_chat_stream.sse")).has_value());
  EXPECT_TRUE(w.finished);
  EXPECT_TRUE(w.pending.empty());
  // The end-of-input step on a finished writer with nothing pending adds no frames, so no second
  // message_stop is sent.
  auto end = finish_messages_stream_at_eof(w);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->empty());
}

// Refusals of the chunk step, each with the smallest stream that triggers it.
TEST(AnthropicChunkStep, Refusals) {
  // A chunk with both an id and a finish_reason. Putting it first lets a second chunk test what is
  // refused after the finish.
  constexpr std::string_view kStop =
      R"({"id":"m","choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})";
  // An error object's string message becomes the refusal, even when it is empty. An error that is
  // not an object, or whose message is not text, is refused as its compact JSON. The id is read
  // before any choice is used. A choice at index 1 is refused, while -1 and 1.0 are not taken as
  // tool indices. Once a tool's input has begun, a changed id or name is refused. Non-string
  // reasoning is refused here because this writer has local thinking.
  const std::vector<RefusalCase> cases = {
      {{R"({"error":{"message":"boom"},"choices":[]})"}, "boom"},
      {{R"({"error":{"message":""}})"}, ""},
      {{R"({"error":"x"})"}, R"("x")"},
      {{R"({"error":{"code":5,"message":7}})"}, R"({"code":5,"message":7})"},
      {{R"({"id":"m","usage":{"prompt_tokens":1}})"}, "Provider SSE has no choices array"},
      {{R"([{"choices":[]}])"}, "Provider SSE has no choices array"},
      {{R"({"choices":[{"delta":{"content":"a"}}]})"}, "id must be a string"},
      {{R"({"id":7,"choices":[{}]})"}, "id must be a string"},
      {{R"({"id":"m","choices":[{"index":1,"delta":{}}]})"},
       "Anthropic Messages requires exactly one provider choice"},
      {{kStop, R"({"choices":[{"delta":{"reasoning_content":"late"}}]})"},
       "Provider sent reasoning after finish_reason"},
      {{R"({"id":"m","choices":[{"delta":{"reasoning_content":5}}]})"},
       "Unsupported local streamed reasoning"},
      {{R"({"id":"m","choices":[{"delta":{"function_call":{"name":"f"}}}]})"},
       "Provider returned legacy function_call without a tool ID"},
      {{kStop, R"({"choices":[{"delta":{"content":"late"}}]})"},
       "Provider sent text after finish_reason"},
      {{R"({"id":"m","choices":[{"delta":{"content":[{"type":"text","text":"a"}]}}]})"},
       "Unsupported provider streamed content"},
      {{kStop, R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})"},
       "Provider sent tool content after finish_reason"},
      {{R"({"id":"m","choices":[{"delta":{"tool_calls":[{"id":"c"}]}}]})"},
       "Provider tool delta has no index"},
      {{R"({"id":"m","choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})"},
       "Provider tool delta has no index"},
      {{R"({"id":"m","choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})"},
       "Provider tool delta has no index"},
      {{R"({"id":"m","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"arguments":"}"}}]}}]})"},
       "Provider changed tool ID after its input began"},
      {{R"({"id":"m","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f"}}]}}]})"},
       "Provider changed tool name after its input began"},
      {{kStop, R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"},
       "Provider sent duplicate finish_reason"},
      {{R"({"id":"m","choices":[{"delta":{"content":"a"},"finish_reason":"eos"}]})"},
       "Unsupported provider finish_reason: eos"},
  };
  expect_refusals(writer(), cases);
}

// Chunks that look odd but convert: the data of each frame, and the closing ones.
TEST(AnthropicChunkStep, Conversions) {
  struct Case {
    const char* name;
    bool local_thinking;
    std::vector<std::string_view> chunks;
    std::vector<std::string_view> frames;
  };
  // The message_start a writer sends when no usage came before it: model from the writer, id from
  // the first chunk and zero counts.
  constexpr std::string_view kStart =
      R"({"message":{"content":[],"id":"m","model":"lab-chat","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},"type":"message_start"})";
  constexpr std::string_view kTextStart1 =
      R"({"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"})";
  constexpr std::string_view kEndTurn =
      R"({"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":0,"output_tokens":0}})";
  constexpr std::string_view kMessageStop = R"({"type":"message_stop"})";
  // Case 1: message_start waits for the first chunk's id, "x-1", and carries the earlier usage;
  // input_tokens 25 is 50 minus 20 cached minus 5 created. Case 2: reasoning after text goes back
  // to the open thinking block 0, empty reasoning adds no delta, and an empty signature closes
  // thinking. Case 3: the empty content "" adds no frame. Case 4: provider tool index 3 becomes
  // block 0, and empty id or name later is not a change. Case 5: a call opens once its id, name
  // and arguments have all come, so b opens before a. completion_tokens 4.0 is not taken as a
  // count.
  const std::vector<Case> cases = {
      {"usage before the first choice reaches message_start with no output tokens",
       true,
       {R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":9,"prompt_tokens_details":{"cached_tokens":20,"cache_creation_tokens":5}}})",
        R"({"id":"x-1","error":null,"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"},
       {R"({"message":{"content":[],"id":"x-1","model":"lab-chat","role":"assistant","stop_reason":null,"stop_sequence":null,"type":"message","usage":{"cache_creation_input_tokens":5,"cache_read_input_tokens":20,"input_tokens":25,"output_tokens":0}},"type":"message_start"})",
        R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})",
        R"({"delta":{"text":"a","type":"text_delta"},"index":0,"type":"content_block_delta"})",
        R"({"index":0,"type":"content_block_stop"})",
        R"({"delta":{"stop_reason":"end_turn","stop_sequence":null},"type":"message_delta","usage":{"cache_creation_input_tokens":5,"cache_read_input_tokens":20,"input_tokens":25,"output_tokens":9}})",
        kMessageStop}},
      {"blocks stay open: reasoning after text goes back to index 0",
       true,
       {R"({"id":"m","choices":[{"delta":{"reasoning_content":"r1"}}]})",
        R"({"choices":[{"delta":{"content":"t1","reasoning_content":""}}]})",
        R"({"choices":[{"delta":{"reasoning_content":"r2"},"finish_reason":"stop"}]})"},
       {kStart,
        R"({"content_block":{"thinking":"","type":"thinking"},"index":0,"type":"content_block_start"})",
        R"({"delta":{"thinking":"r1","type":"thinking_delta"},"index":0,"type":"content_block_delta"})",
        kTextStart1,
        R"({"delta":{"text":"t1","type":"text_delta"},"index":1,"type":"content_block_delta"})",
        R"({"delta":{"thinking":"r2","type":"thinking_delta"},"index":0,"type":"content_block_delta"})",
        R"({"delta":{"signature":"","type":"signature_delta"},"index":0,"type":"content_block_delta"})",
        R"({"index":0,"type":"content_block_stop"})", R"({"index":1,"type":"content_block_stop"})",
        kEndTurn, kMessageStop}},
      {"reasoning of any kind is ignored without local thinking; two index-0 choices share a block",
       false,
       {R"({"id":"m","choices":[{"index":0,"delta":{"reasoning_content":5,"content":"a"}},{"delta":{"reasoning_content":"r","content":"b"}}]})",
        R"({"choices":[{"index":-1,"delta":{"content":""}},{"index":"1","delta":null,"finish_reason":"stop"}]})"},
       {kStart,
        R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})",
        R"({"delta":{"text":"a","type":"text_delta"},"index":0,"type":"content_block_delta"})",
        R"({"delta":{"text":"b","type":"text_delta"},"index":0,"type":"content_block_delta"})",
        R"({"index":0,"type":"content_block_stop"})", kEndTurn, kMessageStop}},
      {"tool arguments before the name: the block opens with everything gathered so far",
       true,
       {R"({"id":"m","choices":[{"delta":{"tool_calls":[{"index":3,"id":"c","function":{"arguments":"{\"a\""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"name":"f","arguments":":1"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":3,"id":"","function":{"name":"","arguments":"}"}}]},"finish_reason":"tool_calls"}]})"},
       {kStart,
        R"({"content_block":{"id":"c","input":{},"name":"f","type":"tool_use"},"index":0,"type":"content_block_start"})",
        R"({"delta":{"partial_json":"{\"a\":1","type":"input_json_delta"},"index":0,"type":"content_block_delta"})",
        R"({"delta":{"partial_json":"}","type":"input_json_delta"},"index":0,"type":"content_block_delta"})",
        R"({"index":0,"type":"content_block_stop"})",
        R"({"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":0,"output_tokens":0}})",
        kMessageStop}},
      {"interleaved calls open in the order each becomes complete, whatever opened between",
       true,
       {R"({"id":"m","choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"fa","arguments":""}},{"index":1,"id":"b","function":{"name":"fb","arguments":"{}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c","function":{"name":"fc"}}],"content":"x"}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"{}"}}]},"finish_reason":"length"}]})",
        R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4.0}})"},
       {kStart,
        R"({"content_block":{"id":"b","input":{},"name":"fb","type":"tool_use"},"index":0,"type":"content_block_start"})",
        R"({"delta":{"partial_json":"{}","type":"input_json_delta"},"index":0,"type":"content_block_delta"})",
        R"({"content_block":{"text":"","type":"text"},"index":1,"type":"content_block_start"})",
        R"({"delta":{"text":"x","type":"text_delta"},"index":1,"type":"content_block_delta"})",
        R"({"content_block":{"id":"a","input":{},"name":"fa","type":"tool_use"},"index":2,"type":"content_block_start"})",
        R"({"delta":{"partial_json":"{}","type":"input_json_delta"},"index":2,"type":"content_block_delta"})",
        R"({"content_block":{"id":"c","input":{},"name":"fc","type":"tool_use"},"index":3,"type":"content_block_start"})",
        R"({"delta":{"partial_json":"{}","type":"input_json_delta"},"index":3,"type":"content_block_delta"})",
        R"({"index":0,"type":"content_block_stop"})", R"({"index":1,"type":"content_block_stop"})",
        R"({"index":2,"type":"content_block_stop"})", R"({"index":3,"type":"content_block_stop"})",
        R"({"delta":{"stop_reason":"max_tokens","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":3,"output_tokens":0}})",
        kMessageStop}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh writer per case, with the case's local_thinking setting.
    const StreamRun out = run_whole(writer(c.local_thinking), sse(c.chunks));
    EXPECT_EQ(out.refusal.value_or(""), "");
    const std::vector<std::string> expected(c.frames.begin(), c.frames.end());
    EXPECT_EQ(frame_data(out.frames), expected);
  }
}

// The thinking block takes whatever next_block_index holds, here 4, and moves it on by one. A
// second call finds the block already open and returns 4 again without writing a frame or moving
// the index.
TEST(AnthropicChunkStep, StartThinkingBlockOpensOnce) {
  AnthropicStreamWriter w = writer();
  w.next_block_index = 4;
  Frames frames;
  EXPECT_EQ(start_thinking_block(w, frames), 4u);
  EXPECT_EQ(start_thinking_block(w, frames), 4u);
  EXPECT_EQ(w.next_block_index, 5u);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(
      frames[0],
      "event: content_block_start\ndata: "
      R"({"content_block":{"thinking":"","type":"thinking"},"index":4,"type":"content_block_start"})"
      "\n\n");
}

// These cases use a keyed writer, since only then is provider_content read. The protocol is
// compared case-sensitively, so "Anthropic" is refused. An index must be a non-negative integer,
// and 1e0, -1 and "0" are refused. Given two unknown fields, the refusal names "extra". A
// signature must be text and must follow a part at its own index. The protocol may not change once
// parts are gathered.
TEST(AnthropicReplayStep, Refusals) {
  const std::vector<RefusalCase> cases = {
      {{R"({"id":"m","choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})",
        R"({"choices":[{"delta":{"provider_content":{"protocol":"anthropic","index":0,"part":{}}}}]})"},
       "Provider sent replay metadata after finish_reason"},
      {{R"({"id":"m","choices":[{"delta":{"provider_content":"sealed"}}]})"},
       "streamed provider replay metadata must be an object"},
      {{R"({"id":"m","choices":[{"delta":{"provider_content":{"zeta":1,"extra":2,"index":0}}}]})"},
       "Unsupported Anthropic streamed provider replay metadata field: extra"},
      {{R"({"id":"m","choices":[{"delta":{"provider_content":{"protocol":null,"index":0}}}]})"},
       "protocol must be a string"},
      {{R"({"id":"m","choices":[{"delta":{"provider_content":{"protocol":"Anthropic","index":0,"part":{}}}}]})"},
       "Unsupported provider replay protocol"},
      {{R"({"id":"m","choices":[{"delta":{"provider_content":{"protocol":"anthropic","index":0,"part":{}}}}]})",
        R"({"choices":[{"delta":{"provider_content":{"protocol":"gemini","index":0,"part":{}}}}]})"},
       "Provider replay protocol changed midstream"},
      {{R"({"id":"m","choices":[{"delta":{"provider_content":{"protocol":"gemini","part":{}}}}]})"},
       "Provider replay part lacks index"},
      {{R"({"id":"m","choices":[{"delta":{"provider_content":{"protocol":"gemini","index":1e0,"part":{}}}}]})"},
       "Provider replay part lacks index"},
      {{R"({"id":"m","choices":[{"delta":{"provider_content":{"protocol":"gemini","index":-1,"part":{}}}}]})"},
       "Provider replay part lacks index"},
      {{R"({"id":"m","choices":[{"delta":{"provider_content":{"protocol":"gemini","index":"0","part":{}}}}]})"},
       "Provider replay part lacks index"},
      {{R"({"id":"m","choices":[{"delta":{"provider_content":{"protocol":"gemini","index":0,"part":null}}}]})"},
       "Provider replay part must be an object"},
      {{R"({"id":"m","choices":[{"delta":{"provider_content":{"protocol":"gemini","index":0,"part":{},"signature":null}}}]})"},
       "Provider replay signature must be text"},
      {{R"({"id":"m","choices":[{"delta":{"provider_content":{"protocol":"gemini","index":0,"part":{}}}}]})",
        R"({"choices":[{"delta":{"provider_content":{"protocol":"gemini","index":1,"signature":"s"}}}]})"},
       "Provider replay signature lacks its original part"},
      {{R"({"id":"m","choices":[{"delta":{"provider_content":{"protocol":"gemini","index":0}}}]})"},
       "Provider replay metadata has no part"},
  };
  expect_refusals(keyed_writer(), cases);
}

// The signature of the thinking block, opened with the writer's key.
Json sealed_signature(const StreamRun& out) {
  for (const std::string& data : frame_data(out.frames)) {
    const Json frame = testing::parse_fixture(data);
    if (frame["type"] != "content_block_delta" || frame["delta"]["type"] != "signature_delta") {
      continue;
    }
    // The signature frame's text is a sealed envelope that only the same key opens.
    auto opened = responses_protocol::open_replay_envelope(
        testing::test_replay_key(), frame["delta"]["signature"].get<std::string>());
    if (!opened) return opened.error();
    return *opened;
  }
  return "no signature";
}

// Trace: parts arrive at indices 2, 0, 1 and are sealed in index order 0, 1, 2. Index 2's part
// signature "S2" gets "+" appended, giving "S2+". Index 0's part had no signature, so "s0" becomes
// it. At index 1, the thinking part with signature 7 and its "-lost" signature are replaced by the
// redacted_thinking part, which then takes "s1". A null provider_content in the final chunk is
// accepted.
TEST(AnthropicReplayStep, PiecesAreSealedIntoTheThinkingSignatureInIndexOrder) {
  const StreamRun out = run_whole(
      keyed_writer(),
      sse({R"({"id":"m","choices":[{"delta":{"content":"a"}}]})",
           R"({"choices":[{"delta":{"reasoning_content":"why","provider_content":{"protocol":"anthropic","index":2,"part":{"type":"thinking","thinking":"c","signature":"S2"},"signature":"+"}}}]})",
           R"({"choices":[{"delta":{"provider_content":{"protocol":"anthropic","index":0,"part":{"type":"thinking","thinking":"a"}}}}]})",
           R"({"choices":[{"delta":{"provider_content":{"protocol":"anthropic","index":0,"signature":"s0"}}}]})",
           R"({"choices":[{"delta":{"provider_content":{"protocol":"anthropic","index":1,"part":{"type":"thinking","signature":7}}}}]})",
           R"({"choices":[{"delta":{"provider_content":{"protocol":"anthropic","index":1,"signature":"-lost"}}}]})",
           // A second piece at one index replaces the first with the signature gathered for it.
           R"({"choices":[{"delta":{"provider_content":{"protocol":"anthropic","index":1,"part":{"type":"redacted_thinking","data":"d"}}}}]})",
           R"({"choices":[{"delta":{"provider_content":{"protocol":"anthropic","index":1,"signature":"s1"}}}]})",
           R"({"choices":[{"delta":{"provider_content":null},"finish_reason":"stop"}]})"}));
  ASSERT_FALSE(out.refusal) << *out.refusal;
  EXPECT_EQ(platform::to_compact(sealed_signature(out)),
            R"({"provider_content":{"parts":[{"signature":"s0","thinking":"a","type":"thinking"},)"
            R"({"data":"d","signature":"s1","type":"redacted_thinking"},)"
            R"({"signature":"S2+","thinking":"c","type":"thinking"}],"protocol":"anthropic"}})");
  // The replay step opened the thinking block after the text block, and the reasoning of the
  // same delta went to it.
  const std::vector<std::string> data = frame_data(out.frames);
  // Frames 0 to 2 are message_start, the text block start and its "a" delta, so the thinking block
  // comes next at block index 1.
  ASSERT_GE(data.size(), 5u);
  EXPECT_EQ(
      data[3],
      R"({"content_block":{"thinking":"","type":"thinking"},"index":1,"type":"content_block_start"})");
  EXPECT_EQ(
      data[4],
      R"({"delta":{"thinking":"why","type":"thinking_delta"},"index":1,"type":"content_block_delta"})");
}

// A writer without a key reads no provider_content, so even text that the keyed writer would
// refuse passes. With local thinking off, no thinking block is ever opened.
TEST(AnthropicReplayStep, WithoutAKeyProviderContentIsNotLookedAt) {
  const StreamRun out = run_whole(
      writer(false),
      sse({R"({"id":"m","choices":[{"delta":{"content":"a","provider_content":"junk"}}]})",
           R"({"choices":[{"delta":{"provider_content":{"protocol":"x","extra":1}},"finish_reason":"stop"}]})"}));
  ASSERT_FALSE(out.refusal) << *out.refusal;
  EXPECT_EQ(count_of(out.frames, "thinking"), 0u);
  EXPECT_EQ(count_of(out.frames, "event: message_stop"), 1u);
}

TEST(AnthropicStreamInput, Refusals) {
  struct Case {
    std::string body;
    const char* refusal;
  };
  // The data lines of one event are joined with a newline, so "{" and "}" form an empty object
  // with no choices. "[DONE] x" is not the done marker and fails as JSON at column 2. Data after
  // completion is refused. Bytes that are not UTF-8 are refused. Neither "\r\r" nor a single "\n"
  // ends an event here, so the end of the body comes inside one.
  const std::vector<Case> cases = {
      {"data: {\ndata: }\n\n", "Provider SSE has no choices array"},
      {"data: {\"id\":\n\n",
       "Invalid provider SSE JSON: EOF while parsing a value at line 1 column 6"},
      {"data: [DONE] x\n\n", "Invalid provider SSE JSON: expected value at line 1 column 2"},
      {sse({R"({"id":"m","choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"}) +
           "data:[DONE]\n\n: comment\n\ndata:  \n\ndata: [DONE]\n\n",
       "Provider sent data after stream completion"},
      {"data: {\"choices\":[]}\n\ndata: \"\xff\"\n\n", "Provider SSE is not UTF-8"},
      {"data: {\"id\":\"m\",\"choices\":[]}\r\r", "Provider stream ended within an SSE event"},
      {"data: {\"id\":\"m\",\"choices\":[]}\n", "Provider stream ended within an SSE event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const StreamRun whole = run_whole(writer(), c.body);
    EXPECT_EQ(whole.refusal.value_or("(converted)"), c.refusal);
    // Byte-by-byte feeding must end with the same refusal as whole feeding.
    EXPECT_EQ(run_in_pieces(writer(), c.body, 1).refusal, whole.refusal);
  }
}

TEST(AnthropicStreamInput, ARefusedCallReturnsTheRefusalAloneAndKeepsTheBytesAfterIt) {
  AnthropicStreamWriter w = writer();
  const std::string first = sse({R"({"id":"m","choices":[{"delta":{"content":"a"}}]})"});
  // The bytes "\xc3\x28" are not valid UTF-8, so the second event is refused.
  auto refused = feed_chat_stream_bytes(w, first + "data: \"\xc3\x28\"\n\ndata: tail");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Provider SSE is not UTF-8");
  // The first event was converted (the writer moved on) but its frames never reach the client.
  EXPECT_TRUE(w.message_started);
  // The first event was converted (the writer moved on) but its frames never reach the client.
  // Bytes after the refused event are kept unconsumed in pending.
  EXPECT_EQ(w.pending, "data: tail");
}

TEST(AnthropicStreamInput, DoneEndsTheReplyWhateverItsSpacing) {
  const std::string head =
      sse({R"({"id":"m","choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"});
  // "[DONE]" is recognized with no space after "data:", with trailing spaces, and with CR LF line
  // ends after an event line. A comment and an empty data event after it are then accepted.
  for (const char* done :
       {"data:[DONE]\n\n", "data: [DONE]   \n\n", "event: x\r\ndata: [DONE]\r\n\r\n"}) {
    SCOPED_TRACE(done);
    AnthropicStreamWriter w = writer();
    auto frames = feed_chat_stream_bytes(w, head + done + ": bye\n\ndata:\n\n\n");
    ASSERT_TRUE(frames.has_value()) << frames.error();
    EXPECT_TRUE(w.finished);
    // message_stop is the last frame of the same call that carried "[DONE]".
    EXPECT_EQ(frames->back(), "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  }
}

TEST(AnthropicStreamInput, EndOfInputAcceptsOnlyBlankBytesPending) {
  const std::string body =
      sse({R"({"id":"m","choices":[{"delta":{"content":"a"},"finish_reason":"stop"}]})"});
  // Pending bytes made only of space, tab, form feed, CR and LF are dropped at end of input.
  for (const char* tail : {"", " \t\f\r\n", "\n"}) {
    SCOPED_TRACE(::testing::PrintToString(tail));
    const StreamRun out = run(writer(), {body, tail});
    EXPECT_FALSE(out.refusal) << *out.refusal;
    EXPECT_EQ(count_of(out.frames, "event: message_stop"), 1u);
  }
  // An unterminated "[DONE]", a vertical tab or a lone ":" counts as an unfinished event, so
  // vertical tab is not treated as blank.
  for (const char* tail : {"data: [DONE]", "\v", ":"}) {
    SCOPED_TRACE(::testing::PrintToString(tail));
    EXPECT_EQ(run(writer(), {body, tail}).refusal.value_or(""),
              "Provider stream ended within an SSE event");
  }
}

// The 32 MiB cap applies to bytes left waiting between calls, not to an event that arrives whole.
// Given in one call, the 33 MiB event converts and nothing remains pending.
TEST(AnthropicStreamInput, AnEventBeyond32MiBConvertsWholeButIsRefusedWhileItWaits) {
  constexpr std::size_t kMiB = 1u << 20;
  std::string body = R"(data: {"id":"m","choices":[{"delta":{"content":")";
  body.append(33 * kMiB, 'a');
  body += R"("},"finish_reason":"stop"}]})"
          "\n\n";

  AnthropicStreamWriter whole = writer();
  auto frames = feed_chat_stream_bytes(whole, body);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  EXPECT_EQ(frames->size(), 3u);  // message_start, text block start and its delta
  EXPECT_TRUE(whole.pending.empty());

  AnthropicStreamWriter pieces = writer();
  const std::string_view view = body;
  std::size_t fed = 0;
  std::optional<std::string> refusal;
  // fed is counted before the refusal is checked. Its final value of 33 MiB shows that 32 pieces
  // (exactly 32 MiB pending) were accepted and the 33rd was refused.
  while (fed < view.size() && !refusal) {
    auto step = feed_chat_stream_bytes(pieces, view.substr(fed, kMiB));
    fed += std::min(kMiB, view.size() - fed);
    if (!step) refusal = step.error();
  }
  EXPECT_EQ(refusal.value_or(""), "Provider SSE event exceeds 32 MiB");
  EXPECT_EQ(fed, 33 * kMiB);  // exactly 32 MiB pending still waited
}

// Fed a byte at a time, the cap is held on every call: an event that fits converts, and the byte
// that takes the waiting event past the cap is refused. A small cap stands in for 32 MiB.
TEST(AnthropicStreamInput, ByteByByteTheFirstByteOverTheCapIsRefused) {
  // A cap of 128 bytes is passed to feed_chat_stream_bytes, but the refusal text still names 32
  // MiB.
  constexpr std::size_t kCap = 128;
  AnthropicStreamWriter bytes = writer();
  const auto feed = [&](std::string_view piece) {
    return feed_chat_stream_bytes(bytes, piece, kCap);
  };
  const std::string fits = sse({R"({"id":"m","choices":[{"delta":{"content":"hi"}}]})"});
  ASSERT_LE(fits.size(), kCap);
  // fits is no longer than the cap, so feeding it byte by byte converts into three frames and
  // leaves nothing pending.
  const testing::FeedOutcome converted = testing::feed_each(testing::pieces_of(fits, 1), feed);
  EXPECT_EQ(converted.error, std::nullopt);
  EXPECT_EQ(converted.events.size(), 3u);  // message_start, text block start and its delta
  EXPECT_TRUE(bytes.pending.empty());
  const std::string at_cap(kCap, 'a');
  // 128 unterminated bytes reach the cap exactly: they wait with no frames and no refusal.
  EXPECT_EQ(testing::feed_each(testing::pieces_of(at_cap, 1), feed), testing::FeedOutcome{});
  // The 129th waiting byte is refused.
  EXPECT_EQ(testing::feed_each({"a"}, feed).error, "Provider SSE event exceeds 32 MiB");
}

TEST(AnthropicStreamFinish, Refusals) {
  struct Case {
    std::vector<std::string_view> chunks;
    const char* refusal;
  };
  // The finish refuses a stream that has no finish_reason, or that has no text or tool content (an
  // empty "" counts as none), or that has a tool call without a name. Absent arguments are parsed
  // as empty text, which fails at column 0. "[1]" parses but is not an object.
  const std::vector<Case> cases = {
      {{R"({"id":"m","choices":[{"delta":{"content":"a"}}]})"},
       "Provider stream ended without finish_reason"},
      {{R"({"id":"m","choices":[{"delta":{"reasoning_content":"only thinking"},"finish_reason":"stop"}]})"},
       "Provider finished without text or tool content"},
      {{R"({"id":"m","choices":[{"delta":{"content":""},"finish_reason":"tool_calls"}]})"},
       "Provider finished without text or tool content"},
      {{R"({"id":"m","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"},
       "Provider tool call is missing ID or name"},
      {{R"({"id":"m","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]},"finish_reason":"tool_calls"}]})"},
       "Invalid provider tool arguments: EOF while parsing a value at line 1 column 0"},
      {{R"({"id":"m","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"[1]"}}]},"finish_reason":"tool_calls"}]})"},
       "Provider tool arguments must be a JSON object"},
      {{R"({"id":"m","choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"a\":"}}]},"finish_reason":"tool_calls"}]})"},
       "Invalid provider tool arguments: EOF while parsing a value at line 1 column 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks.back());
    // Each case is run without and with "[DONE]", so the same checks apply whether the finish
    // comes from "[DONE]" or from end of input.
    for (const std::string& body : {sse(c.chunks), sse(c.chunks) + "data: [DONE]\n\n"}) {
      const StreamRun out = run_whole(writer(), body);
      EXPECT_EQ(out.refusal.value_or("(converted)"), c.refusal);
      // A refused finish sends no message_stop.
      EXPECT_EQ(count_of(out.frames, "message_stop"), 0u);
    }
  }
}

TEST(AnthropicStreamFinish, OpensWaitingToolCallsAfterEveryOtherBlock) {
  // The chunk step opens a call as soon as its id, name and arguments are all there; the finish
  // still opens one that is left waiting rather than lose it.
  AnthropicStreamWriter w = writer();
  ASSERT_TRUE(
      feed_chat_stream_bytes(
          w,
          sse({R"({"id":"m","choices":[{"delta":{"content":"a"},"finish_reason":"tool_calls"}]})"}))
          .has_value());
  // Tool calls put straight into the writer's map stand for calls that never opened. They are
  // opened by provider index, 1 before 5, at blocks 1 and 2 after the text block 0. Their
  // arguments are passed through as written, spaces included.
  w.tool_calls[5] = ToolCallState{std::nullopt, "c5", "f", R"({"k": [1, 2]})"};
  w.tool_calls[1] = ToolCallState{std::nullopt, "c1", "g", "{}"};
  // Every block, the text block included, is stopped in index order after the waiting calls open.
  // finish_reason tool_calls maps to stop_reason tool_use.
  auto frames = finish_messages_stream(w);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  std::string text;
  for (const std::string& frame : *frames) text += frame;
  const std::vector<std::string> expected = {
      R"({"content_block":{"id":"c1","input":{},"name":"g","type":"tool_use"},"index":1,"type":"content_block_start"})",
      R"({"delta":{"partial_json":"{}","type":"input_json_delta"},"index":1,"type":"content_block_delta"})",
      R"({"content_block":{"id":"c5","input":{},"name":"f","type":"tool_use"},"index":2,"type":"content_block_start"})",
      R"({"delta":{"partial_json":"{\"k\": [1, 2]}","type":"input_json_delta"},"index":2,"type":"content_block_delta"})",
      R"({"index":0,"type":"content_block_stop"})",
      R"({"index":1,"type":"content_block_stop"})",
      R"({"index":2,"type":"content_block_stop"})",
      R"({"delta":{"stop_reason":"tool_use","stop_sequence":null},"type":"message_delta","usage":{"input_tokens":0,"output_tokens":0}})",
      R"({"type":"message_stop"})",
  };
  EXPECT_EQ(frame_data(text), expected);
}

TEST(AnthropicStreamFinish, StopReasonWithoutAMessageIsRefused) {
  // The chunk step starts the message before any finish reason; a writer that got one anyway
  // must not close a message the client never saw open.
  AnthropicStreamWriter w = writer();
  // A writer that has a stop reason but never sent message_start.
  w.stop_reason = "end_turn";
  EXPECT_EQ(finish_messages_stream(w).error(), "Provider stream ended without a message");
}

TEST(AnthropicStreamFinish, RefusalOrLengthMayCloseWithNothingButThinking) {
  // With "length" or "content_filter", reasoning alone is enough to close normally, unlike "stop",
  // whose finish with only thinking is refused.
  for (const char* reason : {"length", "content_filter"}) {
    SCOPED_TRACE(reason);
    const std::string chunk =
        std::string(
            R"({"id":"m","choices":[{"delta":{"reasoning_content":"r"},"finish_reason":")") +
        reason + R"("}]})";
    const StreamRun out = run_whole(writer(), sse({chunk}));
    ASSERT_FALSE(out.refusal) << *out.refusal;
    EXPECT_EQ(count_of(out.frames, "event: message_stop"), 1u);
  }
}

TEST(AnthropicStreamError, TheErrorEventThatEndsAFailedStream) {
  // The error frame always has type api_error, completion_state "unknown" and retryable false,
  // with the message as the only varying part.
  EXPECT_EQ(
      stream_error_event("Provider stream ended within an SSE event"),
      "event: error\ndata: "
      R"({"error":{"message":"Provider stream ended within an SSE event","type":"api_error"},)"
      R"("error_details":{"completion_state":"unknown","retryable":false},"type":"error"})"
      "\n\n");
  // The message is escaped as a JSON string, so a newline or a quote cannot break the frame, and
  // frame_data parses it back unchanged.
  EXPECT_EQ(frame_data(stream_error_event("line\nbreak \"quoted\"")).front(),
            R"({"error":{"message":"line\nbreak \"quoted\"","type":"api_error"},)"
            R"("error_details":{"completion_state":"unknown","retryable":false},"type":"error"})");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic
