/*
 * Tests the stream decoders that turn a provider's raw SSE bytes into client events for the
 * chat-completions, Responses, Anthropic and Gemini protocols. Each test builds a decoder with
 * new_stream_decoder at a fixed ManualClock time. It then passes bytes through
 * decode_stream_bytes, either one read at a time with read_once or through the feed helpers that
 * cut the stream at every point. It checks the events, the error text and the protocol's state
 * inside the decoder's variant. finish_stream_decoder is the end step, called after the last read.
 */
#include "provider_protocols/stream_decoder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "support/stream_feeding.hpp"

namespace pellorin::provider_protocols {
namespace {
namespace PELLORIN_TEST_FILE {

TEST(StreamErrorTexts, PrefixTheParseErrorWithItsPosition) {
  const platform::JsonError positioned{"expected value", 1, 5};
  const platform::JsonError bare{"recursion limit exceeded", 0, 0};
  EXPECT_EQ(json_error_text(positioned), "expected value at line 1 column 5");
  EXPECT_EQ(json_error_text(bare), "recursion limit exceeded");
  EXPECT_EQ(sse_json_error(positioned),
            "Invalid provider SSE JSON: expected value at line 1 column 5");
  EXPECT_EQ(tool_arguments_error(bare),
            "Invalid streamed tool arguments: recursion limit exceeded");

  // "[DONE] " with a trailing space is not a JSON value, so the parser fails with a nonzero line.
  // The SSE error text therefore carries the parser's position.
  auto parsed = platform::parse_json("[DONE] ");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(sse_json_error(parsed.error()), "Invalid provider SSE JSON: " + parsed.error().text());
  EXPECT_NE(parsed.error().line, 0u);
}

using platform::Json;

// One read of a stream whose failed reads bring no events: its events, or its failure alone.
StreamResult read_once(ProviderStreamDecoder& decoder, std::string_view bytes) {
  // A read that fails must bring no events. The failure alone is returned and any events are
  // dropped, with a test failure recorded if there were some.
  StreamFeed fed = decode_stream_bytes(decoder, bytes);
  if (!fed.failure) return std::move(fed.events);
  EXPECT_TRUE(fed.events.empty()) << "a failed read brought events";
  return std::unexpected(std::move(*fed.failure));
}

// The clock is set 999 ms past the given second, so created must truncate to whole seconds. For
// example, 1700000123 becomes 1700000123999 ms, which must give created 1700000123.
ProviderStreamDecoder decoder_at(ProviderProtocol protocol, std::int64_t unix_seconds,
                                 std::string model = "m") {
  platform::ManualClock clock;
  clock.set_system(platform::SystemTime(std::chrono::milliseconds(unix_seconds * 1000 + 999)));
  return new_stream_decoder(protocol, std::move(model), chat_dialect::ChatDialect::kStandard,
                            clock);
}

// std::get throws if the decoder holds another protocol's state, so a wrong protocol fails the
// test rather than reading garbage.
template <typename State>
State& state_of(ProviderStreamDecoder& decoder) {
  return std::get<State>(decoder.state);
}

// The chunk identity of a fresh anthropic decoder, which renders like any other framed stream.
FramedStream framed_at(std::int64_t unix_seconds, std::string model = "m") {
  // Only the stream identity is kept: created, id, model, usage and the sent flags. The
  // Anthropic-specific state is dropped with the local decoder.
  ProviderStreamDecoder decoder =
      decoder_at(ProviderProtocol::kAnthropic, unix_seconds, std::move(model));
  return state_of<AnthropicDecoder>(decoder).stream;
}

// The renderers write JSON by hand; what they write must be exactly the compact form of the
// chunk tree, keys in ascending order, with any text escaped as the JSON writer escapes it.
TEST(ChunkRendering, ChatChunkIsTheCompactChunkTree) {
  // The model and id hold a quote, a backslash, a non-ASCII letter, a newline and a control byte.
  // These check that the hand-written escaping matches the JSON writer byte for byte.
  FramedStream decoder = framed_at(1700000000, "mo\"del\\\u00e9\n");
  decoder.id = "msg_\x01\"x";
  const Json delta = Json::parse(R"({"tool_calls":[{"index":0,"function":{"name":"f",)"
                                 R"("arguments":"{\"a\":1.0}"}}],"content":"t\u00e9"})");
  // Both the null finish_reason and a string one must match the tree. Null renders as JSON null,
  // not as an absent member.
  for (const std::optional<std::string>& finish :
       {std::optional<std::string>(), std::optional<std::string>("tool_calls")}) {
    const std::string chunk = make_chat_chunk(decoder, 3, delta, finish);
    Json expected = {{"choices", Json::array({{{"delta", delta},
                                               {"finish_reason", finish ? Json(*finish) : Json()},
                                               {"index", 3}}})},
                     {"created", 1700000000},
                     {"id", decoder.id},
                     {"model", decoder.model},
                     {"object", "chat.completion.chunk"}};
    EXPECT_EQ(chunk, "data: " + platform::to_compact(expected) + "\n\n");
  }
}

