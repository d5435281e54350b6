/*
 * Tests the decoder that turns Gemini streaming events into chat.completion.chunk events. The
 * decode_gemini_chunk tests work on a GeminiDecoder copied out of a fresh stream and inspect its
 * per-candidate state: which candidates have started, and whether they called tools; which have
 * finished; and how many tool calls each has made. The GeminiStream tests feed raw SSE bytes
 * through decode_stream_bytes as one piece, byte by byte and at every split point, then call
 * finish_stream_decoder and compare the rendered text exactly. A manual clock fixed at
 * 1'700'000'000 seconds makes the created field predictable.
 */
#include "provider_protocols/gemini_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "support/fixtures.hpp"

namespace pellorin::provider_protocols {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

constexpr std::string_view kModel = "gemini-2.5-pro";

// Each call builds a fresh decoder on the same fixed clock, so every test starts with no candidate
// seen.
ProviderStreamDecoder gemini_stream() {
  platform::ManualClock clock;
  clock.set_system(platform::SystemTime(std::chrono::seconds(1'700'000'000)));
  return new_stream_decoder(ProviderProtocol::kGemini, std::string(kModel),
                            chat_dialect::ChatDialect::kStandard, clock);
}

// Copies the Gemini state out of the stream decoder's variant for tests that bypass SSE framing.
GeminiDecoder gemini_decoder() { return std::get<GeminiDecoder>(gemini_stream().state); }

// The one choice of a rendered chunk, with the reply id the chunk carried, as
// {"id", "index", "delta", "finish_reason"}; null when the text is not a one-choice chunk.
Json choice_of(const std::string& event) {
  EXPECT_TRUE(event.starts_with("data: ") && event.ends_with("\n\n")) << event;
  // Drops the 6-byte "data: " prefix and the 2-byte blank-line ending, 8 bytes in all, before
  // parsing.
  auto parsed = platform::parse_json(std::string_view(event).substr(6, event.size() - 8));
  if (!parsed || !(*parsed)["choices"].is_array() || (*parsed)["choices"].size() != 1) {
    ADD_FAILURE() << "not a one-choice chunk: " << event;
    return nullptr;
  }
  Json choice = (*parsed)["choices"][0];
  // The chunk's id is folded into the choice, so one JSON comparison covers both.
  choice["id"] = (*parsed)["id"];
  return choice;
}

// Decodes one event given as JSON text and returns its chunks' choices as an array.
Json decode(GeminiDecoder& decoder, std::string_view event) {
  const auto result = decode_gemini_chunk(decoder, parse_fixture(event));
  if (!result) {
    ADD_FAILURE() << "unexpected failure: " << result.error();
    // A failure returns null, which never equals an expected array, so the comparison fails as
    // well.
    return nullptr;
  }
  Json choices = Json::array();
  for (const auto& text : *result) choices.push_back(choice_of(text));
  return choices;
}

std::string decode_error(GeminiDecoder& decoder, std::string_view event) {
  const auto result = decode_gemini_chunk(decoder, parse_fixture(event));
  // A success yields the text "no failure", which matches none of the expected messages.
  return result ? std::string("no failure") : result.error();
}

// The do/while(false) wrapper makes the macro a single statement; on a mismatch the actual value
// is dumped.
#define EXPECT_JSON(actual, expected_text)                                        \
  do {                                                                            \
    const Json actual_value = (actual);                                           \
    EXPECT_TRUE(platform::json_equal(actual_value, parse_fixture(expected_text))) \
        << actual_value.dump();                                                   \
  } while (false)

TEST(DecodeGeminiChunk, OpeningChunkOnlyOnFirstSightOfACandidate) {
  auto decoder = gemini_decoder();
  // The first sight of a candidate emits an opening chunk with role assistant and empty content
  // before its own delta. The id stays "provider-response" until the provider sends one.
  EXPECT_JSON(
      decode(decoder, R"({"candidates":[{"content":{"parts":[{"text":"Hel"}]}}]})"),
      R"([{"id":"provider-response","index":0,"delta":{"content":"","role":"assistant"},"finish_reason":null},
          {"id":"provider-response","index":0,"delta":{"content":"Hel"},"finish_reason":null}])");
  // A responseId changes the id of every later chunk. No second opening chunk appears, and an
  // empty text part still yields an empty content delta.
  EXPECT_JSON(
      decode(
          decoder,
          R"({"responseId":"r1","candidates":[{"content":{"parts":[{"text":"lo"},{"text":""}]}}]})"),
      R"([{"id":"r1","index":0,"delta":{"content":"lo"},"finish_reason":null},
          {"id":"r1","index":0,"delta":{"content":""},"finish_reason":null}])");
  // No candidate has finished, so no finish reason has been sent.
  EXPECT_FALSE(decoder.stream.finish_reason_sent);
}

TEST(DecodeGeminiChunk, FinishReasons) {
  struct Case {
    const char* name;
    const char* event;
    const char* choices;
  };
  // STOP maps to stop, or to tool_calls when the same candidate called a tool. MAX_TOKENS maps to
  // length and PROHIBITED_CONTENT to content_filter. The finish chunk has an empty delta, and a
  // null reason only opens the candidate.
  const std::vector<Case> cases = {
      {"finish alone opens and stops", R"({"candidates":[{"finishReason":"STOP"}]})",
       R"([{"id":"provider-response","index":0,"delta":{"content":"","role":"assistant"},"finish_reason":null},
           {"id":"provider-response","index":0,"delta":{},"finish_reason":"stop"}])"},
      {"stop after a function call of the same candidate",
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"c","name":"f"}}]},"finishReason":"STOP"}]})",
       R"([{"id":"provider-response","index":0,"delta":{"content":"","role":"assistant"},"finish_reason":null},
           {"id":"provider-response","index":0,"delta":{"tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":null},
           {"id":"provider-response","index":0,"delta":{},"finish_reason":"tool_calls"}])"},
      {"another candidate's call does not count",
       R"({"candidates":[{"index":1,"content":{"parts":[{"functionCall":{"id":"c","name":"f"}}]}},{"index":0,"finishReason":"STOP"}]})",
       R"([{"id":"provider-response","index":1,"delta":{"content":"","role":"assistant"},"finish_reason":null},
           {"id":"provider-response","index":1,"delta":{"tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":null},
           {"id":"provider-response","index":0,"delta":{"content":"","role":"assistant"},"finish_reason":null},
           {"id":"provider-response","index":0,"delta":{},"finish_reason":"stop"}])"},
      {"max tokens", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})",
       R"([{"id":"provider-response","index":0,"delta":{"content":"","role":"assistant"},"finish_reason":null},
           {"id":"provider-response","index":0,"delta":{},"finish_reason":"length"}])"},
      {"safety", R"({"candidates":[{"finishReason":"PROHIBITED_CONTENT"}]})",
       R"([{"id":"provider-response","index":0,"delta":{"content":"","role":"assistant"},"finish_reason":null},
           {"id":"provider-response","index":0,"delta":{},"finish_reason":"content_filter"}])"},
      {"null finish reason does nothing", R"({"candidates":[{"finishReason":null}]})",
       R"([{"id":"provider-response","index":0,"delta":{"content":"","role":"assistant"},"finish_reason":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = gemini_decoder();
    EXPECT_JSON(decode(decoder, c.event), c.choices);
  }
}

