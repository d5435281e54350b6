/*
 * Tests decode_responses_stream, which turns upstream Responses server-sent-event bytes, given one
 * network read at a time, into Chat Completions chunk events. ResponsesStreamState carries the
 * partial-frame buffer, the response id and creation time, the map from output index to tool
 * index, and the terminal flag from one read to the next. The expected chunks are written out by
 * hand, so every comparison is on exact bytes, member order included. Most streams are checked
 * both as a single read and byte by byte, and they must agree. make_responses_chunk, which renders
 * one chunk from the state, is tested directly at the end.
 */
#include "responses_protocol/responses_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "provider_protocols/stream_decoder.hpp"

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using Events = std::vector<std::string>;
// The events of a run and the failure that ended it, if any.
using Result = platform::EventFeed;

// Every expected chunk names model "gpt-x". The state's model is what chunks carry, even when the
// upstream names another model, as the recorded stream does.
ResponsesStreamState fresh_state() {
  ResponsesStreamState state;
  state.model = "gpt-x";
  return state;
}

// Feeds `stream` in the given pieces; the events of every read are concatenated, those a failing
// read brings with its failure included, and the first failing read ends the run.
Result feed(ResponsesStreamState& state, const std::vector<std::string_view>& reads) {
  // Collects events across reads as a client would see them, with a failing read's own events kept
  // alongside its failure text.
  Result all;
  for (std::string_view read : reads) {
    Result fed = decode_responses_stream(state, read);
    all.events.insert(all.events.end(), fed.events.begin(), fed.events.end());
    // Reads after the first failure are never fed, so the state stops where that read left it.
    if (fed.failure) {
      all.failure = std::move(fed.failure);
      break;
    }
  }
  return all;
}

std::vector<std::string_view> byte_by_byte(std::string_view stream) {
  std::vector<std::string_view> reads;
  // Each read is a one-byte view into `stream`, which must outlive the result. This splits every
  // frame, CRLF pair and multibyte UTF-8 sequence.
  for (std::size_t i = 0; i < stream.size(); ++i) reads.push_back(stream.substr(i, 1));
  return reads;
}

std::string frames(const std::vector<std::string>& payloads) {
  std::string out;
  // Each payload becomes one "data:" frame ended by a blank line, with no event lines.
  for (const auto& payload : payloads) out += "data: " + payload + "\n\n";
  return out;
}

// The chunk text the client must see, written out by hand.
std::string chunk(std::string_view choices, std::string_view usage = {}, std::string_view id = "r1",
                  std::string_view created = "5") {
  // Members are written in alphabetical order: choices, created, id, model, object, then usage.
  // `created` is inserted without quotes, so callers pass JSON text such as "5", "null" or
  // "\"later\"", while `id` is quoted here.
  std::string out = "data: {\"choices\":";
  out += choices;
  out += ",\"created\":";
  out += created;
  out += ",\"id\":\"";
  out += id;
  out += "\",\"model\":\"gpt-x\",\"object\":\"chat.completion.chunk\"";
  // The usage member appears only when given, matching chunks that carry no usage at all.
  if (!usage.empty()) {
    out += ",\"usage\":";
    out += usage;
  }
  out += "}\n\n";
  return out;
}

std::string delta_chunk(std::string_view delta, std::string_view id = "r1",
                        std::string_view created = "5") {
  // A delta chunk always has one choice at index 0 whose finish_reason is null.
  return chunk("[{\"delta\":" + std::string(delta) + ",\"finish_reason\":null,\"index\":0}]", {},
               id, created);
}

std::string finish_chunk(std::string_view reason) {
  // `reason` is JSON text, so callers pass "\"stop\"" with its quotes.
  return chunk("[{\"delta\":{},\"finish_reason\":" + std::string(reason) + ",\"index\":0}]");
}

// The decoder emits its own closing marker in this exact form.
const std::string kDoneEvent = "data: [DONE]\n\n";

