// A streamed chat reply as the numbered Responses event stream: the start events, items opened and
// filled as the model writes, upstream failures, the closing events at "[DONE]" and the final
// response, which must equal the one the whole reply would have given.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "responses_protocol/event_frame.hpp"
#include "responses_protocol/event_writer.hpp"
#include "responses_protocol/request_intake.hpp"
#include "responses_protocol/response_object.hpp"
#include "responses_protocol/tool_identity.hpp"
#include "support/build_paths.hpp"
#include "support/fixtures.hpp"
#include "support/stream_feeding.hpp"

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// Every replay key in this file is derived from this scope. Tests that seal with request_key()
// open with a second call to it, so the derivation must give the same key for the same inputs.
const ReplayScope kScope = {"compatible", "chat_completions", "http://127.0.0.1:9/v1", "local",
                            "agent-model"};

ReplayKey request_key() { return derive_replay_key("router-key", "sk-test", kScope); }

// An empty fixture is a non-fatal failure, and the empty text then fails the comparisons.
std::string fixture_text(const std::string& name) {
  const std::string text =
      testing::read_text_file(testing::pellorin_source_dir() + "/tests/fixtures/responses/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// The data of one frame, after checking the frame's form: an event line naming the data's "type"
// ("error" when it has no textual type), one compact data line, a blank line.
Json frame_data(std::string_view frame) {
  // The event name runs from after "event: " (7 characters) to the line feed before "data: ". The
  // data runs from 7 characters after that line feed to before the closing "\n\n". The end check
  // also demands that the data end with "}".
  const std::size_t data_at = frame.find("\ndata: ");
  if (!frame.starts_with("event: ") || data_at == std::string_view::npos ||
      !frame.ends_with("}\n\n")) {
    ADD_FAILURE() << "not one event frame: " << frame;
    return Json();
  }
  const std::string_view type = frame.substr(7, data_at - 7);
  const std::string_view data = frame.substr(data_at + 7, frame.size() - data_at - 9);
  // One data line only: a line feed inside the data would split it.
  EXPECT_EQ(data.find('\n'), std::string_view::npos) << frame;
  Json value = parse_fixture(data);
  // Re-serialising the parsed data must give back the same text, so the writer's frames are
  // compact, with members in key order.
  EXPECT_EQ(platform::to_compact(value), data) << "data is not compact JSON in key order";
  const auto named = platform::string_member(value, "type");
  // An object without a textual "type" still travels under "event: error".
  EXPECT_EQ(type, named ? *named : "error") << frame;
  return value;
}

// The frame of one upstream event. Line feeds that keep a test's JSON readable are turned into
// blanks, as a data line cannot hold them.
std::string event(std::string_view payload) {
  // JSON allows blanks where the test text has line feeds, so the replacement leaves the payload's
  // value unchanged.
  std::string line(payload);
  std::ranges::replace(line, '\n', ' ');
  return "data: " + line + "\n\n";
}
// One chat chunk of choice 0.
std::string chunk(std::string_view delta, std::string_view finish_reason = "null") {
  // Every chunk carries id "chatcmpl-1" and created 1, which the start event turns into the
  // response's id and created_at. finish_reason is pasted in as raw JSON: the default "null", or a
  // quoted reason such as "\"stop\"".
  return event(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"up",)"
               R"("choices":[{"index":0,"delta":)" +
               std::string(delta) + R"(,"finish_reason":)" + std::string(finish_reason) + "}]}");
}
const std::string kDone = "data: [DONE]\n\n";

// The writer after a run of reads, the data of the frames delivered, and the failure that ended
// the run, if any. Sequence numbers of the delivered frames must follow each other from 0 unless
// a failed read used some up.
struct StreamRun {
  // Kept after the run so tests can look into its state: terminal, finish_reason, usage,
  // sse_buffer, tool_calls, next_output_index and replay_parts.
  ResponsesEventWriter writer;
  std::vector<Json> events;
  std::optional<std::string> error;

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    // Events without a textual type show as "?".
    for (const Json& e : events) out.emplace_back(platform::string_member(e, "type").value_or("?"));
    return out;
  }
  // The first delivered event of `type`, or null.
  const Json& first(std::string_view type) const {
    // A static null lets callers index a missing event without a dangling reference; the miss
    // itself is a non-fatal failure.
    static const Json kNone;
    for (const Json& e : events) {
      if (platform::is_string_equal_to(platform::find_member(e, "type"), type)) return e;
    }
    ADD_FAILURE() << "no " << type << " event";
    return kNone;
  }
  // The response of the last event, or null.
  const Json& response() const {
    static const Json kNone;
    // Only the last event is looked at, since the completed or incomplete event is the one
    // carrying the final response.
    if (events.empty()) return kNone;
    const Json* response = platform::find_member(events.back(), "response");
    return response != nullptr ? *response : kNone;
  }
};

