// The one HTTP request behind each helper tool, sent into the router's own route table in
// process: built from the MCP request's credentials, announced to the client with one progress
// notification when a delegated chat completion carries a progress token, then dispatched under a
// time limit and the client's cancellation. It always ends with a tool result.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp_helper/helper_service.hpp"
#include "mcp_helper/tool_error.hpp"
#include "platform/cancel_token.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace pellorin::mcp_helper {

inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
inline constexpr std::string_view kModelsPath = "/v1/models";
inline constexpr std::string_view kProfileHeader = "x-nvidia-connection-profile";
inline constexpr std::string_view kProgressMessage = "Waiting for the selected router model";

struct DelegateLimits {
  // From the dispatch to the converted reply.
  std::chrono::milliseconds dispatch{std::chrono::seconds(900)};
  // From handing the progress notification to the client until it has been written.
  std::chrono::milliseconds progress{std::chrono::seconds(10)};
};

// What a tools/call brings from its MCP request.
struct RequestContext {
  // The headers of the MCP POST that carried the call; none when the call has no HTTP parts.
  const platform::Headers* http_headers = nullptr;
  // "_meta"."progressToken" when it is a number or a string: its JSON text as the client wrote
  // it, which the notification carries unchanged (a number written back from its value could
  // read as another).
  std::optional<std::string> progress_token;
  // The MCP request's own token: fires when its client goes away.
  platform::RequiredCancelToken cancel;
  DelegateLimits limits{};
};

// A delegated chat request that is built and waits for its progress notification to reach the
// client. Nothing has been sent into the router yet.
class PendingDispatch {
 public:
  PendingDispatch(RouterHandle router, platform::HttpRequest request, std::string notification,
                  platform::CancelToken cancel, DelegateLimits limits);

  // {"jsonrpc":"2.0","method":"notifications/progress","params":{…}}, compact JSON text.
  const std::string& notification() const { return notification_; }
  std::chrono::milliseconds progress_limit() const { return limits_.progress; }

  // Goes on once the notification was written to the client (`delivered`), or ends the call
  // when the write failed or took too long. A cancellation that came first wins either way.
  ToolResult resume(bool delivered) &&;

 private:
  RouterHandle router_;
  platform::HttpRequest request_;
  std::string notification_;
  platform::CancelToken cancel_;
  DelegateLimits limits_;
};

// A finished call, or one waiting for its notification's delivery.
using DelegateOutcome = std::variant<ToolResult, PendingDispatch>;

// Builds the request (`body` serialised once) and, unless a notification is due first,
// dispatches it and converts the reply.
DelegateOutcome delegate_chat_request(const HelperService& service, const RequestContext& context,
                                      std::string_view method, std::string_view path,
                                      const std::optional<platform::Json>& body,
                                      const std::optional<std::string>& connection_profile);

// "authorization" then "x-api-key", the first value of each, when the MCP request has them.
platform::Headers copy_auth_headers(const platform::Headers& headers);

}  // namespace pellorin::mcp_helper