// A reasoning summary, a text message and a function call, framed as the upstream sends them:
// event lines, a comment, and the closing "[DONE]".
const std::string kRecordedStream =
    "event: response.created\n"
    "data: "
    R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_7","object":"response","created_at":1760000000,"status":"in_progress","model":"gpt-x-2","output":[],"usage":null}})"
    "\n\n"
    "event: response.in_progress\n"
    "data: "
    R"({"type":"response.in_progress","sequence_number":1,"response":{"id":"resp_7","object":"response","created_at":1760000000,"status":"in_progress","output":[]}})"
    "\n\n"
    ": keep-alive\n\n"
    "event: response.output_item.added\n"
    "data: "
    R"({"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[]}})"
    "\n\n"
    "event: response.reasoning_summary_part.added\n"
    "data: "
    R"({"type":"response.reasoning_summary_part.added","sequence_number":3,"item_id":"rs_1","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":""}})"
    "\n\n"
    "event: response.reasoning_summary_text.delta\n"
    "data: "
    R"({"type":"response.reasoning_summary_text.delta","sequence_number":4,"item_id":"rs_1","output_index":0,"summary_index":0,"delta":"Checking the city."})"
    "\n\n"
    "event: response.reasoning_summary_text.done\n"
    "data: "
    R"({"type":"response.reasoning_summary_text.done","sequence_number":5,"item_id":"rs_1","output_index":0,"summary_index":0,"text":"Checking the city."})"
    "\n\n"
    "event: response.reasoning_summary_part.done\n"
    "data: "
    R"({"type":"response.reasoning_summary_part.done","sequence_number":6,"item_id":"rs_1","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":"Checking the city."}})"
    "\n\n"
    "event: response.output_item.done\n"
    "data: "
    R"({"type":"response.output_item.done","sequence_number":7,"output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"Checking the city."}]}})"
    "\n\n"
    "event: response.output_item.added\n"
    "data: "
    R"({"type":"response.output_item.added","sequence_number":8,"output_index":1,"item":{"id":"msg_1","type":"message","status":"in_progress","role":"assistant","content":[]}})"
    "\n\n"
    "event: response.content_part.added\n"
    "data: "
    R"({"type":"response.content_part.added","sequence_number":9,"item_id":"msg_1","output_index":1,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})"
    "\n\n"
    "event: response.output_text.delta\n"
    "data: "
    R"({"type":"response.output_text.delta","sequence_number":10,"item_id":"msg_1","output_index":1,"content_index":0,"delta":"Looking up "})"
    "\n\n"
    "event: response.output_text.delta\n"
    "data: "
    R"({"type":"response.output_text.delta","sequence_number":11,"item_id":"msg_1","output_index":1,"content_index":0,"delta":"Z\u00fcrich, Z)"
    "\xC3\xBC"
    R"(rich."})"
    "\n\n"
    "event: response.output_text.done\n"
    "data: "
    R"({"type":"response.output_text.done","sequence_number":12,"item_id":"msg_1","output_index":1,"content_index":0,"text":"Looking up Zürich, Zürich."})"
    "\n\n"
    "event: response.content_part.done\n"
    "data: "
    R"({"type":"response.content_part.done","sequence_number":13,"item_id":"msg_1","output_index":1,"content_index":0,"part":{"type":"output_text","text":"Looking up Zürich, Zürich.","annotations":[]}})"
    "\n\n"
    "event: response.output_item.done\n"
    "data: "
    R"({"type":"response.output_item.done","sequence_number":14,"output_index":1,"item":{"id":"msg_1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Looking up Zürich, Zürich.","annotations":[]}]}})"
    "\n\n"
    "event: response.output_item.added\n"
    "data: "
    R"({"type":"response.output_item.added","sequence_number":15,"output_index":2,"item":{"id":"fc_1","type":"function_call","status":"in_progress","call_id":"call_abc","name":"get_weather","arguments":""}})"
    "\n\n"
    "event: response.function_call_arguments.delta\n"
    "data: "
    R"({"type":"response.function_call_arguments.delta","sequence_number":16,"item_id":"fc_1","output_index":2,"delta":"{\"city\":"})"
    "\n\n"
    "event: response.function_call_arguments.delta\n"
    "data: "
    R"({"type":"response.function_call_arguments.delta","sequence_number":17,"item_id":"fc_1","output_index":2,"delta":"\"Zürich\"}"})"
    "\n\n"
    "event: response.function_call_arguments.done\n"
    "data: "
    R"({"type":"response.function_call_arguments.done","sequence_number":18,"item_id":"fc_1","output_index":2,"arguments":"{\"city\":\"Zürich\"}"})"
    "\n\n"
    "event: response.output_item.done\n"
    "data: "
    R"({"type":"response.output_item.done","sequence_number":19,"output_index":2,"item":{"id":"fc_1","type":"function_call","status":"completed","call_id":"call_abc","name":"get_weather","arguments":"{\"city\":\"Zürich\"}"}})"
    "\n\n"
    "event: response.completed\n"
    "data: "
    R"({"type":"response.completed","sequence_number":20,"response":{"id":"resp_7","object":"response","created_at":1760000000,"status":"completed","model":"gpt-x-2","output":[{"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"Checking the city."}]},{"id":"msg_1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Looking up Zürich, Zürich.","annotations":[]}]},{"id":"fc_1","type":"function_call","status":"completed","call_id":"call_abc","name":"get_weather","arguments":"{\"city\":\"Zürich\"}"}],"usage":{"input_tokens":31,"input_tokens_details":{"cached_tokens":0},"output_tokens":18,"output_tokens_details":{"reasoning_tokens":6},"total_tokens":49}}})"
    "\n\n"
    "data: [DONE]\n\n";

