/*
 * Checks how a chat-completions-style request becomes an upstream request body for each provider
 * protocol. Anthropic and Gemini get a full rewrite, Chat Completions gets an unchanged copy, and
 * Responses goes through its own conversion. build_upstream_body validates the top-level fields,
 * walks the messages through convert_native_messages, then maps the remaining parameters. The
 * refusal tables therefore pin which check reports first. Anthropic output is compared byte for
 * byte or with json_equal. The other protocols' output is compared with json_equal, so key order
 * is not checked for them, except for the exact copy test.
 */
#include "provider_protocols/upstream_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::provider_protocols {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

constexpr auto kAnthropic = ProviderProtocol::kAnthropic;
constexpr auto kGemini = ProviderProtocol::kGemini;

// A conversation with every message kind: system and developer instructions (the developer turn
// sits between two user turns), text plus a data-URL image, an assistant text with a tool call,
// and the tool's result.
constexpr const char* kConversation = R"({
  "model": "claude-x",
  "messages": [
    {"role": "system", "content": "Be brief."},
    {"role": "user", "content": [
      {"type": "text", "text": "What is in this image?"},
      {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBORw0KGgo=", "detail": "auto"}}]},
    {"role": "assistant", "content": "Let me look.", "tool_calls": [
      {"id": "call_1", "type": "function",
       "function": {"name": "lookup", "arguments": "{\"q\":\"png\",\"a\":1}"}}]},
    {"role": "tool", "tool_call_id": "call_1", "content": "{\"found\":true}"},
    {"role": "developer", "content": [{"type": "text", "text": "Use tools."}]},
    {"role": "user", "content": "Thanks"}
  ],
  "max_completion_tokens": 512,
  "stop": "END",
  "parallel_tool_calls": false,
  "tools": [{"type": "function",
             "function": {"name": "lookup", "description": "Find", "parameters": {"type": "object"}}}]
})";

// Parses the conversation again on each call and drops top-level keys, so a test can remove just
// the field that triggers a refusal.
Json conversation_without(std::initializer_list<const char*> keys) {
  Json request = parse_fixture(kConversation);
  for (const char* key : keys) request.erase(key);
  return request;
}

// The tool arguments string is parsed into an object, which to_compact prints with keys in order
// (a, q). The data URL is split into media_type and base64 data. max_completion_tokens becomes
// max_tokens, and the stop string becomes a one-element stop_sequences. parallel_tool_calls false
// becomes an auto tool_choice with disable_parallel_tool_use.
TEST(BuildUpstreamBody, AnthropicBodyIsExactBytes) {
  auto body = build_upstream_body(kAnthropic, parse_fixture(kConversation));
  ASSERT_TRUE(body.has_value()) << body.error();
  // The tool result and the last user turn merge into one user message; the developer turn
  // between them only adds to "system".
  EXPECT_EQ(
      platform::to_compact(*body),
      R"({"max_tokens":512,"messages":[)"
      R"({"content":[{"text":"What is in this image?","type":"text"},)"
      R"({"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},)"
      R"({"content":[{"text":"Let me look.","type":"text"},)"
      R"({"id":"call_1","input":{"a":1,"q":"png"},"name":"lookup","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":[{"text":"{\"found\":true}","type":"text"}],"tool_use_id":"call_1","type":"tool_result"},)"
      R"({"text":"Thanks","type":"text"}],"role":"user"}],)"
      R"("model":"claude-x","stop_sequences":["END"],)"
      R"("system":[{"text":"Be brief.","type":"text"},{"text":"Use tools.","type":"text"}],)"
      R"("tool_choice":{"disable_parallel_tool_use":true,"type":"auto"},)"
      R"("tools":[{"description":"Find","input_schema":{"type":"object"},"name":"lookup"}]})");
}

