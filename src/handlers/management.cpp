/*
 * Answers the health route with a fixed JSON body, and lets the management API set or clear the
 * router's shared update-drain flag.
 */
#include "handlers/management.hpp"

#include "main/router_state.hpp"

namespace pellorin::main {

platform::HttpReply serve_healthz(platform::HttpRequest&) {
  // PELLORIN_VERSION must expand to a string literal, because it is joined to the raw literals
  // around it at compile time.
  return platform::HttpReply::json(
      200, R"({"service":"pellorin","status":"ok","version":")" PELLORIN_VERSION R"("})");
}

platform::HttpReply serve_update_drain(RouterState& state, platform::HttpRequest&) {
  state.update_draining.store(true);
  return platform::HttpReply::json(200, R"({"ok":true,"update_draining":true})");
}

platform::HttpReply serve_update_resume(RouterState& state, platform::HttpRequest&) {
  state.update_draining.store(false);
  return platform::HttpReply::json(200, R"({"ok":true,"update_draining":false})");
}

}  // namespace pellorin::main
