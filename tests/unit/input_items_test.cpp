// A tool-rewritten Responses body as the chat request: the members refused, checked and dropped,
// or carried; the history folded into chat messages; and reasoning replayed from envelopes.
#include "responses_protocol/input_items.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"
#include "support/fixtures.hpp"

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// Tests run responses_body_to_chat through outcome(), which turns a successful chat request into
// compact JSON and a failure into "error: " plus the message, so every case is a single string
// comparison. body_with builds each body from a minimal valid request plus overrides, so a case
// changes only the member it tests. The replay tests seal envelopes with seal_replay_envelope
// under a key derived from kScope and pass them back as encrypted_content. Conversion can open an
// envelope only when it is given that same key. reasoning_item_to_chat is tested on its own at the
// end, for its join order and its refusals.
const ReplayScope kScope = {"compatible", "chat_completions", "http://127.0.0.1:9/v1", "local",
                            "m"};

// Each test calls this once and uses the one returned key both to seal envelopes and to convert,
// so sealing and opening always share a key.
ReplayKey request_key() { return derive_replay_key("router-key", "sk-test", kScope); }

// {"model": "m", "input": "hi"} with the members of `extra` added or replaced.
Json body_with(const char* extra) {
  // Starts from a body that converts cleanly, so any refusal in a case comes from the override
  // alone.
  Json body = Json{{"model", "m"}, {"input", "hi"}};
  const Json members = parse_fixture(extra);
  // Assignment replaces members that already exist, so an override such as {"input": null}
  // displaces the "hi" input, while "{}" leaves the base body unchanged.
  for (const auto& [key, value] : members.items()) body[key] = value;
  return body;
}

// A null key means no replay context, which is what the encrypted-reasoning refusal below depends
// on.
std::string outcome(const Json& body, const ReplayKey* key = nullptr) {
  auto chat = responses_body_to_chat(body, key);
  // The "error: " prefix keeps failures from ever matching a JSON success string.
  return chat ? platform::to_compact(*chat) : "error: " + chat.error();
}

