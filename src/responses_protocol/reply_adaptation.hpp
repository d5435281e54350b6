// The last step of a Responses request served through a chat-completions connection: the router's
// chat-form reply becomes what a Responses server would have sent. A whole reply becomes one
// Responses object, a streamed one the numbered Responses event stream; a success that has no
// Responses form becomes a 502 "protocol_error" rather than half a conversion; and a provider's
// context-window overflow is restated with the code and counts Responses clients act on.
// Other failures pass through exactly as the router made them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"
#include "responses_protocol/tool_wire_map.hpp"

namespace pellorin::responses_protocol {

// Every successful reply says, in this one header, what a client may and may not rely on from a
// converted Responses reply; the values are fixed texts.
inline constexpr std::string_view kCapabilitiesHeader = "x-tarnwick-responses-capabilities";
inline constexpr std::string_view kPlainCapabilities =
    "stateless,plaintext-reasoning,no-encrypted-reasoning,summary-style-provider-owned,"
    "phase-history-as-chat-role,custom-tool-input-envelope,custom-grammar-client-validated,"
    "prompt-cache-key-not-forwarded,client-metadata-not-retained-or-forwarded";
// With a replay key, reasoning comes back sealed in an envelope only this router opens.
inline constexpr std::string_view kReplayCapabilities =
    "stateless,plaintext-reasoning,tarnwick-authenticated-scoped-replay-v1,"
    "no-native-openai-encrypted-reasoning,summary-style-provider-owned,"
    "phase-history-as-chat-role,custom-tool-input-envelope,custom-grammar-client-validated,"
    "prompt-cache-key-not-forwarded,client-metadata-not-retained-or-forwarded";

// A streaming client is told of a context overflow with status 200 and a "response.failed"
// event; this header keeps the provider's own status visible.
inline constexpr std::string_view kUpstreamStatusHeader = "x-router-upstream-status";

// One Responses event as a frame without a sequence number, named after its string "type", or
// "error" when it has none.
std::string frame_event(platform::Json event);

// The Responses client's reply for the router's chat-form `reply` to its request for `model`.
// `tools` gives the client its own tool names back; `stream` is whether the client asked for a
// stream; `replay_key` seals provider reasoning for the next turn and is announced in the
// capabilities header. A whole body is read here (pulled to its end when it is a stream, a read
// that `cancel`, the request's token, ends when the client leaves); a streamed success is
// converted on the client's pulls. `clock` stamps the failed response of a streamed context
// overflow. Never fails: every failure becomes the reply that reports it.
platform::HttpReply adapt_router_reply(platform::HttpReply reply, std::string model,
                                       ToolWireMap tools, bool stream,
                                       std::optional<ReplayKey> replay_key,
                                       const platform::CancelToken& cancel,
                                       const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::responses_protocol