TEST(DecodeGeminiChunk, FinishMarksOnlyItsCandidate) {
  auto decoder = gemini_decoder();
  // Candidate 0 is opened by its null finish reason; only candidate 1 finishes.
  decode(decoder, R"({"candidates":[{"finishReason":null},{"index":1,"finishReason":"STOP"}]})");
  EXPECT_TRUE(decoder.stream.finish_reason_sent);
  // Each value in gemini_started records whether that candidate has made a tool call; it is false
  // for both here.
  EXPECT_EQ(decoder.gemini_started, (std::map<std::uint64_t, bool>{{0, false}, {1, false}}));
  EXPECT_EQ(decoder.gemini_finished, (std::map<std::uint64_t, bool>{{1, true}}));
}

TEST(DecodeGeminiChunk, ToolCallIndicesAndIds) {
  // Tool indices are counted per candidate and continue across events: candidate 0 gets 0 and 1
  // here and 2 in the next event.
  auto decoder = gemini_decoder();
  // Calls without an id are named after the reply id in force when they arrive.
  EXPECT_JSON(
      decode(decoder, R"({"candidates":[{"content":{"parts":[
          {"functionCall":{"name":"read","args":{"path":"a","all":true}}},
          {"functionCall":{"id":"","name":"list","args":null}}]}}]})"),
      R"([{"id":"provider-response","index":0,"delta":{"content":"","role":"assistant"},"finish_reason":null},
          {"id":"provider-response","index":0,"delta":{"tool_calls":[{"index":0,"id":"call_provider-response_0_0","type":"function","function":{"name":"read","arguments":"{\"all\":true,\"path\":\"a\"}"}}]},"finish_reason":null},
          {"id":"provider-response","index":0,"delta":{"tool_calls":[{"index":1,"id":"","type":"function","function":{"name":"list","arguments":"null"}}]},"finish_reason":null}])");
  // A generated id has the form call_<reply id>_<candidate>_<tool index>, for example call_r1_0_2.
  // An empty string id is kept as given, while a numeric id such as 7 gets a generated one.
  // Arguments become compact JSON text, so null gives "null" and a string gives a quoted string.
  EXPECT_JSON(
      decode(decoder, R"({"responseId":"r1","candidates":[
          {"content":{"parts":[{"functionCall":{"name":"grep","args":"q"}}]}},
          {"content":{"parts":[{"functionCall":{"id":7,"name":"grep","args":[1]}}]}}]})"),
      R"([{"id":"r1","index":0,"delta":{"tool_calls":[{"index":2,"id":"call_r1_0_2","type":"function","function":{"name":"grep","arguments":"\"q\""}}]},"finish_reason":null},
          {"id":"r1","index":1,"delta":{"content":"","role":"assistant"},"finish_reason":null},
          {"id":"r1","index":1,"delta":{"tool_calls":[{"index":0,"id":"call_r1_1_0","type":"function","function":{"name":"grep","arguments":"[1]"}}]},"finish_reason":null}])");
  // Candidate 0 made three calls over two events, candidate 1 made one.
  EXPECT_EQ(decoder.gemini_tool_counts, (std::map<std::uint64_t, std::uint64_t>{{0, 3}, {1, 1}}));
}

