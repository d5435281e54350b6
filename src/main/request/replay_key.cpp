/*
 * Builds each request's replay key from the router key, the connection's credential, and a scope
 * of provider kind name, protocol name, base URL, profile name and model. Nothing is kept; every
 * call derives it again.
 */
#include "main/request/replay_key.hpp"

#include "config/provider_kind.hpp"
#include "provider_protocols/protocol_names.hpp"

namespace pellorin::main {

responses_protocol::ReplayKey request_replay_key(const RouterState& state,
                                                 const config::ProfileConnection& connection,
                                                 std::string_view model) {
  const responses_protocol::ReplayScope scope{
      config::provider_kind_name(connection.provider_kind),
      provider_protocols::protocol_name(connection.protocol), connection.base_url,
      connection.profile_name, model};
  return responses_protocol::derive_replay_key(state.router_key.view(),
                                               connection.credential.view(), scope);
}

}  // namespace pellorin::main
