// A whole chat completion as a Responses response object.
#include "responses_protocol/response_object.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// Tests chat_completion_to_response, which turns one parsed chat completion into a Responses
// response object, or into an error string. It takes the client's model name and an optional
// replay key. The completion and response helpers build JSON texts around the parts each case
// varies, and outcome reduces every result to one string: compact JSON on success, the error text
// otherwise. The last test seals provider content with a key from derive_replay_key and opens it
// again with open_replay_envelope.
Json parse(const std::string& text) { return platform::parse_json(text).value(); }

// A completion around one choice: `message` and `finish` are JSON texts.
std::string completion(const std::string& message, const std::string& finish,
                       const std::string& id = R"("c1")") {
  // The id is spliced in as raw JSON text, so passing "7" gives a numeric id. created is always
  // 17.
  return R"({"id": )" + id + R"(, "created": 17, "choices": [{"index": 0, "message": )" + message +
         R"(, "finish_reason": )" + finish + "}]}";
}

// The response object's fixed members around the output, status and details.
std::string response(const std::string& output, const std::string& status = "completed",
                     const std::string& details = "null", const std::string& id = R"("c1")") {
  // The members are written in the order the compact output uses, alphabetical in every expected
  // text here. This lets a whole response be compared as one string.
  return R"({"created_at":17,"error":null,"id":)" + id + R"(,"incomplete_details":)" + details +
         R"(,"model":"m","object":"response","output":)" + output + R"(,"status":")" + status +
         R"(","store":false,"usage":null})";
}

std::string outcome(const std::string& text) {
  // Without a replay key, no encrypted reasoning envelope can be produced.
  auto converted = chat_completion_to_response(parse(text), "m", std::nullopt);
  // An expected value can thus be either a response object or an error message.
  return converted ? platform::to_compact(*converted) : converted.error();
}

