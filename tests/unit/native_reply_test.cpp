/*
 * Tests native_response_to_chat_completion, which turns a finished Responses reply into a single
 * assistant chat choice. Reasoning items become reasoning_content, message parts become content
 * and refusal, and function calls become tool_calls. Status and incomplete reason choose
 * finish_reason, and usage members are renamed to their chat names. A reply with an error member
 * comes back as just that error. Replies that are malformed or cannot be shown in chat form give
 * exact error texts.
 */
#include "responses_protocol/native_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::parse_fixture;
using platform::Json;

// Every conversion passes the same model name, and the expected completions show it replacing the
// reply's own model.
std::expected<Json, std::string> convert(const char* reply) {
  return native_response_to_chat_completion(parse_fixture(reply), "sent-model");
}

// The summary "S1" comes before the reasoning text "R1", giving "S1R1". The two output_text parts
// are joined into "Hello there", and the refusal part fills message.refusal. The function call
// becomes a tool call whose id is the call_id, with its arguments kept as written. Because a call
// is present, finish_reason is tool_calls. Usage maps input to prompt and output to completion,
// keeps the total, and moves the reasoning count into completion_tokens_details.
TEST(NativeResponseToChatCompletion, CompletedReplyWithEveryKind) {
  auto completion = convert(R"({
    "id": "resp_1", "created_at": 1700, "model": "ignored", "status": "completed", "error": null,
    "output": [
      {"type": "reasoning", "id": "rs", "encrypted_content": null,
       "summary": [{"type": "summary_text", "text": "S1"}],
       "content": [{"type": "reasoning_text", "text": "R1"}]},
      {"type": "message", "role": "assistant", "content": [
        {"type": "output_text", "text": "Hello ", "annotations": []},
        {"type": "output_text", "text": "there"},
        {"type": "refusal", "refusal": "partly"}]},
      {"type": "function_call", "call_id": "c1", "name": "f", "arguments": "{\"x\": 1}"}],
    "usage": {"input_tokens": 5, "output_tokens": 3, "total_tokens": 8,
              "output_tokens_details": {"reasoning_tokens": 2}}
  })");
  ASSERT_TRUE(completion.has_value()) << completion.error();
  const Json expected = parse_fixture(R"({
    "id": "resp_1", "object": "chat.completion", "created": 1700, "model": "sent-model",
    "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
      "role": "assistant", "content": "Hello there", "refusal": "partly", "reasoning_content": "S1R1",
      "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{\"x\": 1}"}}]}}],
    "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8,
              "completion_tokens_details": {"reasoning_tokens": 2}}
  })");
  EXPECT_TRUE(platform::json_equal(*completion, expected)) << platform::to_pretty(*completion);
}

// A completed status gives "stop" even when the only part is a refusal. An incomplete status with
// max_output_tokens gives "length", and content_filter passes through unchanged. Replies without
// id, created_at or usage give null for id, created and usage.
TEST(NativeResponseToChatCompletion, FinishReasons) {
  struct Case {
    const char* reply;
    const char* finish;
  };
  const std::vector<Case> cases = {
      {R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"a"}]}]})",
       "stop"},
      {R"({"status":"completed","output":[{"type":"message","content":[{"type":"refusal","refusal":"no"}]}]})",
       "stop"},
      {R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},
          "output":[{"type":"function_call","call_id":"c","name":"f","arguments":"{\"x\":"}]})",
       "length"},
      {R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"},"output":[]})",
       "content_filter"},
  };
  for (const auto& c : cases) {
    auto completion = convert(c.reply);
    ASSERT_TRUE(completion.has_value()) << c.reply << ": " << completion.error();
    EXPECT_EQ((*completion)["choices"][0]["finish_reason"], c.finish) << c.reply;
    EXPECT_TRUE((*completion)["id"].is_null());
    EXPECT_TRUE((*completion)["created"].is_null());
    EXPECT_TRUE((*completion)["usage"].is_null());
  }
  // The truncated arguments are not valid JSON, yet they are kept under an incomplete status. A
  // completed reply with non-object arguments is refused in the Refusals table below. With no text
  // parts, content is null.
  auto truncated = convert(cases[2].reply);
  ASSERT_TRUE(truncated.has_value());
  EXPECT_EQ((*truncated)["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"],
            "{\"x\":");
  EXPECT_TRUE((*truncated)["choices"][0]["message"]["content"].is_null());
}

