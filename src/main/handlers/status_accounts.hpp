// The status report's "accounts": the upstream account behind every NVIDIA connection profile,
// the same list whichever profile the report is about.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_connection.hpp"
#include "config/registry.hpp"
#include "main/state/router_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

using ConnectionOutcome = std::expected<config::ProfileConnection, std::string>;

// One entry per NVIDIA profile, in name order; profiles of other kinds, or whose "provider" is
// invalid, are left out. A profile whose connection is built is described as a request would
// find its account (opening its quota domain), with "key_dispatches" from the dispatch counts
// copied once at the start and "key_dispatches_scope" "since_router_start". One whose connection
// cannot be built gets {"account_id" (the profile's own, or null), "connection_profile",
// "key_available" false, "unavailable_reason" (the build's error text)}. The profile named
// `chosen` reuses `chosen_connection`, which may carry the request's own upstream key; every
// other profile is built from the registry alone. Fails with the text of the first account
// description that fails, or "Cancelled" when `token` fires during a wait.
std::expected<std::vector<platform::Json>, std::string> collect_account_entries(
    RouterState& state, const config::RegistrySnapshot& registry, std::string_view chosen,
    const ConnectionOutcome& chosen_connection, const platform::CancelToken& token,
    const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::main