TEST(ResponseObject, ConvertsWholeCompletions) {
  // The message item's id is the completion id "c1" with "_message" appended.
  const std::string message_item =
      R"([{"content":[{"annotations":[],"text":"T","type":"output_text"}],"id":"c1_message",)"
      R"("role":"assistant","status":"completed","type":"message"}])";
  struct Case {
    std::string completion;
    std::string expected;  // compact JSON, or the error text
  };
  // An error member that is not null passes through alone, while "error": null is ignored. A
  // numeric id gives item ids prefixed "resp_". Exactly one choice is required. Content null with
  // no refusal or calls is an error under "stop", but under "length" gives an incomplete response
  // with no output. "content_filter" marks the message item incomplete too. A missing or null
  // finish_reason, a non-function tool call and non-object arguments are refused. Function call
  // ids get an "fc_" prefix.
  const Case cases[] = {
      {R"({"error": {"message": "M"}, "choices": []})", R"({"error":{"message":"M"}})"},
      {R"({"error": null, "id": "c1", "created": 17, "choices": [{"message": {"content": "T"},
           "finish_reason": "stop"}]})",
       response(message_item)},
      {completion(R"({"content": "T"})", R"("stop")"), response(message_item)},
      {R"({"choices": []})", "Responses requires exactly one chat choice"},
      {R"({"choices": [{"message": {"content": "a"}, "finish_reason": "stop"},
                       {"message": {"content": "b"}, "finish_reason": "stop"}]})",
       "Responses requires exactly one chat choice"},
      {R"({"id": "c1"})", "choices must be an array"},
      {R"({"choices": {}})", "choices must be an array"},
      {completion(R"({"content": "T", "reasoning_content": "R"})", R"("stop")", "7"),
       response(R"([{"id":"resp_reasoning","summary":[{"text":"R","type":"summary_text"}],)"
                R"("type":"reasoning"},{"content":[{"annotations":[],"text":"T",)"
                R"("type":"output_text"}],"id":"resp_message","role":"assistant",)"
                R"("status":"completed","type":"message"}])",
                "completed", "null", "7")},
      {completion(R"({"content": null, "refusal": "R"})", R"("stop")"),
       response(R"([{"content":[{"refusal":"R","type":"refusal"}],"id":"c1_message",)"
                R"("role":"assistant","status":"completed","type":"message"}])")},
      {completion(R"({"content": "T", "refusal": "R"})", R"("stop")"),
       response(R"([{"content":[{"annotations":[],"text":"T","type":"output_text"},)"
                R"({"refusal":"R","type":"refusal"}],"id":"c1_message",)"
                R"("role":"assistant","status":"completed","type":"message"}])")},
      {completion(R"({"content": ""})", R"("stop")"),
       response(R"([{"content":[{"annotations":[],"text":"","type":"output_text"}],)"
                R"("id":"c1_message","role":"assistant","status":"completed","type":"message"}])")},
      {completion(R"({"content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]})",
                  R"("stop")"),
       response(R"([{"content":[{"annotations":[],"text":"a","type":"output_text"},)"
                R"({"annotations":[],"text":"b","type":"output_text"}],"id":"c1_message",)"
                R"("role":"assistant","status":"completed","type":"message"}])")},
      {completion(R"({"content": null})", R"("stop")"),
       "Chat completed without assistant text, refusal or function calls"},
      {completion(R"({"content": null, "reasoning_content": "R"})", R"("stop")"),
       "Chat completed without assistant text, refusal or function calls"},
      {completion(R"({"content": null})", R"("length")"),
       response("[]", "incomplete", R"({"reason":"max_output_tokens"})")},
      {completion(R"({"content": "T"})", R"("content_filter")"),
       response(R"([{"content":[{"annotations":[],"text":"T","type":"output_text"}],)"
                R"("id":"c1_message","role":"assistant","status":"incomplete","type":"message"}])",
                "incomplete", R"({"reason":"content_filter"})")},
      {completion(R"({"content": "T"})", R"("function_call")"),
       "Unsupported chat finish_reason: function_call"},
      {completion(R"({"content": "T"})", "null"), "finish_reason must be a string"},
      {R"({"choices": [{"message": {"content": "T"}}]})", "finish_reason must be a string"},
      {completion(R"({"content": 5})", R"("stop")"), "Message content must be text or an array"},
      {completion(R"({"content": [{"type": "image_url", "image_url": {"url": "u"}}]})",
                  R"("stop")"),
       "Unsupported chat content type: image_url"},
      {completion(R"({"content": "T", "tool_calls": null})", R"("stop")"),
       "tool_calls must be an array"},
      {completion(R"({"content": "T", "tool_calls": []})", R"("stop")"), response(message_item)},
      {completion(R"({"content": null, "tool_calls": [{"type": "custom", "id": "k",
                      "custom": {"name": "f", "input": "x"}}]})",
                  R"("tool_calls")"),
       "Only function tool calls can be represented by Responses"},
      {completion(R"({"content": null, "tool_calls": ["x"]})", R"("tool_calls")"),
       "Only function tool calls can be represented by Responses"},
      {completion(R"({"content": null, "tool_calls": [{"type": "function", "id": 1,
                      "function": {"name": "f", "arguments": "{}"}}]})",
                  R"("tool_calls")"),
       "id must be a string"},
      {completion(R"({"content": null, "tool_calls": [{"type": "function", "id": "k"}]})",
                  R"("tool_calls")"),
       "name must be a string"},
      // Arguments pass byte for byte, spacing and key order included.
      {completion(R"({"content": null, "tool_calls": [{"type": "function", "id": "k",
                      "function": {"name": "f", "arguments": "{ \"b\" :1,\"a\":2 }"}}]})",
                  R"("tool_calls")"),
       response(R"([{"arguments":"{ \"b\" :1,\"a\":2 }","call_id":"k","id":"fc_k","name":"f",)"
                R"("status":"completed","type":"function_call"}])")},
      // Cut off by the output limit: the partial text passes unparsed.
      {completion(R"({"content": "T", "tool_calls": [{"type": "function", "id": "k",
                      "function": {"name": "f", "arguments": "{\"a\": [1,"}}]})",
                  R"("length")"),
       response(R"([{"content":[{"annotations":[],"text":"T","type":"output_text"}],)"
                R"("id":"c1_message","role":"assistant","status":"incomplete","type":"message"},)"
                R"({"arguments":"{\"a\": [1,","call_id":"k","id":"fc_k","name":"f",)"
                R"("status":"incomplete","type":"function_call"}])",
                "incomplete", R"({"reason":"max_output_tokens"})")},
      {completion(R"({"content": null, "tool_calls": [{"type": "function", "id": "k",
                      "function": {"name": "f", "arguments": "[1]"}}]})",
                  R"("tool_calls")"),
       "Function arguments must be a JSON object"},
      {completion(R"({"content": null, "tool_calls": [{"type": "function", "id": "k",
                      "function": {"name": "f", "arguments": {}}}]})",
                  R"("length")"),
       "arguments must be a string"},
      // Provider content without a key is not carried at all.
      {completion(R"({"content": "T", "provider_content": {"protocol": "anthropic",
                      "parts": []}})",
                  R"("stop")"),
       response(message_item)},
  };
  // Each case is traced by its completion text, so a failure shows which input went wrong.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.completion);
    EXPECT_EQ(outcome(c.completion), c.expected);
  }

  // The same cut-off arguments under "tool_calls" rather than "length" must parse, so they are
  // refused with the parser's message appended.
  const std::string cut = outcome(completion(
      R"({"content": null, "tool_calls": [{"type": "function", "id": "k",
          "function": {"name": "f", "arguments": "{\"a\": [1,"}}]})",
      R"("tool_calls")"));
  EXPECT_TRUE(cut.starts_with("Invalid function arguments: ")) << cut;
}

