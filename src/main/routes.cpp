/*
 * Builds the router the server serves, where every route's handler keeps its own copy of the
 * shared state pointer. The model API, update drain and resume, and accounts reset routes share
 * one router that gets the request gate and body limit. The health route is added to a separate
 * router that gets no layer of its own, and the two are then merged.
 */
#include "main/routes.hpp"

#include "main/accounts_reset.hpp"
#include "main/gate.hpp"
#include "main/management.hpp"
#include "main/model_api.hpp"
#include "main/router_state.hpp"

namespace pellorin::main {
namespace {

using platform::HttpRequest;

// Binds a handler that takes the update-drain flag; the route holds its own reference to the
// state that owns the flag.
template <class Handler>
platform::Handler with_draining_flag(const RouterStatePtr& state, Handler handler) {
  // The state pointer is captured by value, so the atomic flag passed by reference outlives every
  // call of this route.
  return
      [state, handler](HttpRequest& request) { return handler(state->update_draining, request); };
}

}  // namespace

platform::Router model_api_routes(const RouterStatePtr& state) {
  platform::Router router;
  router.json_route("/v1/chat/completions", "POST",
                    [state](HttpRequest& request, platform::Json body) {
                      return serve_chat_completions(state, request, std::move(body));
                    });
  return router;
}

platform::Router layer_router(platform::Router router, const RouterStatePtr& state) {
  // The gate inputs are rebuilt on each request, so it sees the current key, drain flag and
  // config.
  router.layer([state](HttpRequest& request, const platform::Next& next) {
    return request_gate(GateInputs{state->router_key, state->update_draining, *state->config},
                        request, next);
  });
  router.body_limit(kRouteBodyLimit);
  return router;
}

platform::Router health_routes(platform::Router router) {
  router.route("/healthz", "GET", serve_healthz);
  return router;
}

platform::Router build_served_router(const RouterStatePtr& state) {
  platform::Router api = model_api_routes(state);
  api.route("/api/update/drain", "POST", with_draining_flag(state, serve_update_drain));
  api.route("/api/update/resume", "POST", with_draining_flag(state, serve_update_resume));
  api.json_route("/api/accounts/reset", "POST", [state](HttpRequest& request, platform::Json body) {
    // Dereferences config, clients and accounts, so all three must be set before any request
    // reaches this route.
    return serve_accounts_reset({*state->config, *state->clients, *state->accounts}, request, body);
  });

  platform::Router served = health_routes(platform::Router());
  served.merge(layer_router(std::move(api), state));
  return served;
}

}  // namespace pellorin::main
