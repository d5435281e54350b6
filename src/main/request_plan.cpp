/*
 * Builds an immutable, shared request plan that pairs a registry snapshot with the upstream
 * connection resolved from the request headers. One overload reloads the configuration first and
 * forwards its 503 reply on failure; the other plans against a snapshot the caller already holds.
 */
#include "main/request_plan.hpp"

#include <utility>

#include "main/request_config.hpp"
#include "main/upstream_profile.hpp"

namespace pellorin::main {

std::expected<RequestPlanPtr, ErrorReply> plan_request(RouterState& state,
                                                       const platform::Headers& headers) {
  auto snapshot = load_config_for_request(*state.config);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return plan_request(state, std::move(*snapshot), headers);
}

std::expected<RequestPlanPtr, ErrorReply> plan_request(RouterState& state,
                                                       config::RegistrySnapshotPtr snapshot,
                                                       const platform::Headers& headers) {
  // Resolution reads the very snapshot the plan keeps.
  auto connection = resolve_upstream_profile(state, snapshot->view, headers);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return std::make_shared<const RequestPlan>(
      RequestPlan{std::move(snapshot), std::move(*connection)});
}

}  // namespace pellorin::main
