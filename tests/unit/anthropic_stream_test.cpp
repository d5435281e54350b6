/*
 * Checks the decoder that turns Anthropic Messages stream events into chat-completions chunks,
 * comparing each produced chunk by its gist. Whole fixture streams go through the full
 * ProviderStreamDecoder via feed_every_way, which also tries every way of cutting the bytes.
 * Smaller cases take the AnthropicDecoder out of its state variant and pass parsed events to
 * decode_anthropic_event one at a time, so the stream state (message id, open blocks, usage,
 * terminal flag) carries over between calls. Each test builds its own decoder so that no state
 * leaks from one case to the next.
 */
#include "provider_protocols/anthropic_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "provider_protocols/stream_decoder.hpp"
#include "support/build_paths.hpp"
#include "support/fixtures.hpp"
#include "support/stream_feeding.hpp"

namespace pellorin::provider_protocols {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::event_gist;
using testing::feed_every_way;
using testing::FeedOutcome;
using testing::gists;
using testing::parse_fixture;

// Builds a fresh decoder for the Anthropic protocol with model "claude-x". The gist helpers below
// pass the same model name to event_gist, so the two must change together.
ProviderStreamDecoder anthropic_stream() {
  return new_stream_decoder(ProviderProtocol::kAnthropic, "claude-x",
                            chat_dialect::ChatDialect::kStandard);
}

AnthropicDecoder anthropic_decoder() {
  // Copies the AnthropicDecoder out of the variant, so each call yields an independent decoder.
  // std::get throws std::bad_variant_access if the state holds another alternative.
  return std::get<AnthropicDecoder>(anthropic_stream().state);
}

std::string fixture(const std::string& name) {
  // Fixtures are read from the source tree. An empty read is reported as a failure but still
  // returned, so the test then also fails on its own expectations.
  const std::string text = testing::read_text_file(testing::pellorin_source_dir() +
                                                   "/tests/fixtures/provider_streams/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// Reduces every event to its gist against one message id, the one the fixture's message_start
// sets, and the decoder's model name.
std::vector<std::string> gists_of(const std::vector<std::string>& events, std::string_view id) {
  std::vector<std::string> out;
  for (const std::string& event : events) out.push_back(event_gist(event, id, "claude-x"));
  return out;
}

// Feeds events one at a time, straight to the event decoder; returns the gists of everything
// produced and the first error.
struct EventRun {
  std::vector<std::string> gists;
  std::optional<std::string> error;
};

// Stops at the first event that fails and keeps the gists of everything produced before it. The id
// is read from decoder.stream after each event, so the id set by message_start applies to the
// chunks that follow it.
EventRun run_events(AnthropicDecoder& decoder, const std::vector<std::string_view>& events) {
  EventRun run;
  for (std::string_view text : events) {
    // The result holds either the chunk texts produced by this one event (possibly none) or an
    // error text.
    auto produced = decode_anthropic_event(decoder, parse_fixture(text));
    if (!produced) {
      run.error = produced.error();
      return run;
    }
    // One event can yield several chunks, such as a text delta followed by a snapshot of the whole
    // part, and all are kept in order.
    for (const std::string& event : *produced) {
      run.gists.push_back(event_gist(event, decoder.stream.id, "claude-x"));
    }
  }
  return run;
}

// Its input_tokens of 3 is what later shows up as prompt_tokens 3 in the usage chunk.
constexpr std::string_view kStart =
    R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":3}}})";
constexpr std::string_view kEndTurn =
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})";
constexpr std::string_view kStop = R"({"type":"message_stop"})";

// Each content block yields a start snapshot, its deltas and a closing snapshot of the whole part.
// In that closing part the two signature fragments are concatenated and the thinking text "Let me
// add " + "2 and 2." is joined. The usage total 77 is completion 42 plus prompt 35.
TEST(AnthropicStream, ThinkingAndTextStreamAtAnySplit) {
  const FeedOutcome outcome =
      feed_every_way(anthropic_stream(), fixture("anthropic_thinking_text.sse"));
  // The streamed message dereferences outcome.error only when the assertion fails, that is, only
  // when it holds a value.
  ASSERT_FALSE(outcome.error.has_value()) << *outcome.error;
  EXPECT_EQ(
      gists_of(outcome.events, "msg_01XqT"),
      gists({
          R"({"delta":{"content":"","role":"assistant"},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":0,"part":{"signature":"","thinking":"","type":"thinking"},"protocol":"anthropic"}},"finish_reason":null})",
          R"({"delta":{"reasoning_content":"Let me add "},"finish_reason":null})",
          R"({"delta":{"reasoning_content":"2 and 2."},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":0,"protocol":"anthropic","signature":"EqQBCgIYAh"}},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":0,"protocol":"anthropic","signature":"IkDa9f=="}},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":0,"part":{"signature":"EqQBCgIYAhIkDa9f==","thinking":"Let me add 2 and 2.","type":"thinking"},"protocol":"anthropic"}},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":1,"part":{"text":"","type":"text"},"protocol":"anthropic"}},"finish_reason":null})",
          R"({"delta":{"content":"2 + 2 = "},"finish_reason":null})",
          R"({"delta":{"content":"4 — naïve ✓"},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":1,"part":{"text":"2 + 2 = 4 — naïve ✓","type":"text"},"protocol":"anthropic"}},"finish_reason":null})",
          R"({"delta":{},"finish_reason":"stop"})",
          R"({"usage":{"completion_tokens":42,"prompt_tokens":35,"prompt_tokens_details":{"cached_tokens":10},"total_tokens":77}})",
          "[DONE]",
      }));
}

