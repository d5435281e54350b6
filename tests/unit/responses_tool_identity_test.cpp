// The numbered frame of a Responses event, and the client's own tool identities restored on the
// events, items and responses that leave the router: names, namespaces and custom tool calls.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/json.hpp"
#include "responses_protocol/event_frame.hpp"
#include "responses_protocol/event_writer.hpp"
#include "responses_protocol/tool_identity.hpp"
#include "support/fixtures.hpp"

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// Registers one custom tool with no namespace and one function tool under the "mcp__files"
// namespace. Every restoring and framing test below depends on this map, so a failed registration
// fails the test that built it.
ToolWireMap agent_tools() {
  ToolWireMap tools;
  EXPECT_TRUE(map_tool_wire_names(tools, "", "apply_patch", ToolKind::kCustom));
  EXPECT_TRUE(map_tool_wire_names(tools, "mcp__files", "read_file", ToolKind::kFunction));
  return tools;
}

// The wire names come from the same function the map uses, so the cases never spell out how a name
// and namespace are joined.
const std::string kPatchWire = tool_wire_name("", "apply_patch");
const std::string kReadWire = tool_wire_name("mcp__files", "read_file");

// `text` with every "PATCH" and "READ" replaced by the wire names, so cases read as the client's.
std::string with_wire_names(std::string text) {
  // "PATCH" is replaced throughout before "READ" is looked for.
  for (const auto& [word, wire] :
       {std::pair{std::string("PATCH"), kPatchWire}, std::pair{std::string("READ"), kReadWire}}) {
    // The search resumes past the inserted wire name, because `at` is advanced by `wire.size()`. A
    // wire name that itself contained the word is therefore not replaced again, which would
    // otherwise loop without end.
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
      text.replace(at, word.size(), wire);
      at += wire.size();
    }
  }
  return text;
}

// One writer is shared by all calls, so its counter carries over: the frames get numbers 0, 1, 2
// and 3. Each frame is "event: <type>", then "data: " with the compact JSON (keys in sorted
// order), then a blank line.
TEST(FrameSequencedEvent, NumbersFramesInOrderAndNamesThemByType) {
  // An empty tool map is enough here, because framing alone restores no names.
  ResponsesEventWriter writer("m", ToolWireMap(), std::nullopt);
  EXPECT_EQ(frame_sequenced_event(writer, Json{{"type", "response.created"}, {"response", 1}}),
            "event: response.created\ndata: "
            "{\"response\":1,\"sequence_number\":0,\"type\":\"response.created\"}\n\n");
  // A number already present is overwritten; a delta holding line feeds stays on one data line.
  EXPECT_EQ(frame_sequenced_event(
                writer, Json{{"type", "d"}, {"delta", "a\nb\r\n"}, {"sequence_number", 99}}),
            "event: d\ndata: {\"delta\":\"a\\nb\\r\\n\",\"sequence_number\":1,\"type\":\"d\"}\n\n");
  // Without a textual type the frame is an error frame carrying the whole object.
  EXPECT_EQ(frame_sequenced_event(writer, Json{{"code", "x"}}),
            "event: error\ndata: {\"code\":\"x\",\"sequence_number\":2}\n\n");
  // A type that is a number is not textual, so this frame is also an error frame and keeps
  // `"type":5` in its data. After four frames the counter stands at 4.
  EXPECT_EQ(frame_sequenced_event(writer, Json{{"type", 5}}),
            "event: error\ndata: {\"sequence_number\":3,\"type\":5}\n\n");
  EXPECT_EQ(writer.sequence, 4u);
}

