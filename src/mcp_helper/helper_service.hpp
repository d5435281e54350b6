// The object that answers one MCP request on the router's behalf, and the handle to the router
// its tools send their requests to.
#pragma once

#include <memory>

#include "platform/http_router.hpp"

namespace pellorin::mcp_helper {

// The in-process router: the model API route table with the access gate and the router's state
// already attached, shared read-only by every MCP request.
using RouterHandle = std::shared_ptr<const platform::Router>;

// Made for each MCP request and dropped once it is answered.
struct HelperService {
  RouterHandle router;
};

// One more reference to the same router in a new service; cannot fail.
inline HelperService make_helper_service(const RouterHandle& router) {
  return HelperService{router};
}

}  // namespace pellorin::mcp_helper
