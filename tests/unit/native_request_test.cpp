/*
 * Tests chat_request_to_native_responses, which rewrites a chat completions request as a native
 * Responses body. Messages become typed input items, tool calls and tool results become
 * function_call and function_call_output items, and options are renamed or nested: max_tokens
 * becomes max_output_tokens, reasoning_effort becomes reasoning.effort, response_format becomes
 * text.format, and function tools are flattened. In every successful case here the body carries
 * store false. Fields, roles or shapes the mapping cannot express fail with exact error texts.
 */
#include "responses_protocol/native_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::parse_fixture;
using platform::Json;

// A system or assistant string turns into a single input_text or output_text part. The image part
// flattens image_url.url and keeps detail. An assistant turn with null content and tool_calls
// yields only a function_call item, and its arguments keep their surrounding spaces. A user
// message with an empty content array yields no item. stream_options is dropped, and null members
// such as top_p stay null. max_tokens 100 alongside an explicit null max_completion_tokens gives
// max_output_tokens null.
TEST(ChatRequestToNativeResponses, MultiTurnWithToolCall) {
  const Json request = parse_fixture(R"({
    "model": "gpt-x",
    "messages": [
      {"role": "system", "content": "Be brief."},
      {"role": "user", "content": [{"type": "text", "text": "Weather?"},
                                   {"type": "image_url", "image_url": {"url": "https://x.test/a.png", "detail": "low"}}]},
      {"role": "assistant", "content": null, "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "weather", "arguments": " {\"city\": \"Oslo\"} "}}]},
      {"role": "tool", "tool_call_id": "call_1", "content": "{\"c\":4}"},
      {"role": "assistant", "content": "It is 4 degrees.", "refusal": null},
      {"role": "user", "content": []}
    ],
    "stream": true, "stream_options": {"include_usage": true},
    "max_tokens": 100, "max_completion_tokens": null,
    "temperature": 0.2, "top_p": null, "parallel_tool_calls": false,
    "reasoning_effort": "low", "store": false, "user": "u", "metadata": {"k": "v"}, "service_tier": "auto",
    "tools": [{"type": "function", "function": {"name": "weather", "strict": true, "parameters": {"type": "object"}}}],
    "tool_choice": {"type": "function", "function": {"name": "weather"}},
    "response_format": {"type": "json_schema", "json_schema": {"name": "w", "schema": {"type": "object"}, "strict": true}}
  })");
  auto body = chat_request_to_native_responses(request);
  ASSERT_TRUE(body.has_value()) << body.error();
  const Json expected = parse_fixture(R"({
    "model": "gpt-x", "store": false,
    "input": [
      {"type": "message", "role": "system", "content": [{"type": "input_text", "text": "Be brief."}]},
      {"type": "message", "role": "user", "content": [
        {"type": "input_text", "text": "Weather?"},
        {"type": "input_image", "image_url": "https://x.test/a.png", "detail": "low"}]},
      {"type": "function_call", "call_id": "call_1", "name": "weather", "arguments": " {\"city\": \"Oslo\"} "},
      {"type": "function_call_output", "call_id": "call_1", "output": "{\"c\":4}"},
      {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "It is 4 degrees."}]}
    ],
    "stream": true, "max_output_tokens": null, "temperature": 0.2, "top_p": null,
    "parallel_tool_calls": false, "reasoning": {"effort": "low"}, "user": "u", "metadata": {"k": "v"},
    "service_tier": "auto",
    "tools": [{"type": "function", "name": "weather", "strict": true, "parameters": {"type": "object"}}],
    "tool_choice": {"type": "function", "name": "weather"},
    "text": {"format": {"type": "json_schema", "name": "w", "schema": {"type": "object"}, "strict": true}}
  })");
  EXPECT_TRUE(platform::json_equal(*body, expected)) << platform::to_pretty(*body);
}

// Each case adds members to a minimal request; the expected body is the minimal body with the
// listed members added.
TEST(ChatRequestToNativeResponses, SmallForms) {
  struct Case {
    const char* extra;     // merged into {"model":"m","messages":[]}
    const char* expected;  // members merged into {"model":"m","input":[],"store":false}
  };
  // A string tool_choice is copied unchanged. A json_schema format whose json_schema member is
  // absent or null reduces to just its type.
  const std::vector<Case> cases = {
      {R"({})", R"({})"},
      {R"({"max_tokens":9})", R"({"max_output_tokens":9})"},
      {R"({"tools":[]})", R"({"tools":[]})"},
      {R"({"tool_choice":"anything"})", R"({"tool_choice":"anything"})"},
      {R"({"response_format":{"type":"json_object"}})",
       R"({"text":{"format":{"type":"json_object"}}})"},
      {R"({"response_format":{"type":"json_schema"}})",
       R"({"text":{"format":{"type":"json_schema"}}})"},
      {R"({"response_format":{"type":"json_schema","json_schema":null}})",
       R"({"text":{"format":{"type":"json_schema"}}})"},
  };
  for (const auto& c : cases) {
    Json request = parse_fixture(R"({"model":"m","messages":[]})");
    request.update(parse_fixture(c.extra));
    auto body = chat_request_to_native_responses(request);
    ASSERT_TRUE(body.has_value()) << c.extra << ": " << body.error();
    Json expected = parse_fixture(R"({"model":"m","input":[],"store":false})");
    expected.update(parse_fixture(c.expected));
    EXPECT_TRUE(platform::json_equal(*body, expected))
        << c.extra << " gave " << platform::to_compact(*body);
  }
}

