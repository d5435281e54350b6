// The body of a Responses request, its tools already flattened to function tools under their wire
// names, as the internal chat request. The router keeps no conversation state: members that need
// stored provider state are refused with a message telling the client to send the whole history,
// and reasoning from earlier turns comes back only inside replay envelopes. Every member is
// mapped, copied, checked and dropped, or refused; nothing else is dropped.
#pragma once

#include <expected>
#include <string>

#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"

namespace pellorin::responses_protocol {

// The chat request of a tool-rewritten Responses body, or the first failure's text. `replay_key`
// opens encrypted reasoning; without it (nullptr), a history with encrypted reasoning is refused.
// The body is taken by value so that its caller, which owns a rewritten copy, can move it in and
// the tools move on into the chat request.
std::expected<platform::Json, std::string> responses_body_to_chat(platform::Json body,
                                                                  const ReplayKey* replay_key);

// The reasoning text of a reasoning item: its "summary_text" parts, then its "reasoning_text"
// content parts, joined with nothing in between.
std::expected<std::string, std::string> reasoning_item_to_chat(const platform::Json& item);

}  // namespace pellorin::responses_protocol