Events recorded_stream_events() {
  // The recorded stream's id and created_at replace the defaults in every chunk. The chunk for the
  // message text holds raw UTF-8 bytes where the upstream delta used a JSON escape.
  const auto delta = [](std::string_view d) { return delta_chunk(d, "resp_7", "1760000000"); };
  // Chunks that finish or report usage carry a whole choices array instead of a single delta.
  const auto whole = [](std::string_view choices, std::string_view usage) {
    return chunk(choices, usage, "resp_7", "1760000000");
  };
  // The event lines, the keep-alive comment, in_progress and every part or done event produce
  // nothing. The summary delta becomes reasoning_content, the function item at output 2 becomes
  // tool index 0, and the call's presence makes the finish reason tool_calls. Upstream usage names
  // are mapped to the prompt and completion names, and a single closing marker ends the run.
  return {
      delta(R"({"role":"assistant"})"),
      delta(R"({"reasoning_content":"Checking the city."})"),
      delta(R"({"content":"Looking up "})"),
      delta("{\"content\":\"Z\xC3\xBCrich, Z\xC3\xBCrich.\"}"),
      delta(
          R"({"tool_calls":[{"function":{"arguments":"","name":"get_weather"},"id":"call_abc","index":0,"type":"function"}]})"),
      delta(R"({"tool_calls":[{"function":{"arguments":"{\"city\":"},"index":0}]})"),
      delta(R"({"tool_calls":[{"function":{"arguments":"\"Zürich\"}"},"index":0}]})"),
      whole(R"([{"delta":{},"finish_reason":"tool_calls","index":0}])", {}),
      whole(
          "[]",
          R"({"completion_tokens":18,"completion_tokens_details":{"reasoning_tokens":6},"prompt_tokens":31,"prompt_tokens_details":{"cached_tokens":0},"total_tokens":49})"),
      kDoneEvent,
  };
}

TEST(DecodeResponsesStream, RecordedStreamBecomesChatChunks) {
  auto state = fresh_state();
  // The whole recorded stream is given as a single read.
  const Result got = feed(state, {kRecordedStream});
  ASSERT_FALSE(got.failure) << got.failure.value_or("");
  EXPECT_EQ(got.events, recorded_stream_events());
  EXPECT_TRUE(state.terminal);
  // After the final marker nothing may stay buffered, and the id comes from response.created.
  EXPECT_EQ(state.sse_buffer, "");
  EXPECT_EQ(state.id, "resp_7");
}

// Network reads cut a stream anywhere; the chunks must not depend on where.
TEST(DecodeResponsesStream, SameChunksAtEverySplitPointAndByteByByte) {
  const Events expected = recorded_stream_events();
  const std::string_view stream = kRecordedStream;
  // Every cut from 0 to the full size is tried, so one of the two reads may be empty.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    auto state = fresh_state();
    const Result got = feed(state, {stream.substr(0, cut), stream.substr(cut)});
    ASSERT_FALSE(got.failure) << "cut at " << cut << ": " << got.failure.value_or("");
    ASSERT_EQ(got.events, expected) << "cut at " << cut;
  }
  auto state = fresh_state();
  const Result got = feed(state, byte_by_byte(stream));
  ASSERT_FALSE(got.failure) << got.failure.value_or("");
  EXPECT_EQ(got.events, expected);
  EXPECT_TRUE(state.terminal);
}

