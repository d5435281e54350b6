// The road by which OpenAI Responses clients enter: POST /v1/responses. A request on a
// Responses-protocol connection goes to rotation as it came and its reply comes back as it left
// the provider; any other is converted to a chat request, run through rotation like one, and its
// reply adapted back into a Responses object or event stream.
#pragma once

#include "main/state/router_state.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// One Responses request. Never fails: every failure becomes the reply. The handler's own
// refusals, and rotation's, use the router's error form; only a reply that rotation produced is
// turned into a Responses failure, by the adapter.
platform::HttpReply serve_responses(const RouterStatePtr& state, platform::HttpRequest& request,
                                    platform::Json body);

}  // namespace pellorin::main