StreamRun run(const std::vector<std::string>& reads, ToolWireMap tools = {},
              std::optional<ReplayKey> key = std::nullopt) {
  // Each read is one chat_chunk_to_response_events call. The first failed read stops the run and
  // delivers none of its frames, while events from earlier reads stay.
  StreamRun out{ResponsesEventWriter("m", std::move(tools), std::move(key)), {}, std::nullopt};
  for (const std::string& read : reads) {
    auto frames = chat_chunk_to_response_events(out.writer, read);
    if (!frames) {
      out.error = frames.error();
      break;
    }
    for (const std::string& frame : *frames) {
      out.events.push_back(frame_data(frame));
      // The count is taken after the push, so the n-th delivered event must carry n - 1, counting
      // across all reads.
      EXPECT_EQ(out.events.back()["sequence_number"], out.events.size() - 1);
    }
  }
  return out;
}

std::string error_of(const std::vector<std::string>& reads) {
  StreamRun result = run(reads);
  // "no failure" lets EXPECT_EQ compare the outcome with an expected message in one step.
  return result.error.value_or("no failure");
}

TEST(ResponsesEventWriter, AgentTurnStreamMatchesItsGoldenHoweverItIsCut) {
  Json request = parse_fixture(fixture_text("agent_turn.json"));
  request["tools"].erase(request["tools"].size() - 1);  // the built-in tool is refused
  auto converted = responses_request_to_chat(request, nullptr);
  ASSERT_TRUE(converted) << converted.error();
  const ToolWireMap& tools = converted->second;
  // The unfed writer is const and handed to the feeding helper, which feeds the stream from it cut
  // in many ways; outcome holds the frames and any error the helper reports.
  const ResponsesEventWriter fresh("agent-model", tools, request_key());

  const std::string stream = fixture_text("agent_turn_stream.sse");
  const testing::FeedOutcome outcome = testing::feed_writer_every_way(fresh, stream);
  ASSERT_FALSE(outcome.error) << *outcome.error;
  // Joined, the frames must match the golden events text byte for byte.
  std::string all;
  for (const std::string& frame : outcome.events) all += frame;
  EXPECT_EQ(all, fixture_text("agent_turn_events.sse"));

  // With reasoning at output index 0, its first summary delta is event 4, after created,
  // in_progress, the item and its summary part.
  ASSERT_EQ(outcome.events.size(), 20u);
  EXPECT_EQ(outcome.events[4],
            "event: response.reasoning_summary_text.delta\ndata: "
            R"({"delta":"Plan: ","item_id":"chatcmpl-7_reasoning","output_index":0,)"
            R"("sequence_number":4,"summary_index":0,)"
            R"("type":"response.reasoning_summary_text.delta"})"
            "\n\n");
  // The custom call opens at output index 2 with empty input; its input goes out once, whole, in
  // event 17.
  EXPECT_EQ(platform::to_compact(frame_data(outcome.events[9])),
            R"({"item":{"call_id":"call_9","id":"fc_call_9","input":"","name":"apply_patch",)"
            R"("status":"in_progress","type":"custom_tool_call"},"output_index":2,)"
            R"("sequence_number":9,"type":"response.output_item.added"})");
  EXPECT_EQ(platform::to_compact(frame_data(outcome.events[17])),
            R"({"input":"*** Begin Patch","item_id":"fc_call_9","name":"apply_patch",)"
            R"("output_index":2,"sequence_number":17,)"
            R"("type":"response.custom_tool_call_input.done"})");

  // The final response is the whole reply's, restored for the client.
  const Json whole = parse_fixture(R"({"id": "chatcmpl-7", "created": 1700000000,
      "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {"role": "assistant",
        "reasoning_content": "Plan: patch it", "content": "I will patch — now",
        "tool_calls": [{"id": "call_9", "type": "function", "function": {
          "name": "gfd_6e244246ab8601729bf354387e75f5b64dccf4b92c955d221e5d02f075d4",
          "arguments": "{\"input\":\"*** Begin Patch\"}"}}]}}],
      "usage": {"prompt_tokens": 1200, "completion_tokens": 40, "total_tokens": 1240,
        "prompt_tokens_details": {"cached_tokens": 1024},
        "completion_tokens_details": {"reasoning_tokens": 12}}})");
  // The same reply given whole, converted with the same model and key, must equal the final
  // event's response once tool identities are restored. Its tool call carries the wire name in
  // function form, which restore_tool_identities must turn back into the client's tool, as the
  // stream's items were.
  auto expected = chat_completion_to_response(whole, "agent-model", request_key());
  ASSERT_TRUE(expected) << expected.error();
  ASSERT_TRUE(restore_tool_identities(tools, *expected));
  const Json last = frame_data(outcome.events.back());
  EXPECT_EQ(last["type"], "response.completed");
  EXPECT_TRUE(platform::json_equal(last["response"], *expected))
      << platform::to_compact(last["response"]) << "\n"
      << platform::to_compact(*expected);
}