// A fresh framed stream's id is "provider-response". An empty delta renders as {}.
TEST(ChunkRendering, ExactTextOfAChunk) {
  const FramedStream decoder = framed_at(42);
  EXPECT_EQ(make_chat_chunk(decoder, 0, Json::object(), "stop"),
            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}],"
            "\"created\":42,\"id\":\"provider-response\",\"model\":\"m\","
            "\"object\":\"chat.completion.chunk\"}\n\n");
}

// For Anthropic, prompt_tokens is input 10 plus cache_read 2, giving 12. Completion is 5 and the
// total is 17, with the cache read also reported as cached_tokens 2.
TEST(ChunkRendering, UsageChunkNormalisesForTheProtocol) {
  FramedStream anthropic = framed_at(7);
  anthropic.id = "msg_1";
  anthropic.usage = {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 2}};
  EXPECT_EQ(make_usage_chunk(anthropic, ProviderProtocol::kAnthropic),
            "data: {\"choices\":[],\"created\":7,\"id\":\"msg_1\",\"model\":\"m\","
            "\"object\":\"chat.completion.chunk\",\"usage\":{\"completion_tokens\":5,"
            "\"prompt_tokens\":12,\"prompt_tokens_details\":{\"cached_tokens\":2},"
            "\"total_tokens\":17}}\n\n");

  // For Gemini, completion_tokens is candidates 3 plus thoughts 2, giving 5, with the thoughts
  // also reported as reasoning_tokens. The total is 4 + 5 = 9. substr(6) strips the "data: "
  // prefix before parsing.
  FramedStream gemini = framed_at(7);
  gemini.usage = {{"promptTokenCount", 4}, {"candidatesTokenCount", 3}, {"thoughtsTokenCount", 2}};
  auto parsed = platform::parse_json(
      std::string_view(make_usage_chunk(gemini, ProviderProtocol::kGemini)).substr(6));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(platform::json_equal((*parsed)["usage"],
                                   Json{{"completion_tokens", 5},
                                        {"completion_tokens_details", {{"reasoning_tokens", 2}}},
                                        {"prompt_tokens", 4},
                                        {"total_tokens", 9}}));

  // Nothing recorded yet still gives the three counts, as null.
  const FramedStream fresh = framed_at(7);
  // An empty usage object still renders completion, prompt and total as null. No details objects
  // are added.
  EXPECT_NE(
      make_usage_chunk(fresh, ProviderProtocol::kAnthropic)
          .find(R"("usage":{"completion_tokens":null,"prompt_tokens":null,"total_tokens":null})"),
      std::string::npos);
}