// The fixture uses CR LF line ends. The tool calls get indices 0 and 1 while their blocks are 1
// and 2. The usage chunk has no prompt_tokens_details because no cache counts were reported, and
// 60 + 100 gives the total of 160.
TEST(AnthropicStream, ToolUseStreamAtAnySplit) {
  const FeedOutcome outcome =
      feed_every_way(anthropic_stream(), fixture("anthropic_tool_use_crlf.sse"));
  ASSERT_FALSE(outcome.error.has_value()) << *outcome.error;
  EXPECT_EQ(
      gists_of(outcome.events, "msg_02Tool"),
      gists({
          R"({"delta":{"content":"","role":"assistant"},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":0,"part":{"text":"","type":"text"},"protocol":"anthropic"}},"finish_reason":null})",
          R"({"delta":{"content":"Checking."},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":0,"part":{"text":"Checking.","type":"text"},"protocol":"anthropic"}},"finish_reason":null})",
          // Tool calls are numbered by the order they start, not by block index.
          R"({"delta":{"tool_calls":[{"function":{"arguments":"","name":"get_weather"},"id":"toolu_01","index":0,"type":"function"}]},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":1,"part":{"id":"toolu_01","input":{},"name":"get_weather","type":"tool_use"},"protocol":"anthropic"}},"finish_reason":null})",
          R"({"delta":{"tool_calls":[{"function":{"arguments":""},"index":0}]},"finish_reason":null})",
          R"({"delta":{"tool_calls":[{"function":{"arguments":"{\"city\": \"Par"},"index":0}]},"finish_reason":null})",
          R"({"delta":{"tool_calls":[{"function":{"arguments":"is\", \"days\": 2}"},"index":0}]},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":1,"part":{"id":"toolu_01","input":{"city":"Paris","days":2},"name":"get_weather","type":"tool_use"},"protocol":"anthropic"}},"finish_reason":null})",
          R"({"delta":{"tool_calls":[{"function":{"arguments":"","name":"now"},"id":"toolu_02","index":1,"type":"function"}]},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":2,"part":{"id":"toolu_02","input":{},"name":"now","type":"tool_use"},"protocol":"anthropic"}},"finish_reason":null})",
          // A tool without input still gets a complete arguments text.
          R"({"delta":{"tool_calls":[{"function":{"arguments":"{}"},"index":1}]},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":2,"part":{"id":"toolu_02","input":{},"name":"now","type":"tool_use"},"protocol":"anthropic"}},"finish_reason":null})",
          // end_turn after a tool call tells the client to run the tools.
          R"({"delta":{},"finish_reason":"tool_calls"})",
          R"({"usage":{"completion_tokens":60,"prompt_tokens":100,"total_tokens":160}})",
          "[DONE]",
      }));
}