TEST(ResponsesEventWriter, TextStreamOpensFillsAndClosesTheMessage) {
  // Each text delta gives one event. At [DONE] the text, the part and the item close in that
  // inner-to-outer order, before response.completed.
  const StreamRun result = run({chunk(R"({"role":"assistant","content":"Hel"})"),
                                chunk(R"({"content":"lo\n"})", R"("stop")"), kDone});
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.types(),
            (std::vector<std::string>{"response.created", "response.in_progress",
                                      "response.output_item.added", "response.content_part.added",
                                      "response.output_text.delta", "response.output_text.delta",
                                      "response.output_text.done", "response.content_part.done",
                                      "response.output_item.done", "response.completed"}));
  // The start response takes id and created_at from the first chunk, with empty output, null usage
  // and store false.
  EXPECT_TRUE(
      platform::json_equal(result.events[0]["response"],
                           parse_fixture(R"({"created_at": 1, "error": null, "id": "chatcmpl-1",
          "incomplete_details": null, "model": "m", "object": "response", "output": [],
          "status": "in_progress", "store": false, "usage": null})")));
  // The done event carries the joined deltas, "Hel" + "lo\n".
  EXPECT_EQ(result.first("response.output_text.done")["text"], "Hello\n");
  EXPECT_EQ(result.response()["output"][0]["status"], "completed");
  // [DONE] after a finish reason makes the writer terminal.
  EXPECT_TRUE(result.writer.terminal);
}

TEST(ResponsesEventWriter, UpstreamErrorChunksEndTheStreamAsAnErrorEvent) {
  struct Case {
    const char* chunk;
    const char* event;
  };
  // The cases fix how the code is chosen: a textual error code first, then the type, then
  // "upstream_error". A code of 5 is not text and gives way to type "t". Without a message, the
  // message is the compact JSON of the error value, so "boom" becomes "\"boom\"". error_details is
  // copied when present, even as null, and left out otherwise. A missing param becomes null. Each
  // event is number 0, since no start events precede it.
  const Case cases[] = {
      {R"({"error":{"message":"rate limited","code":"rate_limit_exceeded","param":null},
           "error_details":null})",
       R"({"code":"rate_limit_exceeded","error_details":null,"message":"rate limited",
           "param":null,"sequence_number":0,"type":"error"})"},
      {R"({"error":"boom"})",
       R"({"code":"upstream_error","message":"\"boom\"","param":null,"sequence_number":0,
           "type":"error"})"},
      {R"({"error":{"type":"server_error"}})",
       R"({"code":"server_error","message":"{\"type\":\"server_error\"}","param":null,
           "sequence_number":0,"type":"error"})"},
      {R"({"error":{"message":"m","code":5,"type":"t","param":"p"},
           "error_details":{"retryable":false}})",
       R"({"code":"t","error_details":{"retryable":false},"message":"m","param":"p",
           "sequence_number":0,"type":"error"})"},
      // A textual code names the failure more precisely than its type.
      {R"({"error":{"message":"slow down","code":"rate_limit_exceeded","type":"requests"}})",
       R"({"code":"rate_limit_exceeded","message":"slow down","param":null,"sequence_number":0,
           "type":"error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    // Compacting removes the line feeds the case text holds.
    std::string payload = platform::to_compact(parse_fixture(c.chunk));
    // The two [DONE] frames after the error add no events and no failure.
    const StreamRun result = run({event(payload), kDone, kDone});
    ASSERT_FALSE(result.error) << *result.error;
    ASSERT_EQ(result.events.size(), 1u);
    EXPECT_TRUE(platform::json_equal(result.events[0], parse_fixture(c.event)))
        << platform::to_compact(result.events[0]);
    EXPECT_TRUE(result.writer.terminal);
  }
  // A chat chunk after an upstream error, though, is refused.
  EXPECT_EQ(error_of({event(R"({"error":{"message":"x"}})"), chunk(R"({"content":"a"})")}),
            "Chat event after terminal marker");
  // An "error" holding null is an ordinary chunk.
  const StreamRun ordinary = run({event(R"({"id":"c","error":null,"choices":[]})")});
  // Its empty choices open nothing, so only the two start events come out.
  EXPECT_EQ(ordinary.types(),
            (std::vector<std::string>{"response.created", "response.in_progress"}));
}