TEST(NewStreamDecoder, StartsEmptyWithTheClockSecondsAndOnlyItsProtocolsState) {
  ProviderStreamDecoder chat = decoder_at(ProviderProtocol::kChatCompletions, 1700000123);
  ASSERT_TRUE(std::holds_alternative<ChatDecoder>(chat.state));
  EXPECT_EQ(state_of<ChatDecoder>(chat).dialect, chat_dialect::ChatDialect::kStandard);
  EXPECT_TRUE(state_of<ChatDecoder>(chat).tracker.sse_buffer.empty());
  // The dialect is what a chat decoder is for; the other protocols ignore it.
  ProviderStreamDecoder cerebras = new_stream_decoder(ProviderProtocol::kChatCompletions, "m",
                                                      chat_dialect::ChatDialect::kCerebras);
  EXPECT_EQ(state_of<ChatDecoder>(cerebras).dialect, chat_dialect::ChatDialect::kCerebras);

  ProviderStreamDecoder responses = decoder_at(ProviderProtocol::kResponses, 5, "gpt-x");
  ASSERT_TRUE(std::holds_alternative<ResponsesDecoder>(responses.state));
  EXPECT_EQ(state_of<ResponsesDecoder>(responses).model, "gpt-x");
  EXPECT_FALSE(state_of<ResponsesDecoder>(responses).terminal);

  ProviderStreamDecoder anthropic = decoder_at(ProviderProtocol::kAnthropic, 1700000123, "c");
  ASSERT_TRUE(std::holds_alternative<AnthropicDecoder>(anthropic.state));
  const AnthropicDecoder& anthropic_state = state_of<AnthropicDecoder>(anthropic);
  EXPECT_EQ(anthropic_state.stream.created, 1700000123u);
  EXPECT_EQ(anthropic_state.stream.id, "provider-response");
  EXPECT_EQ(anthropic_state.stream.model, "c");
  EXPECT_TRUE(anthropic_state.stream.usage.is_object() && anthropic_state.stream.usage.empty());
  EXPECT_FALSE(anthropic_state.message_started || anthropic_state.stream.terminal_sent ||
               anthropic_state.stream.finish_reason_sent);

  ProviderStreamDecoder gemini = decoder_at(ProviderProtocol::kGemini, 1700000123, "g");
  ASSERT_TRUE(std::holds_alternative<GeminiDecoder>(gemini.state));
  EXPECT_EQ(state_of<GeminiDecoder>(gemini).stream.created, 1700000123u);
  EXPECT_EQ(state_of<GeminiDecoder>(gemini).stream.model, "g");

  // A clock before 1970 gives 0, not a wrapped huge number.
  ProviderStreamDecoder early = decoder_at(ProviderProtocol::kGemini, -50);
  EXPECT_EQ(state_of<GeminiDecoder>(early).stream.created, 0u);
}

// --- Feeding anthropic streams: framing, the terminal rule and the end step ---

using testing::feed_every_way;
using testing::feed_whole;
using testing::FeedOutcome;

ProviderStreamDecoder anthropic_decoder() {
  return decoder_at(ProviderProtocol::kAnthropic, 1700000000, "claude-x");
}

std::string frame(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

// message_start supplies the id msg_9 and 2 input tokens. The end_turn delta adds 3 output tokens,
// so a completed stream's usage chunk reads 2 + 3 = 5.
const std::string kStartFrame =
    "event: message_start\n" +
    frame(R"({"type":"message_start","message":{"id":"msg_9","usage":{"input_tokens":2}}})");
const std::string kEndTurnFrame =
    "event: message_delta\n" +
    frame(
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})");
const std::string kMessageStopFrame = "event: message_stop\n" + frame(R"({"type":"message_stop"})");

// Returns the last two events, which on success are the usage or finish chunk and then the
// terminal event. It returns an empty list when there are fewer than two.
std::vector<std::string> terminal_and_usage_tail(const FeedOutcome& outcome) {
  if (outcome.events.size() < 2) return {};
  return {outcome.events.end() - 2, outcome.events.end()};
}