TEST(DecodeGeminiChunk, ArgumentKeysComeOutInAscendingOrder) {
  auto decoder = gemini_decoder();
  const auto result = decode_gemini_chunk(
      decoder, parse_fixture(R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"c",
          "name":"f","args":{"zeta":{"b":1,"a":2},"alpha":[3]}}}]}}]})"));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 2u);
  // Keys are sorted at every depth: zeta's inner b and a come out as a, then b.
  EXPECT_EQ(choice_of((*result)[1])["delta"]["tool_calls"][0]["function"]["arguments"],
            R"({"alpha":[3],"zeta":{"a":2,"b":1}})");
}

TEST(DecodeGeminiChunk, ThoughtsAndSignatures) {
  auto decoder = gemini_decoder();
  // Only a boolean true thought produces reasoning_content. A thoughtSignature of any JSON type is
  // copied under extra_content.google, and for a function call part it goes inside the tool call.
  // A part that has both text and functionCall is treated as text.
  EXPECT_JSON(
      decode(decoder, R"({"candidates":[{"content":{"parts":[
          {"text":"plan","thought":true,"thoughtSignature":"sig-1"},
          {"text":"not a thought","thought":"true"},
          {"text":"odd signature","thoughtSignature":{"v":[5]}},
          {"functionCall":{"id":"c","name":"f","args":{}},"thoughtSignature":"sig-2"},
          {"text":"text wins","functionCall":{"name":"ignored"}}]}}]})"),
      R"([{"id":"provider-response","index":0,"delta":{"content":"","role":"assistant"},"finish_reason":null},
          {"id":"provider-response","index":0,"delta":{"reasoning_content":"plan","extra_content":{"google":{"thought_signature":"sig-1"}}},"finish_reason":null},
          {"id":"provider-response","index":0,"delta":{"content":"not a thought"},"finish_reason":null},
          {"id":"provider-response","index":0,"delta":{"content":"odd signature","extra_content":{"google":{"thought_signature":{"v":[5]}}}},"finish_reason":null},
          {"id":"provider-response","index":0,"delta":{"tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":"{}"},"extra_content":{"google":{"thought_signature":"sig-2"}}}]},"finish_reason":null},
          {"id":"provider-response","index":0,"delta":{"content":"text wins"},"finish_reason":null}])");
}