TEST(NativeResponseToChatCompletion, UpstreamErrorIsCarried) {
  // When error is non-null, the whole completion is that error member alone: the failed status and
  // every other member are dropped.
  auto completion = convert(R"({"error":{"code":"server_error"},"status":"failed"})");
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(platform::to_compact(*completion), R"({"error":{"code":"server_error"}})");
}

// The status is checked before output, so a null reply fails on status. A missing
// incomplete_details prints as None, and a present reason prints as Some("...") with quotes,
// backslashes and newlines escaped. Annotations must be an empty array, and encrypted_content must
// be absent or null. Reasoning content may be absent but not null. Arguments are checked as a
// string even when the status is incomplete.
TEST(NativeResponseToChatCompletion, Refusals) {
  struct Case {
    const char* reply;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"(null)", "status must be a string"},
      {R"({"status":"in_progress","output":[]})", "Responses did not finish: in_progress"},
      {R"({"status":"completed"})", "output must be an array"},
      {R"({"status":"completed","output":[]})",
       "Responses completed without assistant text, refusal or function calls"},
      {R"({"status":"completed","output":[{"type":"reasoning","summary":[{"type":"summary_text","text":"t"}]}]})",
       "Responses completed without assistant text, refusal or function calls"},
      {R"({"status":"incomplete","output":[]})", "Unsupported incomplete reason: None"},
      {R"({"status":"incomplete","incomplete_details":{"reason":"max_tokens"},"output":[]})",
       R"(Unsupported incomplete reason: Some("max_tokens"))"},
      {R"({"status":"incomplete","incomplete_details":{"reason":"a\"b\\c\n"},"output":[]})",
       R"(Unsupported incomplete reason: Some("a\"b\\c\n"))"},
      {R"({"status":"completed","output":[{"id":"x"}]})", "type must be a string"},
      {R"({"status":"completed","output":[{"type":"custom_tool_call"}]})",
       "Unsupported Responses output item: custom_tool_call"},
      {R"({"status":"completed","output":[{"type":"reasoning","encrypted_content":"e","summary":[]}]})",
       "Encrypted reasoning cannot be represented by chat"},
      {R"({"status":"completed","output":[{"type":"reasoning"}]})", "summary must be an array"},
      {R"({"status":"completed","output":[{"type":"reasoning","summary":[{"type":"x","text":"t"}]}]})",
       "Unsupported reasoning summary content"},
      {R"({"status":"completed","output":[{"type":"reasoning","summary":[],"content":null}]})",
       "Reasoning content must be an array"},
      {R"({"status":"completed","output":[{"type":"reasoning","summary":[],"content":[{"type":"summary_text","text":"t"}]}]})",
       "Unsupported reasoning content"},
      {R"({"status":"completed","output":[{"type":"function_call","name":"f","arguments":"{}"}]})",
       "call_id must be a string"},
      {R"({"status":"completed","output":[{"type":"function_call","call_id":"c","name":"f","arguments":"[]"}]})",
       "Function arguments must be a JSON object"},
      {R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[{"type":"function_call","call_id":"c","name":"f"}]})",
       "arguments must be a string"},
      {R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"a","annotations":null}]}]})",
       "Responses annotations cannot be represented by chat"},
      {R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"a","annotations":[{}]}]}]})",
       "Responses annotations cannot be represented by chat"},
      {R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_image"}]}]})",
       "Unsupported Responses output content: output_image"},
      {R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text"}]}]})",
       "text must be a string"},
  };
  for (const auto& c : cases) {
    auto completion = convert(c.reply);
    ASSERT_FALSE(completion.has_value()) << c.reply;
    EXPECT_EQ(completion.error(), c.error) << c.reply;
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
