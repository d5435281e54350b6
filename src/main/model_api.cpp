/*
 * Serves the model endpoints. Each public entry point names its scheduler operation, and the
 * shared path plans the request from its headers. It then hands the headers, body, state, label,
 * cancel token and plan together to the rotation executor. An error from planning or from
 * execution becomes an error reply through into_error_response, and a success is returned as it
 * came. Planning runs before anything is handed to the executor, so a planning failure never
 * reaches it.
 */
#include "main/model_api.hpp"

#include <utility>

#include "main/request_context.hpp"
#include "main/request_plan.hpp"
#include "main/rotation.hpp"
#include "main/upstream_request.hpp"

namespace pellorin::main {

platform::HttpReply serve_model_operation(const RouterStatePtr& state, std::string_view label,
                                          platform::HttpRequest& request, platform::Json body) {
  // The plan is built from the headers alone; on failure this returns before the headers are moved
  // anywhere.
  auto plan = plan_request(*state, request.headers);
  if (!plan) return into_error_response(std::move(plan.error()));
  return serve_planned_operation(state, label, request, std::move(body), std::move(*plan));
}

// Callers that already hold a plan enter here directly and skip planning. After this call
// request.headers has been moved into the context, so the caller should not read it again.
platform::HttpReply serve_planned_operation(const RouterStatePtr& state, std::string_view label,
                                            platform::HttpRequest& request, platform::Json body,
                                            RequestPlanPtr plan) {
  // Nothing reads the request's headers once its handler runs, so they move rather than copy.
  auto result = execute_with_rotation(RequestContext{
      std::move(request.headers), std::move(body), state, label, request.cancel, std::move(plan)});
  if (!result) return into_error_response(std::move(result.error()));
  return std::move(*result);
}

platform::HttpReply serve_chat_completions(const RouterStatePtr& state,
                                           platform::HttpRequest& request, platform::Json body) {
  // The three public entry points differ only in the operation label they pass on; everything else
  // goes through the same planning and rotation path.
  return serve_model_operation(state, scheduler::kChatOperation, request, std::move(body));
}

platform::HttpReply serve_embeddings(const RouterStatePtr& state, platform::HttpRequest& request,
                                     platform::Json body) {
  return serve_model_operation(state, scheduler::kEmbeddingsOperation, request, std::move(body));
}

platform::HttpReply serve_ranking(const RouterStatePtr& state, platform::HttpRequest& request,
                                  platform::Json body) {
  return serve_model_operation(state, scheduler::kRankingOperation, request, std::move(body));
}

}  // namespace pellorin::main