// A completion without id, with a string created and with usage, isolates how those members are
// carried over.
TEST(ResponseObject, CopiesIdCreatedAndConvertsUsage) {
  auto converted = chat_completion_to_response(
      parse(R"({"choices": [{"message": {"content": "T"}, "finish_reason": "stop"}],
                "created": "later", "usage": {"prompt_tokens": 3, "completion_tokens": 4}})"),
      "client-model", std::nullopt);
  ASSERT_TRUE(converted) << converted.error();
  // A missing id becomes null in the response, and the message item falls back to the id
  // "resp_message".
  EXPECT_TRUE(platform::find_member(*converted, "id")->is_null());
  // created is copied as is, even when it is not a number.
  EXPECT_EQ(platform::to_compact(*platform::find_member(*converted, "created_at")), R"("later")");
  // model comes from the argument, not from the completion.
  EXPECT_EQ(platform::to_compact(*platform::find_member(*converted, "model")), R"("client-model")");
  // prompt_tokens and completion_tokens become input and output tokens, and the total is their
  // sum: 3 + 4 = 7.
  EXPECT_EQ(platform::to_compact(*platform::find_member(*converted, "usage")),
            R"({"input_tokens":3,"output_tokens":4,"total_tokens":7})");
  EXPECT_EQ(platform::find_member(*converted, "output")->at(0).at("id"), "resp_message");
}

TEST(ResponseObject, SealsProviderContentIntoTheReasoningItem) {
  // Only the presence of a key matters here: the same key opens every envelope below.
  const std::optional<ReplayKey> key =
      derive_replay_key("router", "sk", {"nvidia", "chat_completions", "u", "p", "m"});
  const std::string provider = R"({"parts":[{"type":"thinking"}],"protocol":"anthropic"})";
  struct Case {
    std::string message;
    std::string summary;   // compact
    std::string metadata;  // compact, what the envelope opens to
  };
  // With provider content and a key, a reasoning item goes before the message. Its summary comes
  // only from a string reasoning_content. Its envelope holds provider_content plus
  // reasoning_content whenever that member is present, null included.
  const Case cases[] = {
      {R"({"content": "T", "reasoning_content": "R", "provider_content": )" + provider + "}",
       R"([{"text":"R","type":"summary_text"}])",
       R"({"provider_content":)" + provider + R"(,"reasoning_content":"R"})"},
      {R"({"content": "T", "provider_content": )" + provider + "}", "[]",
       R"({"provider_content":)" + provider + "}"},
      // A reasoning text of another type makes no summary but still travels in the envelope.
      {R"({"content": "T", "reasoning_content": null, "provider_content": )" + provider + "}", "[]",
       R"({"provider_content":)" + provider + R"(,"reasoning_content":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto converted =
        chat_completion_to_response(parse(completion(c.message, R"("stop")")), "m", key);
    ASSERT_TRUE(converted) << converted.error();
    const Json& output = *platform::find_member(*converted, "output");
    ASSERT_EQ(output.size(), 2u);
    const Json& reasoning = output.at(0);
    // The reasoning item's id is the completion id with "_reasoning" appended.
    EXPECT_EQ(reasoning.at("id"), "c1_reasoning");
    EXPECT_EQ(reasoning.at("type"), "reasoning");
    EXPECT_EQ(platform::to_compact(reasoning.at("summary")), c.summary);
    // Opening the envelope with the same key gives back exactly the metadata listed for the case.
    auto opened = open_replay_envelope(*key, reasoning.at("encrypted_content").get<std::string>());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(platform::to_compact(*opened), c.metadata);
    EXPECT_EQ(output.at(1).at("type"), "message");
  }

  // A null provider content is no provider content.
  auto plain = chat_completion_to_response(
      parse(completion(R"({"content": "T", "provider_content": null})", R"("stop")")), "m", key);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(platform::find_member(*plain, "output")->size(), 1u);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
