/*
 * Builds a request's shared plan: the registry snapshot, the connection its headers select, and
 * the registry filtered to that connection's provider. The overload taking a token loads the
 * snapshot first and then defers to the one taking a snapshot, so both resolve the profile the
 * same way.
 */
#include "main/request/request_plan.hpp"

#include <utility>

#include "config/model_resolution.hpp"
#include "main/request/request_config.hpp"
#include "main/request/upstream_profile.hpp"

namespace pellorin::main {

std::expected<RequestPlanPtr, ErrorReply> plan_request(RouterState& state,
                                                       const platform::Headers& headers,
                                                       const platform::CancelToken& token) {
  auto snapshot = load_config_for_request(*state.config, token);
  // A configuration failure returns before any header is read.
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return plan_request(state, std::move(*snapshot), headers);
}

std::expected<RequestPlanPtr, ErrorReply> plan_request(RouterState& state,
                                                       config::RegistrySnapshotPtr snapshot,
                                                       const platform::Headers& headers) {
  auto connection = resolve_upstream_profile(state, snapshot->view, headers);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Made once per snapshot for every profile that builds; a connection always comes from one.
  const config::ProfileSettings* profile = snapshot->view.profile(connection->profile_name);
  // The profile's filtered registry is reused when it exists; otherwise the document is filtered
  // here, once for this request.
  std::shared_ptr<const platform::Json> provider_registry =
      profile != nullptr && profile->provider_registry != nullptr
          ? profile->provider_registry
          : std::make_shared<const platform::Json>(
                config::filter_models_by_provider(snapshot->document, *connection));
  // The plan is immutable and shared, so every attempt of the request reads one snapshot and one
  // connection.
  return std::make_shared<const RequestPlan>(
      RequestPlan{std::move(snapshot), std::move(*connection), std::move(provider_registry)});
}

}  // namespace pellorin::main
