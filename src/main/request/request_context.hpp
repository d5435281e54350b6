// What a model-API handler or client adapter hands to model rotation and to a completion
// attempt: the request as received, the router state, the operation it asks for and what the
// intake resolved for it.
#pragma once

#include <string_view>

#include "failure/error_reply.hpp"
#include "main/request/request_plan.hpp"
#include "main/state/router_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "scheduler/operation.hpp"

namespace pellorin::main {

struct RequestContext {
  platform::Headers headers;
  // For chat routes a chat-completions request; the route decides what else it may be.
  platform::Json body;
  RouterStatePtr state;
  // The operation the request asks for.
  scheduler::Operation endpoint;
  // Fires when the client goes away: every wait of the request ends early with it, and whatever
  // it had taken is given back.
  platform::RequiredCancelToken cancel;
  // Shared by every attempt of the request, and by a stand-in model's.
  RequestPlanPtr plan;
};

}  // namespace pellorin::main