// With no output count ever reported, completion_tokens and total_tokens stay null while
// prompt_tokens is the start's 3. message_stop both emits "[DONE]" and sets terminal_sent.
TEST(AnthropicStream, ShortestCompleteStream) {
  AnthropicDecoder decoder = anthropic_decoder();
  const EventRun run = run_events(decoder, {kStart, kEndTurn, kStop});
  ASSERT_FALSE(run.error.has_value()) << *run.error;
  EXPECT_EQ(run.gists,
            gists({R"({"delta":{"content":"","role":"assistant"},"finish_reason":null})",
                   R"({"delta":{},"finish_reason":"stop"})",
                   R"({"usage":{"completion_tokens":null,"prompt_tokens":3,"total_tokens":null}})",
                   "[DONE]"}));
  EXPECT_TRUE(decoder.stream.terminal_sent);
  EXPECT_EQ(decoder.stream.id, "msg_1");
}

// Each case starts a message, optionally runs one complete tool block, then sends a message_delta
// with the given stop reason. Only the last chunk, the finish chunk, is compared, because no
// message_stop follows.
TEST(AnthropicStream, StopReasonMapping) {
  struct Case {
    std::string_view stop_reason;
    bool with_tool;
    std::string_view finish;
  };
  const std::vector<Case> cases = {
      {"end_turn", false, "stop"},          {"stop_sequence", false, "stop"},
      {"end_turn", true, "tool_calls"},     {"stop_sequence", true, "tool_calls"},
      {"tool_use", false, "tool_calls"},    {"max_tokens", true, "length"},
      {"refusal", false, "content_filter"},
  };
  for (const Case& c : cases) {
    AnthropicDecoder decoder = anthropic_decoder();
    std::vector<std::string_view> events = {kStart};
    // Any finished tool block turns a natural stop (end_turn or stop_sequence) into "tool_calls",
    // while max_tokens stays "length" even with a tool.
    if (c.with_tool) {
      events.push_back(
          R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})");
      events.push_back(R"({"type":"content_block_stop","index":0})");
    }
    // events stores a string_view into delta. Both live in the loop body, and run_events finishes
    // before delta is destroyed.
    const std::string delta = R"({"type":"message_delta","delta":{"stop_reason":")" +
                              std::string(c.stop_reason) + R"("}})";
    events.push_back(delta);
    const EventRun run = run_events(decoder, events);
    ASSERT_FALSE(run.error.has_value()) << c.stop_reason << ": " << *run.error;
    EXPECT_EQ(run.gists.back(),
              gists({R"({"delta":{},"finish_reason":")" + std::string(c.finish) + R"("})"})[0])
        << c.stop_reason;
  }
}

// Input given whole in content_block_start becomes the first arguments text, serialized compactly
// with keys in order, so "n" comes before "q". The part keeps block index 4 while the tool call is
// numbered 0.
TEST(AnthropicStream, InputGivenAtStartIsTheInitialArguments) {
  AnthropicDecoder decoder = anthropic_decoder();
  const EventRun run = run_events(
      decoder,
      {kStart,
       R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","id":"t1","name":"f","input":{"q":"x","n":1}}})",
       R"({"type":"content_block_stop","index":4})"});
  ASSERT_FALSE(run.error.has_value()) << *run.error;
  EXPECT_EQ(
      run.gists,
      gists({
          R"({"delta":{"content":"","role":"assistant"},"finish_reason":null})",
          R"({"delta":{"tool_calls":[{"function":{"arguments":"{\"n\":1,\"q\":\"x\"}","name":"f"},"id":"t1","index":0,"type":"function"}]},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":4,"part":{"id":"t1","input":{"n":1,"q":"x"},"name":"f","type":"tool_use"},"protocol":"anthropic"}},"finish_reason":null})",
          // The arguments were complete from the start: no "{}" is added.
          R"({"delta":{"provider_content":{"index":4,"part":{"id":"t1","input":{"n":1,"q":"x"},"name":"f","type":"tool_use"},"protocol":"anthropic"}},"finish_reason":null})",
      }));
}