TEST(ResponsesEventWriter, RefusesWhatIsNotOneChatChoiceStream) {
  struct Case {
    std::vector<std::string> reads;
    const char* error;
  };
  // The first chunk must carry a string id, but a later chunk may lack one: the sixth case fails
  // only on choices. There must be exactly one choice, and its index, when given, must be the
  // integer 0, so 1, null and 0.0 are refused. [DONE] before any finish_reason fails, and text
  // that is not JSON or not UTF-8 fails at the SSE layer.
  const Case cases[] = {
      {{kDone}, "Chat stream ended without finish_reason"},
      {{chunk(R"({"content":"a"})"), kDone}, "Chat stream ended without finish_reason"},
      {{event(R"({"choices":[]})")}, "id must be a string"},
      {{event(R"([1])")}, "id must be a string"},
      {{event(R"({"id":"c"})")}, "choices must be an array"},
      {{event(R"({"id":"c","choices":[]})"), event("[]")}, "choices must be an array"},
      {{event(R"({"id":"c","choices":[{"delta":{}},{"delta":{}}]})")},
       "Responses requires one streamed chat choice"},
      {{event(R"({"id":"c","choices":[{"index":1,"delta":{}}]})")},
       "Responses requires choice index zero"},
      {{event(R"({"id":"c","choices":[{"index":null,"delta":{}}]})")},
       "Responses requires choice index zero"},
      {{event(R"({"id":"c","choices":[{"index":0.0,"delta":{}}]})")},
       "Responses requires choice index zero"},
      {{event("{")}, "Invalid chat SSE: "},
      {{"data: {\"id\":\"\xff\"}\n\n"}, "Invalid UTF-8 SSE frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reads.back());
    const StreamRun result = run(c.reads);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(result.error->starts_with(c.error)) << *result.error;
    // A refused stream never leaves the writer terminal.
    EXPECT_FALSE(result.writer.terminal);
  }
}

TEST(ResponsesEventWriter, KeepsTheStartUsageAndFinishReasonTheChunksGive) {
  const StreamRun result = run({event(R"({"id":"c","choices":[{"delta":{"content":"a"}}]})"),
                                event(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"),
                                event(R"({"choices":[{"delta":{},"finish_reason":null}]})"),
                                event(R"({"choices":[],"usage":{"prompt_tokens":2,
                                   "completion_tokens":1}})"),
                                event(R"({"choices":[],"usage":null})")});
  ASSERT_FALSE(result.error) << *result.error;
  // The first chunk has no created, so created_at is null.
  EXPECT_TRUE(result.events[0]["response"]["created_at"].is_null());
  // The later chunks add only state, no events.
  EXPECT_EQ(result.events.size(), 5u);  // the start events, the item, its part and one delta
  // A later finish_reason of null leaves "stop" in place, and a later usage of null leaves the
  // earlier usage, kept as given and printed in key order.
  EXPECT_EQ(result.writer.finish_reason, "stop");
  EXPECT_EQ(platform::to_compact(result.writer.usage),
            R"({"completion_tokens":1,"prompt_tokens":2})");
}

TEST(ResponsesEventWriter, FailedFeedDeliversNothingButUsesUpItsNumbers) {
  ResponsesEventWriter writer("m", ToolWireMap(), std::nullopt);
  auto failed = chat_chunk_to_response_events(
      writer, chunk(R"({"content":"a"})") + chunk(R"({"content":"b"})") + event("nope"));
  ASSERT_FALSE(failed);
  // All three events come in one read and the third fails to parse. The frames already made for
  // the first two are not returned, yet a frame made afterwards takes its number from the writer's
  // counter, which went on counting through them.
  EXPECT_TRUE(failed.error().starts_with("Invalid chat SSE: ")) << failed.error();
  // Five events for the first chunk and one for the second were numbered and dropped.
  EXPECT_EQ(frame_data(frame_sequenced_event(writer, Json{{"type", "error"}}))["sequence_number"],
            6);
}

TEST(ResponsesEventWriter, BytesEndingInsideAnEventWait) {
  ResponsesEventWriter writer("m", ToolWireMap(), std::nullopt);
  const std::string whole = chunk(R"({"content":"a"})");
  // The first 30 bytes hold no complete frame, so nothing comes out and all of them wait in
  // sse_buffer.
  auto first = chat_chunk_to_response_events(writer, whole.substr(0, 30));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(writer.sse_buffer, whole.substr(0, 30));
  auto rest = chat_chunk_to_response_events(writer, whole.substr(30));
  ASSERT_TRUE(rest);
  // The rest completes the frame, giving the five events of a first text chunk, and empties the
  // buffer.
  EXPECT_EQ(rest->size(), 5u);
  EXPECT_TRUE(writer.sse_buffer.empty());
}

TEST(ResponsesEventWriter, AnEventThatNeverEndsStopsAtTheCap) {
  ResponsesEventWriter writer("m", ToolWireMap(), std::nullopt);
  // Opens a data line, then adds 1 MiB of "a" per read with no blank line. The loop stops at the
  // first failure, which must come before 40 MiB and carry the exact cap message.
  const std::string piece(1u << 20, 'a');
  auto fed = chat_chunk_to_response_events(writer, "data: ");
  for (int i = 0; i < 40 && fed; ++i) fed = chat_chunk_to_response_events(writer, piece);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "SSE frame exceeds 32 MiB");
}

TEST(ResponsesEventWriter, MessagePartsOpenInTheOrderTheStreamGivesThem) {
  // An empty content delta opens no message.
  const StreamRun empty = run({chunk(R"({"content":""})")});
  EXPECT_EQ(empty.events.size(), 2u);  // only the start events

  // A refusal after text becomes a second part of the same message at content_index 1. It is
  // announced with an empty refusal before its delta.
  const StreamRun text_first = run({chunk(R"({"content":"a"})"), chunk(R"({"refusal":"no"})")});
  const Json& text_part = text_first.first("response.content_part.added");
  EXPECT_EQ(text_first.events.back()["type"], "response.refusal.delta");
  EXPECT_EQ(text_first.events[text_first.events.size() - 2]["content_index"], 1);
  EXPECT_EQ(text_first.events[text_first.events.size() - 2]["part"],
            parse_fixture(R"({"refusal":"","type":"refusal"})"));
  EXPECT_EQ(text_part["content_index"], 0);

  const StreamRun refusal_first = run(
      {chunk(R"({"refusal":"no"})"), chunk(R"({"content":"a"})"), chunk("{}", R"("stop")"), kDone});
  ASSERT_FALSE(refusal_first.error) << *refusal_first.error;
  EXPECT_EQ(refusal_first.first("response.refusal.done")["content_index"], 0);
  EXPECT_EQ(refusal_first.first("response.output_text.done")["content_index"], 1);
  EXPECT_EQ(platform::to_compact(refusal_first.response()["output"][0]["content"]),
            R"([{"refusal":"no","type":"refusal"},)"
            R"({"annotations":[],"text":"a","type":"output_text"}])");
}

