/*
 * Checks the MCP tool list that the helper publishes. check_published_mcp_tool_catalog_with gets
 * the list through a CatalogOperations and requires an array with exactly as many entries as
 * kExpectedTools. It then runs check_tool once per expected tool, in table order, and returns the
 * first failure text. check_tool finds the entry by name, requires an object input schema, and
 * compares both hint annotations with the table. For a tool that demands a model and task, it also
 * requires both names in the schema's required list.
 */
#include "client_contract/catalog_check.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "mcp_helper/tools.hpp"

namespace pellorin::client_contract {
namespace {

using platform::Json;
using platform::member_or_null;

// One row of the expected catalog. read_only_and_idempotent is the value that readOnlyHint and
// idempotentHint must both carry. demands_model_and_task turns on the required-list check.
struct ExpectedTool {
  std::string_view name;
  bool read_only_and_idempotent;
  bool demands_model_and_task;
};

// The size check requires exactly three entries, and each of these three distinct names must match
// one of them. Together these mean the catalog holds exactly these tools, one entry each.
constexpr std::array<ExpectedTool, 3> kExpectedTools{{
    {"router_models", true, false},
    {"router_delegate", false, true},
    {"router_receipts", true, false},
}};

// A non-boolean value is false whatever is expected, so an absent or null hint fails for every
// tool.
bool is_boolean(const Json& value, bool expected) {
  return value.is_boolean() && value.get<bool>() == expected;
}

CheckOutcome check_tool(const Json& tools, const ExpectedTool& expected) {
  const auto found = std::ranges::find_if(tools, [&](const Json& tool) {
    return platform::is_string_equal_to(platform::find_member(tool, "name"), expected.name);
  });
  // Only the first entry whose name matches is checked; later entries with the same name are not
  // looked at.
  if (found == tools.end()) return "Missing executable MCP tool: " + std::string(expected.name);
  const Json& schema = member_or_null(*found, "inputSchema");
  if (!platform::is_string_equal_to(platform::find_member(schema, "type"), "object")) {
    return "MCP tool input must be an object schema";
  }
  const Json& annotations = member_or_null(*found, "annotations");
  if (!is_boolean(member_or_null(annotations, "readOnlyHint"), expected.read_only_and_idempotent) ||
      !is_boolean(member_or_null(annotations, "idempotentHint"),
                  expected.read_only_and_idempotent)) {
    // Both hints must equal the table value: true for router_models and router_receipts, false for
    // router_delegate. The message is the same whichever tool fails.
    return "MCP delegation must not advertise read-only/idempotent discovery semantics";
  }
  // Only router_delegate goes on to the required-list check; the other two pass here.
  if (!expected.demands_model_and_task) return std::nullopt;
  const Json& required = member_or_null(schema, "required");
  if (!required.is_array()) return "MCP delegation must require an explicit model and task";
  const auto holds = [&](std::string_view name) {
    // Each required item is compared with the name as JSON, so only a string equal to the name
    // counts.
    return std::ranges::any_of(required, [&](const Json& item) { return item == name; });
  };
  // Both model and task must appear; their order and any extra required names do not matter.
  return failure_unless(holds("model") && holds("task"),
                        "MCP delegation lost explicit model/task selection");
}

Json published_tool_list() {
  return mcp_helper::tools_json(mcp_helper::list_tools_with_receipts());
}

}  // namespace

const CatalogOperations& real_catalog_operations() {
  // Built on the first call and shared by every later call.
  static const CatalogOperations kOperations{.published_tool_list = published_tool_list};
  return kOperations;
}

CheckOutcome check_published_mcp_tool_catalog() {
  return check_published_mcp_tool_catalog_with(real_catalog_operations());
}

CheckOutcome check_published_mcp_tool_catalog_with(const CatalogOperations& operations) {
  const Json tools = operations.published_tool_list();
  if (!tools.is_array()) return "MCP tool catalog must be an array";
  // Checked before any tool, so a catalog with an extra fourth tool fails here even when all three
  // expected tools are present.
  if (tools.size() != kExpectedTools.size()) {
    return "Hosted MCP catalog must distinguish discovery, delegation and receipts";
  }
  for (const ExpectedTool& expected : kExpectedTools) {
    if (CheckOutcome failure = check_tool(tools, expected)) return failure;
  }
  return std::nullopt;
}

}  // namespace pellorin::client_contract
