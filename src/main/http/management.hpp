// Handlers of the health route and of the management API.
#pragma once

#include <atomic>

#include "platform/http_types.hpp"

namespace pellorin::main {

// GET /healthz: the service name, status and version; reads no state.
platform::HttpReply serve_healthz(platform::HttpRequest& request);

// POST /api/update/drain and /api/update/resume: set or clear the router's update-drain flag.
platform::HttpReply serve_update_drain(std::atomic<bool>& draining, platform::HttpRequest& request);
platform::HttpReply serve_update_resume(std::atomic<bool>& draining,
                                        platform::HttpRequest& request);

}  // namespace pellorin::main
