// The adapter event streams on the real request path, in process: a scripted provider on loopback
// streams a chat reply, a completion attempt relays it, and the adapter stream pulls the relay's
// body as the server frame would. What the client receives must be exactly what the writer makes
// of the provider's bytes, and a provider that hangs up mid-body must end the reply with one error
// event.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic/event_stream.hpp"
#include "anthropic/stream_finish.hpp"
#include "main/attempt/completion_attempt.hpp"
#include "platform/json.hpp"
#include "responses_protocol/event_stream.hpp"
#include "responses_protocol/request_intake.hpp"
#include "support/build_paths.hpp"
#include "support/chat_requests.hpp"
#include "support/dispatch_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/planned_context.hpp"
#include "support/scripted_reply.hpp"
#include "support/short_chat_stream.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;
using testing::FakeUpstream;

constexpr std::string_view kRegistry = R"({
  "requests_per_minute": 38,
  "active_profile": "compat",
  "profiles": {
    "compat": {"provider": "compatible", "base_url": "{UPSTREAM}/v1", "account_id": "acct-c",
               "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 0}
  },
  "models": {"m": {"connection_profile": "compat", "kind": "chat"}}
})";

// Reads a file under the source tree's tests/fixtures. An empty read fails the test without
// stopping it, names the path, and still returns the empty text.
std::string fixture(const std::string& path) {
  const std::string text =
      testing::read_text_file(testing::pellorin_source_dir() + "/tests/fixtures/" + path);
  EXPECT_FALSE(text.empty()) << path;
  return text;
}

// `stream` in pieces of about `size` bytes, each written and flushed on its own.
std::vector<testing::Piece> pieces(std::string_view stream, std::size_t size) {
  // Each piece has no delay and takes up to `size` bytes from where the last one ended. For
  // example, 130 bytes with size 61 give pieces of 61, 61 and 8. An empty stream gives no pieces.
  std::vector<testing::Piece> out;
  for (std::size_t at = 0; at < stream.size(); at += size) {
    out.push_back({0ms, std::string(stream.substr(at, size))});
  }
  return out;
}

class AdapterStreamChain : public ::testing::Test {
 protected:
  // Drops every earlier rule, so only this 200 event-stream reply is served to the next request.
  // Tests that loop call this once per case for that reason. With `close_mid_body`, the provider
  // hangs up after the last part.
  void stream_reply(std::vector<testing::Piece> parts, bool close_mid_body = false) {
    upstream_.clear_rules();
    upstream_.add_rule(testing::Rule{
        {},
        testing::Stream{
            200, {{"content-type", "text/event-stream"}}, std::move(parts), close_mid_body}});
  }

  // The router reply body of a streamed chat request for "m".
  platform::ReplyStreamPtr relayed_body() {
    // Plans a streamed chat request for "m" against the router's shared state. `.value()` throws
    // if planning fails, so a bad plan ends the test before the attempt runs.
    RequestContext context =
        testing::planned_context(router_->shared_state(), scheduler::OperationKind::kChat,
                                 testing::chat("m", R"(, "stream": true)"))
            .value();
    AttemptOutcome result = run_completion_attempt(context);
    // On failure, prints the attempt's error body in compact form so the cause shows in the test
    // log.
    EXPECT_TRUE(result) << (result ? "" : platform::to_compact(result.error().body));
    // Returns null rather than aborting, because a fatal assertion cannot leave a function that
    // returns a value. Every caller follows up with ASSERT_TRUE on the pointer.
    if (!result || !result->reply.is_stream()) {
      ADD_FAILURE() << "no streamed reply";
      return nullptr;
    }
    // Moves the stream out of the reply's body variant. The attempt's reply is dropped right
    // after, so only the caller holds the relay.
    return std::move(std::get<platform::ReplyStreamPtr>(result->reply.body));
  }

  static testing::Pulled pull_all(platform::ReplyStream& body) {
    // The deadline callback gives five seconds from the moment `pull_until_end` asks for it.
    return testing::pull_until_end(body, [] { return std::chrono::steady_clock::now() + 5s; });
  }

  FakeUpstream upstream_;
  // Members are built in declaration order. `upstream_` therefore exists before its URL is handed
  // to the router.
  std::unique_ptr<testing::DispatchRouter> router_ =
      std::make_unique<testing::DispatchRouter>(std::string(kRegistry), upstream_.url());
};