TEST(ResponsesBodyToChat, RefusedMembers) {
  struct Case {
    const char* extra;
    const char* error;
  };
  // The cases show that presence and type decide acceptance. "store": null and "truncation": null
  // are refused even though false and "disabled" pass. A non-object "reasoning" gives the same
  // message as a non-object body, so nested errors do not name their path. For {"zz", "yy"}, yy is
  // the member reported, which is the first in the sorted key order that the compact output also
  // shows.
  const Case cases[] = {
      {R"({"previous_response_id": "r1"})",
       "previous_response_id requires stored provider state; submit complete input history"},
      {R"({"conversation": {}})",
       "conversation requires stored provider state; submit complete input history"},
      {R"({"store": null})", "store is unsupported by the stateless router"},
      {R"({"store": true})", "store is unsupported by the stateless router"},
      {R"({"background": true})", "background is unsupported by the stateless router"},
      {R"({"truncation": "auto"})", "Automatic Responses truncation is unsupported"},
      {R"({"truncation": null})", "Automatic Responses truncation is unsupported"},
      {R"({"include": ["file_search_call.results"]})",
       "Responses include fields are not representable by chat"},
      {R"({"include": "x"})", "Responses include fields are not representable by chat"},
      {R"({"stream_options": null})", "Responses stream_options are not representable by chat"},
      {R"({"prompt_cache_key": null})", "prompt_cache_key must be a string"},
      {R"({"client_metadata": {"a": 1}})", "client_metadata must be an object containing strings"},
      {R"({"client_metadata": []})", "client_metadata must be an object containing strings"},
      {R"({"instructions": 5})", "instructions must be a string"},
      {R"({"input": null})", "input must be an array"},
      {R"({"model": null})", "model must be a string"},
      {R"({"reasoning": "high"})", "Request must be an object"},
      {R"({"reasoning": {"summary": "brief"}})",
       "Reasoning summary must be auto, concise, detailed, or null"},
      {R"({"reasoning": {"effort": "high", "budget": 5}})",
       "Unsupported Responses mapping field: budget"},
      {R"({"tool_choice": null})", "Unsupported Responses tool_choice"},
      {R"({"tool_choice": {"type": "allowed_tools"}})", "Unsupported Responses tool_choice"},
      {R"({"tool_choice": {"type": "function"}})", "name must be a string"},
      {R"({"text": {"format": {"type": "xml"}}})", "Unsupported Responses format: xml"},
      {R"({"text": {"format": {}}})", "type must be a string"},
      {R"({"text": {"verbosity": "low"}})", "Unsupported Responses mapping field: verbosity"},
      {R"({"tools": [{"type": "function", "name": "f", "defer_loading": true}]})",
       "Unsupported Responses mapping field: defer_loading"},
      {R"({"zz": 1, "yy": 2})", "Unsupported Responses mapping field: yy"},
      {R"({"input": [{"role": "tool", "content": "x"}]})", "Unsupported Responses role: tool"},
      {R"({"input": [{"content": "x"}]})", "role must be a string"},
      {R"({"input": [{"role": "user", "content": "x", "phase": "commentary"}]})",
       "Message phase requires an assistant commentary or final_answer"},
      {R"({"input": [{"role": "assistant", "content": "x", "phase": "draft"}]})",
       "Message phase requires an assistant commentary or final_answer"},
      {R"({"input": [{"type": "item_reference", "id": "msg_1"}]})",
       "Unsupported Responses input item: item_reference"},
      {R"({"input": [{"type": "reasoning", "summary": "x"}]})",
       "Reasoning history must contain arrays"},
      {R"({"input": [{"type": "reasoning", "summary": [{"type": "reasoning_text", "text": "a"}]}]})",
       "Unsupported reasoning history part: \"reasoning_text\""},
      {R"({"input": [{"type": "reasoning", "summary": [{"text": "a"}]}]})",
       "Unsupported reasoning history part: null"},
      {R"({"input": [{"type": "function_call", "call_id": "c", "name": "f", "arguments": "[]"}]})",
       "Function arguments must be a JSON object"},
      {R"({"input": [{"type": "function_call", "name": "f", "arguments": "{}"}]})",
       "call_id must be a string"},
      {R"({"input": [{"type": "function_call_output", "call_id": "c",
           "output": [{"type": "input_file", "file_id": "private"}]}]})",
       "Only text and image function output parts can be represented by chat"},
  };
  // Failure output names the override being tested, because several cases share one error text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    EXPECT_EQ(outcome(body_with(c.extra)), std::string("error: ") + c.error);
  }
  // These bodies are built without body_with. The array fails before any member is checked, and
  // each of the other two lacks exactly one required member.
  EXPECT_EQ(outcome(Json::array()), "error: Request must be an object");
  EXPECT_EQ(outcome(Json{{"model", "m"}}), "error: input must be an array");
  EXPECT_EQ(outcome(Json{{"input", "hi"}}), "error: model must be a string");
}

