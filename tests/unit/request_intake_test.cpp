// A whole Responses request as a chat request and its tool wire-name map: custom and namespaced
// tools, renamed history calls and forced choices, and which fault is reported first.
#include "responses_protocol/request_intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/build_paths.hpp"
#include "support/fixtures.hpp"

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// These are the fixed wire names the converter must give the custom tool apply_patch, the
// mcp__files functions list_dir and read_file, and the custom tool patch. Any change to the naming
// scheme therefore fails the tests here.
constexpr const char* kApplyPatchWire =
    "gfd_6e244246ab8601729bf354387e75f5b64dccf4b92c955d221e5d02f075d4";
constexpr const char* kReadFileWire =
    "gfd_61e6fe2f5ea45e7642b0daec514f6f349c54feb216a7423698de04aa731a";
constexpr const char* kListDirWire =
    "gfd_4ff032912537122f0e3f9c6807649ccb837cf1d7da80eb19fca0605f42b7";
constexpr const char* kPatchWire =
    "gfd_d2057ced7cc129c0da9c88b59da551b2e58f784c252db095fa89f25f4ebd";

// Reads a fixture from the source tree. An empty read is flagged but still parsed, so the failure
// points at the missing file.
Json fixture(const std::string& name) {
  const std::string text =
      testing::read_text_file(testing::pellorin_source_dir() + "/tests/fixtures/responses/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return parse_fixture(text);
}

// Returns the refusal message or, on an unexpected success, "converted: " plus the compact chat
// body, so a failing EXPECT_EQ prints what was actually produced.
std::string error_of(const Json& body) {
  auto converted = responses_request_to_chat(body, nullptr);
  return converted ? "converted: " + platform::to_compact(converted->first) : converted.error();
}

std::string error_of(const char* body) { return error_of(parse_fixture(body)); }

// Converts a body that must succeed. On failure the error is reported and an empty Json is
// returned, so the caller still gets a value to check.
Json chat_of(const char* body) {
  auto converted = responses_request_to_chat(parse_fixture(body), nullptr);
  EXPECT_TRUE(converted) << converted.error();
  return converted ? converted->first : Json();
}

// The agent fixture ends with a web_search tool, and the whole request is refused instead of being
// converted with that tool dropped.
TEST(ResponsesRequestToChat, AgentTurnRefusesItsBuiltInTool) {
  EXPECT_EQ(error_of(fixture("agent_turn.json")),
            "Responses built-in tool 'web_search' requires provider-side execution and cannot be "
            "represented by this Chat Completions connection; no tool was removed");
}

TEST(ResponsesRequestToChat, AgentTurnWithoutBuiltInToolMatchesItsGolden) {
  Json body = fixture("agent_turn.json");
  Json& tools = body["tools"];
  // Checking that the last tool is web_search makes sure the erase below removes that tool and no
  // other if the fixture changes.
  ASSERT_TRUE(tools.back()["type"] == "web_search");
  tools.erase(tools.size() - 1);
  // This copy is kept to check, after the call, that conversion leaves its input body unchanged.
  const Json before = body;

  auto converted = responses_request_to_chat(body, nullptr);
  ASSERT_TRUE(converted) << converted.error();
  const Json golden = fixture("agent_turn_chat.json");
  EXPECT_TRUE(platform::json_equal(converted->first, golden))
      << "got:    " << platform::to_compact(converted->first)
      << "\nwanted: " << platform::to_compact(golden);
  EXPECT_TRUE(platform::json_equal(body, before));

  struct Entry {
    std::string wire;
    ToolIdentity identity;
  };
  // Entries are compared in the map's iteration order, and this list runs in ascending wire-name
  // order. Each identity holds the namespace (empty for none), the name and the kind.
  const std::vector<Entry> wanted = {
      {kListDirWire, {"mcp__files", "list_dir", ToolKind::kFunction}},
      {kReadFileWire, {"mcp__files", "read_file", ToolKind::kFunction}},
      {kApplyPatchWire, {"", "apply_patch", ToolKind::kCustom}},
  };
  std::vector<Entry> got;
  for (const auto& [wire, identity] : converted->second) got.push_back({wire, identity});
  // The sizes are checked first so that the indexed loop cannot read past the end of got.
  ASSERT_EQ(got.size(), wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_EQ(got[i].wire, wanted[i].wire);
    EXPECT_EQ(got[i].identity, wanted[i].identity);
  }
}

// Every row must fail with exactly this message. The rows cover the tool list, tools inside
// namespaces, function and custom calls in the history, and the forced choice. Members that are
// not known are refused by name.
TEST(ResponsesRequestToChat, Refusals) {
  struct Case {
    const char* body;
    const char* error;
  };
  // A function and a custom tool with the same name count as duplicates. In the two conflict rows,
  // a plain function named with patch's wire name collides with the renamed custom tool. A history
  // function_call in ns named t maps to the same wire name as the declared custom ns/t, but with a
  // different kind.
  const Case cases[] = {
      {R"([])", "Request must be an object"},
      {R"({"model": "m", "input": "x", "tools": {}})", "tools must be an array"},
      {R"({"model": "m", "input": "x", "tools": [{"name": "x"}]})", "type must be a string"},
      {R"({"model": "m", "input": "x", "tools": [5]})", "type must be a string"},
      {R"({"model": "m", "input": "x", "tools": [{"type": "function"}]})", "name must be a string"},
      {R"({"model": "m", "input": "x", "tools": [
           {"type": "function", "name": "x"}, {"type": "function", "name": "x"}]})",
       "Duplicate Responses tool identity"},
      {R"({"model": "m", "input": "x", "tools": [
           {"type": "function", "name": "x"}, {"type": "custom", "name": "x"}]})",
       "Duplicate Responses tool identity"},
      {R"({"model": "m", "input": "x", "tools": [
           {"type": "namespace", "name": "a", "tools": [{"type": "function", "name": "read"}]},
           {"type": "namespace", "name": "a", "tools": [{"type": "function", "name": "read"}]}]})",
       "Duplicate Responses tool identity"},
      {R"({"model": "m", "input": "x", "tools": [{"type": "namespace", "name": "", "tools": []}]})",
       "Tool namespace must not be empty"},
      {R"({"model": "m", "input": "x", "tools": [{"type": "namespace", "tools": []}]})",
       "name must be a string"},
      {R"({"model": "m", "input": "x", "tools": [
           {"type": "namespace", "name": "a", "description": null, "tools": []}]})",
       "Namespace description must be text"},
      {R"({"model": "m", "input": "x", "tools": [
           {"type": "namespace", "name": "a", "tools": [], "x": 1}]})",
       "Unsupported Responses mapping field: x"},
      {R"({"model": "m", "input": "x", "tools": [{"type": "namespace", "name": "a"}]})",
       "tools must be an array"},
      {R"({"model": "m", "input": "x", "tools": [
           {"type": "namespace", "name": "a", "tools": [{"type": "web_search"}]}]})",
       "Only function and custom tools are supported inside a namespace"},
      {R"({"model": "m", "input": "x", "tools": [
           {"type": "namespace", "name": "a", "tools": [{"name": "read"}]}]})",
       "Only function and custom tools are supported inside a namespace"},
      {R"({"model": "m", "input": "x", "tools": [
           {"type": "namespace", "name": "a", "tools": [
             {"type": "function", "name": "read", "description": 5}]}]})",
       "Function description must be text"},
      {R"({"model": "m", "input": "x", "tools": [
           {"type": "namespace", "name": "a", "tools": [{"type": "function", "name": ""}]}]})",
       "Tool name must not be empty"},
      {R"({"model": "m", "input": [{"type": "function_call", "namespace": 5, "name": "f",
           "call_id": "c", "arguments": "{}"}]})",
       "Tool namespace must be text"},
      {R"({"model": "m", "input": [{"type": "function_call", "namespace": "", "name": "f",
           "call_id": "c", "arguments": "{}"}]})",
       "Tool namespace must not be empty"},
      {R"({"model": "m", "input": [{"type": "function_call", "namespace": "a",
           "call_id": "c", "arguments": "{}"}]})",
       "name must be a string"},
      {R"({"model": "m", "input": [{"type": "custom_tool_call", "name": "p", "call_id": "c",
           "input": 5}]})",
       "input must be a string"},
      {R"({"model": "m", "input": [{"type": "custom_tool_call", "name": "p", "call_id": "c",
           "input": "x", "arguments": "{}"}]})",
       "Unsupported Responses mapping field: arguments"},
      {R"({"model": "m", "input": "x", "tools": [
           {"type": "function", "name": "gfd_d2057ced7cc129c0da9c88b59da551b2e58f784c252db095fa89f25f4ebd"},
           {"type": "custom", "name": "patch"}]})",
       "Namespaced function conflicts with an ordinary function wire name"},
      {R"({"model": "m", "tools": [
           {"type": "namespace", "name": "ns", "tools": [{"type": "custom", "name": "t"}]}],
           "input": [{"type": "function_call", "namespace": "ns", "name": "t", "call_id": "c",
                      "arguments": "{}"}]})",
       "Conflicting tool identities for the same wire name"},
      {R"({"model": "m", "input": "x", "tool_choice": {"type": "custom"}})",
       "name must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(error_of(c.body), c.error);
  }
}

