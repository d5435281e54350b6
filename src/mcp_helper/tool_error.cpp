/*
 * Builds the results a tool call returns to the host. structured keeps a JSON value as the
 * structured content and its compact text as the text block. build_tool_error shapes every tool
 * failure into an error and error_details object carrying the code word, a completion state and
 * retryable false. tool_result_json then renders any ToolResult in the MCP content, isError and
 * structuredContent form.
 */
#include "mcp_helper/tool_error.hpp"

#include <utility>

#include "failure/failure_code.hpp"

namespace pellorin::mcp_helper {

using platform::Json;

std::string_view tool_error_code_text(ToolErrorCode code) {
  switch (code) {
    case ToolErrorCode::kInvalidArguments:
      return "invalid_arguments";
    case ToolErrorCode::kMissingHttpContext:
      return "missing_http_context";
    case ToolErrorCode::kProgressDeliveryFailed:
      return "progress_delivery_failed";
    case ToolErrorCode::kRequestCancelled:
      return "request_cancelled";
    case ToolErrorCode::kRequestTimeout:
      return "request_timeout";
    case ToolErrorCode::kResponseBodyUnavailable:
      return "response_body_unavailable";
    case ToolErrorCode::kInvalidRouterResponse:
      return "invalid_router_response";
    case ToolErrorCode::kUnexpectedToolCall:
      return "unexpected_tool_call";
  }
  // Reached only for a value outside the enumerators, which then reads as invalid_arguments.
  return "invalid_arguments";
}

namespace {

ToolResult structured(Json value, bool is_error) {
  // The text is rendered before value is moved, so both fields hold the same JSON.
  std::string text = platform::to_compact(value);
  return ToolResult{std::move(text), std::move(value), is_error};
}

}  // namespace

ToolResult structured_success(Json value) { return structured(std::move(value), false); }

ToolResult structured_error(Json value) { return structured(std::move(value), true); }

// Example: may_have_run(kRequestTimeout, m) gives code "request_timeout" and the completion_state
// name of kUnknown. retryable is false in every case.
ToolResult build_tool_error(ToolErrorCode code, std::string_view message, bool may_have_run) {
  const std::string_view code_text = tool_error_code_text(code);
  const auto state =
      may_have_run ? main::CompletionState::kUnknown : main::CompletionState::kNotStarted;
  return structured_error(Json{
      {"error", {{"code", code_text}, {"message", message}}},
      {"error_details",
       {{"code", code_text},
        {"completion_state", main::completion_state_name(state)},
        {"retryable", false}}},
  });
}

ToolResult may_have_run(ToolErrorCode code, std::string_view message) {
  return build_tool_error(code, message, true);
}

// The result is taken by value so its text and structured content can be moved out.
Json tool_result_json(ToolResult result) {
  Json out = Json::object();
  out["content"] = Json::array({Json{{"text", std::move(result.text)}, {"type", "text"}}});
  out["isError"] = result.is_error;
  out["structuredContent"] = std::move(result.structured_content);
  return out;
}

}  // namespace pellorin::mcp_helper
