// Which connection profile, and which customer upstream key, one client request uses. In hosted
// operation the request must also bring the served account's own key, and the connection then
// speaks for that account.
#pragma once

#include <expected>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"
#include "main/state/router_state.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// The profile named by x-tarnwick-connection-profile, else x-nvidia-connection-profile, else the
// registry's active profile, with the key of x-tarnwick-upstream-key, else x-nvidia-upstream-key
// (a header whose first value is not visible ASCII or tab counts as absent). Errors are 400:
// "customer_key_required" (hosted, no key), "connection_config_error" (the builder's message),
// "customer_key_mismatch" (hosted, the connection is not the served account's).
std::expected<config::ProfileConnection, ErrorReply> resolve_upstream_profile(
    RouterState& state, const config::RegistryView& registry, const platform::Headers& headers);

}  // namespace pellorin::main
