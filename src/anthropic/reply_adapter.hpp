// The router's reply to a converted Messages request, in chat-completions form, as what a
// Messages client expects: a whole Anthropic message cut at the local stop sequences, an
// Anthropic event stream, or an Anthropic error body that keeps the router's error details. It
// never fails: whatever goes wrong while adapting becomes an error reply.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/cancel_token.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"

namespace pellorin::anthropic {

// The full form. A 2xx reply to a streaming request becomes an event stream without reading a
// byte of it; everything else is read whole (the read ends when `cancel` fires) and answered as
// compact JSON. The stop sequences apply to whole 2xx replies only.
platform::HttpReply adapt_router_reply(platform::HttpReply reply, std::string model,
                                       std::span<const std::string> stop_sequences, bool stream,
                                       bool local_thinking,
                                       std::optional<responses_protocol::ReplayKey> replay_key,
                                       const platform::CancelToken& cancel);

// The short form, for failures found before a chat reply exists: no stop sequences, no local
// thinking, no replay key.
platform::HttpReply adapt_router_reply(platform::HttpReply reply, std::string model, bool stream,
                                       const platform::CancelToken& cancel);

// Cuts a whole message at the earliest match of a stop sequence inside a run of text blocks,
// dropping every block after the cut, as an upstream that honoured the sequences would have.
// A refusal is never cut and an empty sequence never matches.
void apply_local_stop_sequences(platform::Json& message,
                                std::span<const std::string> stop_sequences);

}  // namespace pellorin::anthropic