TEST(DecodeGeminiChunk, CandidateIndexFallsBackToPosition) {
  // Choice 1 opens once, although two candidates speak for it. The -1 at position 2 and the
  // non-integer 1.0 at position 3 take their positions instead.
  auto decoder = gemini_decoder();
  // Position 1 without an index and position 0 with index 1 both speak for choice 1; an index
  // that is not a non-negative integer falls back to the position.
  EXPECT_JSON(
      decode(decoder, R"({"candidates":[{"index":1,"content":{"parts":[{"text":"a"}]}},
          {"content":{"parts":[{"text":"b"}]}},{"index":-1,"content":{"parts":[{"text":"c"}]}},
          {"index":1.0,"content":{"parts":[{"text":"d"}]}}]})"),
      R"([{"id":"provider-response","index":1,"delta":{"content":"","role":"assistant"},"finish_reason":null},
          {"id":"provider-response","index":1,"delta":{"content":"a"},"finish_reason":null},
          {"id":"provider-response","index":1,"delta":{"content":"b"},"finish_reason":null},
          {"id":"provider-response","index":2,"delta":{"content":"","role":"assistant"},"finish_reason":null},
          {"id":"provider-response","index":2,"delta":{"content":"c"},"finish_reason":null},
          {"id":"provider-response","index":3,"delta":{"content":"","role":"assistant"},"finish_reason":null},
          {"id":"provider-response","index":3,"delta":{"content":"d"},"finish_reason":null}])");
}

TEST(DecodeGeminiChunk, EventsWithoutCandidatesOnlyUpdateIdAndUsage) {
  auto decoder = gemini_decoder();
  // An empty responseId still replaces the default id.
  EXPECT_JSON(
      decode(decoder,
             R"({"responseId":"","usageMetadata":{"promptTokenCount":3,"totalTokenCount":3}})"),
      "[]");
  EXPECT_EQ(decoder.stream.id, "");
  // Usage is replaced whole, never merged.
  EXPECT_JSON(
      decode(decoder,
             R"({"candidates":{"not":"an array"},"usageMetadata":{"candidatesTokenCount":4}})"),
      "[]");
  // A candidates member that is not an array is skipped without failing.
  EXPECT_JSON(decoder.stream.usage, R"({"candidatesTokenCount":4})");
  EXPECT_JSON(decode(decoder, R"({"usageMetadata":null})"), "[]");
  // A null usageMetadata clears the stored usage.
  EXPECT_TRUE(decoder.stream.usage.is_null());
  // Events without a candidates array never open a candidate.
  EXPECT_TRUE(decoder.gemini_started.empty());
}

