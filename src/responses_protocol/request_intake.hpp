// A client's Responses request as one chat request for a chat-completions upstream. Custom tools
// become function tools taking their free text as {"input": ...}; namespaces are flattened, each
// inner tool described with its namespace; every custom or namespaced tool, the earlier calls of
// it in the history and a forced choice of it travel under one wire name, recorded in the
// ToolWireMap that the reply side uses to give the client its own tool names back. Built-in tools
// that need provider-side execution refuse the whole request rather than disappearing from it.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"
#include "responses_protocol/tool_wire_map.hpp"

namespace pellorin::responses_protocol {

// The chat request and the wire-name map of a Responses request body, or the first failure's
// text, checked in this order: tools, history calls, forced choice, wire-name conflicts, then the
// body conversion. `body` is read, never changed. `replay_key` opens sealed reasoning; the client
// contract checks pass nullptr.
std::expected<std::pair<platform::Json, ToolWireMap>, std::string> responses_request_to_chat(
    const platform::Json& body, const ReplayKey* replay_key);

}  // namespace pellorin::responses_protocol