TEST(ResponsesBodyToChat, AcceptedMembers) {
  struct Case {
    const char* extra;
    const char* added;  // members of the chat request besides {"messages": [hi], "model": "m"}
  };
  // Several members are validated and then dropped: prompt_cache_key, client_metadata, summary
  // "auto", and the reasoning.encrypted_content include. Null previous_response_id and
  // conversation count as absent. max_output_tokens is renamed to max_tokens. "stream": true also
  // adds stream_options with include_usage. Instructions become a leading system message. Tools
  // and a function tool_choice are moved under a "function" object, and tool_choice keeps only the
  // name.
  const Case cases[] = {
      // Accepted and leaving no trace.
      {R"({"store": false, "background": false, "truncation": "disabled", "include": [],
           "previous_response_id": null, "conversation": null, "prompt_cache_key": "k",
           "client_metadata": {"a": "b"}, "instructions": null})",
       "{}"},
      {R"({"include": ["reasoning.encrypted_content"], "reasoning": {"summary": null}})", "{}"},
      {R"({"reasoning": {"effort": "high", "summary": "auto"}})",
       R"({"reasoning_effort": "high"})"},
      // Copied members, whatever their type.
      {R"({"stream": false, "temperature": 0.5, "top_p": "x", "parallel_tool_calls": null,
           "user": 1, "metadata": {"k": 2}, "service_tier": "flex", "max_output_tokens": null})",
       R"({"stream": false, "temperature": 0.5, "top_p": "x", "parallel_tool_calls": null,
           "user": 1, "metadata": {"k": 2}, "service_tier": "flex", "max_tokens": null})"},
      {R"({"stream": true, "max_output_tokens": 128})",
       R"({"stream": true, "stream_options": {"include_usage": true}, "max_tokens": 128})"},
      {R"({"instructions": "Be brief"})",
       R"({"messages": [{"content": "Be brief", "role": "system"},
                        {"content": "hi", "role": "user"}]})"},
      {R"({"text": {"format": {"type": "json_schema", "name": "n", "schema": {"type": "object"}}}})",
       R"({"response_format": {"json_schema": {"name": "n", "schema": {"type": "object"}},
                               "type": "json_schema"}})"},
      {R"({"text": {"format": {"type": "json_object"}}})",
       R"({"response_format": {"type": "json_object"}})"},
      {R"({"text": {}})", "{}"},
      {R"({"tool_choice": "auto", "tools": []})", R"({"tool_choice": "auto", "tools": []})"},
      {R"({"tools": [{"type": "function", "name": "f", "description": "d", "strict": true,
                      "parameters": {"type": "object"}}],
           "tool_choice": {"type": "function", "name": "f", "strict": true}})",
       R"({"tool_choice": {"function": {"name": "f"}, "type": "function"},
           "tools": [{"function": {"description": "d", "name": "f",
                                   "parameters": {"type": "object"}, "strict": true},
                      "type": "function"}]})"},
      // An item without a type is a message; an assistant phase is accepted and not carried.
      {R"({"input": [{"role": "user", "content": "a"},
                     {"role": "assistant", "content": "b", "phase": "final_answer"}]})",
       R"({"messages": [{"content": "a", "role": "user"}, {"content": "b", "role": "assistant"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // This is the chat form of the base body. A case's "messages" member replaces the whole
    // default list rather than appending to it.
    Json wanted = Json{{"messages", Json::array({Json{{"content", "hi"}, {"role", "user"}}})},
                       {"model", "m"}};
    const Json added = parse_fixture(c.added);
    for (const auto& [key, value] : added.items()) wanted[key] = value;
    // Both sides pass through to_compact, so key order comes from the serializer and not from the
    // literals.
    EXPECT_EQ(outcome(body_with(c.extra)), platform::to_compact(wanted));
  }
}

