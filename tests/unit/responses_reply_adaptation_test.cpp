// The router's chat-form reply as a Responses client receives it: the capabilities header, whole
// and streamed successes, successes that cannot be converted, the restated context overflow, and
// the failures that pass through untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "responses_protocol/reply_adaptation.hpp"
#include "responses_protocol/request_intake.hpp"
#include "support/build_paths.hpp"
#include "support/fixtures.hpp"
#include "support/headers.hpp"
#include "support/replay_keys.hpp"
#include "support/scripted_reply.hpp"

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Headers;
using platform::HttpReply;
using platform::Json;
using platform::StreamStep;
using testing::header_or_absent;
using testing::kAbsentHeader;
using testing::parse_fixture;
using testing::Pulled;
using testing::ScriptedReply;
using testing::ScriptStep;

// Used below as the function name of a tool call whose arguments lack the expected envelope, so
// the conversion must refuse them by naming the unexpected field.
constexpr std::string_view kApplyPatchWire =
    "gfd_6e244246ab8601729bf354387e75f5b64dccf4b92c955d221e5d02f075d4";
// The overflow wording the adapter recognises: 300 requested tokens against 200 available becomes
// input_tokens 300 and max_context_tokens 200 in the restated error.
constexpr std::string_view kOverflowMessage =
    "request (300 tokens) exceeds the available context size (200 tokens), try increasing it";
// The completion-state fragment every protocol error carries after its "error" member; tests
// splice it between braces, so it must stay a bare member list without enclosing braces.
constexpr std::string_view kUnknownCompletion =
    R"("error_details":{"completion_state":"unknown","retryable":false})";

