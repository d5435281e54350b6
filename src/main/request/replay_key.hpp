// The key that seals provider replay metadata handed to a client, scoped to the connection that
// serves the request and the model the client named.
#pragma once

#include <string_view>

#include "config/profile_connection.hpp"
#include "main/state/router_state.hpp"
#include "responses_protocol/replay_envelope.hpp"

namespace pellorin::main {

// Derived afresh for every request from the connection's credential (the router key for a
// credential-free connection), provider kind, protocol, base URL and profile; never stored.
responses_protocol::ReplayKey request_replay_key(const RouterState& state,
                                                 const config::ProfileConnection& connection,
                                                 std::string_view model);

}  // namespace pellorin::main