// Block 5 starts first and so becomes tool 0, and block 2 becomes tool 1. Fragments for different
// blocks may interleave and are routed by block index. Block 5's arguments "{\"x\":" + "1}" are
// only complete after block 2 has already stopped.
TEST(AnthropicStream, InterleavedBlocksAndToolIndicesByStartOrder) {
  AnthropicDecoder decoder = anthropic_decoder();
  const EventRun run = run_events(
      decoder,
      {kStart,
       R"({"type":"content_block_start","index":5,"content_block":{"type":"tool_use","id":"a","name":"f","input":{}}})",
       R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"b","name":"g","input":{}}})",
       R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"{\"x\":"}})",
       R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"y\":2}"}})",
       R"({"type":"content_block_stop","index":2})",
       R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"1}"}})",
       R"({"type":"content_block_stop","index":5})", kEndTurn, kStop});
  ASSERT_FALSE(run.error.has_value()) << *run.error;
  std::vector<std::string> tool_deltas;
  // Only the tool_calls deltas are kept, which drops the role chunk, the provider_content
  // snapshots and the closing chunks.
  for (const std::string& gist : run.gists) {
    if (gist.find("tool_calls\":[") != std::string::npos) tool_deltas.push_back(gist);
  }
  EXPECT_EQ(
      tool_deltas,
      gists({
          R"({"delta":{"tool_calls":[{"function":{"arguments":"","name":"f"},"id":"a","index":0,"type":"function"}]},"finish_reason":null})",
          R"({"delta":{"tool_calls":[{"function":{"arguments":"","name":"g"},"id":"b","index":1,"type":"function"}]},"finish_reason":null})",
          R"({"delta":{"tool_calls":[{"function":{"arguments":"{\"x\":"},"index":0}]},"finish_reason":null})",
          R"({"delta":{"tool_calls":[{"function":{"arguments":"{\"y\":2}"},"index":1}]},"finish_reason":null})",
          R"({"delta":{"tool_calls":[{"function":{"arguments":"1}"},"index":0}]},"finish_reason":null})",
      }));
  // The finish chunk is looked for anywhere in the run, because its position depends on the
  // snapshots before it.
  EXPECT_NE(std::find(run.gists.begin(), run.gists.end(),
                      gists({R"({"delta":{},"finish_reason":"tool_calls"})"})[0]),
            run.gists.end());
}

// A later usage report refines the start's; a null in it is "not counted", never "forget".
TEST(AnthropicStream, MessageDeltaUsageMergesOverTheStartsWithoutErasing) {
  // Trace: the start gives input 10, output 1 and cache_read 4. The nulls in the first delta leave
  // those counts unchanged, and output goes to 7, then 9, then 12, with cache_creation 2 added
  // last. prompt_tokens is 16 = 10 + 4 + 2 and total is 28 = 16 + 12. Only the first stop reason,
  // end_turn, yields a finish chunk ("stop"). The later max_tokens is not reported.
  AnthropicDecoder decoder = anthropic_decoder();
  const EventRun run = run_events(
      decoder,
      {R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":4}}})",
       R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":7,"input_tokens":null,"cache_read_input_tokens":null}})",
       // A second stop reason gives no second finish chunk, but its usage still counts.
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})",
       R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":12,"cache_creation_input_tokens":2}})",
       kStop});
  ASSERT_FALSE(run.error.has_value()) << *run.error;
  EXPECT_EQ(
      run.gists,
      gists({
          R"({"delta":{"content":"","role":"assistant"},"finish_reason":null})",
          R"({"delta":{},"finish_reason":"stop"})",
          R"({"usage":{"completion_tokens":12,"prompt_tokens":16,"prompt_tokens_details":{"cache_creation_tokens":2,"cached_tokens":4},"total_tokens":28}})",
          "[DONE]",
      }));
}

// A usage value that is not an object (here [1]) is skipped, and a message_start without usage is
// accepted. The usage chunk, at index 2 after the role and finish chunks, therefore has only
// completion_tokens 5, with prompt and total null.
TEST(AnthropicStream, UsageReportOfAnotherTypeIsIgnoredAndNoneAtStartIsFine) {
  AnthropicDecoder decoder = anthropic_decoder();
  const EventRun run = run_events(
      decoder, {R"({"type":"message_start","message":{"id":"m"}})",
                R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":[1]})",
                R"({"type":"message_delta","usage":{"output_tokens":5}})", kStop});
  ASSERT_FALSE(run.error.has_value()) << *run.error;
  EXPECT_EQ(
      run.gists[2],
      gists({R"({"usage":{"completion_tokens":5,"prompt_tokens":null,"total_tokens":null}})"})[0]);
}