TEST(ResponsesBodyToChat, HistoryFoldsIntoAssistantTurns) {
  // Traced, reasoning A and B join as "AB" on an assistant turn with null content that carries
  // call c1, and the id "rs_1" is dropped. The output becomes a tool message. Reasoning C, the
  // message "done" and calls c2 and c3 merge into one assistant turn. Reasoning D, which follows
  // the assistant "text", attaches to that turn and does not start a new one.
  const Json body = body_with(R"({"input": [
      {"role": "user", "content": "q"},
      {"type": "reasoning", "summary": [{"type": "summary_text", "text": "A"}],
       "content": [{"type": "reasoning_text", "text": "B"}], "id": "rs_1"},
      {"type": "function_call", "call_id": "c1", "name": "f", "arguments": "{\"a\": 1}"},
      {"type": "function_call_output", "call_id": "c1", "output": "r"},
      {"type": "reasoning", "summary": [{"type": "summary_text", "text": "C"}]},
      {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "done"}]},
      {"type": "function_call", "call_id": "c2", "name": "g", "arguments": "{}"},
      {"type": "function_call", "call_id": "c3", "name": "h", "arguments": "{}"},
      {"role": "user", "content": "again"},
      {"role": "assistant", "content": "text"},
      {"type": "reasoning", "summary": [{"type": "summary_text", "text": "D"}]}]})");
  auto chat = responses_body_to_chat(body, nullptr);
  ASSERT_TRUE(chat) << chat.error();
  const Json wanted = parse_fixture(R"([
      {"content": "q", "role": "user"},
      {"content": null, "reasoning_content": "AB", "role": "assistant", "tool_calls": [
        {"function": {"arguments": "{\"a\": 1}", "name": "f"}, "id": "c1", "type": "function"}]},
      {"content": "r", "role": "tool", "tool_call_id": "c1"},
      {"content": "done", "reasoning_content": "C", "role": "assistant", "tool_calls": [
        {"function": {"arguments": "{}", "name": "g"}, "id": "c2", "type": "function"},
        {"function": {"arguments": "{}", "name": "h"}, "id": "c3", "type": "function"}]},
      {"content": "again", "role": "user"},
      {"content": "text", "reasoning_content": "D", "role": "assistant"}])");
  // json_equal compares structure, so only the messages are checked here and key order does not
  // matter.
  EXPECT_TRUE(platform::json_equal((*chat)["messages"], wanted))
      << platform::to_compact((*chat)["messages"]);
}

TEST(ResponsesBodyToChat, ToolCallsAfterAUserMessageShareOneAssistantMessage) {
  // With no reasoning or text before them, consecutive calls produce one assistant message whose
  // content is null.
  EXPECT_EQ(
      outcome(body_with(R"({"input": [
                {"role": "user", "content": "q"},
                {"type": "function_call", "call_id": "c1", "name": "f", "arguments": "{}"},
                {"type": "function_call", "call_id": "c2", "name": "g", "arguments": "{}"}]})")),
      R"({"messages":[{"content":"q","role":"user"},{"content":null,"role":"assistant",)"
      R"("tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"},)"
      R"({"function":{"arguments":"{}","name":"g"},"id":"c2","type":"function"}]}],)"
      R"("model":"m"})");
}

// The body is a user turn, a reasoning item with summary "S" and an assistant turn "a". The
// reasoning folds into "a". encrypted is taken as Json so that cases can pass strings, null or
// numbers.
Json reasoning_input(const Json& encrypted) {
  Json item = Json{{"type", "reasoning"},
                   {"summary", Json::array({Json{{"type", "summary_text"}, {"text", "S"}}})},
                   {"encrypted_content", encrypted}};
  Json body = body_with("{}");
  // The whole input array is replaced, so none of the base "hi" message remains.
  body["input"] = Json::array({Json{{"role", "user"}, {"content", "q"}}, std::move(item),
                               Json{{"role", "assistant"}, {"content", "a"}}});
  return body;
}

std::string sealed(const ReplayKey& key, const char* metadata) {
  // value() assumes sealing succeeds, even for the non-object "text" metadata used below. That
  // refusal therefore comes only when the envelope is opened during conversion.
  return seal_replay_envelope(key, parse_fixture(metadata)).value();
}

TEST(ResponsesBodyToChat, SealedReasoningIsRestoredUnderTheRequestsKey) {
  const ReplayKey key = request_key();
  const Json body = reasoning_input(sealed(
      key, R"({"provider_content": {"protocol": "anthropic", "parts": [{"signature": "sig"}]},
               "reasoning_content": "R"})"));
  // The envelope's reasoning_content "R" replaces the summary text "S", and provider_content is
  // copied onto the assistant message as it stands.
  EXPECT_EQ(outcome(body, &key),
            R"({"messages":[{"content":"q","role":"user"},{"content":"a",)"
            R"("provider_content":{"parts":[{"signature":"sig"}],"protocol":"anthropic"},)"
            R"("reasoning_content":"R","role":"assistant"}],"model":"m"})");

  // Without reasoning text in the envelope the summary's text stays.
  const Json bare = reasoning_input(sealed(key, R"({"provider_content": null})"));
  // A null provider_content is still carried as a member, unlike the unsealed case below, where no
  // such member appears.
  EXPECT_EQ(outcome(bare, &key),
            R"({"messages":[{"content":"q","role":"user"},{"content":"a",)"
            R"("provider_content":null,"reasoning_content":"S","role":"assistant"}],"model":"m"})");

  // A null envelope is no envelope.
  EXPECT_EQ(outcome(reasoning_input(nullptr)),
            R"({"messages":[{"content":"q","role":"user"},{"content":"a",)"
            R"("reasoning_content":"S","role":"assistant"}],"model":"m"})");
}

