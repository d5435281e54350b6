// The router's reply to a helper request (a model list, a chat completion or one of its error
// replies) turned into the tool result the agent receives.
#pragma once

#include <cstddef>
#include <string_view>

#include "mcp_helper/tool_error.hpp"
#include "platform/cancel_token.hpp"
#include "platform/http_types.hpp"

namespace pellorin::mcp_helper {

// The most of a reply body the helper reads; the result is built from the whole body at once.
inline constexpr std::size_t kReplyBodyLimit = 8 * 1024 * 1024;

// Reads the body (a stream is pulled on this thread and released) under `cancel` and converts
// the reply to the request of `path`. A failure of the read, cancellation included, gives
// "response_body_unavailable"; the caller, which owns the time limit and the cancellation,
// decides what a fired token means.
ToolResult convert_router_reply(platform::HttpReply& reply, std::string_view path,
                                const platform::CancelToken& cancel);

}  // namespace pellorin::mcp_helper