TEST(DecodeResponsesStream, CrLfFramingGivesTheSameChunks) {
  std::string crlf;
  // Only framing newlines exist in the recording, because the JSON payloads hold none. Turning
  // each one into CRLF therefore tests line endings alone.
  for (char c : kRecordedStream) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto state = fresh_state();
  const Result got = feed(state, byte_by_byte(crlf));
  ASSERT_FALSE(got.failure) << got.failure.value_or("");
  EXPECT_EQ(got.events, recorded_stream_events());
}

// id r1 and created_at 5 match the defaults of the chunk helpers, so expected chunks need no
// overrides.
const std::string kCreated = R"({"type":"response.created","response":{"id":"r1","created_at":5}})";
const std::string kCompletedNoUsage =
    R"({"type":"response.completed","response":{"id":"r1","created_at":5,"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"hi"}]}]}})";
// Usage 3/1/4 maps to prompt_tokens 3, completion_tokens 1 and total_tokens 4 in the usage chunk.
const std::string kCompletedWithUsage =
    R"({"type":"response.completed","response":{"id":"r1","created_at":5,"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"hi"}]}],"usage":{"input_tokens":3,"output_tokens":1,"total_tokens":4}}})";
// response.created emits this role chunk; the in_progress case shows that event emits nothing.
const std::string kRoleChunk = delta_chunk(R"({"role":"assistant"})");

// The call's name is always "f" and its arguments start empty, matching tool_start.
std::string function_item(int output_index, std::string_view call_id) {
  return R"({"type":"response.output_item.added","output_index":)" + std::to_string(output_index) +
         R"(,"item":{"type":"function_call","call_id":")" + std::string(call_id) +
         R"(","name":"f","arguments":""}})";
}

// The output index is raw JSON text, so invalid forms such as "\"1\"" or "-1" can be written in.
std::string arguments_delta(std::string_view output_index, std::string_view delta) {
  return R"({"type":"response.function_call_arguments.delta","output_index":)" +
         std::string(output_index) + R"(,"delta":")" + std::string(delta) + R"("})";
}

// The first chunk of a tool call carries its id, type and name, with empty arguments.
std::string tool_start(int index, std::string_view call_id) {
  return delta_chunk(R"({"tool_calls":[{"function":{"arguments":"","name":"f"},"id":")" +
                     std::string(call_id) + R"(","index":)" + std::to_string(index) +
                     R"(,"type":"function"}]})");
}

// Later pieces of a call carry only the index and an arguments fragment.
std::string tool_piece(int index, std::string_view arguments) {
  return delta_chunk(R"({"tool_calls":[{"function":{"arguments":")" + std::string(arguments) +
                     R"("},"index":)" + std::to_string(index) + "}]}");
}

struct StreamCase {
  const char* name;
  std::vector<std::string> payloads;
  Events events;           // of the whole stream in one read; with an error, those before it
  std::string error = {};  // the failure text of the read that fails
};

// Whole and byte by byte must agree: the same events, or the same failure.
void check_case(const StreamCase& c) {
  // The same frames are fed once as a single read and once byte by byte, each into its own fresh
  // state.
  const std::string stream = frames(c.payloads);
  auto whole_state = fresh_state();
  const Result whole = feed(whole_state, {stream});
  auto bytes_state = fresh_state();
  const Result bytes = feed(bytes_state, byte_by_byte(stream));
  if (c.error.empty()) {
    ASSERT_FALSE(whole.failure) << c.name << ": " << whole.failure.value_or("");
    EXPECT_EQ(whole.events, c.events) << c.name;
    ASSERT_FALSE(bytes.failure) << c.name << ": " << bytes.failure.value_or("");
    EXPECT_EQ(bytes.events, c.events) << c.name;
  } else {
    // On failure the byte-by-byte events are not compared, because reads before the failing one
    // keep their events while a single read may lose them.
    ASSERT_TRUE(whole.failure) << c.name;
    EXPECT_EQ(whole.failure.value_or(""), c.error) << c.name;
    EXPECT_EQ(whole.events, c.events) << c.name;
    ASSERT_TRUE(bytes.failure) << c.name;
    EXPECT_EQ(bytes.failure.value_or(""), c.error) << c.name;
  }
}