// Reads a fixture from the source tree and flags an empty read, since an empty fixture would make
// the golden comparisons pass or fail for the wrong reason.
std::string fixture_text(const std::string& name) {
  const std::string text =
      testing::read_text_file(testing::pellorin_source_dir() + "/tests/fixtures/responses/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// What a router reply carries besides its body: a length and coding that stop being true once
// the body changes, a diagnostic and a retry hint that must survive.
Headers router_headers() {
  // The 999 length is deliberately false for every body, so any reply that kept it would be caught
  // by the header comparisons.
  return {{"content-type", "application/json"},
          {"content-length", "999"},
          {"content-encoding", "identity"},
          {"x-router-model", "upstream-model"},
          {"x-should-retry", "true"}};
}

// The headers every adapted reply is expected to keep: the router's set minus length and coding,
// order otherwise unchanged.
Headers without_length_and_coding(Headers headers) {
  headers.remove("content-length");
  headers.remove("content-encoding");
  return headers;
}

// A router reply whose body is already a whole string, for the string-body path of the adapter.
HttpReply router_reply(unsigned status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.headers = router_headers();
  reply.body = std::move(body);
  return reply;
}

// A router reply whose body is pulled step by step from a script; a fresh trace is made when the
// caller does not want to observe pulls or destruction.
HttpReply router_reply(unsigned status, std::vector<ScriptStep> steps,
                       std::shared_ptr<ScriptedReply::Trace> trace = nullptr) {
  HttpReply reply;
  reply.status = status;
  reply.headers = router_headers();
  if (!trace) trace = std::make_shared<ScriptedReply::Trace>();
  reply.body = std::make_unique<ScriptedReply>(std::move(steps), nullptr, std::move(trace));
  return reply;
}

// The body as a client reads it: a whole body is one frame.
Pulled read_body(HttpReply& reply) {
  // The third field is zero for a whole body, which involves no pulling.
  if (!reply.is_stream()) return Pulled{{reply.text()}, std::nullopt, 0};
  // Pulls the stream to its end, using the current time as the deadline of each pull.
  return testing::pull_until_end(*std::get<platform::ReplyStreamPtr>(reply.body),
                                 [] { return std::chrono::steady_clock::now(); });
}

// The streamed message after the check is evaluated only when the check fails, so the error is
// dereferenced only when it is set.
std::string body_text(HttpReply& reply) {
  const Pulled pulled = read_body(reply);
  EXPECT_FALSE(pulled.error) << *pulled.error;
  return pulled.bytes();
}

// The data of the last event of an event stream text.
Json last_event_data(std::string_view events) {
  // Frames end in a blank line, so the last "data: " line starts after the last newline that
  // precedes "data: ".
  const std::size_t at = events.rfind("\ndata: ");
  if (at == std::string_view::npos || !events.ends_with("\n\n")) {
    ADD_FAILURE() << "no event frame at the end";
    return Json();
  }
  // Skips the 7 characters of "\ndata: " and drops the closing "\n\n": in "event: x\ndata: {}\n\n"
  // (19 bytes) the match is at 8, giving substr(15, 2), which is "{}".
  return parse_fixture(events.substr(at + 7, events.size() - at - 9));
}

// A whole chat completion of one function call under `name` with `arguments`.
std::string tool_call_completion(std::string_view name, std::string_view arguments) {
  // Builds a single-choice completion with finish_reason "tool_calls", the smallest shape that
  // reaches the tool-argument conversion.
  Json call = Json::object();
  call["id"] = "call_1";
  call["type"] = "function";
  call["function"] = Json{{"name", name}, {"arguments", arguments}};
  Json message = Json::object();
  message["role"] = "assistant";
  message["tool_calls"] = Json::array({call});
  Json choice = Json::object();
  choice["index"] = 0;
  choice["finish_reason"] = "tool_calls";
  choice["message"] = message;
  Json completion = Json::object();
  completion["id"] = "chatcmpl-1";
  completion["created"] = 1;
  completion["choices"] = Json::array({choice});
  return platform::to_compact(completion);
}

// Each test gets the tool map from converting the agent-turn request, so replies are adapted
// against the same tools the request declared.
class ReplyAdaptationTest : public ::testing::Test {
 protected:
  ReplyAdaptationTest() {
    Json request = parse_fixture(fixture_text("agent_turn.json"));
    request["tools"].erase(request["tools"].size() - 1);  // the built-in tool is refused
    // The converted pair's second member is the tool wire map; on failure the map stays empty and
    // the failed expectation reports why.
    auto converted = responses_request_to_chat(request, nullptr);
    EXPECT_TRUE(converted) << converted.error();
    if (converted) tools_ = converted->second;
  }

  // The model name given here, not the router's, is the one expected in converted responses;
  // with_key decides whether a replay key is passed and so which capability list is announced.
  HttpReply adapt(HttpReply reply, bool stream, bool with_key = true) {
    std::optional<ReplayKey> key;
    if (with_key) key = testing::test_replay_key();
    return adapt_router_reply(std::move(reply), "agent-model", tools_, stream, std::move(key),
                              cancel_, clock_);
  }

  // Shared by every adapt call of a test; cancelling it affects all later adaptations in that
  // test.
  platform::CancelToken cancel_;
  // A manual clock, so the stamps in a streamed failed response are known: advancing it by
  // 123456789 ns shows up in the response id.
  platform::ManualClock clock_;
  ToolWireMap tools_;
  const std::string completion_ = fixture_text("agent_turn_completion.json");
  const std::string chat_stream_ = fixture_text("agent_turn_stream.sse");
  const std::string golden_events_ = fixture_text("agent_turn_events.sse");
};

TEST_F(ReplyAdaptationTest, OnlySuccessesAnnounceTheirCapabilitiesOnce) {
  // Pins both capability list lengths so any change to either list is noticed here.
  EXPECT_EQ(kPlainCapabilities.size(), 240u);
  EXPECT_EQ(kReplayCapabilities.size(), 294u);
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    bool stream;
    bool with_key;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"whole, with a key", 200, completion_, false, true, kReplayCapabilities},
      {"whole, without a key", 200, completion_, false, false, kPlainCapabilities},
      {"streamed, with a key", 200, chat_stream_, true, true, kReplayCapabilities},
      {"streamed, without a key", 201, chat_stream_, true, false, kPlainCapabilities},
      {"a success that becomes 502", 200, "not json", false, true, kReplayCapabilities},
      {"a rejection", 400, R"({"error":{"message":"no"}})", false, true, kAbsentHeader},
      {"a context overflow, streamed", 400,
       R"({"error":{"message":")" + std::string(kOverflowMessage) + R"("}})", true, true,
       kAbsentHeader},
      {"a server failure", 500, R"({"error":{"message":"no"}})", true, true, kAbsentHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = router_reply(c.status, c.body);
    // Stale values are only planted on successes; failures are checked to carry no capabilities
    // header at all.
    if (c.status < 300) {
      // A list the router reply somehow carried already must not survive beside the new one.
      reply.headers.add(std::string(kCapabilitiesHeader), "stale");
      reply.headers.add(std::string(kCapabilitiesHeader), "stale too");
    }
    HttpReply adapted = adapt(std::move(reply), c.stream, c.with_key);
    EXPECT_EQ(header_or_absent(adapted.headers, kCapabilitiesHeader), c.expected);
    // Two stale values plus the new list must collapse to one value, never stack.
    EXPECT_LE(adapted.headers.get_all(kCapabilitiesHeader).size(), 1u);
  }
}

// The whole reply is exactly the object the streamed reply ends with, in whatever pieces the
// router's body arrives.
TEST_F(ReplyAdaptationTest, WholeSuccessIsTheResponseTheStreamEndsWith) {
  // The golden stream's final event holds the completed response that a whole reply must equal
  // byte for byte.
  const Json completed = last_event_data(golden_events_);
  ASSERT_EQ(completed["type"], "response.completed");
  const std::string expected = platform::to_compact(completed["response"]);

  // Splits the completion into 61-byte chunks and puts a pending step before the third, so the
  // adapter must wait and resume mid-JSON.
  std::vector<ScriptStep> pieces = testing::chunk_steps(completion_, 61);
  pieces.insert(pieces.begin() + 2, StreamStep::pending());
  pieces.emplace_back(StreamStep::end());
  auto trace = std::make_shared<ScriptedReply::Trace>();
  std::vector<HttpReply> inputs;
  inputs.push_back(router_reply(200, completion_));
  inputs.push_back(router_reply(200, std::move(pieces), trace));
  // The same completion as a whole string and as scripted pieces must give identical bodies and
  // headers.
  for (HttpReply& input : inputs) {
    SCOPED_TRACE(input.is_stream() ? "stream body" : "string body");
    // Without a stream the adapter reads the router body itself and answers with a whole body.
    HttpReply adapted = adapt(std::move(input), false);
    EXPECT_EQ(adapted.status, 200u);
    EXPECT_FALSE(adapted.is_stream());
    EXPECT_EQ(body_text(adapted), expected);
    Headers expected_headers = without_length_and_coding(router_headers());
    expected_headers.insert(std::string(kCapabilitiesHeader), std::string(kReplayCapabilities));
    EXPECT_EQ(adapted.headers.fields(), expected_headers.fields());
  }
  // Only the scripted input records into the trace; it must have been destroyed once the adapter
  // read its last step.
  EXPECT_TRUE(trace->destroyed) << "the router's body is let go once read";
}

TEST_F(ReplyAdaptationTest, UnconvertibleSuccessBecomesProtocolError) {
  // Builds the expected error body: the completion-state members plus an error with the given
  // message and type "protocol_error".
  const auto protocol_error = [](std::string_view message) {
    Json body = parse_fixture(std::string("{") + std::string(kUnknownCompletion) + "}");
    body["error"] = Json{{"message", message}, {"type", "protocol_error"}};
    return platform::to_compact(body);
  };
  struct Case {
    const char* name;
    std::vector<ScriptStep> body;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"not JSON",
                   {StreamStep::chunk("not json"), StreamStep::end()},
                   protocol_error("expected ident at line 1 column 2")});
  cases.push_back({"no choice",
                   {StreamStep::chunk(R"({"id":"c","choices":[]})"), StreamStep::end()},
                   protocol_error("Responses requires exactly one chat choice")});
  cases.push_back(
      {"a completion carrying an error",
       {StreamStep::chunk(R"({"error":{"message":"m"}})"), StreamStep::end()},
       std::string(R"({"error":{"message":"m"},)") + std::string(kUnknownCompletion) + "}"});
  cases.push_back(
      {"a custom tool input that is not its envelope",
       {StreamStep::chunk(tool_call_completion(kApplyPatchWire, R"({"x":1})")), StreamStep::end()},
       protocol_error("Unsupported Responses mapping field: x")});
  cases.push_back({"the body breaks off",
                   {StreamStep::chunk(completion_.substr(0, 40)),
                    StreamStep::error("Provider stream interrupted; completion unknown")},
                   protocol_error("Provider stream interrupted; completion unknown")});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply adapted = adapt(router_reply(200, std::move(c.body)), false);
    // Every unconvertible success is answered with 502, whatever the router's 200 said.
    EXPECT_EQ(adapted.status, 502u);
    EXPECT_EQ(body_text(adapted), c.expected);
    // The router's retry hint of "true" is replaced by a single "false", since the request's
    // outcome is unknown.
    EXPECT_EQ(adapted.headers.get_all("x-should-retry"), std::vector<std::string_view>{"false"});
    EXPECT_EQ(header_or_absent(adapted.headers, "content-type"), "application/json");
    EXPECT_EQ(header_or_absent(adapted.headers, kCapabilitiesHeader), kReplayCapabilities);
    EXPECT_EQ(header_or_absent(adapted.headers, "x-router-model"), "upstream-model");
    EXPECT_EQ(header_or_absent(adapted.headers, "content-length"), kAbsentHeader);
  }
}