TEST(DecodeGeminiChunk, Failures) {
  struct Case {
    const char* name;
    std::vector<const char*> events;  // all but the last must succeed
    std::string message;
  };
  // A blocked prompt fails the event, even when candidates follow or the blockReason is null, and
  // the message quotes promptFeedback as compact JSON. A finished candidate named again fails,
  // even by index alone or twice in one event. Parts must be objects with string text or a named
  // functionCall. An unknown finish reason is named in the message.
  const std::vector<Case> cases = {
      {"blocked prompt",
       {R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[]},"candidates":[{"finishReason":"STOP"}]})"},
       R"(Gemini blocked prompt: {"blockReason":"SAFETY","safetyRatings":[]})"},
      {"blocked prompt with a null reason",
       {R"({"promptFeedback":{"blockReason":null}})"},
       R"(Gemini blocked prompt: {"blockReason":null})"},
      {"candidate speaks after its finish",
       {R"({"candidates":[{"content":{"parts":[{"text":"done"}]},"finishReason":"STOP"}]})",
        R"({"candidates":[{"content":{"parts":[{"text":"more"}]}}]})"},
       "Gemini sent content after a candidate finish reason"},
      {"finished candidate named again with nothing but its index",
       {R"({"candidates":[{"finishReason":"STOP"}]})", R"({"candidates":[{"index":0}]})"},
       "Gemini sent content after a candidate finish reason"},
      {"finish twice in one event",
       {R"({"candidates":[{"index":0,"finishReason":"STOP"},{"index":0,"finishReason":"STOP"}]})"},
       "Gemini sent content after a candidate finish reason"},
      {"signature-only part",
       {R"({"candidates":[{"content":{"parts":[{"thoughtSignature":"s"}]}}]})"},
       "Unsupported Gemini streaming part"},
      {"inline media part",
       {R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png"}}]}}]})"},
       "Unsupported Gemini streaming part"},
      {"empty part",
       {R"({"candidates":[{"content":{"parts":[{}]}}]})"},
       "Unsupported Gemini streaming part"},
      {"part not an object",
       {R"({"candidates":[{"content":{"parts":["hi"]}}]})"},
       "Unsupported Gemini streaming part"},
      {"text not a string",
       {R"({"candidates":[{"content":{"parts":[{"text":null}]}}]})"},
       "Gemini stream text must be string"},
      {"function call without a name",
       {R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{}}}]}}]})"},
       "name must be a string"},
      {"function call not an object",
       {R"({"candidates":[{"content":{"parts":[{"functionCall":"f"}]}}]})"},
       "name must be a string"},
      {"unknown finish reason",
       {R"({"candidates":[{"finishReason":"OTHER_THING"}]})"},
       "Unsupported provider stop reason: OTHER_THING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = gemini_decoder();
    // Every event but the last must decode, so the failure is known to come from the last one.
    for (std::size_t i = 0; i + 1 < c.events.size(); ++i) {
      ASSERT_TRUE(decode_gemini_chunk(decoder, parse_fixture(c.events[i])));
    }
    EXPECT_EQ(decode_error(decoder, c.events.back()), c.message);
  }
}

TEST(DecodeGeminiChunk, FailureKeepsTheChangesMadeBeforeIt) {
  auto decoder = gemini_decoder();
  // The event sets an id and usage, then fails on a function call that has no name.
  EXPECT_EQ(decode_error(decoder, R"({"responseId":"r9","usageMetadata":{"totalTokenCount":2},
                "candidates":[{"content":{"parts":[{"functionCall":{"id":"c"}}]}}]})"),
            "name must be a string");
  // Nothing is rolled back on failure: the id, the usage and the candidate state set before the
  // bad part remain.
  EXPECT_EQ(decoder.stream.id, "r9");
  EXPECT_JSON(decoder.stream.usage, R"({"totalTokenCount":2})");
  // The failed call still counts: the candidate is known to call tools.
  EXPECT_EQ(decoder.gemini_started, (std::map<std::uint64_t, bool>{{0, true}}));
  EXPECT_EQ(decoder.gemini_tool_counts, (std::map<std::uint64_t, std::uint64_t>{{0, 1}}));
  EXPECT_FALSE(decoder.stream.finish_reason_sent);
}