TEST_F(AdapterStreamChain, MessagesStreamGivesWhatTheWriterMakesOfTheProviderBytes) {
  const std::string chat = fixture("anthropic/golden_chat_stream.sse");
  anthropic::AnthropicStreamWriter writer("lab-chat", true, std::nullopt);
  // Feeds the whole provider stream to the writer in one go. The frames it returns are the
  // reference for what the adapter must send.
  auto direct = anthropic::feed_chat_stream_bytes(writer, chat);
  ASSERT_TRUE(direct) << direct.error();
  std::string expected;
  for (const std::string& frame : *direct) expected += frame;
  // Also pins the writer's output to a golden file, so a change in the writer fails here and not
  // only in the comparison below.
  ASSERT_EQ(expected, fixture("anthropic/golden_messages_events.sse"));

  // Cuts of 61 bytes fall inside events. The relayed body therefore arrives at arbitrary
  // boundaries, and the adapter must still give the same frames as the one-shot feed.
  stream_reply(pieces(chat, 61));
  platform::ReplyStreamPtr inner = relayed_body();
  ASSERT_TRUE(inner);
  // Built with the same model name and flags as the direct writer. Otherwise the byte-for-byte
  // comparison would not hold.
  anthropic::AnthropicEventStream body("lab-chat", std::move(inner), true, std::nullopt);
  const testing::Pulled got = pull_all(body);
  // `got.error` stays false: the pull itself must not fail, even though the provider's bytes came
  // in many writes.
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.bytes(), expected);
}

TEST_F(AdapterStreamChain, ResponsesStreamGivesWhatTheWriterMakesOfTheProviderBytes) {
  Json request = testing::parse_fixture(fixture("responses/agent_turn.json"));
  request["tools"].erase(request["tools"].size() - 1);  // the built-in tool is refused
  // The conversion returns the chat request together with a tool wire map. The same map goes to
  // both the direct writer and the stream, so tool names map the same way in both.
  auto converted = responses_protocol::responses_request_to_chat(request, nullptr);
  ASSERT_TRUE(converted) << converted.error();
  const responses_protocol::ToolWireMap& tools = converted->second;
  const std::string chat = fixture("responses/agent_turn_stream.sse");
  responses_protocol::ResponsesEventWriter writer("agent-model", tools, std::nullopt);
  auto direct = responses_protocol::chat_chunk_to_response_events(writer, chat);
  ASSERT_TRUE(direct) << direct.error();
  std::string expected;
  for (const std::string& frame : *direct) expected += frame;

  // A different cut size from the Messages test, so event boundaries fall in other places.
  stream_reply(pieces(chat, 45));
  platform::ReplyStreamPtr inner = relayed_body();
  ASSERT_TRUE(inner);
  responses_protocol::ResponsesEventStream body("agent-model", tools, std::move(inner),
                                                std::nullopt);
  const testing::Pulled got = pull_all(body);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.bytes(), expected);
}

TEST_F(AdapterStreamChain, ProviderHangingUpMidBodyEndsTheMessagesStreamWithOneErrorEvent) {
  const std::string chat = fixture("anthropic/golden_chat_stream.sse");
  // Keeps the text up to the first "data: {" found at or after offset 400, so the cut falls on an
  // event boundary. If no such text exists, `find` gives npos and `substr` keeps the whole stream.
  const std::string head = chat.substr(0, chat.find("data: {", 400));
  // One piece, then the provider hangs up before its body ends.
  stream_reply({{0ms, head}}, /*close_mid_body=*/true);
  platform::ReplyStreamPtr inner = relayed_body();
  ASSERT_TRUE(inner);
  anthropic::AnthropicEventStream body("lab-chat", std::move(inner), true, std::nullopt);
  const testing::Pulled got = pull_all(body);
  // The interruption must reach the client as an event inside the body, not as a failed pull.
  EXPECT_FALSE(got.error);
  ASSERT_FALSE(got.frames.empty());
  std::size_t errors = 0;
  for (const std::string& frame : got.frames) errors += frame.starts_with("event: error\n");
  EXPECT_EQ(errors, 1u);
  const std::string& last = got.frames.back();
  ASSERT_TRUE(last.starts_with("event: error\ndata: "));
  // Skips the 19 characters of "event: error\ndata: " (13 for the event line, 6 for "data: ") and
  // parses the rest as the error's JSON.
  const Json data = testing::parse_fixture(std::string_view(last).substr(19));
  EXPECT_TRUE(
      data["error"]["message"].get<std::string>().starts_with("Provider stream interrupted: "))
      << data;
  // The frames before the error still begin with message_start, so the client saw a normal reply
  // start before the error.
  EXPECT_TRUE(got.frames.front().starts_with("event: message_start\n"));
}

