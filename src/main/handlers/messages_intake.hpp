// The road by which Anthropic Messages clients enter: POST /v1/messages and
// /v1/messages/count_tokens, and the same under /claude/v1/. A request on an Anthropic-protocol
// connection passes natively; any other is converted to a chat request, run through model
// rotation like one, and its reply adapted back. Every failure reaches the client in the
// Anthropic error form.
#pragma once

#include <expected>

#include "main/state/router_state.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "platform/request_body.hpp"

namespace pellorin::main {

using JsonBody = std::expected<platform::Json, platform::BodyRefusal>;

// One Messages request. `counting` asks for the exact input token count instead of a completion.
// Never fails: every failure becomes the reply.
platform::HttpReply handle_messages_request(const RouterStatePtr& state,
                                            platform::HttpRequest& request, JsonBody body,
                                            bool counting);

platform::HttpReply serve_messages(const RouterStatePtr& state, platform::HttpRequest& request,
                                   JsonBody body);
platform::HttpReply serve_count_tokens(const RouterStatePtr& state, platform::HttpRequest& request,
                                       JsonBody body);

}  // namespace pellorin::main
