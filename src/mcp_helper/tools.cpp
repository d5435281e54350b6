/*
 * Defines the helper's tool descriptions, input schemas and their published JSON. Each tool
 * function builds an object schema that rejects unknown members, and make_tool wraps that schema
 * in a shared const Json, so copies of a Tool share one schema. list_tools gives router_models and
 * router_delegate. list_tools_with_receipts appends router_receipts, and find_tool searches only
 * list_tools, so router_receipts is never found. tool_json maps read_only to both readOnlyHint and
 * idempotentHint and marks each tool non-destructive and open-world.
 */
#include "mcp_helper/tools.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace pellorin::mcp_helper {

using platform::Json;

namespace {

constexpr std::string_view kModelsDescription =
    "List exact model IDs and capabilities available through your authorized router connection. "
    "An optional connection_profile selects an existing local router profile; hosted access stays "
    "scoped to your authorized workspace.";
constexpr std::string_view kDelegateDescription =
    "Ask one explicitly selected model for help. Optional review, debug, plan or tests workflows "
    "focus the instructions; general preserves ordinary delegation. Supply relevant "
    "source/evidence yourself. The local agent verifies advice and retains execution/file access. "
    "One model request, no fallback, loop, tool execution or automatic retry; normal billing "
    "applies. Inspect finish_reason for truncation; never automatically repeat completion_state "
    "unknown.";
constexpr std::string_view kReceiptsDescription =
    "Read your account's latest 20 MCP call receipts, or supply a prior receipt_id UUID for its "
    "current status and billing outcome. This lookup sends no inference request, uses no provider "
    "key, and does not require a model/profile. Use it after an interrupted or unknown-completion "
    "delegation instead of repeating the model request.";

// additionalProperties false matches the parsers in tool_call.cpp, which reject any unknown field.
Json object_schema(Json properties) {
  return Json{
      {"additionalProperties", false}, {"properties", std::move(properties)}, {"type", "object"}};
}

// minLength 1 is the default; only context passes false, so an empty context string is valid.
// minLength does not reject whitespace-only text, which call_tool's blank check handles for model,
// task and reasoning_effort.
Json text_property(std::optional<std::string_view> description, bool non_empty = true) {
  Json schema{{"type", "string"}};
  if (non_empty) schema["minLength"] = 1;
  if (description) schema["description"] = *description;
  return schema;
}

Tool models_tool() {
  return make_tool(kModelsToolName, kModelsDescription,
                   object_schema({{"connection_profile", text_property(std::nullopt)}}), true);
}

// Not read-only: each call sends one model request, so it is announced as neither read-only nor
// idempotent.
Tool delegate_tool() {
  // The max_tokens bounds and default match the range read_max_tokens accepts and
  // kDefaultMaxTokens.
  Json schema = object_schema({
      {"model",
       text_property("Exact ID from router_models; never guessed or silently substituted.")},
      {"task", text_property(std::nullopt)},
      {"workflow",
       {{"type", "string"},
        {"enum", {"general", "review", "debug", "plan", "tests"}},
        {"default", "general"},
        {"description",
         "Optional focus, not a guarantee of model compliance. review: supply diff/intended "
         "behavior; debug: error/reproduction/source; plan: goal/interfaces/constraints; tests: "
         "behavior/source/existing test harness. Missing evidence is reported; nothing runs "
         "locally."}}},
      {"context", text_property("Explicit source, facts or prior results needed for this task; no "
                                "automatic file access.",
                                false)},
      {"max_tokens",
       {{"type", "integer"},
        {"minimum", 1},
        {"maximum", std::numeric_limits<std::uint32_t>::max()},
        {"default", 4096}}},
      {"reasoning_effort", text_property("Optional model-supported effort; the router's existing "
                                         "capability policy validates it.")},
      {"connection_profile", text_property("Optional existing local router profile. Cannot "
                                           "override hosted account authorization.")},
  });
  // Matches parse_delegate_args, which fails when model or task is missing.
  schema["required"] = {"model", "task"};
  return make_tool(kDelegateToolName, kDelegateDescription, std::move(schema), false);
}

// A schema with the UUID format and an explicit pattern, announced as read-only.
Tool receipts_tool() {
  return make_tool(
      kReceiptsToolName, kReceiptsDescription,
      object_schema({{"receipt_id",
                      {{"type", "string"},
                       {"format", "uuid"},
                       {"pattern",
                        "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{"
                        "12}$"}}}}),
      true);
}

}  // namespace

Tool make_tool(std::string_view name, std::string_view description, Json input_schema,
               bool read_only) {
  return Tool{name, description, std::make_shared<const Json>(std::move(input_schema)), read_only};
}

// Built anew on each call; the order is the one tools/list publishes.
std::vector<Tool> list_tools() { return {models_tool(), delegate_tool()}; }

std::vector<Tool> list_tools_with_receipts() {
  std::vector<Tool> tools = list_tools();
  tools.push_back(receipts_tool());
  return tools;
}

std::optional<Tool> find_tool(std::string_view name) {
  // Each lookup builds a fresh list and moves the match out of it.
  for (Tool& tool : list_tools()) {
    if (tool.name == name) return std::move(tool);
  }
  return std::nullopt;
}

Json tool_json(const Tool& tool) {
  return Json{
      {"annotations",
       {{"destructiveHint", false},
        {"idempotentHint", tool.read_only},
        {"openWorldHint", true},
        {"readOnlyHint", tool.read_only}}},
      {"description", tool.description},
      {"inputSchema", *tool.input_schema},
      {"name", tool.name},
  };
}

Json tools_json(const std::vector<Tool>& tools) {
  Json out = Json::array();
  for (const Tool& tool : tools) out.push_back(tool_json(tool));
  return out;
}

}  // namespace pellorin::mcp_helper