// Cases that must decode without failure, one event kind or edge at a time.
TEST(DecodeResponsesStream, EventTable) {
  const std::vector<StreamCase> cases = {
      {"completion with usage, upstream [DONE] adds nothing",
       {kCreated, R"({"type":"response.output_text.delta","delta":"a"})",
        R"({"type":"response.output_text.delta","delta":""})", kCompletedWithUsage, "[DONE]"},
       {kRoleChunk, delta_chunk(R"({"content":"a"})"), delta_chunk(R"({"content":""})"),
        finish_chunk("\"stop\""),
        chunk("[]", R"({"completion_tokens":1,"prompt_tokens":3,"total_tokens":4})"), kDoneEvent}},
      {"completion without usage has no usage chunk",
       {kCreated, kCompletedNoUsage},
       {kRoleChunk, finish_chunk("\"stop\""), kDoneEvent}},
      {"completion with null usage has no usage chunk",
       {kCreated,
        R"({"type":"response.completed","response":{"id":"r1","created_at":5,"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"hi"}]}],"usage":null}})"},
       {kRoleChunk, finish_chunk("\"stop\""), kDoneEvent}},
      {"incomplete takes its finish reason from the conversion",
       {kCreated,
        R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[]}})"},
       {kRoleChunk, finish_chunk("\"length\""), kDoneEvent}},
      {"in_progress updates id and created without a chunk",
       {R"({"type":"response.in_progress","response":{"id":"r9","created_at":"later"}})",
        R"({"type":"response.output_text.delta","delta":"x"})"},
       {delta_chunk(R"({"content":"x"})", "r9", "\"later\"")}},
      {"created_at absent becomes null",
       {R"({"type":"response.created","response":{"id":"r2"}})"},
       {delta_chunk(R"({"role":"assistant"})", "r2", "null")}},
      {"a delta before response.created has an empty id and created 0",
       {R"({"type":"response.output_text.delta","delta":"x"})"},
       {delta_chunk(R"({"content":"x"})", "", "0")}},
      {"refusal and both reasoning forms; done and part events are silent",
       {kCreated, R"({"type":"response.refusal.delta","delta":"no"})",
        R"({"type":"response.refusal.done","refusal":"no"})",
        R"({"type":"response.reasoning_text.delta","delta":"r1"})",
        R"({"type":"response.reasoning_text.done","text":"r1"})",
        R"({"type":"response.reasoning_summary_part.added"})",
        R"({"type":"response.reasoning_summary_text.delta","delta":"s1"})",
        R"({"type":"response.reasoning_summary_text.done"})",
        R"({"type":"response.reasoning_summary_part.done"})",
        R"({"type":"response.output_text.done"})", R"({"type":"response.content_part.added"})",
        R"({"type":"response.content_part.done"})", R"({"type":"response.output_item.done"})",
        R"({"type":"response.function_call_arguments.done"})"},
       {kRoleChunk, delta_chunk(R"({"refusal":"no"})"),
        delta_chunk(R"({"reasoning_content":"r1"})"),
        delta_chunk(R"({"reasoning_content":"s1"})")}},
      {"message and reasoning items produce nothing",
       {kCreated,
        R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})",
        R"({"type":"response.output_item.added","output_index":1,"item":{"type":"reasoning"}})"},
       {kRoleChunk}},
      {"function items at output 1 and 3 get tool indices 0 and 1",
       {kCreated, function_item(1, "c1"), function_item(3, "c3"), arguments_delta("3", "{}"),
        arguments_delta("1", "[")},
       {kRoleChunk, tool_start(0, "c1"), tool_start(1, "c3"), tool_piece(1, "{}"),
        tool_piece(0, "[")}},
      {"a repeated item at one output index gets a fresh tool index",
       {kCreated, function_item(1, "c1"), function_item(1, "c1b"), function_item(4, "c4"),
        arguments_delta("1", "a"), arguments_delta("4", "b")},
       {kRoleChunk, tool_start(0, "c1"), tool_start(1, "c1b"), tool_start(2, "c4"),
        tool_piece(1, "a"), tool_piece(2, "b")}},
      {"response.failed becomes an error event; a later [DONE] is ignored",
       {kCreated,
        R"({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"boom"}}})",
        "[DONE]"},
       {kRoleChunk, "data: {\"error\":{\"code\":\"server_error\",\"message\":\"boom\"}}\n\n"}},
      {"response.failed without an error carries null",
       {R"({"type":"response.failed","response":{"status":"failed"}})"},
       {"data: {\"error\":null}\n\n"}},
      {"an error event is carried whole",
       {R"({"type":"error","code":"rate_limit","message":"slow down"})"},
       {"data: {\"error\":{\"code\":\"rate_limit\",\"message\":\"slow down\",\"type\":\"error\"}}"
        "\n\n"}},
      {"a final response carrying an error becomes an error event without [DONE]",
       {kCreated,
        R"({"type":"response.completed","response":{"status":"failed","error":{"message":"bad"}}})"},
       {kRoleChunk, "data: {\"error\":{\"message\":\"bad\"}}\n\n"}},
  };
  // Each case is checked both whole and byte by byte.
  for (const auto& c : cases) check_case(c);
}

