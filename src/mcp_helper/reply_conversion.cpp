/*
 * Turns the router's reply into a tool result. It captures the retry headers, reads the whole body
 * under the size limit and cancellation, and parses it as JSON. It then sorts the reply into a
 * failure, a model list or a chat answer. An unreadable body, or a chat reply with no choice or
 * with a tool request, becomes a may-have-run error; a non-JSON body becomes a structured error;
 * and a failure keeps the router's error fields beside the whole response.
 */
#include "mcp_helper/reply_conversion.hpp"

#include <utility>

#include "failure/failure_code.hpp"
#include "mcp_helper/delegate.hpp"
#include "platform/header_value.hpp"
#include "platform/whole_stream.hpp"

namespace pellorin::mcp_helper {

using platform::Json;

namespace {

bool is_failure(unsigned status, const Json& body) {
  // A success status still counts as a failure when the body carries a non-null error member.
  if (!platform::is_success_status(status)) return true;
  const Json* error = platform::find_member(body, "error");
  return error != nullptr && !error->is_null();
}

ToolResult failure_result(unsigned status, Json body, const Json& retry_after,
                          const Json& should_retry) {
  // The error fields are copied out before the body is moved into response, since the move leaves
  // body unusable.
  Json value = Json::object();
  value["error"] = platform::member_or_null(body, "error");
  value["error_details"] = platform::member_or_null(body, "error_details");
  value["http_status"] = status;
  value["retry_after"] = retry_after;
  value["x_should_retry"] = should_retry;
  value["response"] = std::move(body);
  return structured_error(std::move(value));
}

ToolResult chat_result(const Json& body) {
  const Json* choices = platform::find_member(body, "choices");
  // Only the first choice is read; an empty or missing choices array cannot be turned into an
  // answer.
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    return may_have_run(ToolErrorCode::kInvalidRouterResponse,
                        "Model response has no choice; do not automatically resubmit");
  }
  const Json& choice = choices->front();
  const Json& message = platform::member_or_null(choice, "message");
  const Json& tool_calls = platform::member_or_null(message, "tool_calls");
  const Json& function_call = platform::member_or_null(message, "function_call");
  // No tools were offered, so any tool request is an error; an empty tool_calls array is
  // tolerated.
  if ((tool_calls.is_array() && !tool_calls.empty()) || function_call.is_object()) {
    return may_have_run(ToolErrorCode::kUnexpectedToolCall,
                        "The model requested a tool despite receiving no tools. This helper does "
                        "not execute tools; do not automatically resubmit.");
  }
  const Json& content = platform::member_or_null(message, "content");
  Json value{
      {"content", content},
      {"finish_reason", platform::member_or_null(choice, "finish_reason")},
      {"model", platform::member_or_null(body, "model")},
      {"reasoning_content", platform::member_or_null(message, "reasoning_content")},
      {"usage", platform::member_or_null(body, "usage")},
  };
  // A text answer is the text block itself; anything else is shown as the object's JSON.
  if (!content.is_string()) return structured_success(std::move(value));
  // Here content is a string: it becomes the text block, with the whole value kept beside it.
  return ToolResult{content.get<std::string>(), std::move(value), false};
}

}  // namespace

ToolResult convert_router_reply(platform::HttpReply& reply, std::string_view path,
                                const platform::CancelToken& cancel) {
  // Both retry headers become JSON text or null, so they appear in error results even when they
  // are absent.
  const Json retry_after =
      main::json_text_or_null(main::request_header_text(reply.headers, "retry-after"));
  const Json should_retry =
      main::json_text_or_null(main::request_header_text(reply.headers, "x-should-retry"));

  auto text = platform::read_whole_body(reply, cancel, kReplyBodyLimit);
  if (!text) {
    return may_have_run(ToolErrorCode::kResponseBodyUnavailable,
                        "Router response could not be read within the 8 MiB result limit; "
                        "completion is unknown. Do not automatically resubmit.");
  }
  auto parsed = platform::parse_json(*text);
  if (!parsed) {
    return structured_error(Json{
        {"error",
         {{"code", tool_error_code_text(ToolErrorCode::kInvalidRouterResponse)},
          {"message", "Router returned a non-JSON response"}}},
        {"error_details",
         {{"completion_state", main::completion_state_name(main::CompletionState::kUnknown)},
          {"retryable", false}}},
        {"http_status", reply.status},
        {"retry_after", retry_after},
    });
  }
  Json body = std::move(*parsed);
  if (is_failure(reply.status, body)) {
    return failure_result(reply.status, std::move(body), retry_after, should_retry);
  }
  // A model list is passed on whole; any other path is treated as a chat completion.
  if (path == kModelsPath) return structured_success(std::move(body));
  return chat_result(body);
}

}  // namespace pellorin::mcp_helper