TEST(ResponsesEventWriter, ItemsTakeOutputIndexesInTheOrderTheyOpen) {
  const StreamRun reasoning_first =
      run({chunk(R"({"reasoning_content":"think"})"), chunk(R"({"reasoning_content":"ing"})"),
           chunk(R"({"content":"a"})", R"("stop")"), kDone});
  ASSERT_FALSE(reasoning_first.error) << *reasoning_first.error;
  // Opening the message does not close the reasoning item. Both stay open until [DONE], where they
  // close in output index order, reasoning first.
  EXPECT_EQ(reasoning_first.types(),
            (std::vector<std::string>{
                "response.created", "response.in_progress", "response.output_item.added",
                "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
                "response.reasoning_summary_text.delta", "response.output_item.added",
                "response.content_part.added", "response.output_text.delta",
                "response.reasoning_summary_text.done", "response.reasoning_summary_part.done",
                "response.output_item.done", "response.output_text.done",
                "response.content_part.done", "response.output_item.done", "response.completed"}));
  // The reasoning item took output index 0 and the message 1.
  EXPECT_EQ(reasoning_first.events[2]["output_index"], 0);
  EXPECT_EQ(reasoning_first.events[6]["output_index"], 1);
  EXPECT_EQ(reasoning_first.first("response.reasoning_summary_text.done")["text"], "thinking");
  // The part-done event is number 10. Before it come created, in_progress, two reasoning opening
  // events, two deltas, three message events and the summary text done.
  EXPECT_EQ(platform::to_compact(reasoning_first.first("response.reasoning_summary_part.done")),
            R"({"item_id":"chatcmpl-1_reasoning","output_index":0,"part":{"text":"thinking",)"
            R"("type":"summary_text"},"sequence_number":10,"summary_index":0,)"
            R"("type":"response.reasoning_summary_part.done"})");

  // Text and reasoning in one delta open the message first; it then closes first and leads the
  // final output, although the whole-reply conversion puts reasoning first.
  const StreamRun together =
      run({chunk(R"({"reasoning_content":"r","content":"a"})", R"("stop")"), kDone});
  ASSERT_FALSE(together.error) << *together.error;
  // Events 2 to 4 are the message item, its part and the text delta. The reasoning item and its
  // summary part follow at 5 and 6, its delta at 7, and the message's text closes at 8.
  EXPECT_EQ(together.events[2]["item"]["type"], "message");
  EXPECT_EQ(together.events[2]["output_index"], 0);
  EXPECT_EQ(together.events[5]["item"]["type"], "reasoning");
  EXPECT_EQ(together.events[5]["output_index"], 1);
  EXPECT_EQ(together.events[8]["type"], "response.output_text.done");
  const Json& output = together.response()["output"];
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0]["type"], "message");
  EXPECT_EQ(output[1]["type"], "reasoning");
}

