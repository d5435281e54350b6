// What a request resolves once, at its intake: the registry snapshot it works on and the
// connection of the profile it names. Every later stage reads these instead of resolving again,
// so a registry reload or a changed credential applies from the next request on.
#pragma once

#include <expected>
#include <memory>

#include "config/profile_connection.hpp"
#include "config/registry.hpp"
#include "failure/error_reply.hpp"
#include "main/state/router_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

struct RequestPlan {
  config::RegistrySnapshotPtr snapshot;
  // The request's own connection, with any customer key it carries. An attempt on this profile
  // copies it rather than building it again.
  config::ProfileConnection connection;
  // The snapshot's registry restricted to the models the connection's provider serves.
  std::shared_ptr<const platform::Json> provider_registry;
};

using RequestPlanPtr = std::shared_ptr<const RequestPlan>;

// The current snapshot (503 "configuration_error" when the file cannot be used) and the
// connection the client's headers select (the profile resolution's refusals).
std::expected<RequestPlanPtr, ErrorReply> plan_request(RouterState& state,
                                                       const platform::Headers& headers,
                                                       const platform::CancelToken& token);

// The same on a snapshot the intake has already taken.
std::expected<RequestPlanPtr, ErrorReply> plan_request(RouterState& state,
                                                       config::RegistrySnapshotPtr snapshot,
                                                       const platform::Headers& headers);

}  // namespace pellorin::main