TEST(ResponsesBodyToChat, SealedReasoningRefusals) {
  const ReplayKey key = request_key();
  // The copy differs from kScope only in its model, so the derived key differs only through scope.
  // Opening with it must then fail authentication.
  ReplayScope other_scope = kScope;
  other_scope.model = "other-model";
  const ReplayKey other = derive_replay_key("router-key", "sk-test", other_scope);
  // good carries provider metadata and no reasoning text, so every refusal that uses it comes from
  // the key and not from its contents.
  const std::string good = sealed(key, R"({"provider_content": {"protocol": "x"}})");

  struct Case {
    Json encrypted;
    const ReplayKey* key;
    const char* error;
  };
  // The cases check, in turn: a missing replay context, a key from another scope, an extra
  // envelope member, reasoning text without provider metadata, non-object metadata, a non-string
  // value, and a string that is not an envelope.
  const Case cases[] = {
      {good, nullptr,
       "Encrypted reasoning cannot be represented by chat history without a replay context"},
      {good, &other,
       "Tarnwick replay authentication failed: altered envelope or different provider/model "
       "scope"},
      {sealed(key, R"({"provider_content": 1, "x": 2})"), &key,
       "Unsupported Responses mapping field: x"},
      {sealed(key, R"({"reasoning_content": "R"})"), &key,
       "Replay envelope lacks provider metadata"},
      {sealed(key, R"("text")"), &key, "Request must be an object"},
      {5, &key, "encrypted_content must be a string"},
      {"plain", &key, "Foreign encrypted reasoning is not an Tarnwick replay envelope"},
  };
  for (const Case& c : cases) {
    // The error is traced because a Json case value cannot be passed to SCOPED_TRACE as text.
    SCOPED_TRACE(c.error);
    EXPECT_EQ(outcome(reasoning_input(c.encrypted), c.key), std::string("error: ") + c.error);
  }
}

TEST(ReasoningItemToChat, JoinsSummaryThenContent) {
  // Content is listed before summary here, yet the result is "123", so summary parts are always
  // joined before content parts, each in array order.
  auto text = reasoning_item_to_chat(parse_fixture(R"({"type": "reasoning",
      "content": [{"type": "reasoning_text", "text": "3"}],
      "summary": [{"type": "summary_text", "text": "1"}, {"type": "summary_text", "text": "2"}],
      "encrypted_content": null, "id": "rs", "status": "completed"})"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "123");
  // A null summary gives an empty string rather than an error, and an item needs no "type" member
  // to be read.
  EXPECT_EQ(reasoning_item_to_chat(parse_fixture(R"({"type": "reasoning", "summary": null})")),
            std::string());
  EXPECT_EQ(reasoning_item_to_chat(parse_fixture(R"({"type": "reasoning", "x": 1})")).error(),
            "Unsupported Responses mapping field: x");
  // Part types are checked per member: summary_text is refused inside content.
  EXPECT_EQ(reasoning_item_to_chat(
                parse_fixture(R"({"content": [{"type": "summary_text", "text": "a"}]})"))
                .error(),
            "Unsupported reasoning history part: \"summary_text\"");
  // A part with a valid type but no text is refused.
  EXPECT_EQ(
      reasoning_item_to_chat(parse_fixture(R"({"summary": [{"type": "summary_text"}]})")).error(),
      "text must be a string");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