// A stream as Gemini sends it: CRLF framing, a keep-alive comment, no "[DONE]", a multi-byte
// character, thought signatures on a thought and on a call, and usage with thinking tokens.
const std::string kRecordedStream =
    "data: {\"responseId\":\"resp-7\",\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":"
    "[{\"text\":\"Checking the file\",\"thought\":true,\"thoughtSignature\":\"c2lnLWE=\"}]},"
    "\"index\":0}],\"modelVersion\":\"gemini-2.5-pro\"}\r\n\r\n"
    ": keep-alive\r\n\r\n"
    "data: {\"responseId\":\"resp-7\",\"candidates\":[{\"content\":{\"parts\":[{\"text\":"
    "\"R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x84\"}]},\"index\":0}]}\r\n\r\n"
    "data: {\"responseId\":\"resp-7\",\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":"
    "{\"name\":\"read_file\",\"args\":{\"path\":\"/tmp/a.txt\",\"limit\":20}},\"thoughtSignature\":"
    "\"c2lnLWI=\"},{\"functionCall\":{\"id\":\"fc-2\",\"name\":\"list_dir\"}}]},\"index\":0}]}"
    "\r\n\r\n"
    "data: {\"responseId\":\"resp-7\",\"candidates\":[{\"content\":{\"parts\":[]},\"finishReason\":"
    "\"STOP\",\"index\":0}],\"usageMetadata\":{\"promptTokenCount\":12,\"candidatesTokenCount\":30,"
    "\"thoughtsTokenCount\":8,\"totalTokenCount\":50}}\r\n\r\n";

// Builds one expected chunk with keys in sorted order, created from the fixed clock, id resp-7 and
// model gemini-2.5-pro.
std::string chunk_text(std::string_view choice) {
  return "data: {\"choices\":[" + std::string(choice) +
         "],\"created\":1700000000,\"id\":\"resp-7\",\"model\":\"gemini-2.5-pro\",\"object\":"
         "\"chat.completion.chunk\"}\n\n";
}

// The keep-alive comment yields nothing. The read_file call gets a generated id and sorted
// arguments, and list_dir keeps its own id and gets "{}" for its missing args. The finish is
// tool_calls because the candidate called tools. The usage chunk has no choices: completion_tokens
// 38 is candidatesTokenCount 30 plus thoughtsTokenCount 8, which also becomes reasoning_tokens.
// [DONE] comes from the decoder, since Gemini sends none.
const std::vector<std::string> kExpectedEvents = {
    chunk_text(R"({"delta":{"content":"","role":"assistant"},"finish_reason":null,"index":0})"),
    chunk_text(R"({"delta":{"extra_content":{"google":{"thought_signature":"c2lnLWE="}},)"
               R"("reasoning_content":"Checking the file"},"finish_reason":null,"index":0})"),
    chunk_text("{\"delta\":{\"content\":\"R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x84\"},"
               "\"finish_reason\":null,\"index\":0}"),
    chunk_text(R"({"delta":{"tool_calls":[{"extra_content":{"google":{"thought_signature":)"
               R"("c2lnLWI="}},"function":{"arguments":"{\"limit\":20,\"path\":\"/tmp/a.txt\"}",)"
               R"("name":"read_file"},"id":"call_resp-7_0_0","index":0,"type":"function"}]},)"
               R"("finish_reason":null,"index":0})"),
    chunk_text(R"({"delta":{"tool_calls":[{"function":{"arguments":"{}","name":"list_dir"},)"
               R"("id":"fc-2","index":1,"type":"function"}]},"finish_reason":null,"index":0})"),
    chunk_text(R"({"delta":{},"finish_reason":"tool_calls","index":0})"),
    "data: {\"choices\":[],\"created\":1700000000,\"id\":\"resp-7\",\"model\":\"gemini-2.5-pro\","
    "\"object\":\"chat.completion.chunk\",\"usage\":{\"completion_tokens\":38,"
    "\"completion_tokens_details\":{\"reasoning_tokens\":8},\"prompt_tokens\":12,"
    "\"total_tokens\":50}}\n\n",
    "data: [DONE]\n\n",
};

