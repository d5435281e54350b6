// The "workflow" argument of the router_delegate tool: which kind of help the delegated model is
// asked for.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::mcp_helper {

enum class HelperWorkflow : std::uint8_t { kGeneral, kReview, kDebug, kPlan, kTests };

// The variant named `name` ("general", "review", "debug", "plan", "tests", exact bytes).
// `attached` is the value written beside the name in the map form ({"review": null}); a variant
// carries no data, so anything but null there is refused.
std::expected<HelperWorkflow, std::string> workflow_from_name(
    std::string_view name, const platform::Json* attached = nullptr);

// Reads the argument value: the name as a string, or a map with exactly one key naming the
// variant. Errors are the JSON reader's message forms.
std::expected<HelperWorkflow, std::string> parse_workflow(const platform::Json& value);

}  // namespace pellorin::mcp_helper
