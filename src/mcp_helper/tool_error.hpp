// The result of a helper tool call as the MCP host receives it, and the one form every tool
// failure takes (all but an unknown tool name, which is a protocol error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::mcp_helper {

// A tool result: one text block, the structured content it stands for, and whether it reports a
// failure.
struct ToolResult {
  std::string text;
  platform::Json structured_content;
  bool is_error = false;
};

// The codes of the helper's error results.
enum class ToolErrorCode : std::uint8_t {
  kInvalidArguments,
  kMissingHttpContext,
  kProgressDeliveryFailed,
  kRequestCancelled,
  kRequestTimeout,
  kResponseBodyUnavailable,
  kInvalidRouterResponse,
  kUnexpectedToolCall,
};

// "invalid_arguments", "missing_http_context", ...: the code's word.
std::string_view tool_error_code_text(ToolErrorCode code);

// The value as structured content, its compact JSON as the text block.
ToolResult structured_success(platform::Json value);
ToolResult structured_error(platform::Json value);

// {"error":{"code","message"},"error_details":{"code","completion_state","retryable":false}} as
// an error result; the completion state is "unknown" when the request may have run, else
// "not_started".
ToolResult build_tool_error(ToolErrorCode code, std::string_view message, bool may_have_run);

// The error result of a request that may have reached the model (completion state "unknown").
ToolResult may_have_run(ToolErrorCode code, std::string_view message);

// {"content":[{"text":…,"type":"text"}],"isError":…,"structuredContent":…}
platform::Json tool_result_json(ToolResult result);

}  // namespace pellorin::mcp_helper