// A redacted_thinking block yields the same snapshot at start and at stop, since it takes no
// deltas. Text given in content_block_start is forwarded as content before its snapshot. The empty
// text delta still produces a chunk with content "", and the closing snapshot joins "Hi" + "" +
// "!".
TEST(AnthropicStream, EmptyTextDeltaStillForwardedAndRedactedThinkingSnapshotted) {
  AnthropicDecoder decoder = anthropic_decoder();
  const EventRun run = run_events(
      decoder,
      {kStart,
       R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"EmwKAhgB"}})",
       R"({"type":"content_block_stop","index":0})",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":"Hi"}})",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":""}})",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"!"}})",
       R"({"type":"content_block_stop","index":1})"});
  ASSERT_FALSE(run.error.has_value()) << *run.error;
  EXPECT_EQ(
      run.gists,
      gists({
          R"({"delta":{"content":"","role":"assistant"},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":0,"part":{"data":"EmwKAhgB","type":"redacted_thinking"},"protocol":"anthropic"}},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":0,"part":{"data":"EmwKAhgB","type":"redacted_thinking"},"protocol":"anthropic"}},"finish_reason":null})",
          R"({"delta":{"content":"Hi"},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":1,"part":{"text":"Hi","type":"text"},"protocol":"anthropic"}},"finish_reason":null})",
          R"({"delta":{"content":""},"finish_reason":null})",
          R"({"delta":{"content":"!"},"finish_reason":null})",
          R"({"delta":{"provider_content":{"index":1,"part":{"text":"Hi!","type":"text"},"protocol":"anthropic"}},"finish_reason":null})",
      }));
}

// kToolStart and kTextStart both use block index 0, which is what makes the duplicate-index case
// fail.
constexpr std::string_view kToolStart =
    R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})";
constexpr std::string_view kTextStart =
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
constexpr std::string_view kStop0 = R"({"type":"content_block_stop","index":0})";

