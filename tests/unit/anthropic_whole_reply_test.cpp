// A whole chat-completions reply as the Anthropic message a Messages client receives, with the
// stop-reason and usage mappings the streamed path shares.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "anthropic/whole_reply.hpp"
#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"
#include "support/fixtures.hpp"
#include "support/replay_keys.hpp"

namespace pellorin::anthropic {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using responses_protocol::ReplayKey;

// The message as compact JSON, or the refusal.
std::string converted(std::string_view completion, bool local_thinking = true,
                      const std::optional<ReplayKey>& key = std::nullopt) {
  // The provider reply names its own model (the golden fixture says "other"), but the converted
  // message always carries the "lab-chat" name passed here, as every test below checks.
  auto message = chat_completion_to_message(testing::parse_fixture(completion), "lab-chat",
                                            local_thinking, key);
  // Folding success and refusal into one string lets each test compare a single value; a converted
  // message always begins with "{", so it can never equal a refusal's plain words.
  return message ? platform::to_compact(*message) : message.error();
}

// One choice with `message` and `finish_reason`, id "r".
std::string reply(std::string_view message, std::string_view finish_reason = R"("stop")") {
  // Both arguments are spliced in as raw JSON text, so a caller passes "null" for a JSON null and
  // R"("stop")" for a string.
  return R"({"id":"r","choices":[{"index":0,"message":)" + std::string(message) +
         R"(,"finish_reason":)" + std::string(finish_reason) + "}]}";
}

// Reasoning becomes a thinking block with an empty signature and comes first, then the text, then
// the tool call with its argument string parsed into an object. Input tokens are 0 because 100
// prompt tokens minus 30 cached and 80 created is below zero and is clamped.
TEST(AnthropicWholeReply, Golden) {
  EXPECT_EQ(
      converted(
          R"({"id":"chatcmpl-7","object":"chat.completion","created":1760000000,"model":"other",
        "choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant",
          "reasoning_content":"Plan.","content":"Reading.",
          "tool_calls":[{"id":"call_1","type":"function",
                         "function":{"name":"tool_03","arguments":"{\"path\":\"a.txt\"}"}}]}}],
        "usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,
                 "prompt_tokens_details":{"cached_tokens":30,"cache_creation_tokens":80}}})"),
      R"({"content":[{"signature":"","thinking":"Plan.","type":"thinking"},)"
      R"({"text":"Reading.","type":"text"},)"
      R"({"id":"call_1","input":{"path":"a.txt"},"name":"tool_03","type":"tool_use"}],)"
      R"("id":"chatcmpl-7","model":"lab-chat","role":"assistant","stop_reason":"tool_use",)"
      R"("stop_sequence":null,"type":"message","usage":{"cache_creation_input_tokens":80,)"
      R"("cache_read_input_tokens":30,"input_tokens":0,"output_tokens":20}})");
}

// Each completion passes every check before the one it fails, so the list also fixes the order of
// the checks. The top-level id is checked last of all, after finish_reason and the empty-content
// check.
TEST(AnthropicWholeReply, RefusalsInCheckOrder) {
  struct Case {
    std::string completion;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {R"({"id":"r"})", "Provider response has no choices array"},
      {R"([])", "Provider response has no choices array"},
      {R"({"id":"r","choices":{}})", "Provider response has no choices array"},
      {R"({"id":"r","choices":[]})", "Anthropic Messages requires exactly one provider choice"},
      {R"({"id":"r","choices":[{},{}]})",
       "Anthropic Messages requires exactly one provider choice"},
      {reply(R"({"reasoning_content":5,"content":7})"), "Unsupported local reasoning content"},
      {reply(R"({"content":["a"]})"), "Unsupported provider message content"},
      {reply(R"({"content":"a","function_call":{"name":"f"},"tool_calls":[]})"),
       "Provider returned legacy function_call without a tool ID"},
      {reply(R"({"tool_calls":[{"id":"c","function":{"name":"f","arguments":{}}}]})"),
       "arguments must be a string"},
      {reply(R"({"tool_calls":[{"id":"c"}]})"), "arguments must be a string"},
      {reply(R"({"tool_calls":[{"id":"c","function":{"name":"f","arguments":""}}]})"),
       "Invalid provider tool arguments: EOF while parsing a value at line 1 column 0"},
      {reply(R"({"tool_calls":[{"id":"c","function":{"name":"f","arguments":"[1]"}}]})"),
       "Provider tool arguments must be a JSON object"},
      {reply(R"({"tool_calls":[{"id":7,"function":{"arguments":"{}"}}]})"), "id must be a string"},
      {reply(R"({"tool_calls":[{"id":"c","function":{"arguments":"{}"}}]})"),
       "name must be a string"},
      {reply(R"({"content":"a"})", "null"), "finish_reason must be a string"},
      {reply(R"({"content":"a"})", R"("eos")"), "Unsupported provider finish_reason: eos"},
      {reply(R"({"content":"a"})", R"("Stop")"), "Unsupported provider finish_reason: Stop"},
      {reply(R"({"content":""})"), "Provider finished without text or tool content"},
      {reply(R"({"reasoning_content":"only thinking","content":null})"),
       "Provider finished without text or tool content"},
      {R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"}]})",
       "id must be a string"},
  };
  // Because converted() defaults local_thinking to true, the non-string reasoning_content case is
  // refused here but accepted in Conversions when the flag is false.
  for (const Case& c : cases) {
    // On a failure, gtest prints the completion so the failing case can be found.
    SCOPED_TRACE(c.completion);
    EXPECT_EQ(converted(c.completion), c.refusal);
  }
}