// Every case fails the same way wherever the stream is cut, so each runs at every split point.
TEST(DecodeStreamBytes, AnthropicFailuresAtAnySplit) {
  struct Case {
    const char* name;
    std::string stream;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[DONE] before the finish reason", kStartFrame + "data: [DONE]\n\n",
       "Anthropic stream ended before message_delta"},
      {"event after message_stop",
       kStartFrame + kEndTurnFrame + kMessageStopFrame + frame(R"({"type":"ping"})"),
       "Provider sent data after its terminal event"},
      {"[DONE] after message_stop",
       kStartFrame + kEndTurnFrame + kMessageStopFrame + "data: [DONE]\n\n",
       "Provider sent data after its terminal event"},
      {"a comment after [DONE]", kStartFrame + kEndTurnFrame + "data: [DONE]\n\n: bye\n\n",
       "Provider sent data after its terminal event"},
      {"unknown event type", kStartFrame + frame(R"({"type":"content_block_start_v2"})"),
       "Unsupported Anthropic stream event: content_block_start_v2"},
      {"provider error member",
       kStartFrame + "event: error\n" +
           frame(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       R"(Provider stream error: {"message":"Overloaded","type":"overloaded_error"})"},
      {"null error member still an error", frame(R"({"type":"ping","error":null})"),
       "Provider stream error: null"},
      {"[DONE] with a trailing space is JSON", kStartFrame + "data: [DONE] \n\n",
       "Invalid provider SSE JSON: expected value at line 1 column 2"},
      {"payload not JSON", frame("{\"type\":"),
       "Invalid provider SSE JSON: EOF while parsing a value at line 1 column 8"},
      {"frame not UTF-8", kStartFrame + "data: {\"type\":\"p\xC3\x28\"}\n\n",
       "Provider SSE is not UTF-8"},
      {"body stops mid-frame", kStartFrame + kEndTurnFrame + "data: {\"type\":\"message_stop\"}\n",
       "Provider stream ended within an SSE event"},
      {"body stops before the finish", kStartFrame, "Provider stream ended without completion"},
      {"empty body", "", "Provider stream ended without completion"},
  };
  // Each case gets a fresh decoder, because a decoder keeps its buffer and terminal state between
  // reads.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FeedOutcome outcome = feed_every_way(anthropic_decoder(), c.stream);
    EXPECT_EQ(outcome.error, c.error);
  }
}