// A streamed success is converted on the client's pulls, nothing before; a body already read
// whole is streamed the same.
TEST_F(ReplyAdaptationTest, StreamedSuccessBecomesTheGoldenEventStream) {
  auto trace = std::make_shared<ScriptedReply::Trace>();
  // 7-byte chunks split event lines and JSON at many points, so the converter must carry partial
  // input across pulls.
  std::vector<ScriptStep> pieces = testing::chunk_steps(chat_stream_, 7);
  pieces.emplace_back(StreamStep::end());
  std::vector<HttpReply> inputs;
  inputs.push_back(router_reply(200, std::move(pieces), trace));
  inputs.push_back(router_reply(200, chat_stream_));
  for (HttpReply& input : inputs) {
    SCOPED_TRACE(input.is_stream() ? "stream body" : "string body");
    // Only the first input records into the trace, so the count stays the same for the string body
    // as well.
    const std::size_t pulls_before = trace->pulls;
    HttpReply adapted = adapt(std::move(input), true);
    // Adapting a streamed reply must not pull from the router; conversion happens only while the
    // client reads.
    EXPECT_EQ(trace->pulls, pulls_before) << "nothing is read before the client pulls";
    EXPECT_EQ(adapted.status, 200u);
    EXPECT_EQ(header_or_absent(adapted.headers, "content-type"), "text/event-stream");
    // The event stream's length is unknown in advance, so no length or coding may be announced.
    EXPECT_EQ(header_or_absent(adapted.headers, "content-length"), kAbsentHeader);
    EXPECT_EQ(header_or_absent(adapted.headers, "content-encoding"), kAbsentHeader);
    ASSERT_TRUE(adapted.is_stream());
    const Pulled pulled = read_body(adapted);
    EXPECT_FALSE(pulled.error);
    EXPECT_EQ(pulled.bytes(), golden_events_);
    // The converted stream is delivered as 20 frames, one per pull, regardless of how the router's
    // bytes were chunked.
    EXPECT_EQ(pulled.frames.size(), 20u);
  }
}