TEST(ResponsesRequestToChat, NamespacesMayShareToolNames) {
  // Two namespaces may each declare read, and a plain read can stand beside them, because
  // namespaced functions get their own wire names. The empty namespace adds no chat tool, which
  // leaves three.
  const Json chat = chat_of(R"({"model": "m", "input": "x", "tools": [
      {"type": "namespace", "name": "a", "tools": [{"type": "function", "name": "read"}]},
      {"type": "namespace", "name": "b", "tools": [{"type": "function", "name": "read"}]},
      {"type": "function", "name": "read"},
      {"type": "namespace", "name": "empty", "tools": []}]})");
  ASSERT_EQ(chat["tools"].size(), 3u);
  EXPECT_EQ(chat["tools"][0]["function"]["name"], tool_wire_name("a", "read"));
  EXPECT_EQ(chat["tools"][1]["function"]["name"], tool_wire_name("b", "read"));
  EXPECT_EQ(chat["tools"][2]["function"]["name"], "read");
  // With no descriptions given, the chat description still carries the namespace header and the
  // function header, each with empty text.
  EXPECT_EQ(chat["tools"][0]["function"]["description"], "Namespace a: \nFunction read: ");
}

TEST(ResponsesRequestToChat, NoToolsGiveAnEmptyMap) {
  // Without tools the map is empty, and the chat body holds only the model and one user message
  // built from the string input; the expected text depends on to_compact's key order.
  auto converted =
      responses_request_to_chat(parse_fixture(R"({"model": "m", "input": "x"})"), nullptr);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_TRUE(converted->second.empty());
  EXPECT_EQ(platform::to_compact(converted->first),
            R"({"messages":[{"content":"x","role":"user"}],"model":"m"})");
}

