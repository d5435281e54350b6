/*
 * Tests reply_to_chat_completion, which converts one whole provider reply into a chat.completion
 * object or an error string, and map_stop_reason, which maps a provider stop reason to a
 * finish_reason. The fixture pins a manual clock so "created" is predictable, and every conversion
 * passes "chosen-model" as the reported model. Cases cover Anthropic content blocks, Gemini
 * candidates, a table of refusals with exact error texts, pass-through or delegation for the other
 * protocols, and the stop-reason table on its own.
 */
#include "provider_protocols/whole_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "support/fixtures.hpp"

namespace pellorin::provider_protocols {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

constexpr auto kAnthropic = ProviderProtocol::kAnthropic;
constexpr auto kGemini = ProviderProtocol::kGemini;

class WholeReply : public ::testing::Test {
 protected:
  // The clock's system time, 1'700'000'000 seconds, becomes "created" in Anthropic and Gemini
  // completions.
  WholeReply() { clock_.set_system(platform::SystemTime(std::chrono::seconds(1'700'000'000))); }

  // The reply's own "model" field is not used; every completion reports "chosen-model".
  std::expected<Json, std::string> convert(ProviderProtocol protocol, const char* reply) {
    return reply_to_chat_completion(protocol, parse_fixture(reply), "chosen-model", clock_);
  }

  platform::ManualClock clock_;
};

TEST_F(WholeReply, AnthropicTextAndToolUse) {
  // Thinking blocks are joined in order, "Look " + "it up." = "Look it up.", into
  // reasoning_content. Tool input is serialized compactly with keys sorted at every depth:
  // {"z":1,"a":{"y":2,"b":3}} becomes {"a":{"b":3,"y":2},"z":1}. The untouched blocks, including
  // the signature, are kept in provider_content. end_turn with a tool call finishes as tool_calls.
  auto completion = convert(kAnthropic, R"({
    "id": "msg_1", "type": "message", "role": "assistant", "model": "ignored",
    "content": [
      {"type": "thinking", "thinking": "Look ", "signature": "sig"},
      {"type": "thinking", "thinking": "it up."},
      {"type": "text", "text": "Checking."},
      {"type": "tool_use", "id": "toolu_1", "name": "lookup", "input": {"z": 1, "a": {"y": 2, "b": 3}}}],
    "stop_reason": "end_turn",
    "usage": {"input_tokens": 10, "cache_read_input_tokens": 100, "cache_creation_input_tokens": 5, "output_tokens": 7}
  })");
  ASSERT_TRUE(completion.has_value()) << completion.error();
  const Json expected = parse_fixture(R"({
    "id": "msg_1", "object": "chat.completion", "created": 1700000000, "model": "chosen-model",
    "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
      "role": "assistant", "content": "Checking.", "reasoning_content": "Look it up.",
      "tool_calls": [{"id": "toolu_1", "type": "function",
                      "function": {"name": "lookup", "arguments": "{\"a\":{\"b\":3,\"y\":2},\"z\":1}"}}],
      "provider_content": {"protocol": "anthropic", "parts": [
        {"type": "thinking", "thinking": "Look ", "signature": "sig"},
        {"type": "thinking", "thinking": "it up."},
        {"type": "text", "text": "Checking."},
        {"type": "tool_use", "id": "toolu_1", "name": "lookup", "input": {"z": 1, "a": {"y": 2, "b": 3}}}]}}}],
    "usage": {"prompt_tokens": 115, "completion_tokens": 7, "total_tokens": 122,
              "prompt_tokens_details": {"cached_tokens": 100, "cache_creation_tokens": 5}}
  })");
  EXPECT_TRUE(platform::json_equal(*completion, expected)) << platform::to_pretty(*completion);
}

TEST_F(WholeReply, AnthropicContentShapes) {
  auto only_tool = convert(kAnthropic, R"({"content":[
    {"type":"tool_use","id":"t","name":"f","input":{}}],"stop_reason":"tool_use"})");
  ASSERT_TRUE(only_tool.has_value()) << only_tool.error();
  // With tool calls and no text, content is null, not an empty string.
  const Json& message = (*only_tool)["choices"][0]["message"];
  EXPECT_TRUE(message["content"].is_null());
  // A missing id falls back to "provider-response", and a missing usage gives null usage.
  EXPECT_EQ((*only_tool)["id"], "provider-response");
  EXPECT_TRUE((*only_tool)["usage"].is_null());

  // redacted_thinking adds no reasoning_content and survives only in provider_content. With
  // neither text nor tool calls, content is "".
  auto redacted = convert(kAnthropic, R"({"id":"m","content":[
    {"type":"redacted_thinking","data":"xx"}],"stop_reason":"end_turn"})");
  ASSERT_TRUE(redacted.has_value()) << redacted.error();
  const Json expected = parse_fixture(R"([{"index":0,"finish_reason":"stop","message":{
    "role":"assistant","content":"",
    "provider_content":{"protocol":"anthropic","parts":[{"type":"redacted_thinking","data":"xx"}]}}}])");
  EXPECT_TRUE(platform::json_equal((*redacted)["choices"], expected))
      << platform::to_pretty((*redacted)["choices"]);
}