// Gemini has no switch for serial tool calls, so parallel_tool_calls false is refused rather than
// dropped.
TEST(BuildUpstreamBody, GeminiBodyWithoutSerialToolSwitch) {
  auto refused = build_upstream_body(kGemini, parse_fixture(kConversation));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Gemini has no equivalent to parallel_tool_calls:false");

  auto body = build_upstream_body(kGemini, conversation_without({"parallel_tool_calls"}));
  ASSERT_TRUE(body.has_value()) << body.error();
  // For Gemini the tool result is parsed as JSON into functionResponse.response. The call's name
  // is looked up by its id. The result and "Thanks" stay as two separate user contents, unlike in
  // Anthropic.
  const Json expected = parse_fixture(R"({
    "contents": [
      {"role": "user", "parts": [{"text": "What is in this image?"},
                                 {"inlineData": {"mimeType": "image/png", "data": "iVBORw0KGgo="}}]},
      {"role": "model", "parts": [{"text": "Let me look."},
                                  {"functionCall": {"id": "call_1", "name": "lookup", "args": {"q": "png", "a": 1}}}]},
      {"role": "user", "parts": [{"functionResponse": {"id": "call_1", "name": "lookup", "response": {"found": true}}}]},
      {"role": "user", "parts": [{"text": "Thanks"}]}
    ],
    "systemInstruction": {"parts": [{"text": "Be brief."}, {"text": "Use tools."}]},
    "generationConfig": {"maxOutputTokens": 512, "stopSequences": ["END"]},
    "tools": [{"functionDeclarations": [
      {"name": "lookup", "description": "Find", "parametersJsonSchema": {"type": "object"}}]}]
  })");
  EXPECT_TRUE(platform::json_equal(*body, expected)) << platform::to_pretty(*body);
}

// Chat Completions passes the request through without validation. Fields the native protocols
// refuse and a zero max_tokens survive, and even a non-object body is copied.
TEST(BuildUpstreamBody, ChatCompletionsIsUntouchedCopy) {
  Json request = parse_fixture(kConversation);
  request["metadata"] = Json{{"k", "v"}};  // refused by the native protocols, kept here
  request["max_tokens"] = 0;
  auto body = build_upstream_body(ProviderProtocol::kChatCompletions, request);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(platform::to_compact(*body), platform::to_compact(request));

  auto not_object = build_upstream_body(ProviderProtocol::kChatCompletions, Json::array({1}));
  ASSERT_TRUE(not_object.has_value());
  EXPECT_EQ(platform::to_compact(*not_object), "[1]");
}

// The Responses conversion refuses "stop". Without it, the body carries store false and takes
// max_output_tokens from max_completion_tokens.
TEST(BuildUpstreamBody, ResponsesGoesThroughItsOwnConversion) {
  auto refused = build_upstream_body(ProviderProtocol::kResponses, parse_fixture(kConversation));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Unsupported Responses mapping field: stop");

  auto body = build_upstream_body(ProviderProtocol::kResponses, conversation_without({"stop"}));
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ((*body)["store"], false);
  EXPECT_EQ((*body)["max_output_tokens"], 512);
}

// Checks that run before any message is looked at, then the message walk, then the body.
TEST(BuildUpstreamBody, RefusalsForBothNativeProtocols) {
  struct Case {
    const char* request;
    const char* error;
  };
  // Each row triggers one check and is run against both Anthropic and Gemini, which must report
  // the same message. The first rows show that unsupported fields are checked before the token
  // limit, and the token limit before the messages array.
  const std::vector<Case> cases = {
      {R"({"model":"m","messages":[],"max_tokens":5,"metadata":{},"user":"u"})",
       "Unsupported chat request field: metadata"},
      {R"({"model":"m","messages":[],"max_tokens":0})", "Output token limit must be positive"},
      {R"({"model":"m","max_tokens":5})", "messages must be an array"},
      {R"({"model":"m","messages":[5],"max_tokens":5})", "message must be an object"},
      {R"({"model":"m","messages":[{"role":"user","name":"x"}],"max_tokens":5})",
       "Unsupported message field: name"},
      {R"({"model":"m","messages":[{"content":"x"}],"max_tokens":5})", "role must be a string"},
      {R"({"model":"m","messages":[{"role":"function","content":"x"}],"max_tokens":5})",
       "Unsupported message role: function"},
      {R"({"model":"m","messages":[{"role":"system","content":[{"type":"image_url","image_url":{"url":"data:;base64,AAAA"}}]}],"max_tokens":5})",
       "System messages must contain text only"},
      {R"({"model":"m","messages":[{"role":"user","content":"x","provider_content":{"protocol":"anthropic","parts":[]}}],"max_tokens":5})",
       "Provider history metadata does not match the selected protocol/role"},
      {R"({"model":"m","messages":[{"role":"assistant","provider_content":{"protocol":"chat_completions","parts":[]}}],"max_tokens":5})",
       "Provider history metadata does not match the selected protocol/role"},
      {R"({"model":"m","messages":[{"role":"assistant","provider_content":null}],"max_tokens":5})",
       "provider_content must be an object"},
      {R"({"model":"m","messages":[{"role":"assistant","content":"x","reasoning_content":"..."}],"max_tokens":5})",
       "Reasoning history requires the original provider_content metadata"},
      {R"({"model":"m","messages":[{"role":"tool","content":"x"}],"max_tokens":5})",
       "tool_call_id must be a string"},
      {R"({"model":"m","messages":[{"role":"user","content":"x","tool_calls":[]}],"max_tokens":5})",
       "tool_calls require assistant role"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":null}],"max_tokens":5})",
       "tool_calls must be an array"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]}],"max_tokens":5})",
       "Only function tool calls are supported"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function"}]}],"max_tokens":5})",
       "tool function must be an object"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{}"}}]}],"max_tokens":5})",
       "id must be a string"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"[]"}}]}],"max_tokens":5})",
       "Tool arguments must be a JSON object"},
  };
  for (const auto& c : cases) {
    for (const auto protocol : {kAnthropic, kGemini}) {
      auto body = build_upstream_body(protocol, parse_fixture(c.request));
      ASSERT_FALSE(body.has_value()) << c.request;
      EXPECT_EQ(body.error(), c.error) << c.request;
    }
  }
}

