/*
 * Turns a model API request into a rotation run. serve_model_operation plans the request from its
 * headers and passes the plan to serve_planned_operation, which moves the headers and body into a
 * RequestContext for execute_with_rotation. The three route handlers differ only in the operation
 * kind they pass. A planning failure and a rotation failure both become the router's error
 * response, and a successful rotation reply is returned as it is.
 */
#include "main/handlers/model_api.hpp"

#include <utility>

#include "main/request/request_context.hpp"
#include "main/request/request_plan.hpp"
#include "main/rotation/rotation.hpp"

namespace pellorin::main {

platform::HttpReply serve_model_operation(const RouterStatePtr& state,
                                          scheduler::Operation operation,
                                          platform::HttpRequest& request, platform::Json body) {
  // Planning runs before anything is moved, so a planning failure returns with the request's
  // headers and body still untouched.
  auto plan = plan_request(*state, request.headers, request.cancel);
  if (!plan) return into_error_response(std::move(plan.error()));
  return serve_planned_operation(state, std::move(operation), request, std::move(body),
                                 std::move(*plan));
}

platform::HttpReply serve_planned_operation(const RouterStatePtr& state,
                                            scheduler::Operation operation,
                                            platform::HttpRequest& request, platform::Json body,
                                            RequestPlanPtr plan) {
  // Nothing reads the request's headers once its handler runs, so they move rather than copy.
  auto result =
      execute_with_rotation(RequestContext{std::move(request.headers), std::move(body), state,
                                           std::move(operation), request.cancel, std::move(plan)});
  if (!result) return into_error_response(std::move(result.error()));
  return std::move(*result);
}

platform::HttpReply serve_chat_completions(const RouterStatePtr& state,
                                           platform::HttpRequest& request, platform::Json body) {
  // The operation kind is passed where a scheduler::Operation is expected, so it converts
  // implicitly.
  return serve_model_operation(state, scheduler::OperationKind::kChat, request, std::move(body));
}

platform::HttpReply serve_embeddings(const RouterStatePtr& state, platform::HttpRequest& request,
                                     platform::Json body) {
  return serve_model_operation(state, scheduler::OperationKind::kEmbeddings, request,
                               std::move(body));
}

platform::HttpReply serve_ranking(const RouterStatePtr& state, platform::HttpRequest& request,
                                  platform::Json body) {
  return serve_model_operation(state, scheduler::OperationKind::kRanking, request, std::move(body));
}

}  // namespace pellorin::main