TEST_F(WholeReply, GeminiCandidates) {
  // Choices keep candidate order. A non-negative index is kept, and the negative -3 becomes 2, the
  // candidate's position. Only thought:true counts as reasoning, so "yes" is treated as text. A
  // functionCall without an id gets a generated id containing the response id. Missing args become
  // "{}", and a non-object [1] is serialized as "[1]". An empty id stays "". thoughtSignature
  // moves to extra_content.google. A candidate without content gets empty parts. STOP with a call
  // maps to tool_calls, MAX_TOKENS to length and SAFETY to content_filter.
  auto completion = convert(kGemini, R"({
    "responseId": "r1",
    "candidates": [
      {"index": 1, "finishReason": "STOP", "content": {"role": "model", "parts": [
        {"text": "Plan.", "thought": true},
        {"functionCall": {"name": "lookup"}, "thoughtSignature": "sig"},
        {"text": "ok", "thought": "yes"}]}},
      {"index": 0, "finishReason": "MAX_TOKENS"},
      {"index": -3, "finishReason": "SAFETY", "content": {"parts": [{"functionCall": {"id": "", "name": "g", "args": [1]}}]}}],
    "usageMetadata": {"promptTokenCount": 12, "candidatesTokenCount": 30, "thoughtsTokenCount": 8, "totalTokenCount": 55}
  })");
  ASSERT_TRUE(completion.has_value()) << completion.error();
  const Json expected = parse_fixture(R"({
    "id": "r1", "object": "chat.completion", "created": 1700000000, "model": "chosen-model",
    "choices": [
      {"index": 1, "finish_reason": "tool_calls", "message": {
        "role": "assistant", "content": "ok", "reasoning_content": "Plan.",
        "tool_calls": [{"id": "call_r1_1_1", "type": "function",
                        "function": {"name": "lookup", "arguments": "{}"},
                        "extra_content": {"google": {"thought_signature": "sig"}}}],
        "provider_content": {"protocol": "gemini", "parts": [
          {"text": "Plan.", "thought": true},
          {"functionCall": {"name": "lookup"}, "thoughtSignature": "sig"},
          {"text": "ok", "thought": "yes"}]}}},
      {"index": 0, "finish_reason": "length", "message": {
        "role": "assistant", "content": "", "provider_content": {"protocol": "gemini", "parts": []}}},
      {"index": 2, "finish_reason": "content_filter", "message": {
        "role": "assistant", "content": null,
        "tool_calls": [{"id": "", "type": "function", "function": {"name": "g", "arguments": "[1]"}}],
        "provider_content": {"protocol": "gemini", "parts": [{"functionCall": {"id": "", "name": "g", "args": [1]}}]}}}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 38, "total_tokens": 55,
              "completion_tokens_details": {"reasoning_tokens": 8}}
  })");
  EXPECT_TRUE(platform::json_equal(*completion, expected)) << platform::to_pretty(*completion);

  // A non-string responseId also falls back to "provider-response", and no candidates gives an
  // empty choices array.
  auto empty = convert(kGemini, R"({"responseId": 7, "candidates": []})");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ((*empty)["id"], "provider-response");
  EXPECT_TRUE((*empty)["choices"].is_array() && (*empty)["choices"].empty());
}