// Each case runs its events in order; the last one must fail with exactly the text given, and
// every one before it must pass.
TEST(AnthropicStream, FailuresWithTheirTexts) {
  // events are run in order, and only the last one is expected to fail, with exactly the text in
  // error.
  struct Case {
    std::vector<std::string_view> events;
    std::string error;
  };
  // A block index must be a non-negative integer: a missing index, -1, 1.0 and "1" are all
  // rejected the same way. A top-level value that is not an object fails like a type that is not a
  // string. An error event's error value is embedded as compact JSON, or as "null" when absent.
  // Arguments "[1," + "2]" parse but are not an object. The EOF column, 5, is the length of
  // "{\"a\":". A non-string stop_reason counts as none, so the failure only comes at message_stop.
  const std::vector<Case> cases = {
      {{"[]"}, "type must be a string"},
      {{R"({"type":7})"}, "type must be a string"},
      {{R"({"type":"error"})"}, "Anthropic stream error: null"},
      {{R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"},
       R"(Anthropic stream error: {"message":"busy","type":"overloaded_error"})"},
      {{kStart, kStart}, "Duplicate Anthropic message_start"},
      {{R"({"type":"message_start"})"}, "id must be a string"},
      {{R"({"type":"message_start","message":{"id":5}})"}, "id must be a string"},
      {{kTextStart}, "Anthropic content outside a running message"},
      {{kStart, kEndTurn, kTextStart}, "Anthropic content outside a running message"},
      {{kStart, R"({"type":"content_block_start","content_block":{"type":"text","text":""}})"},
       "Anthropic block index is missing"},
      {{kStart,
        R"({"type":"content_block_start","index":-1,"content_block":{"type":"text","text":""}})"},
       "Anthropic block index is missing"},
      {{kStart,
        R"({"type":"content_block_start","index":1.0,"content_block":{"type":"text","text":""}})"},
       "Anthropic block index is missing"},
      {{kStart,
        R"({"type":"content_block_start","index":"1","content_block":{"type":"text","text":""}})"},
       "Anthropic block index is missing"},
      {{kStart, R"({"type":"content_block_start","index":0})"}, "type must be a string"},
      {{kStart, kTextStart, kToolStart}, "Duplicate Anthropic block index"},
      {{kStart,
        R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"s","name":"web_search"}})"},
       "Unsupported Anthropic stream content: server_tool_use"},
      {{kStart, R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"},
       "text must be a string"},
      {{kStart,
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":null}})"},
       "thinking must be a string"},
      {{kStart,
        R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","input":{}}})"},
       "name must be a string"},
      {{kStart,
        R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"f"}})"},
       "id must be a string"},
      {{kStart, kTextStart,
        R"({"type":"content_block_delta","index":0.5,"delta":{"type":"text_delta","text":"x"}})"},
       "Anthropic delta index is missing"},
      {{kStart, kTextStart,
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"x"}})"},
       "Anthropic delta has no open block"},
      {{kStart, kTextStart, R"({"type":"content_block_delta","index":0})"},
       "type must be a string"},
      {{kStart, kTextStart,
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})"},
       "text must be a string"},
      {{kStart, kTextStart,
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})"},
       "Unsupported/mismatched Anthropic delta: signature_delta"},
      {{kStart,
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"},
       "Unsupported/mismatched Anthropic delta: text_delta"},
      {{kStart,
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta"}})"},
       "signature must be a string"},
      {{kStart,
        R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"d"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"x"}})"},
       "Unsupported/mismatched Anthropic delta: thinking_delta"},
      {{kStart, kToolStart,
        R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{}}})"},
       "Unsupported/mismatched Anthropic delta: citations_delta"},
      {{kStart, kToolStart,
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":{}}})"},
       "partial_json must be a string"},
      {{kStart, kTextStart, R"({"type":"content_block_stop"})"},
       "Anthropic block stop index is missing"},
      {{kStart, kTextStart, kStop0, kStop0}, "Anthropic block stop has no open block"},
      {{kStart, kToolStart,
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"[1,"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"2]"}})",
        kStop0},
       "Streamed tool arguments must be an object"},
      {{kStart, kToolStart,
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
        kStop0},
       "Invalid streamed tool arguments: EOF while parsing a value at line 1 column 5"},
      {{kEndTurn}, "Anthropic message_delta before content blocks closed"},
      {{kStart, kTextStart, kEndTurn}, "Anthropic message_delta before content blocks closed"},
      {{kStart, R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"}})"},
       "Unsupported provider stop reason: pause_turn"},
      {{kStop}, "Anthropic stream ended without a finish reason"},
      {{kStart, R"({"type":"message_delta","delta":{},"usage":{"output_tokens":1}})", kStop},
       "Anthropic stream ended without a finish reason"},
      {{kStart, R"({"type":"message_delta","delta":{"stop_reason":7}})", kStop},
       "Anthropic stream ended without a finish reason"},
      {{kStart, R"({"type":"content_block_start_v2"})"},
       "Unsupported Anthropic stream event: content_block_start_v2"},
  };
  // Each case gets its own decoder because the earlier events build the state that the last event
  // fails against.
  for (const Case& c : cases) {
    AnthropicDecoder decoder = anthropic_decoder();
    // Requires every case to have at least one event, which each case in the table does.
    std::vector<std::string_view> all_but_last(c.events.begin(), c.events.end() - 1);
    const EventRun before = run_events(decoder, all_but_last);
    ASSERT_FALSE(before.error.has_value())
        << c.error << ": earlier event failed: " << *before.error;
    // The last event is decoded on its own so that its error cannot be mistaken for one raised
    // earlier.
    auto last = decode_anthropic_event(decoder, parse_fixture(c.events.back()));
    ASSERT_FALSE(last.has_value()) << c.error;
    EXPECT_EQ(last.error(), c.error);
  }
}

// Fragments are only accumulated until the block stops, so the leading spaces are not parsed here.
// kMaxToolArgumentBytes - 1 spaces plus "{" reach the cap exactly and pass, and the "}" that goes
// one byte over is refused. The test reads the constant instead of writing out its size, although
// the error text names 32 MiB.
TEST(AnthropicStream, ToolArgumentsCappedAt32MiB) {
  AnthropicDecoder decoder = anthropic_decoder();
  ASSERT_FALSE(run_events(decoder, {kStart, kToolStart}).error.has_value());
  // Builds the delta event as Json directly, which avoids writing out a 32 MiB string literal.
  auto fragment = [](std::string text) {
    return Json{{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", std::move(text)}}}};
  };
  auto up_to_cap =
      decode_anthropic_event(decoder, fragment(std::string(kMaxToolArgumentBytes - 1, ' ')));
  ASSERT_TRUE(up_to_cap.has_value()) << up_to_cap.error();
  auto at_cap = decode_anthropic_event(decoder, fragment("{"));
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
  auto over = decode_anthropic_event(decoder, fragment("}"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Provider tool arguments exceed 32 MiB");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::provider_protocols