// In these cases the events are those a single read keeps. A failure before the terminal event
// keeps none, and a failure after it keeps the finished reply.
TEST(DecodeResponsesStream, FailureTable) {
  const std::vector<StreamCase> cases = {
      {"[DONE] before the terminal event",
       {kCreated, "[DONE]"},
       {},
       "Responses stream ended without terminal event"},
      {"an event after the terminal event",
       {kCreated, kCompletedNoUsage, R"({"type":"response.output_text.delta","delta":"x"})"},
       {kRoleChunk, finish_chunk("\"stop\""), kDoneEvent},
       "Responses event after terminal event"},
      {"an event after an error event",
       {R"({"type":"error"})", kCreated},
       {"data: {\"error\":{\"type\":\"error\"}}\n\n"},
       "Responses event after terminal event"},
      {"an arguments delta before its function item",
       {kCreated, function_item(1, "c1"), arguments_delta("2", "x")},
       {},
       "Function delta before function item"},
      {"an unknown event type",
       {kCreated, R"({"type":"response.audio.delta","delta":"AAAA"})"},
       {},
       "Unsupported Responses stream event: response.audio.delta"},
      {"invalid JSON", {"x"}, {}, "Invalid Responses event: expected value at line 1 column 1"},
      {"trailing characters after JSON",
       {"{} x"},
       {},
       "Invalid Responses event: trailing characters at line 1 column 4"},
      {"[DONE] with a trailing space is not the marker",
       {kCreated, kCompletedNoUsage, "[DONE] "},
       {kRoleChunk, finish_chunk("\"stop\""), kDoneEvent},
       "Responses event after terminal event"},
      {"type is a number", {R"({"type":5})"}, {}, "type must be a string"},
      {"type missing", {R"({"delta":"x"})"}, {}, "type must be a string"},
      {"event is not an object", {"[1,2]"}, {}, "type must be a string"},
      {"created without response id",
       {R"({"type":"response.created","response":{"created_at":5}})"},
       {},
       "id must be a string"},
      {"in_progress without a response",
       {R"({"type":"response.in_progress"})"},
       {},
       "id must be a string"},
      {"text delta is not text",
       {R"({"type":"response.output_text.delta","delta":7})"},
       {},
       "delta must be a string"},
      {"reasoning delta missing",
       {R"({"type":"response.reasoning_summary_text.delta"})"},
       {},
       "delta must be a string"},
      {"item without a type",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"call_id":"c"}})"},
       {},
       "type must be a string"},
      {"item of an unsupported type",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call"}})"},
       {},
       "Unsupported Responses streamed item: web_search_call"},
      {"function item without call_id nor name reports call_id",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call"}})"},
       {},
       "call_id must be a string"},
      {"function item without name",
       {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c"}})"},
       {},
       "name must be a string"},
      {"arguments delta that is not text",
       {function_item(0, "c"),
        R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":null})"},
       {},
       "delta must be a string"},
      {"final response that cannot be converted",
       {kCreated,
        R"({"type":"response.completed","response":{"status":"in_progress","output":[]}})"},
       {},
       "Responses did not finish: in_progress"},
      {"completion without a response",
       {kCreated, R"({"type":"response.completed"})"},
       {},
       "status must be a string"},
  };
  for (const auto& c : cases) check_case(c);
}