// A completed stream yields the role chunk, then the finish chunk, then the usage chunk, then
// "[DONE]", which is four events. A provider "[DONE]" skips the usage chunk, giving three events
// with the finish chunk second to last.
TEST(DecodeStreamBytes, AnthropicStreamEndingsThatComplete) {
  const std::string usage_chunk_gist =
      R"({"usage":{"completion_tokens":3,"prompt_tokens":2,"total_tokens":5}})";
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> last_gists;  // of the last events, the terminal event last
    std::size_t events;
  };
  const std::vector<Case> cases = {
      // role, finish, usage, [DONE]
      {"message_stop",
       kStartFrame + kEndTurnFrame + kMessageStopFrame,
       {usage_chunk_gist, "[DONE]"},
       4},
      {"blank bytes after message_stop",
       kStartFrame + kEndTurnFrame + kMessageStopFrame + "\r\n \t\n\n",
       {usage_chunk_gist, "[DONE]"},
       4},
      // The end step closes a stream that finished but sent no message_stop.
      {"no message_stop",
       kStartFrame + kEndTurnFrame + "\n\n\r\n",
       {usage_chunk_gist, "[DONE]"},
       4},
      // A provider "[DONE]" after the finish ends the stream at once, without a usage chunk.
      {"provider [DONE]",
       kStartFrame + kEndTurnFrame + "data: [DONE]\n\n\n",
       {R"({"delta":{},"finish_reason":"stop"})", "[DONE]"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FeedOutcome outcome = feed_every_way(anthropic_decoder(), c.stream);
    // The events count is asserted before indexing last_gists, so the two-element tail is always
    // there to compare.
    ASSERT_FALSE(outcome.error.has_value()) << *outcome.error;
    ASSERT_EQ(outcome.events.size(), c.events);
    std::vector<std::string> last;
    for (const std::string& event : terminal_and_usage_tail(outcome)) {
      last.push_back(testing::event_gist(event, "msg_9", "claude-x"));
    }
    EXPECT_EQ(last, testing::gists({c.last_gists[0], c.last_gists[1]}));
  }
}

// Comment lines, event and id lines, and empty data lines complete frames but carry no payload.
// They produce no events, leave no pending bytes and do not start the message.
TEST(DecodeStreamBytes, FramesWithoutDataAndEmptyReadsProduceNothing) {
  ProviderStreamDecoder decoder = anthropic_decoder();
  for (std::string_view read :
       {std::string_view(""), std::string_view(": ping\n\nevent: x\nid: 4\n\n"),
        std::string_view("data:\n\ndata: \r\n\r\n")}) {
    auto events = read_once(decoder, read);
    ASSERT_TRUE(events.has_value()) << events.error();
    EXPECT_TRUE(events->empty());
  }
  EXPECT_TRUE(state_of<AnthropicDecoder>(decoder).stream.sse_buffer.empty());
  EXPECT_FALSE(state_of<AnthropicDecoder>(decoder).message_started);
}

// Without its final newline, the start frame lacks its blank-line separator and stays pending. The
// lone "\n" of the second read completes it, giving the one role chunk and taking msg_9 from
// message_start.
TEST(DecodeStreamBytes, SeparatorSplitAcrossReadsCompletesTheFrameOnTheSecond) {
  ProviderStreamDecoder decoder = anthropic_decoder();
  const std::string start = kStartFrame.substr(0, kStartFrame.size() - 1);
  auto first = read_once(decoder, start);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->empty());
  auto second = read_once(decoder, "\n");
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(state_of<AnthropicDecoder>(decoder).stream.id, "msg_9");
}

// A failed read hands back only its error: the role chunk cut in the same read is not sent, and
// the frames before the bad one are gone from the buffer.
TEST(DecodeStreamBytes, FailedReadDiscardsItsEvents) {
  ProviderStreamDecoder decoder = anthropic_decoder();
  // The good start frame, a non-JSON frame and an unfinished tail are sent in one read. The parse
  // fails at column 1 on "@".
  auto result = read_once(decoder, kStartFrame + frame("@oops") + "data: {\"ty");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Invalid provider SSE JSON: expected value at line 1 column 1");
  // The start frame's effect on state survives the failed read, even though its role chunk was
  // discarded.
  EXPECT_TRUE(state_of<AnthropicDecoder>(decoder).message_started);
  EXPECT_EQ(state_of<AnthropicDecoder>(decoder).stream.sse_buffer, "data: {\"ty");
}

// Once the terminal event is sent, blank reads, including an empty one, are accepted and give
// nothing. A read holding any other byte, such as the ":" here, fails.
TEST(DecodeStreamBytes, WhiteSpaceAfterTheTerminalEventIsAccepted) {
  ProviderStreamDecoder decoder = anthropic_decoder();
  auto events = read_once(decoder, kStartFrame + kEndTurnFrame + kMessageStopFrame);
  ASSERT_TRUE(events.has_value()) << events.error();
  ASSERT_EQ(events->size(), 4u);
  EXPECT_EQ(events->back(), kTerminalEvent);
  for (std::string_view blank : {"\n", " \t\r\n", ""}) {
    auto more = read_once(decoder, blank);
    ASSERT_TRUE(more.has_value()) << more.error();
    EXPECT_TRUE(more->empty());
  }
  auto late = read_once(decoder, "\n:");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "Provider sent data after its terminal event");

  // The end step after a stream that already sent its terminal event adds no events.
  ProviderStreamDecoder ended = anthropic_decoder();
  ASSERT_TRUE(read_once(ended, kStartFrame + kEndTurnFrame + kMessageStopFrame + "\n").has_value());
  auto last = finish_stream_decoder(ended);
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_TRUE(last->empty());
}

