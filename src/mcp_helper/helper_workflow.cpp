/*
 * Reads the workflow argument either as a bare name or as a one-key map whose key names the
 * variant, matching names exactly against a fixed table.
 */
#include "mcp_helper/helper_workflow.hpp"

#include <array>
#include <utility>

namespace pellorin::mcp_helper {

using platform::Json;

namespace {

constexpr std::array<std::pair<std::string_view, HelperWorkflow>, 5> kWorkflows = {{
    {"general", HelperWorkflow::kGeneral},
    {"review", HelperWorkflow::kReview},
    {"debug", HelperWorkflow::kDebug},
    {"plan", HelperWorkflow::kPlan},
    {"tests", HelperWorkflow::kTests},
}};

}  // namespace

std::expected<HelperWorkflow, std::string> workflow_from_name(std::string_view name,
                                                              const Json* attached) {
  for (const auto& [known, workflow] : kWorkflows) {
    if (name != known) continue;
    // A null beside the name is accepted, so {"review": null} reads the same as "review", while
    // {"review": 1} is refused.
    if (attached != nullptr && !attached->is_null()) {
      return std::unexpected(platform::invalid_type_error(*attached, "unit variant"));
    }
    return workflow;
  }
  // An unknown name gets an error listing all five accepted names.
  return std::unexpected(
      platform::unknown_variant_error(name, {"general", "review", "debug", "plan", "tests"}));
}

std::expected<HelperWorkflow, std::string> parse_workflow(const Json& value) {
  if (value.is_string()) return workflow_from_name(value.get_ref<const Json::string_t&>());
  if (value.is_object()) {
    // An empty map, or one with two keys, is refused before any name is looked at.
    if (value.size() != 1) {
      return std::unexpected(platform::invalid_value_error(value, "map with a single key"));
    }
    const auto only = value.items().begin();
    return workflow_from_name(only.key(), &only.value());
  }
  return std::unexpected(platform::invalid_type_error(value, "string or map"));
}

}  // namespace pellorin::mcp_helper
