// Wire names of custom and namespaced tools, the per-request map behind them, and the function
// tool an upstream sees for a custom tool.
#include "responses_protocol/tool_wire_map.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.hpp"

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// The table pairs names that differ only in escaping: a quote against backslash-quote, and a
// newline against backslash-n. Any escaping collision would therefore give two cases the same
// digest and fail one of them. It also covers an empty namespace and raw UTF-8 bytes in a name.
TEST(ToolWireName, PinnedDigestsOfTheEscapedArray) {
  // Computed apart from this code; a change in escaping would rename every tool a client holds
  // calls to and break the next turn.
  struct Case {
    std::string namespace_name;
    std::string name;
    const char* wire;
  };
  const Case cases[] = {
      {"fs", "read", "gfd_4abea741b2d966bcda80e021df4133fc2550025a8b20bb62fdd4edf4a4cd"},
      {"", "read", "gfd_04c0dfd923708b4eb35cd59be8130522cc060c74f7a5a7507dfb0b34279f"},
      {"a\"b", "x", "gfd_b93e5b0701d2425f95b5d4669d8590fea5f6458e229fecd22eae71074e30"},
      {"a\\\"b", "x", "gfd_4e17460e2d6f3fd8c99cd899286e084c736080443da1f3aee8ceabb1bfe9"},
      {"a\nb", "x", "gfd_d810f1e8f5e71cb87c0f7325a024dc761268d082e65798cb8ec018ed8d92"},
      {"a\\nb", "x", "gfd_ccf177b983aa854c47f2003a426afc7accec15c66e217267738e66ac5e3c"},
      {"ns", "wr\xc3\xa9", "gfd_a660c662473113de6b97e33936c14e9a6b93fdcf67549fb11b391f8df654"},
      // \b and \u001f escaped, DEL raw.
      {std::string("t\b\x1f\x7f", 4), "x",
       "gfd_3fa6308f46fe8f6917a0d686b2e01ab0cccacaef40ba4bf4c48d7933fbd6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    // A fresh map per case means find can only hit the entry this case just added.
    ToolWireMap map;
    auto wire = map_tool_wire_names(map, c.namespace_name, c.name, ToolKind::kFunction);
    ASSERT_TRUE(wire) << wire.error();
    EXPECT_EQ(*wire, c.wire);
    // The prefix plus 60 characters always gives 64 bytes, whatever the lengths of the namespace
    // and name.
    EXPECT_EQ(wire->size(), 64u);
    const ToolIdentity* identity = map.find(*wire);
    ASSERT_NE(identity, nullptr);
    // The map must return exactly the identity that was registered, including an empty namespace.
    EXPECT_EQ(*identity, (ToolIdentity{c.namespace_name, c.name, ToolKind::kFunction}));
  }
}

// Registering the same identity twice returns the same wire name and keeps a single entry.
TEST(ToolWireMap, OneEntryPerIdentityAndConflictsLeaveTheMapAlone) {
  ToolWireMap map;
  auto first = map_tool_wire_names(map, "fs", "read", ToolKind::kFunction);
  auto again = map_tool_wire_names(map, "fs", "read", ToolKind::kFunction);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(map.size(), 1u);

  // The wire name depends only on namespace and name, so the same pair with the custom kind lands
  // on the existing name. That is refused, and the function entry stays as it was.
  auto custom = map_tool_wire_names(map, "fs", "read", ToolKind::kCustom);
  ASSERT_FALSE(custom);
  EXPECT_EQ(custom.error(), "Conflicting tool identities for the same wire name");
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.find(*first)->kind, ToolKind::kFunction);

  // An empty tool name is refused before anything is stored, and the map size stays at 1.
  auto empty = map_tool_wire_names(map, "fs", "", ToolKind::kFunction);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Tool name must not be empty");
  EXPECT_EQ(map.size(), 1u);

  // An ordinary tool's own name is no wire name of the request.
  EXPECT_EQ(map.find("read"), nullptr);
}