// Each row adds members to a minimal request. Successful rows list only the top-level body members
// that change, and they are merged into the minimal body to form the expected result.
TEST(BuildUpstreamBody, AnthropicParametersAndRefusals) {
  struct Case {
    const char* extra;     // members added to a minimal request with "max_tokens": 64
    const char* expected;  // the body members that differ from the minimal body, or an error
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"stream":true,"temperature":0.5,"top_p":null,"top_k":3})",
       R"({"stream":true,"temperature":0.5,"top_p":null,"top_k":3})", true},
      {R"({"reasoning_effort":7})", R"({"output_config":{"effort":7}})", true},
      {R"({"stop":[]})", R"({"stop_sequences":[]})", true},
      {R"({"tools":[]})", R"({})", true},
      {R"({"tools":[{"type":"function","function":{"name":"f","strict":true}}]})",
       R"({"tools":[{"name":"f","input_schema":{"type":"object","properties":{}},"strict":true}]})",
       true},
      {R"({"tool_choice":"required"})", R"({"tool_choice":{"type":"any"}})", true},
      {R"({"tool_choice":{"type":"function","function":{"name":"f"}}})",
       R"({"tool_choice":{"type":"tool","name":"f"}})", true},
      {R"({"tool_choice":"none","parallel_tool_calls":false})",
       R"({"tool_choice":{"type":"none","disable_parallel_tool_use":true}})", true},
      {R"({"parallel_tool_calls":true})",
       R"({"tool_choice":{"type":"auto","disable_parallel_tool_use":false}})", true},
      {R"({"response_format":null})",
       "Anthropic structured output requires native schema configuration; chat response_format "
       "is unsupported",
       false},
      {R"({"stop":["a",1]})", "stop entries must be strings", false},
      {R"({"stop":null})", "stop must be text or an array", false},
      {R"({"tools":{}})", "tools must be an array", false},
      {R"({"tools":[{"type":"web_search"}]})", "Only function tools are supported by this protocol",
       false},
      {R"({"tools":[{"type":"function","function":{"name":"f","examples":[]}}]})",
       "Unsupported function declaration field: examples", false},
      {R"({"tools":[{"type":"function"}]})", "function declaration must be an object", false},
      {R"({"tool_choice":"function"})", "tool choice must be an object", false},
      {R"({"tool_choice":"any"})", "Unsupported tool_choice", false},
      {R"({"tool_choice":null})", "tool choice must be an object", false},
      {R"({"tool_choice":{"type":"tool","function":{"name":"f"}}})",
       "tool_choice must select a function", false},
      {R"({"tool_choice":{"type":"function","function":{}}})", "name must be a string", false},
      {R"({"parallel_tool_calls":"no"})", "parallel_tool_calls must be boolean", false},
  };
  const Json minimal = parse_fixture(R"({"model":"m","messages":[],"max_tokens":64})");
  for (const auto& c : cases) {
    Json request = minimal;
    // update overwrites top-level keys only, so each row gives whole member values.
    request.update(parse_fixture(c.extra));
    auto body = build_upstream_body(kAnthropic, request);
    if (!c.ok) {
      ASSERT_FALSE(body.has_value()) << c.extra;
      EXPECT_EQ(body.error(), c.expected) << c.extra;
      continue;
    }
    ASSERT_TRUE(body.has_value()) << c.extra << ": " << body.error();
    Json expected = parse_fixture(R"({"model":"m","messages":[],"max_tokens":64})");
    expected.update(parse_fixture(c.expected));
    EXPECT_TRUE(platform::json_equal(*body, expected))
        << c.extra << " gave " << platform::to_compact(*body);
  }
}