TEST_F(ReplyAdaptationTest, ContextOverflowIsRestatedForResponsesClients) {
  // A router error whose message matches the overflow wording, with an upstream code, routing
  // details and a provider member that must all survive.
  const Json incoming = parse_fixture(R"({"error": {"code": "ctx", "message": ")" +
                                      std::string(kOverflowMessage) + R"(", "param": null},
      "error_details": {"code": "upstream_rejected", "completion_state": "rejected",
                        "http_status": 400, "retryable": false},
      "provider": "local"})");
  Json restated = incoming;
  // The restated error: the original code moves to upstream_code, the token counts come out of the
  // message, and the message itself is kept.
  restated["error"] = parse_fixture(R"({"code": "context_length_exceeded", "input_tokens": 300,
      "max_context_tokens": 200, "param": null, "type": "invalid_request_error",
      "upstream_code": "ctx"})");
  restated["error"]["message"] = kOverflowMessage;

  // Both 400 and 422 are rejected-request statuses that trigger the restatement; 413 in the
  // pass-through test does not.
  for (unsigned status : {400u, 422u}) {
    SCOPED_TRACE(status);
    HttpReply adapted = adapt(router_reply(status, platform::to_pretty(incoming)), false);
    EXPECT_EQ(adapted.status, status);
    EXPECT_EQ(body_text(adapted), platform::to_compact(restated));
    EXPECT_EQ(header_or_absent(adapted.headers, "content-type"), "application/json");
    EXPECT_EQ(header_or_absent(adapted.headers, "x-should-retry"), "true");
    // A whole reply keeps its real status, so the upstream status header is only needed for
    // streaming clients.
    EXPECT_EQ(header_or_absent(adapted.headers, kUpstreamStatusHeader), kAbsentHeader);
  }

  // A provider type is kept beside the new one as well.
  Json typed = incoming;
  // A provider error type is kept as upstream_type rather than dropped when the type is replaced.
  typed["error"]["type"] = "server_error";
  HttpReply adapted = adapt(router_reply(400, platform::to_compact(typed)), false);
  Json expected = restated;
  expected["error"]["upstream_type"] = "server_error";
  EXPECT_EQ(body_text(adapted), platform::to_compact(expected));

  // A streaming client gets one failed response instead, stamped with the clock read once.
  clock_.advance(123456789ns);
  adapted = adapt(router_reply(400, platform::to_compact(incoming)), true);
  // A streaming client gets 200 with the failure inside the stream; the router's status moves to
  // the upstream status header.
  EXPECT_EQ(adapted.status, 200u);
  EXPECT_EQ(header_or_absent(adapted.headers, kUpstreamStatusHeader), "400");
  EXPECT_EQ(header_or_absent(adapted.headers, "content-type"), "text/event-stream");
  EXPECT_EQ(header_or_absent(adapted.headers, "content-length"), kAbsentHeader);
  EXPECT_EQ(header_or_absent(adapted.headers, "x-router-model"), "upstream-model");
  Json failed =
      parse_fixture(R"({"created_at": 1767225600, "id": "resp_context_1767225600123456789",
      "incomplete_details": null, "model": "agent-model", "object": "response", "output": [],
      "status": "failed", "store": false, "usage": null})");
  failed["error"] = restated["error"];
  failed["error_details"] = incoming["error_details"];
  // A single event with sequence_number 0, because the failed response is the whole stream.
  const Json event =
      Json{{"response", failed}, {"sequence_number", 0}, {"type", "response.failed"}};
  EXPECT_EQ(body_text(adapted),
            "event: response.failed\ndata: " + platform::to_compact(event) + "\n\n");

  // Without "error_details" in the router body, the failed response has none.
  Json bare = incoming;
  // The restatement copies error_details only when the router supplied it; it never invents one.
  bare.erase("error_details");
  adapted = adapt(router_reply(422, platform::to_compact(bare)), true);
  EXPECT_EQ(header_or_absent(adapted.headers, kUpstreamStatusHeader), "422");
  const Json data = last_event_data(body_text(adapted));
  EXPECT_FALSE(data["response"].contains("error_details"));
  EXPECT_EQ(data["response"]["error"], restated["error"]);
}