TEST(DecodeResponsesStream, OutputIndexMustBeANonNegativeInteger) {
  // A string, a negative number, a float, null and a boolean all fail with the same message as a
  // missing index. This holds on an added item and on an arguments delta alike.
  for (std::string_view index : {R"("1")", "-1", "1.0", "null", "true"}) {
    auto added = fresh_state();
    std::string item = function_item(7, "c");
    // Swaps the first "7", the output index, for the bad value; nothing earlier in the item text
    // contains a 7.
    item.replace(item.find("7"), 1, index);
    const Result item_result = feed(added, {frames({item})});
    ASSERT_TRUE(item_result.failure) << index;
    EXPECT_EQ(item_result.failure.value_or(""), "Missing output_index") << index;

    auto state = fresh_state();
    const Result delta_result =
        feed(state, {frames({function_item(0, "c"), arguments_delta(index, "x")})});
    ASSERT_TRUE(delta_result.failure) << index;
    EXPECT_EQ(delta_result.failure.value_or(""), "Missing output_index") << index;
  }
  auto missing = fresh_state();
  const Result result =
      feed(missing,
           {frames({R"({"type":"response.output_item.added","item":{"type":"function_call"}})"})});
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure.value_or(""), "Missing output_index");
}

// A failure before the terminal event discards the events of its own read only; what earlier
// reads returned stands, and the state keeps the changes made before the failure.
TEST(DecodeResponsesStream, FailureDiscardsOnlyItsOwnRead) {
  auto state = fresh_state();
  // The first read holds only response.created and yields the role chunk.
  const Result first = decode_responses_stream(state, frames({kCreated}));
  ASSERT_FALSE(first.failure);
  EXPECT_EQ(first.events, Events{kRoleChunk});

  // The second read holds a valid text delta, a function item at output 3, and a text delta with
  // no text. The failure drops the content chunk and the tool start of this read.
  const Result second = decode_responses_stream(
      state, frames({R"({"type":"response.output_text.delta","delta":"x"})", function_item(3, "c"),
                     R"({"type":"response.output_text.delta"})"}));
  EXPECT_EQ(second.failure, "delta must be a string");
  EXPECT_TRUE(second.events.empty());
  // The tool mapping made before the failure stays in the state even though its chunk was never
  // returned.
  EXPECT_EQ(state.tool_indices.count(3), 1u);
  EXPECT_FALSE(state.terminal);
}

// A finished reply reaches the client whatever follows it. What follows the terminal event fails
// the stream after the reply's events, the same whether it shares the terminal event's read or
// comes in a later one, wherever the network cuts the bytes.
TEST(DecodeResponsesStream, WhatFollowsTheTerminalEventFailsAfterTheFinishedReply) {
  // Every stream here is response.created, one text delta, an ending and then a follower.
  const std::string text = R"({"type":"response.output_text.delta","delta":"a"})";
  const std::string failed =
      R"({"type":"response.failed","response":{"error":{"code":"server_error"}}})";
  struct Ending {
    const char* name;
    std::string terminal;
    Events reply_tail;  // after the role and content chunks
  };
  // A completed ending finishes with a stop chunk, a usage chunk and the closing marker. A failed
  // ending finishes with an error event and no marker.
  const Ending endings[] = {
      {"completed",
       kCompletedWithUsage,
       {finish_chunk("\"stop\""),
        chunk("[]", R"({"completion_tokens":1,"prompt_tokens":3,"total_tokens":4})"), kDoneEvent}},
      {"failed", failed, {"data: {\"error\":{\"code\":\"server_error\"}}\n\n"}},
  };
  struct Follower {
    const char* name;
    std::string bytes;
    std::string failure;
  };
  // Any event after the terminal one fails, whether or not [DONE] came between, while bytes that
  // are not UTF-8 fail as a bad frame instead.
  const Follower followers[] = {
      {"an event", frames({text}), "Responses event after terminal event"},
      {"[DONE] and then an event", frames({"[DONE]", text}),
       "Responses event after terminal event"},
      {"a frame that is not UTF-8", "data: \xFF\n\n", "Invalid UTF-8 SSE frame"},
  };
  for (const Ending& ending : endings) {
    Events reply = {kRoleChunk, delta_chunk(R"({"content":"a"})")};
    reply.insert(reply.end(), ending.reply_tail.begin(), ending.reply_tail.end());
    const std::string head = frames({kCreated, text, ending.terminal});
    for (const Follower& follower : followers) {
      const std::string stream = head + follower.bytes;
      // Each of the three endings is cut at every byte, so the follower may share the terminal
      // event's read or arrive later.
      for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        auto state = fresh_state();
        const Result got = feed(
            state, {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)});
        ASSERT_EQ(got.events, reply) << ending.name << ", " << follower.name << ", cut at " << cut;
        ASSERT_EQ(got.failure, follower.failure)
            << ending.name << ", " << follower.name << ", cut at " << cut;
      }
    }
  }
}