TEST_F(WholeReply, Refusals) {
  struct Case {
    ProviderProtocol protocol;
    const char* reply;
    const char* error;
  };
  // Checks run in a fixed order: an "error" key (even null) first, then the content array, the
  // stop_reason type and its support, and then each block. Within a block the order is type, known
  // type (case-sensitive) and fields, with tool input checked before id and name. Error payloads
  // are printed compactly with sorted keys. Gemini refuses a prompt block only when blockReason is
  // present, even as null. A finishReason of "stop" is rejected.
  const std::vector<Case> cases = {
      {kAnthropic, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
       R"(Provider error: {"message":"busy","type":"overloaded_error"})"},
      {kAnthropic, R"({"content":[],"stop_reason":"end_turn","error":null})",
       "Provider error: null"},
      {kGemini, R"({"error":{"code":400}})", R"(Provider error: {"code":400})"},
      {kAnthropic, R"([])", "content must be an array"},
      {kAnthropic, R"({"content":{}})", "content must be an array"},
      {kAnthropic, R"({"content":[]})", "stop_reason must be a string"},
      {kAnthropic, R"({"content":[],"stop_reason":"pause_turn"})",
       "Unsupported provider stop reason: pause_turn"},
      {kAnthropic, R"({"content":[{"text":"x"}],"stop_reason":"end_turn"})",
       "type must be a string"},
      {kAnthropic, R"({"content":[{"type":"Text","text":"x"}],"stop_reason":"end_turn"})",
       "Unsupported Anthropic output block: Text"},
      {kAnthropic, R"({"content":[{"type":"text"}],"stop_reason":"end_turn"})",
       "text must be a string"},
      {kAnthropic, R"({"content":[{"type":"thinking","thinking":1}],"stop_reason":"end_turn"})",
       "thinking must be a string"},
      {kAnthropic, R"({"content":[{"type":"tool_use","input":"x"}],"stop_reason":"tool_use"})",
       "Anthropic tool input must be an object"},
      {kAnthropic,
       R"({"content":[{"type":"tool_use","input":{},"name":"f"}],"stop_reason":"tool_use"})",
       "id must be a string"},
      {kAnthropic,
       R"({"content":[{"type":"tool_use","input":{},"id":"t"}],"stop_reason":"tool_use"})",
       "name must be a string"},
      {kGemini, R"({"promptFeedback":{"blockReason":null,"safetyRatings":[]}})",
       R"(Gemini blocked prompt: {"blockReason":null,"safetyRatings":[]})"},
      {kGemini, R"({"promptFeedback":{"safetyRatings":[]}})", "candidates must be an array"},
      {kGemini, R"({"candidates":[{"content":{"parts":[]}}]})", "finishReason must be a string"},
      {kGemini, R"({"candidates":[{"finishReason":"stop"}]})",
       "Unsupported provider stop reason: stop"},
      {kGemini, R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"text":null}]}}]})",
       "Gemini text must be a string"},
      {kGemini,
       R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"functionCall":null}]}}]})",
       "name must be a string"},
      {kGemini,
       R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"thoughtSignature":"s"}]}}]})",
       "Unsupported Gemini output part (only text/thought/functionCall are representable in chat)"},
      {kGemini, R"({"candidates":[{"finishReason":"STOP","content":{"parts":["x"]}}]})",
       "Unsupported Gemini output part (only text/thought/functionCall are representable in chat)"},
  };
  for (const auto& c : cases) {
    auto completion = convert(c.protocol, c.reply);
    // ASSERT ends the test, since calling error() on a success would be invalid.
    ASSERT_FALSE(completion.has_value()) << c.reply;
    EXPECT_EQ(completion.error(), c.error) << c.reply;
  }
}

TEST_F(WholeReply, OtherProtocolsPassThroughOrDelegate) {
  for (const char* reply : {R"([1,2])", R"({"error":{"message":"x"}})"}) {
    // chat_completions returns the reply unchanged, even a non-object or one holding "error".
    auto same = convert(ProviderProtocol::kChatCompletions, reply);
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(platform::json_equal(*same, parse_fixture(reply)));
  }
  // The responses reply is delegated. Its created_at of 5 wins over the clock, but the model is
  // still "chosen-model".
  auto responses = convert(ProviderProtocol::kResponses, R"({"id":"resp_1","created_at":5,
    "status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"hi"}]}]})");
  ASSERT_TRUE(responses.has_value()) << responses.error();
  EXPECT_EQ((*responses)["choices"][0]["message"]["content"], "hi");
  EXPECT_EQ((*responses)["created"], 5);
  EXPECT_EQ((*responses)["model"], "chosen-model");
}

TEST(MapStopReason, Table) {
  struct Case {
    ProviderProtocol protocol;
    const char* reason;
    bool tools;
    const char* finish;  // empty: refused
  };
  // When the tools flag is set, end_turn, stop_sequence and STOP become tool_calls, while
  // max_tokens stays length. Names match exactly per protocol: STOP under Anthropic, "SAFETY "
  // with a trailing space and Anthropic names under Gemini are all refused. chat_completions and
  // responses have no table.
  const std::vector<Case> cases = {
      {kAnthropic, "end_turn", false, "stop"},
      {kAnthropic, "end_turn", true, "tool_calls"},
      {kAnthropic, "stop_sequence", true, "tool_calls"},
      {kAnthropic, "tool_use", false, "tool_calls"},
      {kAnthropic, "max_tokens", true, "length"},
      {kAnthropic, "refusal", false, "content_filter"},
      {kAnthropic, "STOP", false, ""},
      {kGemini, "STOP", false, "stop"},
      {kGemini, "STOP", true, "tool_calls"},
      {kGemini, "MAX_TOKENS", true, "length"},
      {kGemini, "SPII", false, "content_filter"},
      {kGemini, "BLOCKLIST", false, "content_filter"},
      {kGemini, "RECITATION", false, "content_filter"},
      {kGemini, "IMAGE_SAFETY", false, "content_filter"},
      {kGemini, "PROHIBITED_CONTENT", false, "content_filter"},
      {kGemini, "SAFETY ", false, ""},
      {kGemini, "end_turn", false, ""},
      {ProviderProtocol::kChatCompletions, "stop", false, ""},
      {ProviderProtocol::kResponses, "end_turn", false, ""},
  };
  for (const auto& c : cases) {
    auto finish = map_stop_reason(c.protocol, c.reason, c.tools);
    // Every refusal carries the same prefix followed by the reason exactly as given.
    if (std::string(c.finish).empty()) {
      ASSERT_FALSE(finish.has_value()) << c.reason;
      EXPECT_EQ(finish.error(), std::string("Unsupported provider stop reason: ") + c.reason);
    } else {
      ASSERT_TRUE(finish.has_value()) << c.reason;
      EXPECT_EQ(*finish, c.finish) << c.reason;
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::provider_protocols