// Failures that are not a context overflow Responses clients can be told of reach the client
// exactly as the router sent them, whitespace and all.
TEST_F(ReplyAdaptationTest, OtherFailuresPassThroughByteForByte) {
  // Builds an overflow-shaped error with odd spacing, so any re-serialisation would change the
  // bytes and fail the comparison.
  const auto overflow_body = [](std::string_view message) {
    return R"({ "error" : { "code": "ctx", "message": ")" + std::string(message) +
           R"(" },
  "error_details": {"retryable": false} })";
  };
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
  };
  // Each case misses one condition of the restatement: the status, the exact wording, requested
  // tokens exceeding available ones (200 against 200 does not), an error object, a JSON body, a
  // client-error status, or not already being restated.
  const std::vector<Case> cases = {
      {"an overflow that is not a rejected request", 413, overflow_body(kOverflowMessage)},
      {"other wording", 400,
       overflow_body("request (300 tokens) exceeds the context size (200 tokens)")},
      {"as much available as requested", 400,
       overflow_body("request (200 tokens) exceeds the available context size (200 tokens), try "
                     "increasing it")},
      {"\"error\" is a text", 400, R"({"error": ")" + std::string(kOverflowMessage) + R"("})"},
      {"not JSON", 400, "request (300 tokens) exceeds"},
      {"a server failure", 500, R"({"error": {"message": "boom", "type": "server_error"}} )"},
      {"already in the restated form", 400,
       R"({"error": {"code": "context_length_exceeded", "input_tokens": 300,
         "max_context_tokens": 200, "message": ")" +
           std::string(kOverflowMessage) + R"(", "type": "invalid_request_error",
         "upstream_code": "context_length_exceeded", "upstream_type": "invalid_request_error"}})"},
  };
  for (const Case& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? ", streaming client" : ""));
      HttpReply adapted = adapt(router_reply(c.status, c.body), stream);
      EXPECT_EQ(adapted.status, c.status);
      // Passed-through failures lose only length and coding; no capabilities header is added.
      EXPECT_EQ(adapted.headers.fields(), without_length_and_coding(router_headers()).fields());
      EXPECT_EQ(body_text(adapted), c.body);

      // The same bytes arriving in pieces come out whole and the same.
      adapted = adapt(
          router_reply(c.status, {StreamStep::chunk(c.body.substr(0, 5)), StreamStep::pending(),
                                  StreamStep::chunk(c.body.substr(5)), StreamStep::end()}),
          stream);
      EXPECT_EQ(body_text(adapted), c.body);
    }
  }
}