// "data: " plus the cap minus 6 bytes leaves exactly kMaxPendingSseBytes pending, which is
// allowed. One more byte goes over the cap and fails.
TEST(DecodeStreamBytes, PendingFrameCappedAt32MiB) {
  ProviderStreamDecoder decoder = anthropic_decoder();
  ASSERT_TRUE(read_once(decoder, kStartFrame).has_value());
  const std::string at_cap = "data: " + std::string(platform::kMaxPendingSseBytes - 6, 'x');
  auto ok = read_once(decoder, at_cap);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(state_of<AnthropicDecoder>(decoder).stream.sse_buffer.size(),
            platform::kMaxPendingSseBytes);
  auto over = read_once(decoder, "x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Provider SSE event exceeds 32 MiB");

  // Only the unfinished tail counts: a large frame that ends in the same read is no problem.
  ProviderStreamDecoder big = anthropic_decoder();
  // This frame is larger than the cap but ends in the same read, so only the short unfinished
  // "data: {" stays in the buffer.
  const std::string text(platform::kMaxPendingSseBytes, 'y');
  auto passed =
      read_once(big, kStartFrame + frame(R"({"type":"ping","pad":")" + text + R"("})") + "data: {");
  ASSERT_TRUE(passed.has_value()) << passed.error();
  EXPECT_EQ(state_of<AnthropicDecoder>(big).stream.sse_buffer, "data: {");
}

// --- Gemini streams: the end rule and the provider's own "[DONE]" ---

ProviderStreamDecoder gemini_decoder() {
  return decoder_at(ProviderProtocol::kGemini, 1700000000, "gemini-x");
}

// Gemini frames here use CRLF line ends, so the blank-line separator is "\r\n\r\n".
std::string crlf_frame(std::string_view data) { return "data: " + std::string(data) + "\r\n\r\n"; }

ProviderStreamDecoder chat_decoder() {
  return decoder_at(ProviderProtocol::kChatCompletions, 1700000000);
}

// The text frame has no finishReason. The finish frame ends candidate 0 with STOP and carries
// usage of 3 prompt, 2 candidate and 5 total tokens.
const std::string kGeminiText = crlf_frame(
    R"({"candidates":[{"index":0,"content":{"role":"model","parts":[{"text":"Hi"}]}}]})");
const std::string kGeminiFinish = crlf_frame(
    R"({"candidates":[{"index":0,"content":{"role":"model","parts":[{"text":"!"}]},"finishReason":"STOP"}],)"
    R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5}})");

// The chunk keys render in ascending order, so a usage chunk, whose choices array is empty, begins
// exactly with this text.
bool is_usage_chunk(const std::string& event) {
  return event.starts_with("data: {\"choices\":[],");
}

// With no "[DONE]", the end rule closes the stream once every candidate has finished. It appends
// the usage chunk and then the terminal event.
TEST(DecodeStreamBytes, GeminiStreamWithoutDoneIsClosedByTheEndRule) {
  const FeedOutcome outcome = feed_every_way(gemini_decoder(), kGeminiText + kGeminiFinish);
  ASSERT_FALSE(outcome.error.has_value()) << *outcome.error;
  ASSERT_GE(outcome.events.size(), 2u);
  EXPECT_EQ(outcome.events.back(), kTerminalEvent);
  const std::string& usage = outcome.events[outcome.events.size() - 2];
  ASSERT_TRUE(is_usage_chunk(usage)) << usage;
  EXPECT_NE(usage.find(R"("usage":{"completion_tokens":2,"prompt_tokens":3,"total_tokens":5})"),
            std::string::npos)
      << usage;
}