// The message walk runs before the token budget check, so a bad role is reported even when
// max_tokens is also missing.
TEST(BuildUpstreamBody, AnthropicNeedsBudgetAfterMessages) {
  auto no_budget = build_upstream_body(kAnthropic, parse_fixture(R"({"model":"m","messages":[]})"));
  ASSERT_FALSE(no_budget.has_value());
  EXPECT_EQ(no_budget.error(),
            "Anthropic Messages requires an explicit max_tokens or max_completion_tokens");
  auto bad_message =
      build_upstream_body(kAnthropic, parse_fixture(R"({"model":"m","messages":[{"role":"x"}]})"));
  ASSERT_FALSE(bad_message.has_value());
  EXPECT_EQ(bad_message.error(), "Unsupported message role: x");
}

TEST(BuildUpstreamBody, GeminiParametersAndRefusals) {
  struct Case {
    const char* extra;
    const char* expected;  // whole body, or an error
    bool ok;
  };
  // Gemini needs no token limit, and generationConfig is left out when no parameter sets it.
  // stream and parallel_tool_calls true add nothing to the body.
  const std::vector<Case> cases = {
      {R"({})", R"({"contents":[]})", true},
      {R"({"stream":true,"parallel_tool_calls":true})", R"({"contents":[]})", true},
      {R"({"max_tokens":256,"top_p":0.9})",
       R"({"contents":[],"generationConfig":{"maxOutputTokens":256,"topP":0.9}})", true},
      {R"({"stop":["x"]})", R"({"contents":[],"generationConfig":{"stopSequences":["x"]}})", true},
      {R"({"reasoning_effort":"low","temperature":1,"top_k":null})",
       R"({"contents":[],"generationConfig":{"thinkingConfig":{"thinkingLevel":"low"},"temperature":1,"topK":null}})",
       true},
      {R"({"response_format":{"type":"text"}})", R"({"contents":[]})", true},
      {R"({"response_format":{"type":"json_object"}})",
       R"({"contents":[],"generationConfig":{"responseMimeType":"application/json"}})", true},
      {R"({"response_format":{"type":"json_schema","json_schema":{"name":"r","strict":true,"schema":{"type":"object"}}}})",
       R"({"contents":[],"generationConfig":{"responseMimeType":"application/json","responseJsonSchema":{"type":"object"}}})",
       true},
      {R"({"response_format":{"type":"json_schema","json_schema":{"name":"r"}}})",
       R"({"contents":[],"generationConfig":{"responseMimeType":"application/json","responseJsonSchema":null}})",
       true},
      {R"({"tools":[{"type":"function","function":{"name":"f","strict":false}}],"tool_choice":"required"})",
       R"({"contents":[],"tools":[{"functionDeclarations":[{"name":"f","parametersJsonSchema":{"type":"object","properties":{}}}]}],"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})",
       true},
      {R"({"tool_choice":{"type":"function","function":{"name":"lookup"}}})",
       R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["lookup"]}}})",
       true},
      {R"({"tool_choice":"auto"})",
       R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"AUTO"}}})", true},
      {R"({"response_format":{"type":"xml"}})", "Unsupported response_format", false},
      {R"({"response_format":{"type":"json_schema"}})", "JSON schema must be an object", false},
      {R"({"response_format":{"type":"json_schema","json_schema":{"format":1}}})",
       "Unsupported JSON schema field: format", false},
      {R"({"response_format":{"json_schema":{}}})", "type must be a string", false},
      {R"({"response_format":{"type":"text","extra":1}})",
       "Unsupported response_format field: extra", false},
      {R"({"tools":[{"type":"function","function":{"name":"f","strict":true}}]})",
       "Gemini cannot guarantee OpenAI strict function schema semantics", false},
      {R"({"parallel_tool_calls":false})", "Gemini has no equivalent to parallel_tool_calls:false",
       false},
      {R"({"parallel_tool_calls":null})", "parallel_tool_calls must be boolean", false},
  };
  for (const auto& c : cases) {
    // Gemini rows start from a request without max_tokens and compare the whole body.
    Json request = parse_fixture(R"({"model":"m","messages":[]})");
    request.update(parse_fixture(c.extra));
    auto body = build_upstream_body(kGemini, request);
    if (!c.ok) {
      ASSERT_FALSE(body.has_value()) << c.extra;
      EXPECT_EQ(body.error(), c.expected) << c.extra;
      continue;
    }
    ASSERT_TRUE(body.has_value()) << c.extra << ": " << body.error();
    EXPECT_TRUE(platform::json_equal(*body, parse_fixture(c.expected)))
        << c.extra << " gave " << platform::to_compact(*body);
  }
}