TEST_F(ReplyAdaptationTest, FailureWhoseBodyBreaksOffFailsAtTheClientsFirstRead) {
  for (unsigned status : {400u, 503u}) {
    SCOPED_TRACE(status);
    // A failure body that stops with a stream error after an incomplete fragment.
    HttpReply adapted =
        adapt(router_reply(status, {StreamStep::chunk(R"({"error":)"), StreamStep::pending(),
                                    StreamStep::error("upstream went away")}),
              false);
    EXPECT_EQ(adapted.status, status);
    EXPECT_EQ(adapted.headers.fields(), without_length_and_coding(router_headers()).fields());
    // The adapter cannot pass on a body it never got whole, so it hands the client a stream that
    // reports the router's error.
    ASSERT_TRUE(adapted.is_stream());
    auto& body = *std::get<platform::ReplyStreamPtr>(adapted.body);
    // A deadline of now: the steps are already scripted, so no pull should wait.
    const auto deadline = std::chrono::steady_clock::now();
    const StreamStep first = body.next(deadline);
    EXPECT_EQ(first.kind, StreamStep::Kind::kError);
    EXPECT_EQ(first.error_text, "upstream went away");
    // The error is reported once and is followed by the end of the stream.
    EXPECT_EQ(body.next(deadline).kind, StreamStep::Kind::kEnd);
  }
}