// A provider "[DONE]" after the finish emits the terminal event at once and no usage chunk. The
// end step then has nothing left to add.
TEST(DecodeStreamBytes, GeminiDoneEndsTheStreamAtOnceWithoutUsage) {
  ProviderStreamDecoder decoder = gemini_decoder();
  auto events = read_once(decoder, kGeminiText + kGeminiFinish + "data: [DONE]\r\n\r\n");
  ASSERT_TRUE(events.has_value()) << events.error();
  ASSERT_FALSE(events->empty());
  EXPECT_EQ(events->back(), kTerminalEvent);
  for (const std::string& event : *events) EXPECT_FALSE(is_usage_chunk(event)) << event;
  auto last = finish_stream_decoder(decoder);
  ASSERT_TRUE(last.has_value()) << last.error();
  EXPECT_TRUE(last->empty());
}

TEST(DecodeStreamBytes, GeminiEndFailures) {
  struct Case {
    const char* name;
    std::string stream;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a candidate that never finishes",
       kGeminiText + kGeminiFinish +
           crlf_frame(
               R"({"candidates":[{"index":1,"content":{"role":"model","parts":[{"text":"B"}]}}]})"),
       "Gemini stream ended before every candidate completed"},
      // The provider's "[DONE]" closes the framing but is no substitute for a finish reason.
      {"[DONE] without a finish", kGeminiText + "data: [DONE]\r\n\r\n",
       "Provider stream ended without completion"},
      {"data after [DONE]", kGeminiText + kGeminiFinish + "data: [DONE]\r\n\r\n" + kGeminiText,
       "Provider sent data after its terminal event"},
      {"ends mid-frame", kGeminiText + kGeminiFinish + "data: {\"candidates\":[]}\r\n",
       "Provider stream ended within an SSE event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed_every_way(gemini_decoder(), c.stream).error, c.error);
  }
}

// A finished reply reaches the client whatever follows it: the events up to and including the
// terminal event, then the failure, the same wherever the network cut the bytes.
TEST(DecodeStreamBytes, WhatFollowsTheTerminalEventFailsAfterTheFinishedReply) {
  // One whole read gives the reference events up to the terminal event. Every two-read cut of
  // reply plus follower must give those same events and the same error.
  const std::string chat_reply =
      R"(data: {"choices":[{"delta":{"content":"hi"},"finish_reason":"stop","index":0}]})"
      "\n\ndata: [DONE]\n\n";
  struct Case {
    const char* name;
    // A factory rather than a decoder, so that each cut starts from a fresh decoder.
    ProviderStreamDecoder (*decoder)();
    std::string reply;
    std::string follower;
    std::string error;
  };
  const std::string after_terminal = "Provider sent data after its terminal event";
  const Case cases[] = {
      {"anthropic, an event", anthropic_decoder, kStartFrame + kEndTurnFrame + kMessageStopFrame,
       frame(R"({"type":"ping"})"), after_terminal},
      {"anthropic, a comment", anthropic_decoder, kStartFrame + kEndTurnFrame + kMessageStopFrame,
       ": bye\n\n", after_terminal},
      {"anthropic, [DONE] then bytes that are not UTF-8", anthropic_decoder,
       kStartFrame + kEndTurnFrame + "data: [DONE]\n\n", "data: \xFF\n\n", after_terminal},
      {"gemini, data after [DONE]", gemini_decoder,
       kGeminiText + kGeminiFinish + "data: [DONE]\r\n\r\n", kGeminiText, after_terminal},
      {"chat, [DONE] then bytes that are not UTF-8", chat_decoder, chat_reply, "data: \xFF\n\n",
       "invalid_sse_utf8"},
      {"chat, [DONE] then a chunk that is not JSON", chat_decoder, chat_reply,
       "data: {\"choices\":\n\n", "Invalid Cerebras SSE JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderStreamDecoder whole = c.decoder();
    const auto reply = read_once(whole, c.reply);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_EQ(reply->back(), kTerminalEvent);
    const std::string stream = c.reply + c.follower;
    // The loop runs to size inclusive, so one of the two reads may be empty at either end.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      ProviderStreamDecoder decoder = c.decoder();
      const FeedOutcome got = testing::feed_each(
          {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)},
          [&](std::string_view read) { return decode_stream_bytes(decoder, read); });
      ASSERT_EQ(got.events, *reply) << "cut at " << cut;
      ASSERT_EQ(got.error, c.error) << "cut at " << cut;
    }
  }
}

