// Handlers of the health route and of the management API.
#pragma once

#include "platform/http_types.hpp"

namespace pellorin::main {

struct RouterState;

// GET /healthz: the service name, status and version; reads no state.
platform::HttpReply serve_healthz(platform::HttpRequest& request);

// POST /api/update/drain and /api/update/resume: set or clear the update-drain flag.
platform::HttpReply serve_update_drain(RouterState& state, platform::HttpRequest& request);
platform::HttpReply serve_update_resume(RouterState& state, platform::HttpRequest& request);

}  // namespace pellorin::main