// A frame takes its event name from a string "type"; anything else, including a missing or numeric
// type, is named "error", and no id or sequence line is added.
TEST(FrameEvent, NamesTheFrameAfterATextTypeAndAddsNoNumber) {
  struct Case {
    const char* event;
    const char* frame;
  };
  const std::vector<Case> cases = {
      {R"({"type":"response.failed","x":"a\nb"})",
       "event: response.failed\ndata: {\"type\":\"response.failed\",\"x\":\"a\\nb\"}\n\n"},
      {R"({"x":1})", "event: error\ndata: {\"x\":1}\n\n"},
      {R"({"type":7})", "event: error\ndata: {\"type\":7}\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_event(parse_fixture(c.event)), c.frame);
}

// Whatever bytes a success carries, the client gets a protocol error naming what the parser
// found, and whatever bytes a failure carries pass on untouched.
// A client that went away ends the read of a whole body that never ends, success or failure.
TEST_F(ReplyAdaptationTest, AClientThatLeftEndsTheReadOfAnEndlessWholeBody) {
  // Cancelling before adapting means the adapter's first read of the body already sees the client
  // gone.
  cancel_.cancel();
  for (const unsigned status : {200u, 500u}) {
    SCOPED_TRACE(status);
    HttpReply upstream = router_reply(status, "");
    // Replaces the empty string with a body that never ends on its own, so only cancellation can
    // stop the read.
    upstream.body = std::make_unique<testing::EndlessEvent>("{", ' ');
    HttpReply adapted = adapt(std::move(upstream), false);
    const Pulled pulled = read_body(adapted);
    // A success is still converted into a protocol error, whose single frame names the
    // cancellation.
    if (status == 200u) {
      EXPECT_EQ(adapted.status, 502u);
      ASSERT_EQ(pulled.frames.size(), 1u);
      EXPECT_NE(pulled.frames[0].find(platform::kCancelledError), std::string::npos)
          << pulled.frames[0];
    } else {
      // A failure is passed through as a stream, so the cancellation reaches the client as a read
      // error instead.
      EXPECT_EQ(pulled.error, std::string(platform::kCancelledError));
    }
  }
}

TEST_F(ReplyAdaptationTest, ArbitraryBodiesNeverBreakTheAdaptation) {
  std::vector<std::string> bodies;
  // A fixed seed keeps the random bodies the same on every run, so any failure can be reproduced.
  std::mt19937 random(36);
  for (int i = 0; i < 64; ++i) {
    // Each random body is 0 to 199 bytes of any values, including NUL bytes and invalid UTF-8.
    std::string bytes(random() % 200, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    bodies.push_back(std::move(bytes));
  }
  // Prefixes of the completion cut every 53 bytes, starting at 1, are always incomplete JSON.
  for (std::size_t cut = 1; cut < completion_.size(); cut += 53) {
    bodies.push_back(completion_.substr(0, cut));
  }
  for (const std::string& body : bodies) {
    auto parsed = platform::parse_json(body);
    if (parsed) continue;  // a random body may still be JSON; the protocol error needs a fault
    HttpReply adapted = adapt(router_reply(200, body), false);
    EXPECT_EQ(adapted.status, 502u);
    const Json error = parse_fixture(body_text(adapted));
    // The protocol error's message is the same text the parser reports for the body.
    EXPECT_EQ(error["error"]["message"], parsed.error().text());
    EXPECT_EQ(error["error"]["type"], "protocol_error");

    // The same bytes sent as a failure pass through even to a streaming client.
    for (unsigned status : {400u, 422u, 500u}) {
      HttpReply failed = adapt(router_reply(status, body), true);
      EXPECT_EQ(failed.status, status);
      EXPECT_EQ(body_text(failed), body);
    }
  }

  // 200 nested arrays are valid JSON but exceed the parser's nesting limit, which reports the
  // fault at column 129.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  HttpReply adapted = adapt(router_reply(200, deep), false);
  EXPECT_EQ(adapted.status, 502u);
  EXPECT_EQ(
      body_text(adapted),
      R"({"error":{"message":"recursion limit exceeded at line 1 column 129","type":"protocol_error"},)" +
          std::string(kUnknownCompletion) + "}");
}

TEST_F(ReplyAdaptationTest, SixtyFourMebibyteWholeReplyConverts) {
  // 64u << 20 is 67108864 bytes of content, so the completion is just over 64 MiB.
  const std::string text(64u << 20, 'a');
  const std::string completion = R"({"id":"c","created":1,"choices":[{"index":0,)"
                                 R"("finish_reason":"stop","message":{"role":"assistant",)"
                                 R"("content":")" +
                                 text + R"("}}]})";
  HttpReply adapted =
      adapt(router_reply(200, {StreamStep::chunk(completion.substr(0, 1 << 20)),
                               StreamStep::chunk(completion.substr(1 << 20)), StreamStep::end()}),
            false);
  EXPECT_EQ(adapted.status, 200u);
  const Json response = parse_fixture(body_text(adapted));
  EXPECT_EQ(response["status"], "completed");
  // Compares only the length, since comparing the 64 MiB text itself would add nothing but time.
  EXPECT_EQ(response["output"][0]["content"][0]["text"].get_ref<const std::string&>().size(),
            text.size());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
