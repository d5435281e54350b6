#include "main/http/routes.hpp"

#include "anthropic/reply_adapter.hpp"
#include "failure/error_reply.hpp"
#include "main/handlers/audio_route.hpp"
#include "main/handlers/media.hpp"
#include "main/handlers/messages_intake.hpp"
#include "main/handlers/model_api.hpp"
#include "main/handlers/model_list_routes.hpp"
#include "main/handlers/responses_route.hpp"
#include "main/http/accounts_reset.hpp"
#include "main/http/gate.hpp"
#include "main/http/management.hpp"
#include "main/state/router_state.hpp"
#include "mcp_helper/transport.hpp"

namespace pellorin::main {
namespace {

using platform::HttpRequest;

// Binds a handler that takes the update-drain flag; the route holds its own reference to the
// state that owns the flag.
template <class Handler>
platform::Handler with_draining_flag(const RouterStatePtr& state, Handler handler) {
  return
      [state, handler](HttpRequest& request) { return handler(state->update_draining, request); };
}

// Binds a handler of a JSON body (or of the body's refusal, for the handlers that answer it
// themselves); the route holds its own reference to the state.
template <class Handler>
auto with_state(const RouterStatePtr& state, Handler handler) {
  return [state, handler](HttpRequest& request, auto body) {
    return handler(state, request, std::move(body));
  };
}

platform::Layer gate_layer(const RouterStatePtr& state) {
  return [state](HttpRequest& request, const platform::Next& next) {
    return request_gate(GateInputs{state->router_key, state->update_draining, *state->config},
                        request, next);
  };
}

// The MCP helper at /mcp, behind the gate. Its tools call a second gated copy of the model API
// in process, so a delegated task takes the path and the checks of any client request.
platform::Router gated_mcp_router(const RouterStatePtr& state, std::string_view port_text) {
  auto in_process =
      std::make_shared<const platform::Router>(layer_router(model_api_routes(state), state));
  const std::string port(port_text);
  platform::Router mcp = mcp_helper::build_mcp_router(
      in_process, {"http://127.0.0.1:" + port, "http://localhost:" + port});
  return layer_mcp_router(std::move(mcp), state);
}

platform::HttpReply memory_exhausted_reply() {
  return into_error_response(
      build_error_reply(503, FailureCode::kRouterMemoryExhausted, platform::kMemoryBudgetRefusal));
}

}  // namespace

platform::Router model_api_routes(const RouterStatePtr& state) {
  platform::Router router;
  router.route("/v1/models", "GET",
               [state](HttpRequest& request) { return serve_models(state, request); });
  // The list answers in the router's own form, not in the Messages form laid below.
  router.memory_refusal(memory_exhausted_reply());
  // Messages clients read every refusal, a refused body included, in their own error form.
  router.json_route_with_refusals("/v1/messages", "POST", with_state(state, serve_messages));
  router.json_route_with_refusals("/v1/messages/count_tokens", "POST",
                                  with_state(state, serve_count_tokens));
  router.json_route_with_refusals("/claude/v1/messages", "POST", with_state(state, serve_messages));
  router.json_route_with_refusals("/claude/v1/messages/count_tokens", "POST",
                                  with_state(state, serve_count_tokens));
  // A whole body is read without waiting, so no request's token is needed to adapt it.
  router.memory_refusal(
      anthropic::adapt_router_reply(memory_exhausted_reply(), "", false, platform::CancelToken()));
  // Anthropic clients read the list in the router's form too.
  router.route("/claude/v1/models", "GET",
               [state](HttpRequest& request) { return serve_claude_models(state, request); });
  router.json_route("/v1/chat/completions", "POST", with_state(state, serve_chat_completions));
  router.json_route("/v1/responses", "POST", with_state(state, serve_responses));
  router.json_route("/v1/embeddings", "POST", with_state(state, serve_embeddings));
  router.json_route("/v1/ranking", "POST", with_state(state, serve_ranking));
  router.json_route("/v1/cosmos/nvidia/cosmos3-nano", "POST", with_state(state, serve_cosmos));
  router.json_route("/v1/cv/nvidia/nemotron-ocr-v2", "POST", with_state(state, serve_ocr));
  router.route("/v1/media/requests/{id}", "GET", [state](HttpRequest& request) {
    // The route's one parameter; the table has matched it, so it is there.
    return serve_media_request(state, request, request.path_params.front().second);
  });
  return router;
}

platform::Router layer_router(platform::Router router, const RouterStatePtr& state) {
  router.layer(gate_layer(state));
  router.body_limit(kRouteBodyLimit);
  router.memory_refusal(memory_exhausted_reply());
  router.memory_budget(state->memory_budget);
  return router;
}

platform::Router health_routes(platform::Router router) {
  // The probe takes no body: one declared is refused on its head, unread.
  router.route("/healthz", "GET", serve_healthz, 0);
  return router;
}

platform::Router layer_mcp_router(platform::Router router, const RouterStatePtr& state) {
  router.layer(gate_layer(state));
  return router;
}

platform::Router build_served_router(const RouterStatePtr& state, std::string_view port_text) {
  platform::Router api = model_api_routes(state);
  // A recording of the largest size the audio services take, in base64, needs more than the
  // limit laid over the other routes.
  api.json_route("/v1/audio/enhance", "POST", with_state(state, serve_audio_enhance),
                 kAudioBodyLimit, kRecordingMember);
  api.route("/api/status", "GET",
            [state](HttpRequest& request) { return serve_status(*state, request); });
  api.route("/api/codex/catalog", "GET",
            [state](HttpRequest& request) { return serve_codex_catalog(*state->config, request); });
  api.route("/api/messages", "GET", [state](HttpRequest& request) {
    return serve_message_list(*state->messages, request);
  });
  api.json_route("/api/messages/read", "POST", [state](HttpRequest& request, platform::Json body) {
    return serve_message_read(*state->messages, request, body);
  });
  api.route("/api/update/drain", "POST", with_draining_flag(state, serve_update_drain));
  api.route("/api/update/resume", "POST", with_draining_flag(state, serve_update_resume));
  api.route("/api/models/discovery", "GET", [state](HttpRequest& request) {
    return serve_discovery_settings(*state->config, *state->discovery, request);
  });
  api.route("/api/models/discovery", "POST",
            [state](HttpRequest& request) { return serve_discovery_refresh(*state, request); });
  api.json_route("/api/accounts/reset", "POST", [state](HttpRequest& request, platform::Json body) {
    return serve_accounts_reset({*state->config, *state->clients, *state->dispatch.accounts},
                                request, body);
  });

  platform::Router served = health_routes(platform::Router());
  served.merge(layer_router(std::move(api), state));
  served.merge(gated_mcp_router(state, port_text));
  return served;
}

}  // namespace pellorin::main