// Covers announced and finished calls, the done event, a whole response's output list, and names
// and events left unchanged. The message item keeps "READ" as it is, because only call items are
// renamed.
TEST(RestoreToolIdentities, RestoresTargetsAndWalksOutputItemAndResponse) {
  // One row: a label for the trace, the input with placeholder words, and either the restored JSON
  // or the leading text of the expected error.
  struct Case {
    const char* name;
    const char* value;
    const char* restored;  // or the failure text
  };
  const Case cases[] = {
      {"announced custom call: empty input, nothing decoded",
       R"({"type": "response.output_item.added", "output_index": 2, "item": {"type":
          "function_call", "id": "fc_c", "call_id": "c", "name": "PATCH", "arguments": "",
          "status": "in_progress"}})",
       R"({"type": "response.output_item.added", "output_index": 2, "item": {"type":
          "custom_tool_call", "id": "fc_c", "call_id": "c", "name": "apply_patch", "input": "",
          "status": "in_progress"}})"},
      {"finished custom call: the envelope's text",
       R"({"type": "function_call", "id": "fc_c", "call_id": "c", "name": "PATCH",
          "arguments": "{\"input\":\"abc\"}", "status": "completed"})",
       R"({"type": "custom_tool_call", "id": "fc_c", "call_id": "c", "name": "apply_patch",
          "input": "abc", "status": "completed"})"},
      {"finished custom call without arguments",
       R"({"type": "function_call", "name": "PATCH", "arguments": "", "status": "completed"})",
       "Invalid custom tool input envelope: "},
      {"custom call whose arguments are not text",
       R"({"type": "function_call", "name": "PATCH", "status": "in_progress"})",
       "arguments must be a string"},
      {"done event of a namespaced function",
       R"({"type": "response.function_call_arguments.done", "name": "READ", "arguments": "{}",
          "item_id": "fc_c", "output_index": 0})",
       R"({"type": "response.function_call_arguments.done", "name": "read_file",
          "namespace": "mcp__files", "arguments": "{}", "item_id": "fc_c", "output_index": 0})"},
      {"done event of a custom tool",
       R"({"type": "response.function_call_arguments.done", "name": "PATCH",
          "arguments": "{\"input\":\"x\"}", "item_id": "fc_c"})",
       R"({"type": "response.custom_tool_call_input.done", "name": "apply_patch", "input": "x",
          "item_id": "fc_c"})"},
      {"response with two calls and a message",
       R"({"type": "response.completed", "response": {"output": [
          {"type": "message", "name": "READ", "content": []},
          {"type": "function_call", "name": "READ", "arguments": "{}", "status": "completed"},
          {"type": "function_call", "name": "PATCH", "arguments": "{\"input\":\"p\"}",
           "status": "completed"}]}})",
       R"({"type": "response.completed", "response": {"output": [
          {"type": "message", "name": "READ", "content": []},
          {"type": "function_call", "name": "read_file", "namespace": "mcp__files",
           "arguments": "{}", "status": "completed"},
          {"type": "custom_tool_call", "name": "apply_patch", "input": "p",
           "status": "completed"}]}})"},
      {"ordinary function name",
       R"({"type": "function_call", "name": "shell", "arguments": "{}", "status": "completed"})",
       R"({"type": "function_call", "name": "shell", "arguments": "{}", "status": "completed"})"},
      {"delta events carry no name",
       R"({"type": "response.function_call_arguments.delta", "delta": "{", "item_id": "fc_c"})",
       R"({"type": "response.function_call_arguments.delta", "delta": "{", "item_id": "fc_c"})"},
  };
  // The map is built once and shared read-only by every case.
  const ToolWireMap tools = agent_tools();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restoring edits `value` in place, so the comparison below reads the same object that was
    // passed in.
    Json value = parse_fixture(with_wire_names(c.value));
    auto restored = restore_tool_identities(tools, value);
    // An expected text beginning with '{' is the restored JSON; anything else is an error prefix.
    // An expected error message must therefore never start with '{'.
    if (c.restored[0] == '{') {
      ASSERT_TRUE(restored) << restored.error();
      EXPECT_TRUE(platform::json_equal(value, parse_fixture(with_wire_names(c.restored))))
          << platform::to_compact(value);
    } else {
      ASSERT_FALSE(restored);
      // The check is `starts_with` because the envelope error appends detail after its fixed
      // prefix.
      EXPECT_TRUE(restored.error().starts_with(c.restored)) << restored.error();
    }
  }
}

// Only a JSON object whose sole field "input" is a string is accepted, and its text comes back
// unchanged, including an empty string. A missing or non-string input, an extra field, a
// non-object or text that is not JSON is each rejected with its own message.
TEST(DecodeCustomToolInput, OpensOnlyAnEnvelopeHoldingText) {
  EXPECT_EQ(decode_custom_tool_input(R"({"input":"*** Begin Patch\n"})").value_or("?"),
            "*** Begin Patch\n");
  EXPECT_EQ(decode_custom_tool_input(R"({"input":""})").value_or("?"), "");
  EXPECT_EQ(decode_custom_tool_input(R"({"input":"a","x":1})").error(),
            "Unsupported Responses mapping field: x");
  EXPECT_EQ(decode_custom_tool_input(R"({"input":5})").error(), "input must be a string");
  EXPECT_EQ(decode_custom_tool_input(R"({})").error(), "input must be a string");
  EXPECT_EQ(decode_custom_tool_input(R"(["input"])").error(), "Request must be an object");
  EXPECT_TRUE(
      decode_custom_tool_input("abc").error().starts_with("Invalid custom tool input envelope: "));
}

// A failed restore must not use up a sequence number: after the failure the counter is still 0,
// and the next good frame is numbered 0.
TEST(FrameWithToolIdentities, UsesNoNumberWhenRestoringFails) {
  ResponsesEventWriter writer("m", agent_tools(), std::nullopt);
  // The arguments "{" are not a complete JSON envelope, so decoding the custom input fails.
  auto failed = frame_with_tool_identities(
      writer, Json{{"type", "function_call"}, {"name", kPatchWire}, {"arguments", "{"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(writer.sequence, 0u);
  auto framed =
      frame_with_tool_identities(writer, Json{{"type", "response.function_call_arguments.done"},
                                              {"name", kReadWire},
                                              {"arguments", "{}"}});
  ASSERT_TRUE(framed) << framed.error();
  EXPECT_EQ(*framed,
            "event: response.function_call_arguments.done\ndata: {\"arguments\":\"{}\",\"name\":"
            "\"read_file\",\"namespace\":\"mcp__files\",\"sequence_number\":0,\"type\":"
            "\"response.function_call_arguments.done\"}\n\n");
  // `is_custom_tool` looks up wire names. The client's plain "apply_patch" is not a key in the
  // map, so it does not count.
  EXPECT_TRUE(is_custom_tool(writer.tool_names, kPatchWire));
  EXPECT_FALSE(is_custom_tool(writer.tool_names, kReadWire));
  EXPECT_FALSE(is_custom_tool(writer.tool_names, "apply_patch"));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
