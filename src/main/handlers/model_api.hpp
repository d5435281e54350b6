// The model API operation handlers: the request goes to model rotation as it came, labelled
// with the route's operation; the handlers look at nothing themselves.
#pragma once

#include <string_view>

#include "main/request/request_plan.hpp"
#include "main/state/router_state.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "scheduler/operation.hpp"

namespace pellorin::main {

// The family's one body: the request's headers and `body` move into rotation as `operation`; a
// rotation reply goes back untouched, a failure in the router's error form.
platform::HttpReply serve_model_operation(const RouterStatePtr& state,
                                          scheduler::Operation operation,
                                          platform::HttpRequest& request, platform::Json body);

// The same for a request whose intake has already planned it.
platform::HttpReply serve_planned_operation(const RouterStatePtr& state,
                                            scheduler::Operation operation,
                                            platform::HttpRequest& request, platform::Json body,
                                            RequestPlanPtr plan);

platform::HttpReply serve_chat_completions(const RouterStatePtr& state,
                                           platform::HttpRequest& request, platform::Json body);
platform::HttpReply serve_embeddings(const RouterStatePtr& state, platform::HttpRequest& request,
                                     platform::Json body);
platform::HttpReply serve_ranking(const RouterStatePtr& state, platform::HttpRequest& request,
                                  platform::Json body);

}  // namespace pellorin::main
