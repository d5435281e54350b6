// Handlers of the health route and of the management API, through which local tools watch and
// steer the router. Each takes the part of the router state it uses.
#pragma once

#include <atomic>
#include <expected>

#include "config/registry.hpp"
#include "discovery/discovery_state.hpp"
#include "main/handlers/status_report.hpp"
#include "main/state/router_state.hpp"
#include "messages/message_store.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "platform/request_body.hpp"

namespace pellorin::main {

// GET /healthz: the service name, status and version; reads no state.
platform::HttpReply serve_healthz(platform::HttpRequest& request);

// POST /api/update/drain and /api/update/resume: set or clear the router's update-drain flag.
platform::HttpReply serve_update_drain(std::atomic<bool>& draining, platform::HttpRequest& request);
platform::HttpReply serve_update_resume(std::atomic<bool>& draining,
                                        platform::HttpRequest& request);

// The query of GET /api/status as a map; a repeated name keeps its last value.
std::expected<QueryParams, platform::BodyRefusal> read_status_query(
    const platform::HttpRequest& request);

// GET /api/status: the status report of the profile the query or the headers select.
platform::HttpReply serve_status(RouterState& state, platform::HttpRequest& request);

// GET /api/messages: {"error": the store's kept error or null, "messages": every notice, newest
// first}. The list and the error are read one after the other, never under both locks.
platform::HttpReply serve_message_list(messages::MessageStore& store,
                                       platform::HttpRequest& request);

// POST /api/messages/read with {"id": text}: marks the notice read and saves the store. A body
// without a string id is 400 "invalid_request"; every failure of the marking is 400
// "message_error" with its text, and a failed save leaves the notice read in memory.
platform::HttpReply serve_message_read(messages::MessageStore& store,
                                       platform::HttpRequest& request, const platform::Json& body);

// GET /api/codex/catalog: the Codex catalog of the current registry.
platform::HttpReply serve_codex_catalog(config::ConfigState& config,
                                        platform::HttpRequest& request);

// GET /api/models/discovery: discovery's run status with the registry's discovery settings.
platform::HttpReply serve_discovery_settings(config::ConfigState& config,
                                             discovery::DiscoveryContext& discovery,
                                             platform::HttpRequest& request);

}  // namespace pellorin::main