// The tool calls carry Google metadata, so Anthropic refuses them. Gemini turns the
// thought_signature into a thoughtSignature beside the call part.
TEST(ConvertNativeMessages, ToolResultsByProtocol) {
  const Json request = parse_fixture(R"({"messages":[
    {"role":"system","content":"A"},
    {"role":"user","content":"a"},
    {"role":"user","content":"b"},
    {"role":"assistant","content":null,"tool_calls":[
      {"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}},
      {"id":"c2","type":"function","function":{"name":"g","arguments":"{}"},
       "extra_content":{"google":{"thought_signature":"sig"}}}]},
    {"role":"tool","tool_call_id":"c1","content":"[1,2]"},
    {"role":"tool","tool_call_id":"c2","content":"done"}]})");

  auto anthropic = convert_native_messages(request, kAnthropic);
  ASSERT_FALSE(anthropic.has_value());
  EXPECT_EQ(anthropic.error(), "Gemini tool metadata cannot be sent to Anthropic");

  auto gemini = convert_native_messages(request, kGemini);
  ASSERT_TRUE(gemini.has_value()) << gemini.error();
  // A tool result that parses as a non-object, like [1,2], or that is plain text, like "done", is
  // wrapped under "result". Consecutive user turns and tool results stay separate contents for
  // Gemini.
  EXPECT_TRUE(platform::json_equal(gemini->system_parts, parse_fixture(R"([{"text":"A"}])")));
  EXPECT_TRUE(platform::json_equal(gemini->messages, parse_fixture(R"([
    {"role":"user","parts":[{"text":"a"}]},
    {"role":"user","parts":[{"text":"b"}]},
    {"role":"model","parts":[
      {"functionCall":{"id":"c1","name":"f","args":{}}},
      {"functionCall":{"id":"c2","name":"g","args":{}},"thoughtSignature":"sig"}]},
    {"role":"user","parts":[{"functionResponse":{"id":"c1","name":"f","response":{"result":[1,2]}}}]},
    {"role":"user","parts":[{"functionResponse":{"id":"c2","name":"g","response":{"result":"done"}}}]}
  ])")))
      << platform::to_pretty(gemini->messages);

  Json plain = request;
  // Without the Google metadata Anthropic accepts the calls. It merges consecutive user turns into
  // one message, and both tool results into one. A null content gives the assistant message no
  // text block.
  plain["messages"][3]["tool_calls"][1].erase("extra_content");
  auto merged = convert_native_messages(plain, kAnthropic);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_TRUE(platform::json_equal(merged->messages, parse_fixture(R"([
    {"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},
    {"role":"assistant","content":[
      {"type":"tool_use","id":"c1","name":"f","input":{}},
      {"type":"tool_use","id":"c2","name":"g","input":{}}]},
    {"role":"user","content":[
      {"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"[1,2]"}]},
      {"type":"tool_result","tool_use_id":"c2","content":[{"type":"text","text":"done"}]}]}
  ])")))
      << platform::to_pretty(merged->messages);
}

// When provider_content is present, its parts replace the assistant message for Gemini, so
// "ignored" and the unparseable arguments are never read. The call part has no id, so the matching
// functionResponse omits it. The trimmed tool text parses to an object, which is used directly
// without a "result" wrapper.
TEST(ConvertNativeMessages, ReplayedGeminiHistoryKeepsIdlessCalls) {
  const Json request = parse_fixture(R"({"messages":[
    {"role":"assistant","content":"ignored","reasoning_content":"thought",
     "provider_content":{"protocol":"gemini","parts":[
       {"text":"r","thought":true,"thoughtSignature":"s"},
       {"functionCall":{"name":"f","args":{"x":1}}}]},
     "tool_calls":[{"id":"call_r_0_1","type":"function","function":{"name":"f","arguments":"not json"}}]},
    {"role":"tool","tool_call_id":"call_r_0_1","content":" {\"ok\":true} "}]})");
  auto gemini = convert_native_messages(request, kGemini);
  ASSERT_TRUE(gemini.has_value()) << gemini.error();
  EXPECT_TRUE(platform::json_equal(gemini->messages, parse_fixture(R"([
    {"role":"model","parts":[{"text":"r","thought":true,"thoughtSignature":"s"},
                             {"functionCall":{"name":"f","args":{"x":1}}}]},
    {"role":"user","parts":[{"functionResponse":{"name":"f","response":{"ok":true}}}]}
  ])")))
      << platform::to_pretty(gemini->messages);
  // The client's call id maps to an entry recording that the upstream call had no id.
  EXPECT_FALSE(gemini->tool_calls.at("call_r_0_1").call_had_id);
}

TEST(ConvertNativeMessages, GeminiToolResultRefusals) {
  struct Case {
    const char* tool_message;
    const char* error;
  };
  // Gemini needs a preceding call with the same id to supply the function name, and its tool
  // content must be a string.
  const std::vector<Case> cases = {
      {R"({"role":"tool","tool_call_id":"nope","content":"x"})",
       "Tool result has no preceding function call: nope"},
      {R"({"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"x"}]})",
       "Gemini tool results must be text containing JSON or plain text"},
      {R"({"role":"tool","tool_call_id":"c1"})",
       "Gemini tool results must be text containing JSON or plain text"},
  };
  for (const auto& c : cases) {
    Json request = parse_fixture(R"({"messages":[{"role":"assistant","tool_calls":[
        {"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}]})");
    request["messages"].push_back(parse_fixture(c.tool_message));
    auto gemini = convert_native_messages(request, kGemini);
    ASSERT_FALSE(gemini.has_value()) << c.tool_message;
    EXPECT_EQ(gemini.error(), c.error);
  }
  // Anthropic does not need the call to have been seen.
  auto anthropic = convert_native_messages(
      parse_fixture(R"({"messages":[{"role":"tool","tool_call_id":"nope","content":"x"}]})"),
      kAnthropic);
  EXPECT_TRUE(anthropic.has_value());
}

TEST(ConvertNativeMessages, GeminiToolMetadataChecks) {
  struct Case {
    const char* extra_content;
    const char* error;
  };
  // extra_content must be an object with only a "google" object. That object may hold only a
  // string thought_signature.
  const std::vector<Case> cases = {
      {R"(null)", "tool extra_content must be an object"},
      {R"({"openai":{}})", "Unsupported tool extra_content field: openai"},
      {R"({})", "Google tool metadata must be an object"},
      {R"({"google":{"thought_signature":"s","x":1}})",
       "Unsupported Google tool metadata field: x"},
      {R"({"google":{"thought_signature":1}})", "thought_signature must be a string"},
  };
  for (const auto& c : cases) {
    Json request = parse_fixture(R"({"messages":[{"role":"assistant","tool_calls":[
        {"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}]})");
    request["messages"][0]["tool_calls"][0]["extra_content"] = parse_fixture(c.extra_content);
    auto gemini = convert_native_messages(request, kGemini);
    ASSERT_FALSE(gemini.has_value()) << c.extra_content;
    EXPECT_EQ(gemini.error(), c.error);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::provider_protocols