TEST(ChatRequestToNativeResponses, Refusals) {
  struct Case {
    const char* request;
    const char* error;
  };
  // store must be absent or false, since null is refused like true. A message that has a name
  // member is refused even when the name is null. A function tool with no function object reports
  // "Request must be an object". A null tool_choice is refused, whereas an absent one passes. For
  // an unsupported field, the error names that field, here frequency_penalty although the request
  // also holds seed.
  const std::vector<Case> cases = {
      {R"([])", "Request must be an object"},
      {R"({"model":"m","messages":[],"seed":1,"frequency_penalty":0})",
       "Unsupported Responses mapping field: frequency_penalty"},
      {R"({"model":"m","messages":[],"store":true})",
       "Stored Responses are not supported by the stateless router"},
      {R"({"model":"m","messages":[],"store":null})",
       "Stored Responses are not supported by the stateless router"},
      {R"({"messages":[]})", "model must be a string"},
      {R"({"model":"m"})", "messages must be an array"},
      {R"({"model":"m","messages":[{"content":"x"}]})", "role must be a string"},
      {R"({"model":"m","messages":[{"role":"assistant","content":"x","reasoning_content":"r"}]})",
       "Unsupported Responses mapping field: reasoning_content"},
      {R"({"model":"m","messages":[{"role":"assistant","provider_content":{}}]})",
       "Unsupported Responses mapping field: provider_content"},
      {R"({"model":"m","messages":[{"role":"user","content":"x","name":null}]})",
       "Named chat messages cannot be represented by Responses"},
      {R"({"model":"m","messages":[{"role":"assistant","refusal":"no"}]})",
       "Refusal history requires a native Responses message"},
      {R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c","content":[]}]})",
       "Function output must be a string"},
      {R"({"model":"m","messages":[{"role":"tool","content":"x"}]})",
       "tool_call_id must be a string"},
      {R"({"model":"m","messages":[{"role":"function","content":"x"}]})",
       "Unsupported role: function"},
      {R"({"model":"m","messages":[{"role":"user","content":42}]})",
       "Message content must be text or an array"},
      {R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"image_url","image_url":{"url":"u"}}]}]})",
       "Unsupported chat content type: image_url"},
      {R"({"model":"m","messages":[{"role":"user","content":"x","tool_calls":[]}]})",
       "Only assistant messages may contain tool_calls"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":null}]})",
       "tool_calls must be an array"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"type":"custom","id":"c"}]}]})",
       "Only function tools are representable"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"type":"function","id":"c","function":{"name":"f","arguments":"[1]"}}]}]})",
       "Function arguments must be a JSON object"},
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","examples":[]}}]})",
       "Unsupported Responses mapping field: examples"},
      {R"({"model":"m","messages":[],"tools":[{"type":"function"}]})", "Request must be an object"},
      {R"({"model":"m","messages":[],"tools":[{"type":"web"}]})",
       "Only function tools are representable"},
      {R"({"model":"m","messages":[],"tools":null})", "tools must be an array"},
      {R"({"model":"m","messages":[],"tool_choice":null})", "Unsupported tool_choice"},
      {R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{}}})",
       "name must be a string"},
      {R"({"model":"m","messages":[],"response_format":{"type":"grammar"}})",
       "Unsupported response_format: grammar"},
      {R"({"model":"m","messages":[],"response_format":{}})", "type must be a string"},
      {R"({"model":"m","messages":[],"response_format":{"type":"json_schema","json_schema":"s"}})",
       "json_schema must be an object"},
  };
  for (const auto& c : cases) {
    auto body = chat_request_to_native_responses(parse_fixture(c.request));
    ASSERT_FALSE(body.has_value()) << c.request;
    EXPECT_EQ(body.error(), c.error) << c.request;
  }
  // Arguments that do not parse give a message starting with this prefix; only the prefix is
  // checked, not the text that follows.
  auto broken = chat_request_to_native_responses(parse_fixture(
      R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"type":"function","id":"c","function":{"name":"f","arguments":"{"}}]}]})"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("Invalid function arguments: ")) << broken.error();
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