TEST(DecodeResponsesStream, RejectsAFrameThatIsNotUtf8) {
  auto state = fresh_state();
  // The invalid byte sits inside the JSON text, so the frame is rejected before it is parsed.
  const Result result = feed(state, {"data: {\"type\":\"\xFF\"}\n\n"});
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure.value_or(""), "Invalid UTF-8 SSE frame");
}

// An upstream that never ends a frame must not grow the buffer without bound.
TEST(DecodeResponsesStream, PendingFrameIsCappedAt32MiB) {
  auto state = fresh_state();
  // "data: " is 6 bytes, so the two reads buffer exactly kMaxPendingSseBytes without ever ending a
  // frame.
  const std::string at_cap(platform::kMaxPendingSseBytes - 6, 'x');
  const Result filled = feed(state, {"data: ", at_cap});
  ASSERT_FALSE(filled.failure) << filled.failure.value_or("");
  EXPECT_TRUE(filled.events.empty());
  EXPECT_EQ(state.sse_buffer.size(), platform::kMaxPendingSseBytes);

  // One more byte pushes the pending frame past the cap and fails the stream.
  const Result over = feed(state, {"x"});
  ASSERT_TRUE(over.failure);
  EXPECT_EQ(over.failure.value_or(""), "SSE frame exceeds 32 MiB");
}

TEST(DecodeResponsesStream, EmptyReadChangesNothing) {
  auto state = fresh_state();
  // Leaves half a frame pending, so the test can show that an empty read keeps it intact.
  ASSERT_FALSE(feed(state, {"data: {\"ty"}).failure);
  const Result result = feed(state, {""});
  ASSERT_FALSE(result.failure);
  EXPECT_TRUE(result.events.empty());
  EXPECT_EQ(state.sse_buffer, "data: {\"ty");
  EXPECT_FALSE(state.terminal);
}

TEST(MakeResponsesChunk, RendersDeltaFinishReasonAndUsage) {
  ResponsesStreamState state = fresh_state();
  state.id = "r1";
  state.created = 5;
  using platform::Json;
  // A quote inside the delta is escaped in the output, and null finish reason and usage render as
  // a null finish_reason and no usage member.
  EXPECT_EQ(make_responses_chunk(state, Json{{"content", "a\"b"}}, nullptr, nullptr),
            delta_chunk(R"({"content":"a\"b"})"));
  EXPECT_EQ(make_responses_chunk(state, Json::object(), "stop", Json{{"total_tokens", 2}}),
            chunk(R"([{"delta":{},"finish_reason":"stop","index":0}])", R"({"total_tokens":2})"));
  // With a null delta the choices array is empty, so the finish reason is dropped.
  EXPECT_EQ(make_responses_chunk(state, nullptr, "ignored", nullptr), chunk("[]"));
  // A fractional created value is rendered as 1.5, and usage is written whenever it is not null,
  // even when it is an array.
  state.created = 1.5;
  EXPECT_EQ(make_responses_chunk(state, nullptr, nullptr, Json::array()),
            chunk("[]", "[]", "r1", "1.5"));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