TEST(ResponsesRequestToChat, HistoryCallsTakeTheirToolsWireNames) {
  // The custom call becomes a function-type tool call named kPatchWire, with its raw input wrapped
  // as {"input": ...} arguments; its id, status and null namespace are not carried over. The
  // output item becomes a tool message, and the two function calls share one assistant message,
  // which gives three messages.
  const Json chat = chat_of(R"({"model": "m", "tools": [{"type": "custom", "name": "patch"}],
      "input": [
        {"type": "custom_tool_call", "name": "patch", "call_id": "c1", "input": "abc",
         "id": "ctc_1", "status": "completed", "namespace": null},
        {"type": "custom_tool_call_output", "call_id": "c1", "output": "ok"},
        {"type": "function_call", "name": "patch", "call_id": "c2", "arguments": "{}"},
        {"type": "function_call", "name": "f", "call_id": "c3", "arguments": "{}",
         "namespace": "undeclared"}]})");
  const Json& messages = chat["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(platform::to_compact(messages[0]["tool_calls"][0]),
            std::string(R"({"function":{"arguments":"{\"input\":\"abc\"}","name":")") + kPatchWire +
                R"("},"id":"c1","type":"function"})");
  EXPECT_EQ(platform::to_compact(messages[1]),
            R"({"content":"ok","role":"tool","tool_call_id":"c1"})");
  // A function call without a namespace keeps its name, even a custom tool's.
  EXPECT_EQ(messages[2]["tool_calls"][0]["function"]["name"], "patch");
  // A call to a tool this request does not declare is renamed all the same.
  EXPECT_EQ(messages[2]["tool_calls"][1]["function"]["name"], tool_wire_name("undeclared", "f"));
}