TEST(ResponsesEventWriter, ProviderReasoningIsSealedOnlyWithAKey) {
  const std::vector<std::string> reads = {
      chunk(R"({"provider_content":{"protocol":"anthropic","index":0,
               "part":{"type":"thinking","thinking":"t"}}})"),
      chunk(R"({"provider_content":{"protocol":"anthropic","index":0,"signature":"s1"}})"),
      chunk(R"({"provider_content":{"protocol":"anthropic","index":0,"signature":"s2"}})"),
      chunk(R"({"content":"a"})", R"("stop")"), kDone};

  const StreamRun without_key = run(reads);
  ASSERT_FALSE(without_key.error) << *without_key.error;
  // Without a key the provider parts give no item, so the message is the first item and the only
  // output.
  EXPECT_EQ(without_key.events[2]["item"]["type"], "message");
  EXPECT_EQ(without_key.response()["output"].size(), 1u);

  const StreamRun with_key = run(reads, {}, request_key());
  ASSERT_FALSE(with_key.error) << *with_key.error;
  // With a key, the provider part opens a reasoning item at once but sends no summary events. At
  // [DONE] that item closes first, being at output index 0.
  EXPECT_EQ(
      with_key.types(),
      (std::vector<std::string>{
          "response.created", "response.in_progress", "response.output_item.added",
          "response.output_item.added", "response.content_part.added", "response.output_text.delta",
          "response.output_item.done", "response.output_text.done", "response.content_part.done",
          "response.output_item.done", "response.completed"}));
  // The reasoning has an empty summary, and its encrypted_content must open with the same key. The
  // two signatures for part 0 are joined in order onto that part.
  const Json& reasoning = with_key.response()["output"][0];
  EXPECT_EQ(reasoning["summary"], Json::array());
  auto opened = open_replay_envelope(request_key(), reasoning.value("encrypted_content", ""));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(platform::to_compact(*opened),
            R"({"provider_content":{"parts":[{"signature":"s1s2","thinking":"t",)"
            R"("type":"thinking"}],"protocol":"anthropic"}})");

  // A new part for an index drops the signature gathered for the old one; a null part takes one.
  const StreamRun replaced =
      run({chunk(R"({"provider_content":{"protocol":"p","index":0,"part":{}}})"),
           chunk(R"({"provider_content":{"protocol":"p","index":0,
                                     "signature":"s"}})"),
           chunk(R"({"provider_content":{"protocol":"p","index":0,
                                     "part":{"n":2}}})"),
           chunk(R"({"provider_content":{"protocol":"p","index":3,
                                     "part":null,"signature":"x"}})")});
  ASSERT_FALSE(replaced.error) << *replaced.error;
  // The second part for index 0 replaced the first, together with its signature "s". Index 3, with
  // a null part, got an object holding only its signature.
  EXPECT_EQ(platform::to_compact(replaced.writer.replay_parts.at(0)), R"({"n":2})");
  EXPECT_EQ(platform::to_compact(replaced.writer.replay_parts.at(3)), R"({"signature":"x"})");

  struct Case {
    const char* second;
    const char* error;
  };
  // Each case follows a first part under protocol "p" at index 0, with the key given. A
  // provider_content that is not an object fails as a bad protocol. The index must be a
  // non-negative integer, so 1.0 is refused too. A signature needs an earlier part at its index,
  // must be text, and needs that part to be an object.
  const Case cases[] = {
      {R"({"protocol":"q","index":1,"part":{}})", "Native replay protocol changed midstream"},
      {R"({"protocol":5,"index":1,"part":{}})", "protocol must be a string"},
      {R"("anthropic")", "protocol must be a string"},
      {R"({"protocol":"p","index":-1,"part":{}})", "Native replay part lacks index"},
      {R"({"protocol":"p","index":1.0,"part":{}})", "Native replay part lacks index"},
      {R"({"protocol":"p","index":7,"signature":"s"})",
       "Native replay signature lacks original part"},
      {R"({"protocol":"p","index":0,"signature":5})", "Native replay signature must be text"},
      {R"({"protocol":"p","index":2,"part":[1],"signature":"s"})",
       "Native replay signature requires an object part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    const StreamRun result =
        run({chunk(R"({"provider_content":{"protocol":"p","index":0,"part":{}}})"),
             chunk(std::string(R"({"provider_content":)") + c.second + "}")},
            {}, request_key());
    EXPECT_EQ(result.error.value_or("no failure"), c.error);
  }
  const StreamRun same_protocol =
      run({chunk(R"({"provider_content":{"protocol":"p","index":0,"part":{}}})"),
           chunk(R"({"provider_content":{"protocol":"p","index":1,"part":{}}})")},
          {}, request_key());
  // A second index under the same protocol opens no second item.
  EXPECT_FALSE(same_protocol.error);
  EXPECT_EQ(same_protocol.events.size(), 3u);  // the start events and one reasoning item
}

ToolWireMap tools_with(std::string_view namespace_name, std::string_view name, ToolKind kind) {
  // Registers one tool in a fresh map; a refused registration is a non-fatal failure.
  ToolWireMap tools;
  EXPECT_TRUE(map_tool_wire_names(tools, namespace_name, name, kind));
  return tools;
}

std::string tool_delta(std::string_view calls) {
  return chunk(R"({"tool_calls":)" + std::string(calls) + "}");
}

TEST(ResponsesEventWriter, ToolCallsAreAnnouncedOnceIdNameAndArgumentsAreKnown) {
  // The first two deltas build id "call_" + "1" and name "sh" + "ell". The third repeats the id
  // and gives an empty name and a null type, all accepted. The fourth's null arguments add
  // nothing.
  const StreamRun result = run({tool_delta(R"([{"index":0,"id":"call_","type":"function",
                                        "function":{"name":"sh","arguments":""}}])"),
                                tool_delta(R"([{"index":0,"id":"1","function":{"name":"ell",
                                        "arguments":"{\"a\""}}])"),
                                tool_delta(R"([{"index":0,"id":"call_1","type":null,
                                        "function":{"name":"","arguments":":1}"}}])"),
                                tool_delta(R"([{"index":0,"function":{"arguments":null}}])")});
  ASSERT_FALSE(result.error) << *result.error;
  // The call is announced as event 2, when its first arguments arrive, with empty arguments. A
  // delta event follows for each non-empty piece.
  ASSERT_EQ(result.events.size(), 5u);
  EXPECT_EQ(platform::to_compact(result.events[2]),
            R"({"item":{"arguments":"","call_id":"call_1","id":"fc_call_1","name":"shell",)"
            R"("status":"in_progress","type":"function_call"},"output_index":0,)"
            R"("sequence_number":2,"type":"response.output_item.added"})");
  EXPECT_EQ(result.events[3]["delta"], "{\"a\"");
  EXPECT_EQ(result.events[4]["delta"], ":1}");
  EXPECT_EQ(result.events[4]["item_id"], "fc_call_1");

  // Two calls in one delta take output indexes in their order; null and non-arrays are skipped.
  const StreamRun two = run({tool_delta(R"([{"index":1,"id":"b","function":{"name":"g"}},
                                      {"index":0,"id":"a","function":{"name":"f"}}])"),
                             tool_delta("null"), tool_delta("{}")});
  ASSERT_FALSE(two.error) << *two.error;
  // Output indexes follow the calls' order within the delta, not their call index, and are taken
  // as soon as a call is seen, before any arguments.
  EXPECT_EQ(two.writer.tool_calls.at(1).output_index, 0u);
  EXPECT_EQ(two.writer.tool_calls.at(0).output_index, 1u);
  EXPECT_EQ(two.writer.next_output_index, 2u);

  // A namespaced function's item gets the client's identity; its deltas carry no name.
  const StreamRun named =
      run({tool_delta(R"([{"index":0,"id":"c","function":{"name":")" +
                      tool_wire_name("ns", "read") + R"(","arguments":"{"}}])")},
          tools_with("ns", "read", ToolKind::kFunction));
  ASSERT_FALSE(named.error) << *named.error;
  EXPECT_EQ(named.events[2]["item"]["name"], "read");
  EXPECT_EQ(named.events[2]["item"]["namespace"], "ns");
  EXPECT_EQ(platform::to_compact(named.events[3]),
            R"({"delta":"{","item_id":"fc_c","output_index":0,"sequence_number":3,)"
            R"("type":"response.function_call_arguments.delta"})");
}