// Iteration follows byte order of the wire names, not insertion order. Each name can also be
// recomputed from its identity with tool_wire_name.
TEST(ToolWireMap, IteratesInByteOrderOfTheWireName) {
  ToolWireMap map;
  for (const char* name : {"read", "list", "write", "stat"}) {
    ASSERT_TRUE(map_tool_wire_names(map, "fs", name, ToolKind::kFunction));
  }
  // previous starts empty, so the first comparison holds for any non-empty wire name.
  std::string previous;
  std::size_t count = 0;
  for (const auto& [wire, identity] : map) {
    EXPECT_LT(previous, wire);
    EXPECT_EQ(wire, tool_wire_name(identity.namespace_name, identity.name));
    previous = wire;
    ++count;
  }
  EXPECT_EQ(count, 4u);
}

// Parses the fixture, converts it, and returns compact JSON or "error: " with the message.
std::string converted(const char* tool) {
  auto function = custom_tool_to_function(parse_fixture(tool));
  return function ? platform::to_compact(*function) : "error: " + function.error();
}

// Every converted tool takes one required string property "input" with strict on. The description
// is the tool's description, then a blank line, a fixed heading and the compact format JSON.
TEST(CustomToolToFunction, DescriptionCarriesTheFormat) {
  constexpr const char* kParameters =
      R"("parameters":{"additionalProperties":false,"properties":{"input":{"type":"string"}},)"
      R"("required":["input"],"type":"object"},"strict":true,"type":"function"})";
  // With no description and no format, the description is empty and no heading is added.
  EXPECT_EQ(converted(R"({"type": "custom", "name": "patch"})"),
            std::string(R"({"description":"","name":"patch",)") + kParameters);
  EXPECT_EQ(
      converted(R"({"type": "custom", "name": "patch", "description": "Edit",
                    "format": {"type": "grammar", "syntax": "lark", "definition": "start: x"}})"),
      std::string(R"({"description":"Edit\n\nFormat required for the input string:\n)"
                  R"({\"definition\":\"start: x\",\"syntax\":\"lark\",\"type\":\"grammar\"}",)"
                  R"("name":"patch",)") +
          kParameters);
  // A format without a description still gets the heading, so the description starts with the two
  // newlines.
  EXPECT_EQ(converted(R"({"type": "custom", "name": "n", "format": {"type": "text"}})"),
            std::string(R"({"description":"\n\nFormat required for the input string:\n)"
                        R"({\"type\":\"text\"}","name":"n",)") +
                kParameters);
}

// Refusals run from the top-level shape through name, description, format type and grammar fields,
// to leftover fields in the format object.
TEST(CustomToolToFunction, Refusals) {
  struct Case {
    const char* tool;
    const char* error;
  };
  const Case cases[] = {
      {R"([])", "Request must be an object"},
      {R"({"type": "custom", "name": "p", "strict": true})",
       "Unsupported Responses mapping field: strict"},
      {R"({"type": "custom"})", "name must be a string"},
      {R"({"type": "custom", "name": "p", "description": null})",
       "Custom tool description must be text"},
      {R"({"type": "custom", "name": "p", "format": null})", "type must be a string"},
      {R"({"type": "custom", "name": "p", "format": {"type": "regex"}})",
       "Unsupported custom tool format: regex"},
      {R"({"type": "custom", "name": "p", "format": {"type": "text", "syntax": "lark"}})",
       "Unsupported Responses mapping field: syntax"},
      {R"({"type": "custom", "name": "p",
           "format": {"type": "grammar", "syntax": "ebnf", "definition": "x"}})",
       "Custom grammar syntax must be lark or regex"},
      {R"({"type": "custom", "name": "p", "format": {"type": "grammar", "definition": "x"}})",
       "syntax must be a string"},
      {R"({"type": "custom", "name": "p", "format": {"type": "grammar", "syntax": "regex"}})",
       "definition must be a string"},
      {R"({"type": "custom", "name": "p",
           "format": {"type": "grammar", "syntax": "lark", "definition": "x", "flags": "s"}})",
       "Unsupported Responses mapping field: flags"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(converted(c.tool), std::string("error: ") + c.error);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
