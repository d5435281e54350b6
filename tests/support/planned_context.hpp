// A request context as an intake makes it: planned on the router state's current registry with
// the request's headers, or the planning's refusal.
#pragma once

#include <expected>
#include <utility>

#include "failure/error_reply.hpp"
#include "main/request/request_context.hpp"
#include "main/request/request_plan.hpp"
#include "platform/cancel_token.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "scheduler/operation.hpp"

namespace pellorin::testing {

inline std::expected<main::RequestContext, main::ErrorReply> planned_context(
    const main::RouterStatePtr& state, scheduler::Operation operation, platform::Json body,
    platform::Headers headers = {}) {
  auto plan = main::plan_request(*state, headers, platform::CancelToken::never());
  if (!plan) return std::unexpected(std::move(plan.error()));
  return main::RequestContext{std::move(headers),
                              std::move(body),
                              state,
                              std::move(operation),
                              platform::CancelToken::never(),
                              std::move(*plan)};
}

}  // namespace pellorin::testing
