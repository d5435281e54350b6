// The status report of GET /api/status: the router as seen through one connection profile, built
// anew for each request from the shared state and kept nowhere.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "config/registry_view.hpp"
#include "failure/error_reply.hpp"
#include "main/state/router_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// A request's query parameters by name; a repeated name keeps its last value.
using QueryParams = std::map<std::string, std::string, std::less<>>;

// The profile a report is about: the query's "profile" (even an empty one), else the header
// x-nvidia-connection-profile when its value is visible ASCII or tab, else the registry's active
// profile ("active_profile" when it is a string, else "default").
std::string select_status_profile(const QueryParams& query, const platform::Headers& headers,
                                  const config::RegistryView& registry);

// The whole report for the selected profile. A profile that is not configured, or whose
// "provider" is invalid, is 400 "connection_config_error"; an account store that cannot be
// opened is 503 "account_state_unavailable"; a registry that cannot be loaded is its own reply.
// A connection that cannot be built is no failure: the report says "key_available" false. Locks
// are taken one at a time with `token`, and a wait it cuts short ends the report with the reply
// of a caller that went away.
std::expected<platform::Json, ErrorReply> build_status_report(
    RouterState& state, const QueryParams& query, const platform::Headers& headers,
    const platform::CancelToken& token, const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::main