// --- Chat-completions and Responses streams pass through their own framing ---

TEST(DecodeStreamBytes, ChatCompletionsEventsPassThroughRawFraming) {
  const std::string chunk =
      R"(data: {"choices":[{"delta":{"content":"hi"},"index":0}],"id":"c1","object":"chat.completion.chunk"})"
      "\n\n";
  // Chat-completions events are forwarded as the framed text they arrived in. This includes the
  // keep-alive comment and the provider's own "[DONE]".
  const std::string stream = ": keep-alive\n\n" + chunk + "data: [DONE]\n\n";
  const FeedOutcome outcome =
      feed_every_way(decoder_at(ProviderProtocol::kChatCompletions, 1), stream);
  ASSERT_FALSE(outcome.error.has_value()) << *outcome.error;
  EXPECT_EQ(outcome.events,
            (std::vector<std::string>{": keep-alive\n\n", chunk, "data: [DONE]\n\n"}));

  // The chat framing's failures come back as its failure code words. Before "[DONE]" the events
  // that share the failing read are dropped with it.
  const FeedOutcome bad_utf8 =
      feed_whole(decoder_at(ProviderProtocol::kChatCompletions, 1), chunk + "data: \xFF\n\n");
  EXPECT_EQ(bad_utf8.error, "invalid_sse_utf8");
  EXPECT_TRUE(bad_utf8.events.empty());
  const FeedOutcome cut_short =
      feed_whole(decoder_at(ProviderProtocol::kChatCompletions, 1), chunk + "data: {\"choi");
  EXPECT_EQ(cut_short.error, "incomplete_completion");
}

// With the Cerebras dialect, a delta's "reasoning" member is renamed to "reasoning_content". The
// rest of the chunk is forwarded unchanged.
TEST(DecodeStreamBytes, CerebrasReasoningIsRenamedOnTheWay) {
  platform::ManualClock clock;
  ProviderStreamDecoder decoder = new_stream_decoder(ProviderProtocol::kChatCompletions, "m",
                                                     chat_dialect::ChatDialect::kCerebras, clock);
  const std::string stream = R"(data: {"choices":[{"delta":{"reasoning":"think"},"index":0}]})"
                             "\n\n";
  const FeedOutcome outcome = feed_whole(decoder, stream);
  ASSERT_FALSE(outcome.error.has_value()) << *outcome.error;
  ASSERT_EQ(outcome.events.size(), 1u);
  EXPECT_EQ(outcome.events[0],
            "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"think\"},\"index\":0}]}\n\n");
}

// For a Responses stream, the end step needs the terminal flag set and at most blank text pending.
// Here a never-started stream and a cut frame each fail with their own text. The flag and buffer
// are set directly to reach the successful case.
TEST(FinishStreamDecoder, ResponsesStreamMustHaveEndedAndLeftNoFrame) {
  ProviderStreamDecoder never_ended = decoder_at(ProviderProtocol::kResponses, 1);
  auto result = finish_stream_decoder(never_ended);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Responses stream ended without completion or error");

  ProviderStreamDecoder mid_frame = decoder_at(ProviderProtocol::kResponses, 1);
  ASSERT_TRUE(read_once(mid_frame, "data: {\"type\":").has_value());
  result = finish_stream_decoder(mid_frame);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Stream ended inside an SSE frame");

  ProviderStreamDecoder ended = decoder_at(ProviderProtocol::kResponses, 1);
  state_of<ResponsesDecoder>(ended).terminal = true;
  state_of<ResponsesDecoder>(ended).sse_buffer = "\r\n \t";
  result = finish_stream_decoder(ended);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->empty());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::provider_protocols