// Whatever the provider does after the client's last event, the client hears nothing more, and
// the attempt is recorded as the relay saw it: the adapter pulls the relay to its end instead of
// dropping it, which would record the attempt as canceled by the client.
TEST_F(AdapterStreamChain, AfterTheLastEventTheClientHearsNothingAndTheRelayRecordsTheAttempt) {
  // Short chat chunks from the support code. Each case below concatenates them in its own order.
  const std::string text(testing::kTextChunk);
  const std::string stop(testing::kStopChunk);
  const std::string error(testing::kErrorChunk);
  const std::string done(testing::kDoneChunk);
  // `outcome` and `code` are what the attempt record must show. They are checked after the
  // client's bytes, independently of them.
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool cut;      // the provider hangs up after the parts
    bool closing;  // the client's last event closes the reply; it is an error event otherwise
    telemetry::AttemptOutcome outcome;
    std::optional<FailureCode> code;
  };
  using enum telemetry::AttemptOutcome;
  // The second case shows the two views can differ: the client gets a clean close, but the
  // provider's hang-up after [DONE] is recorded as a failed, interrupted attempt.
  const std::vector<Case> cases = {
      {"clean reply", {text, stop, done}, false, true, kSuccess, std::nullopt},
      {"[DONE], then a hang-up",
       {text, stop, done},
       true,
       true,
       kFailed,
       FailureCode::kStreamInterrupted},
      {"error chunk, then [DONE]",
       {text, error, done},
       false,
       false,
       kFailed,
       FailureCode::kProviderError},
      {"error chunk, more data, [DONE]",
       {text, error, text, stop, done},
       false,
       false,
       kFailed,
       FailureCode::kProviderError},
      {"error chunk, then a hang-up",
       {text, error},
       true,
       false,
       kFailed,
       FailureCode::kStreamInterrupted},
  };
  // Both adapters run the same five cases, and SCOPED_TRACE names the adapter and the case.
  for (const bool messages : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(messages ? "Messages, " : "Responses, ") + c.name);
      std::vector<testing::Piece> parts;
      for (const std::string& part : c.parts) parts.push_back({0ms, part});
      // Replaces the provider's rule for this case, because the rule from the previous case would
      // otherwise still be served.
      stream_reply(std::move(parts), c.cut);
      // Counted before the attempt, so exactly one new record can be checked afterwards even
      // though earlier cases left their own.
      const std::size_t records_before = router_->records().size();
      platform::ReplyStreamPtr inner = relayed_body();
      ASSERT_TRUE(inner);
      platform::ReplyStreamPtr body;
      if (messages) {
        body = std::make_unique<anthropic::AnthropicEventStream>("m", std::move(inner), false,
                                                                 std::nullopt);
      } else {
        body = std::make_unique<responses_protocol::ResponsesEventStream>(
            "m", responses_protocol::ToolWireMap{}, std::move(inner), std::nullopt);
      }
      // Pulling to the end is what drains the relay, so the record must exist once this returns.
      const testing::Pulled got = pull_all(*body);
      EXPECT_FALSE(got.error);
      ASSERT_FALSE(got.frames.empty());
      std::size_t errors = 0;
      for (const std::string& frame : got.frames) errors += frame.starts_with("event: error\n");
      // A closing reply must carry no error event. A failing one must carry exactly one, however
      // much provider data followed the error chunk.
      EXPECT_EQ(errors, c.closing ? 0u : 1u) << got.bytes();
      // The last frame is message_stop or response.completed for a closing reply, and error
      // otherwise.
      const std::string last_event =
          c.closing ? (messages ? "message_stop" : "response.completed") : "error";
      EXPECT_TRUE(got.frames.back().starts_with("event: " + last_event + "\n")) << got.bytes();

      const std::vector<telemetry::AttemptRecord> records = router_->records();
      // Exactly one record per attempt: the relay recorded it as it ended, not twice and not
      // never.
      ASSERT_EQ(records.size(), records_before + 1);
      EXPECT_EQ(records.back().outcome, c.outcome);
      EXPECT_EQ(records.back().failure_code, c.code);
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