// These replies are all accepted. An empty or missing content is refused only for "stop" and
// passes for "length" and "content_filter". With local_thinking false, a non-string
// reasoning_content is ignored. Null reasoning_content and a null function_call count as absent,
// and a non-array tool_calls is ignored.
TEST(AnthropicWholeReply, Conversions) {
  struct Case {
    std::string completion;
    bool local_thinking;
    const char* content;
    const char* stop_reason;
  };
  // The tool case shows that empty id and name strings pass, that whitespace around the argument
  // object is tolerated, and that "function_call" maps to tool_use.
  const std::vector<Case> cases = {
      {reply(R"({"content":""})", R"("length")"), true, "[]", "max_tokens"},
      {reply(R"({})", R"("content_filter")"), true, "[]", "refusal"},
      {reply(R"({"content":"a","reasoning_content":5,"provider_content":"x"})"), false,
       R"([{"text":"a","type":"text"}])", "end_turn"},
      {reply(R"({"content":"a","reasoning_content":null,"function_call":null})"), true,
       R"([{"text":"a","type":"text"}])", "end_turn"},
      {reply(
           R"({"tool_calls":[{"id":"","function":{"name":"","arguments":" {} "}}],"content":null})",
           R"("function_call")"),
       true, R"([{"id":"","input":{},"name":"","type":"tool_use"}])", "tool_use"},
      {reply(R"({"content":"a","tool_calls":"ignored"})"), true, R"([{"text":"a","type":"text"}])",
       "end_turn"},
      {reply(R"({"content":"a","reasoning_content":"r","provider_content":{"protocol":"x"}})"),
       true, R"([{"signature":"","thinking":"r","type":"thinking"},{"text":"a","type":"text"}])",
       "end_turn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.completion);
    auto message = chat_completion_to_message(testing::parse_fixture(c.completion), "lab-chat",
                                              c.local_thinking, std::nullopt);
    // An ASSERT failure returns from the whole test, so the cases after a failing one are not run.
    ASSERT_TRUE(message.has_value()) << message.error();
    EXPECT_EQ(platform::to_compact((*message)["content"]), c.content);
    EXPECT_EQ((*message)["stop_reason"], c.stop_reason);
    // The id "r" comes from the reply() helper, not from the case itself.
    EXPECT_EQ((*message)["id"], "r");
    EXPECT_EQ((*message)["model"], "lab-chat");
  }
}

// With a replay key, provider_content is sealed into the signature of a thinking block whose
// visible text is empty. Opening that signature with the same key gives back {"provider_content":
// ...}.
TEST(AnthropicWholeReply, ProviderContentIsSealedIntoTheThinkingSignature) {
  const std::optional<ReplayKey> key = testing::test_replay_key();
  const std::string provider_content =
      R"({"protocol":"anthropic","parts":[{"type":"thinking","thinking":"t","signature":"s"}]})";
  auto message = chat_completion_to_message(
      testing::parse_fixture(
          reply(R"({"content":"a","provider_content":)" + provider_content + "}")),
      "lab-chat", true, key);
  ASSERT_TRUE(message.has_value()) << message.error();
  // The sealed thinking block is the first content element, ahead of the text block.
  const Json& thinking = (*message)["content"][0];
  EXPECT_EQ(thinking["type"], "thinking");
  // The reply has no reasoning_content, so the block holds only the sealed signature.
  EXPECT_EQ(thinking["thinking"], "");
  auto opened =
      responses_protocol::open_replay_envelope(*key, thinking["signature"].get<std::string>());
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(platform::json_equal(
      *opened, testing::parse_fixture(R"({"provider_content":)" + provider_content + "}")));

  // Null provider content seals nothing; the reasoning alone still makes the block.
  EXPECT_EQ(converted(reply(R"({"content":"a","provider_content":null})"), true, key),
            converted(reply(R"({"content":"a"})"), true, key));
  // When there is no provider content to seal, the reasoning still produces a thinking block, and
  // its signature stays empty.
  EXPECT_TRUE(
      converted(reply(R"({"content":"a","reasoning_content":"r","provider_content":null})"), true,
                key)
          .starts_with(R"({"content":[{"signature":"","thinking":"r","type":"thinking"},)"));
  // Bad metadata is refused with the field check's words rather than sealed.
  EXPECT_EQ(
      converted(reply(R"({"content":"a","provider_content":{"protocol":"anthropic"}})"), true, key),
      "Provider replay parts must be an array");
  // The protocol name is matched case-sensitively, so "Anthropic" is refused. In Conversions, with
  // no key, an unknown protocol passed without being checked.
  EXPECT_EQ(
      converted(reply(R"({"content":"a","provider_content":{"protocol":"Anthropic","parts":[]}})"),
                true, key),
      "Unsupported provider replay protocol");
}

// "function_call" and "tool_calls" both map to tool_use. Any other value, including the empty
// string, is refused with its text echoed after the colon.
TEST(AnthropicStopReason, Map) {
  EXPECT_EQ(finish_reason_to_stop_reason("stop").value(), "end_turn");
  EXPECT_EQ(finish_reason_to_stop_reason("length").value(), "max_tokens");
  EXPECT_EQ(finish_reason_to_stop_reason("tool_calls").value(), "tool_use");
  EXPECT_EQ(finish_reason_to_stop_reason("function_call").value(), "tool_use");
  EXPECT_EQ(finish_reason_to_stop_reason("content_filter").value(), "refusal");
  EXPECT_EQ(finish_reason_to_stop_reason("").error(), "Unsupported provider finish_reason: ");
}

// Only non-negative integers count: a float such as 12.0 or 1e2, or a negative number, reads as 0,
// and a usage that is not an object gives zeros. Input tokens are the prompt tokens minus the
// cached and created tokens, clamped at 0; for example 18446744073709551615 minus itself gives 0
// with no wrap. The cache keys appear only when prompt_tokens_details is an object holding an
// integer for them. Top-level cache fields, string or null values, and a details array are all
// ignored.
TEST(AnthropicUsage, Table) {
  struct Case {
    const char* usage;
    const char* messages_usage;
  };
  const Case cases[] = {
      {"null", R"({"input_tokens":0,"output_tokens":0})"},
      {"[1]", R"({"input_tokens":0,"output_tokens":0})"},
      {R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":0}})",
       R"({"cache_read_input_tokens":0,"input_tokens":100,"output_tokens":20})"},
      {R"({"prompt_tokens":12.0,"completion_tokens":-1,"prompt_tokens_details":{"cached_tokens":3}})",
       R"({"cache_read_input_tokens":3,"input_tokens":0,"output_tokens":0})"},
      {R"({"prompt_tokens":18446744073709551615,"completion_tokens":1e2,)"
       R"("prompt_tokens_details":{"cache_creation_tokens":18446744073709551615}})",
       R"({"cache_creation_input_tokens":18446744073709551615,"input_tokens":0,"output_tokens":0})"},
      {R"({"prompt_tokens":10,"cached_tokens":4,"cache_creation_tokens":4,)"
       R"("prompt_tokens_details":{"cached_tokens":"4","cache_creation_tokens":null}})",
       R"({"input_tokens":10,"output_tokens":0})"},
      {R"({"prompt_tokens":10,"prompt_tokens_details":[{"cached_tokens":4}]})",
       R"({"input_tokens":10,"output_tokens":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    // usage_to_messages_usage returns JSON directly rather than a refusal, so any usage value,
    // however malformed, converts.
    EXPECT_EQ(platform::to_compact(usage_to_messages_usage(testing::parse_fixture(c.usage))),
              c.messages_usage);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic
