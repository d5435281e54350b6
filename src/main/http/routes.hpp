// The router's HTTP surface: which method and path reach which handler, the gate in front of
// the gated routes, the request-body limits, and the merge into the one served router.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/http_router.hpp"

namespace pellorin::main {

struct RouterState;
using RouterStatePtr = std::shared_ptr<RouterState>;

inline constexpr std::size_t kRouteBodyLimit = 32 * 1024 * 1024;
inline constexpr std::size_t kAudioBodyLimit = 48 * 1024 * 1024;

// The model API table, without gate or limits.
platform::Router model_api_routes(const RouterStatePtr& state);

// Wraps every route of the router in the access gate, then lays the 32 MiB body limit and the
// OpenAI-form answer to a body the memory budget cannot hold over the routes that have none of
// their own, and holds the bodies in the state's budget.
platform::Router layer_router(platform::Router router, const RouterStatePtr& state);

platform::Router health_routes(platform::Router router);

// Wraps every route of the router holding the MCP service in the access gate; the service sets
// its own body limit.
platform::Router layer_mcp_router(platform::Router router, const RouterStatePtr& state);

// The health router, then the gated model API with the management routes, then the gated MCP
// helper, whose allowed origins name `port_text`, the "--port" option as given.
platform::Router build_served_router(const RouterStatePtr& state, std::string_view port_text);

}  // namespace pellorin::main