TEST(ResponsesRequestToChat, ForcedChoices) {
  struct Case {
    const char* choice;
    std::string wanted;
  };
  // A forced custom choice becomes a function choice under the custom tool's wire name, and a
  // namespaced function choice takes its namespaced wire name. A null namespace counts as none,
  // and the string "required" passes through unchanged.
  const Case cases[] = {
      {R"({"type": "custom", "name": "patch"})",
       std::string(R"({"function":{"name":")") + kPatchWire + R"("},"type":"function"})"},
      {R"({"type": "function", "namespace": "fs", "name": "read"})",
       R"({"function":{"name":"gfd_4abea741b2d966bcda80e021df4133fc2550025a8b20bb62fdd4edf4a4cd"},)"
       R"("type":"function"})"},
      {R"({"type": "function", "name": "lookup", "namespace": null})",
       R"({"function":{"name":"lookup"},"type":"function"})"},
      {R"("required")", R"("required")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    // Every row shares this tool list, so the forced choice always names a declared custom tool, a
    // plain function or a namespaced function.
    const std::string body = std::string(R"({"model": "m", "input": "x", "tools": [
        {"type": "custom", "name": "patch"}, {"type": "function", "name": "lookup"},
        {"type": "namespace", "name": "fs", "tools": [{"type": "function", "name": "read"}]}],
        "tool_choice": )") + c.choice +
                             "}";
    const Json chat = chat_of(body.c_str());
    EXPECT_EQ(platform::to_compact(chat["tool_choice"]), c.wanted);
  }
}

// Each row carries two faults, and the expected message belongs to the check that runs first.
// Together the rows fix the relative order of tool parsing, history items, the forced choice, the
// wire-name conflict check and the body conversion.
TEST(ResponsesRequestToChat, FirstFaultInProcessingOrderWins) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      // A bad tool before a bad history item.
      {R"({"model": "m", "tools": [{"name": "x"}],
           "input": [{"type": "custom_tool_call", "name": "p", "call_id": "c", "input": 5}]})",
       "type must be a string"},
      // A bad history item before a bad forced choice.
      {R"({"model": "m", "tool_choice": {"type": "custom"},
           "input": [{"type": "custom_tool_call", "name": "p", "call_id": "c", "input": 5}]})",
       "input must be a string"},
      // The forced choice's namespace before the body's unknown member...
      {R"({"model": "m", "input": "x", "zzz": 1,
           "tool_choice": {"type": "function", "namespace": 5}})",
       "Tool namespace must be text"},
      // ...while a plain function choice without a name is refused only by the body conversion,
      // after its member check.
      {R"({"model": "m", "input": "x", "zzz": 1, "tool_choice": {"type": "function"}})",
       "Unsupported Responses mapping field: zzz"},
      // The wire-name conflict before the body conversion.
      {R"({"model": "m", "input": "x", "zzz": 1, "tools": [
           {"type": "function", "name": "gfd_d2057ced7cc129c0da9c88b59da551b2e58f784c252db095fa89f25f4ebd"},
           {"type": "custom", "name": "patch"}]})",
       "Namespaced function conflicts with an ordinary function wire name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(error_of(c.body), c.error);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
