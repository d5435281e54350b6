// The upstream connections one request may go out on, and the session key that keeps a
// conversation on one of them. An NVIDIA profile may name a routing pool of profiles; a client
// pins one member by name, and must when it polls a media result over a pool of several.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"
#include "main/state/router_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "scheduler/operation.hpp"

namespace pellorin::main {

struct CandidateConnections {
  std::vector<config::ProfileConnection> connections;  // in pool order
  std::optional<std::string> affinity_key;
};

// What the choice reads of the attempt; everything is borrowed for the call.
struct CandidateRequest {
  RouterState& state;
  const config::RegistryView& registry;
  const config::ProfileConnection& connection;
  const platform::Headers& headers;
  const scheduler::Operation& endpoint;
  std::string_view model_id;
  const platform::CancelToken& cancel;
};

// Builds every pool member one at a time (a member that is the request's own profile copies the
// request's connection, with any customer key it carries), skips a member that cannot be built
// unless it is the pinned one, and refuses a pool whose members share a credential across
// accounts; those two events replace the last provider failure. Hosted operation has no pools
// and no pins. The session key is made only for "chat/completions" with
// routing.session_affinity true.
std::expected<CandidateConnections, ErrorReply> choose_candidate_connections(
    const CandidateRequest& request);

}  // namespace pellorin::main
