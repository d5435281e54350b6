// What the helper server answers to each JSON-RPC request method: the server information and
// version negotiation, the empty lists, the tool list and tool calls, and method-not-found for
// everything it does not implement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp_helper/delegate.hpp"
#include "mcp_helper/helper_service.hpp"
#include "platform/json.hpp"

namespace pellorin::mcp_helper {

inline constexpr int kMethodNotFoundCode = -32601;

// A JSON-RPC error answer, with no data.
struct RpcError {
  int code = 0;
  std::string message;
};

// A result, an error, or a tool call that waits for its progress notification's delivery.
using MethodAnswer = std::variant<platform::Json, RpcError, PendingDispatch>;

struct McpRequest {
  std::string_view method;
  const platform::Json& params;  // null when the request has none
  // Of the current revision (2026-07-28) rather than a legacy one.
  bool current = false;
  // The text of the params' "_meta"."progressToken" as the client wrote it, when it is a number
  // or a string.
  std::optional<std::string_view> progress_token;
};

// The version initialize answers with: the requested one when it is known and older than the
// current revision, else the newest known one before it.
std::string_view negotiate_protocol_version(std::string_view requested);

// Answers one request. `context` carries the MCP request's HTTP parts and cancellation; the
// progress token comes with the request.
MethodAnswer dispatch_request(const HelperService& service, const McpRequest& request,
                              RequestContext context);

}  // namespace pellorin::mcp_helper
