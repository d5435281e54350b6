// The helper's tool definitions: router_models and router_delegate, which tools/list shows and
// tools/call runs, and router_receipts, which only the full list that the client contract check
// reads holds.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace pellorin::mcp_helper {

inline constexpr std::string_view kModelsToolName = "router_models";
inline constexpr std::string_view kDelegateToolName = "router_delegate";
inline constexpr std::string_view kReceiptsToolName = "router_receipts";

struct Tool {
  std::string_view name;
  std::string_view description;
  std::shared_ptr<const platform::Json> input_schema;  // always an object
  // Announced as readOnlyHint and idempotentHint alike.
  bool read_only = false;
};

Tool make_tool(std::string_view name, std::string_view description, platform::Json input_schema,
               bool read_only);

// [router_models, router_delegate], built anew on each call.
std::vector<Tool> list_tools();
// list_tools() with router_receipts appended.
std::vector<Tool> list_tools_with_receipts();

// The tool of that exact name in list_tools().
std::optional<Tool> find_tool(std::string_view name);

// The published form of a tool: {"annotations","description","inputSchema","name"}.
platform::Json tool_json(const Tool& tool);
// The published form of a list, as tools/list sends it and the contract check reads it.
platform::Json tools_json(const std::vector<Tool>& tools);

}  // namespace pellorin::mcp_helper