TEST(ResponsesEventWriter, RefusesToolDeltasThatCannotBeFollowed) {
  const std::string started =
      tool_delta(R"([{"index":0,"id":"c","function":{"name":"f","arguments":"{"}}])");
  struct Case {
    std::vector<std::string> reads;
    const char* error;
  };
  // Once arguments have begun, a different id or name is refused. An index that is missing,
  // negative or on a non-object entry fails alike. Only function deltas are taken, and arguments
  // must be text. In the last case the call has an id and a name but no arguments when the finish
  // and [DONE] arrive.
  const Case cases[] = {
      {{started, tool_delta(R"([{"index":0,"id":"d"}])")},
       "Function call ID changed after arguments began"},
      {{started, tool_delta(R"([{"index":0,"function":{"name":"g"}}])")},
       "Function name changed after arguments began"},
      {{tool_delta(R"([{"id":"c"}])")}, "Tool delta is missing index"},
      {{tool_delta(R"([{"index":-1}])")}, "Tool delta is missing index"},
      {{tool_delta(R"([5])")}, "Tool delta is missing index"},
      {{tool_delta(R"([{"index":0,"type":"custom"}])")},
       "Only function tool deltas are representable"},
      {{tool_delta(R"([{"index":0,"function":{"arguments":5}}])")},
       "Function argument delta must be a string"},
      {{tool_delta(R"([{"index":0,"id":"c","function":{"name":"f"}}])"), chunk("{}", R"("stop")"),
        kDone},
       "Function call ended without ID or name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reads.back());
    EXPECT_EQ(error_of(c.reads), c.error);
  }
  // The same id or name again after the start, or an empty one, is accepted.
  EXPECT_EQ(error_of({started, tool_delta(R"([{"index":0,"id":"c","function":{"name":"f"}}])"),
                      tool_delta(R"([{"index":0,"id":"","function":{"name":""}}])")}),
            "no failure");
}

TEST(ResponsesEventWriter, CustomToolInputGoesOutOnlyWhenComplete) {
  // The custom tool's wire name is made with an empty namespace.
  const std::string wire = tool_wire_name("", "apply_patch");
  const ToolWireMap tools = tools_with("", "apply_patch", ToolKind::kCustom);
  const auto piece = [&](std::string_view arguments) {
    // Each piece of arguments is a JSON string literal; the pieces are joined into the call's
    // arguments text.
    return tool_delta(R"([{"index":0,"id":"c","function":{"name":")" + wire + R"(","arguments":)" +
                      std::string(arguments) + "}}]");
  };
  // The two pieces join to {"input":""}. No delta events go out, and the done event carries that
  // input with no arguments member.
  const StreamRun empty =
      run({piece(R"("{\"input\":")"), piece(R"("\"\"}")"), chunk("{}", R"("stop")"), kDone}, tools);
  ASSERT_FALSE(empty.error) << *empty.error;
  EXPECT_EQ(empty.types(), (std::vector<std::string>{
                               "response.created", "response.in_progress",
                               "response.output_item.added", "response.custom_tool_call_input.done",
                               "response.output_item.done", "response.completed"}));
  EXPECT_EQ(empty.events[3]["input"], "");
  EXPECT_FALSE(empty.events[3].contains("arguments"));

  // Arguments whose input is not a string fail the run.
  EXPECT_EQ(run({piece(R"("{\"input\":1}")"), chunk("{}", R"("stop")"), kDone}, tools)
                .error.value_or("no failure"),
            "input must be a string");
}

TEST(ResponsesEventWriter, CutOffReplyEndsIncompleteWithTheTruncatedArguments) {
  // finish_reason "length" ends the response as incomplete for max_output_tokens. The call keeps
  // its cut-off arguments and is marked incomplete.
  const StreamRun result =
      run({tool_delta(R"([{"index":0,"id":"c","function":{"name":"f","arguments":"{\"a"}}])"),
           chunk("{}", R"("length")"), kDone});
  ASSERT_FALSE(result.error) << *result.error;
  const Json& last = result.events.back();
  EXPECT_EQ(last["type"], "response.incomplete");
  EXPECT_EQ(last["response"]["incomplete_details"],
            parse_fixture(R"({"reason":"max_output_tokens"})"));
  EXPECT_EQ(last["response"]["output"][0]["status"], "incomplete");
  EXPECT_EQ(last["response"]["output"][0]["arguments"], "{\"a");
  EXPECT_EQ(result.first("response.function_call_arguments.done")["arguments"], "{\"a");
}

TEST(ResponsesEventWriter, ToolCallReservedBeforeTheMessageClosesFirst) {
  // The call takes output index 0 on its first delta, before the message opens at 1. Its arguments
  // arrive later, yet it still closes at index 0 and leads the final output.
  const StreamRun result = run({tool_delta(R"([{"index":0,"id":"c","function":{"name":"f"}}])"),
                                chunk(R"({"content":"a"})"),
                                tool_delta(R"([{"index":0,"function":{"arguments":"{}"}}])"),
                                chunk("{}", R"("tool_calls")"), kDone});
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.first("response.function_call_arguments.done")["output_index"], 0);
  EXPECT_EQ(result.first("response.output_item.done")["item"]["type"], "function_call");
  const Json& output = result.response()["output"];
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0]["type"], "function_call");
  EXPECT_EQ(output[1]["type"], "message");
}

TEST(ResponsesEventWriter, CallsSharingAnIdEachCloseAtTheirOwnIndex) {
  // Both calls share id "c". Each is closed by its own call index, so the second does not take
  // over the first's item.
  const StreamRun result =
      run({tool_delta(R"([{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}},
                          {"index":1,"id":"c","function":{"name":"g","arguments":"{\"x\":1}"}}])"),
           chunk("{}", R"("tool_calls")"), kDone});
  ASSERT_FALSE(result.error) << *result.error;
  std::vector<std::string> closed;
  for (const Json& e : result.events) {
    if (e["type"] == "response.output_item.done") {
      // The index dumped, followed by the name, e.g. "0f".
      closed.push_back(e["output_index"].dump() + e["item"]["name"].get<std::string>());
    }
  }
  EXPECT_EQ(closed, (std::vector<std::string>{"0f", "1g"}));
  const Json& output = result.response()["output"];
  ASSERT_EQ(output.size(), 2u);
  EXPECT_EQ(output[0]["name"], "f");
  EXPECT_EQ(output[1]["name"], "g");
  EXPECT_EQ(output[1]["arguments"], "{\"x\":1}");
}

TEST(ResponsesEventWriter, SurvivesExtremeIndexesManyCallsAndDeepParts) {
  // The largest 64-bit index is accepted; one more does not fit and counts as missing.
  const StreamRun far = run({tool_delta(R"([{"index":18446744073709551615,"id":"c",
                                      "function":{"name":"f","arguments":"{}"}}])"),
                             chunk("{}", R"("tool_calls")"), kDone});
  EXPECT_FALSE(far.error) << *far.error;
  EXPECT_EQ(error_of({tool_delta(R"([{"index":18446744073709551616}])")}),
            "Tool delta is missing index");

  std::string calls = "[";
  for (int i = 0; i < 3000; ++i) {
    calls += (i ? "," : "") + std::string(R"({"index":)") + std::to_string(i) + R"(,"id":"c)" +
             std::to_string(i) + R"(","function":{"name":"f","arguments":"{}"}})";
  }
  // 3000 calls in one delta, each with an id, a name and arguments.
  const StreamRun many = run({tool_delta(calls + "]"), chunk("{}", R"("tool_calls")"), kDone});
  ASSERT_FALSE(many.error) << *many.error;
  EXPECT_EQ(many.response()["output"].size(), 3000u);
  // Two start events; per call an added item and one arguments delta; per call an arguments done
  // and an item done at [DONE]; and one completed event: 12003 in all.
  EXPECT_EQ(many.events.size(), 2u + 2 * 3000 + 2 * 3000 + 1);

  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // With a key, a part nested 100 arrays deep is kept.
  const StreamRun nested =
      run({chunk(R"({"provider_content":{"protocol":"p","index":0,"part":)" + deep + "}}")}, {},
          request_key());
  EXPECT_FALSE(nested.error) << *nested.error;
  const std::string deeper = std::string(5000, '[') + std::string(5000, ']');
  // At 5000 levels the chunk's JSON is refused, so the read fails as invalid chat SSE.
  const StreamRun too_deep =
      run({chunk(R"({"provider_content":{"protocol":"p","index":0,"part":)" + deeper + "}}")});
  ASSERT_TRUE(too_deep.error);
  EXPECT_TRUE(too_deep.error->starts_with("Invalid chat SSE: ")) << *too_deep.error;
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
