/*
 * Turns a helper tool call into one in-process HTTP request to the router and always ends in a
 * tool result. delegate_chat_request checks the HTTP context, resolves the connection profile and
 * copies the credentials. A chat completion with a progress token comes back as a PendingDispatch
 * holding the built request and its notification; any other call is dispatched at once. Both paths
 * end in dispatch, which runs the request under a child token with a deadline and converts the
 * reply.
 */
#include "mcp_helper/delegate.hpp"

#include <utility>

#include "mcp_helper/reply_conversion.hpp"
#include "platform/cancel_timer.hpp"
#include "platform/header_value.hpp"
#include "platform/text.hpp"

namespace pellorin::mcp_helper {

using platform::HttpRequest;
using platform::Json;

namespace {

// Used only for calls that never reached the router, in contrast to may_have_run.
ToolResult not_started(ToolErrorCode code, std::string_view message) {
  return build_tool_error(code, message, false);
}

// The profile the request names: the argument, else the MCP request's own header when it reads
// as text. An error result when the text cannot be sent as that header. Bytes above 0x7E are
// refused too: the router would read such a header as absent and serve the active profile, with
// another account than the one the agent named.
std::expected<std::optional<std::string>, ToolResult> connection_profile_header(
    const std::optional<std::string>& argument, const platform::Headers& headers) {
  // The explicit argument wins over the header; the header is read only when no argument was
  // given.
  std::optional<std::string> profile = argument;
  if (!profile) {
    if (auto text = main::request_header_text(headers, kProfileHeader))
      profile = std::string(*text);
  }
  if (!profile) return std::nullopt;
  // A profile of only Unicode whitespace is refused, whether it came from the argument or from the
  // header.
  if (platform::trim_unicode_whitespace(*profile).empty()) {
    return std::unexpected(
        not_started(ToolErrorCode::kInvalidArguments, "connection_profile must not be blank"));
  }
  if (!platform::is_header_text(*profile)) {
    return std::unexpected(not_started(ToolErrorCode::kInvalidArguments,
                                       "connection_profile is not a valid header value"));
  }
  return profile;
}

// `token` is the JSON text of the client's token.
std::string progress_notification(std::string_view token) {
  // The token is spliced in as raw JSON text, so a string token keeps its quotes and a number
  // keeps its exact spelling; the message is serialised so that it is escaped.
  return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":)" +
         platform::to_compact(Json(kProgressMessage)) + R"(,"progress":0,"progressToken":)" +
         std::string(token) + "}}";
}

// Step 5: the request into the router under the time limit and the client's cancellation, each
// examined before the work's own result at every point where the work comes back.
ToolResult dispatch(const RouterHandle& router, HttpRequest request,
                    const platform::CancelToken& client, std::chrono::milliseconds limit) {
  // A child token lets the deadline fire on this call alone, while the client's own token still
  // cancels it.
  const platform::CancelToken call = client.child();
  request.cancel = call;
  const auto deadline = platform::cancel_at(call, std::chrono::steady_clock::now() + limit);
  // Client cancellation is checked first, so a client that went away is reported as cancelled even
  // when the deadline also fired.
  const auto interrupted = [&]() -> std::optional<ToolResult> {
    if (client.is_cancelled()) {
      return may_have_run(ToolErrorCode::kRequestCancelled,
                          "Delegated request cancelled; completion is unknown. Do not "
                          "automatically resubmit.");
    }
    if (call.is_cancelled()) {
      return may_have_run(ToolErrorCode::kRequestTimeout,
                          "Delegated request exceeded the 900-second limit; completion is "
                          "unknown. Do not automatically resubmit.");
    }
    return std::nullopt;
  };

  platform::HttpReply reply = router->dispatch(request, nullptr);
  // Checked both after the reply and after conversion, so a result produced after cancellation or
  // the deadline is dropped in favour of the interruption error.
  if (auto stop = interrupted()) return std::move(*stop);
  ToolResult result = convert_router_reply(reply, request.path, call);
  if (auto stop = interrupted()) return std::move(*stop);
  return result;
}

}  // namespace

platform::Headers copy_auth_headers(const platform::Headers& headers) {
  platform::Headers copied;
  for (std::string_view name : {"authorization", "x-api-key"}) {
    // Only the first value of each name is copied; no other header of the MCP request is
    // forwarded.
    if (auto value = headers.get(name)) copied.add(std::string(name), std::string(*value));
  }
  return copied;
}

PendingDispatch::PendingDispatch(RouterHandle router, HttpRequest request, std::string notification,
                                 platform::CancelToken cancel, DelegateLimits limits)
    : router_(std::move(router)),
      request_(std::move(request)),
      notification_(std::move(notification)),
      cancel_(std::move(cancel)),
      limits_(limits) {}

ToolResult PendingDispatch::resume(bool delivered) && {
  // Cancellation is examined before the delivery flag, so it wins even when the notification was
  // delivered.
  if (cancel_.is_cancelled()) {
    return not_started(ToolErrorCode::kRequestCancelled,
                       "Delegated request cancelled before dispatch");
  }
  if (!delivered) {
    return not_started(
        ToolErrorCode::kProgressDeliveryFailed,
        "Could not deliver initial progress notification; model request was not dispatched");
  }
  return dispatch(router_, std::move(request_), cancel_, limits_.dispatch);
}

DelegateOutcome delegate_chat_request(const HelperService& service, const RequestContext& context,
                                      std::string_view method, std::string_view path,
                                      const std::optional<Json>& body,
                                      const std::optional<std::string>& connection_profile) {
  if (context.http_headers == nullptr) {
    return not_started(ToolErrorCode::kMissingHttpContext,
                       "MCP HTTP request credentials are unavailable");
  }
  auto profile = connection_profile_header(connection_profile, *context.http_headers);
  if (!profile) return std::move(profile.error());

  HttpRequest request;
  request.method = std::string(method);
  request.target = std::string(path);
  request.path = std::string(path);
  request.headers = copy_auth_headers(*context.http_headers);
  request.headers.add("x-router-model-rotation", "off");
  if (*profile) request.headers.add(std::string(kProfileHeader), std::move(**profile));
  if (body) request.body = platform::to_compact(*body);
  request.headers.add("content-type", "application/json");
  // Computed after the body is set, so it matches the serialised size.
  request.headers.add("content-length", std::to_string(request.body.size()));

  // Only a chat completion with a progress token waits for a notification; a models request or a
  // call without a token is dispatched at once.
  if (path == kChatCompletionsPath && context.progress_token) {
    return PendingDispatch(service.router, std::move(request),
                           progress_notification(*context.progress_token), context.cancel,
                           context.limits);
  }
  return dispatch(service.router, std::move(request), context.cancel, context.limits.dispatch);
}

}  // namespace pellorin::mcp_helper
