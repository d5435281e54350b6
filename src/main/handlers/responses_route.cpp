#include "main/handlers/responses_route.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "failure/error_reply.hpp"
#include "main/handlers/model_api.hpp"
#include "main/request/replay_key.hpp"
#include "main/request/request_context.hpp"
#include "main/request/request_plan.hpp"
#include "main/rotation/rotation.hpp"
#include "responses_protocol/reply_adaptation.hpp"
#include "responses_protocol/request_intake.hpp"
#include "scheduler/operation.hpp"

namespace pellorin::main {
namespace {

using platform::HttpReply;
using platform::Json;

constexpr std::string_view kModelRequired = "Responses requires model";

// The converted road: the chat request's reply, or rotation's failure, for a request whose
// connection cannot take Responses itself.
HttpReply serve_converted_responses(const RouterStatePtr& state, platform::HttpRequest& request,
                                    const Json& body, RequestPlanPtr plan, std::string model,
                                    bool stream) {
  // Scoped to the model text exactly as the client sent it: an alias or a rotation decided later
  // must not change which envelopes open.
  const responses_protocol::ReplayKey key = request_replay_key(*state, plan->connection, model);
  auto converted = responses_protocol::responses_request_to_chat(body, &key);
  if (!converted) {
    return into_error_response(
        build_error_reply(400, FailureCode::kUnsupportedResponsesInput, converted.error()));
  }
  auto& [chat, tools] = *converted;
  auto result = execute_with_rotation(RequestContext{std::move(request.headers), std::move(chat),
                                                     state, scheduler::OperationKind::kChat,
                                                     request.cancel, std::move(plan)});
  if (!result) return into_error_response(std::move(result.error()));
  return responses_protocol::adapt_router_reply(std::move(*result), std::move(model),
                                                std::move(tools), stream, key, request.cancel);
}

}  // namespace

HttpReply serve_responses(const RouterStatePtr& state, platform::HttpRequest& request, Json body) {
  // The model is checked before anything is loaded, so a request without one is told so
  // whatever state the configuration or the profile headers are in.
  std::optional<std::string_view> model = platform::string_member(body, "model");
  if (!model) {
    return into_error_response(
        build_error_reply(400, FailureCode::kInvalidRequest, kModelRequired));
  }
  std::string requested_model(*model);
  const bool stream = platform::is_json_true(platform::find_member(body, "stream"));

  auto plan = plan_request(*state, request.headers, request.cancel);
  if (!plan) return into_error_response(std::move(plan.error()));
  if ((*plan)->connection.protocol == provider_protocols::ProviderProtocol::kResponses) {
    return serve_planned_operation(state, scheduler::OperationKind::kResponses, request,
                                   std::move(body), std::move(*plan));
  }
  return serve_converted_responses(state, request, body, std::move(*plan),
                                   std::move(requested_model), stream);
}

}  // namespace pellorin::main