// Feeds the stream in the given pieces, then ends it; returns every event or the first failure.
StreamResult run_stream(const std::vector<std::string_view>& pieces) {
  auto decoder = gemini_stream();
  StreamEvents all;
  for (const auto piece : pieces) {
    // A piece may hold part of a line, several events or nothing at all; the byte-by-byte runs
    // show that unfinished bytes carry over to the next call.
    auto fed = decode_stream_bytes(decoder, piece);
    // The first failure ends the run, and any events from the failing piece are dropped.
    if (fed.failure) return std::unexpected(std::move(*fed.failure));
    all.insert(all.end(), fed.events.begin(), fed.events.end());
  }
  // Ending the stream runs its own checks and can fail even when every piece decoded, as the
  // StreamFailures cases show.
  auto last = finish_stream_decoder(decoder);
  if (!last) return last;
  all.insert(all.end(), last->begin(), last->end());
  return all;
}

TEST(GeminiStream, RecordedStreamWhole) {
  const auto events = run_stream({kRecordedStream});
  ASSERT_TRUE(events) << events.error();
  // Sizes are compared first, so the loop below never reads past either vector.
  ASSERT_EQ(events->size(), kExpectedEvents.size());
  for (std::size_t i = 0; i < events->size(); ++i) EXPECT_EQ((*events)[i], kExpectedEvents[i]);
}

TEST(GeminiStream, RecordedStreamByteByByteAndAtEverySplit) {
  std::vector<std::string_view> bytes;
  // One-byte pieces split the CRLF pairs, the "data: " prefix and every multi-byte character, so
  // the framing must carry state across all of them.
  for (std::size_t i = 0; i < kRecordedStream.size(); ++i) {
    bytes.push_back(std::string_view(kRecordedStream).substr(i, 1));
  }
  const auto byte_by_byte = run_stream(bytes);
  ASSERT_TRUE(byte_by_byte) << byte_by_byte.error();
  EXPECT_EQ(*byte_by_byte, kExpectedEvents);

  const std::string_view stream = kRecordedStream;
  // Split runs from 0 to the full size inclusive, so the first and last runs each pass an empty
  // piece.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    const auto events = run_stream({stream.substr(0, split), stream.substr(split)});
    ASSERT_TRUE(events) << "split at " << split << ": " << events.error();
    ASSERT_EQ(*events, kExpectedEvents) << "split at " << split;
  }
}

TEST(GeminiStream, StreamFailures) {
  const std::string finished =
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]},\"finishReason\":"
      "\"STOP\"}]}\r\n\r\n";
  struct Case {
    const char* name;
    std::string stream;
    std::string message;
  };
  // The cases are: a candidate speaking after its finish; one candidate finished while another
  // started and never did; no candidate finishing at all; a blocked prompt with usage; and bytes
  // left inside an unfinished event. The second, third and fifth cases fail only when the stream
  // is finished.
  const std::vector<Case> cases = {
      {"candidate speaks after its finish",
       finished + "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"b\"}]}}]}\r\n\r\n",
       "Gemini sent content after a candidate finish reason"},
      {"a started candidate never finishes",
       "data: {\"candidates\":[{\"finishReason\":\"STOP\"},{\"content\":{\"parts\":[{\"text\":"
       "\"b\"}]}}]}\r\n\r\n",
       "Gemini stream ended before every candidate completed"},
      {"no candidate finishes",
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\r\n\r\n",
       "Provider stream ended without completion"},
      {"blocked prompt",
       "data: {\"promptFeedback\":{\"blockReason\":\"OTHER\"},\"usageMetadata\":{"
       "\"promptTokenCount\":5}}\r\n\r\n",
       R"(Gemini blocked prompt: {"blockReason":"OTHER"})"},
      {"ends mid-frame",
       finished + "data: {\"candidates\":", "Provider stream ended within an SSE event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole and byte by byte must fail alike.
    const auto whole = run_stream({c.stream});
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), c.message);
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.stream.size(); ++i) {
      bytes.push_back(std::string_view(c.stream).substr(i, 1));
    }
    const auto byte_by_byte = run_stream(bytes);
    ASSERT_FALSE(byte_by_byte);
    EXPECT_EQ(byte_by_byte.error(), c.message);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::provider_protocols
