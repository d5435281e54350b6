// An Anthropic Messages request as the router's internal chat-completions request. This is the
// one gate through which Messages requests reach chat upstreams, so it is strict: what cannot be
// carried faithfully is refused by name, and only what has no effect on a chat request
// (cache_control, a null top_k, service_tier "auto", the clear-thinking edit, adaptive thinking)
// is accepted and dropped.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"

namespace pellorin::anthropic {

// The chat request for `request`, or the first refusal; nothing partial, and `request` is not
// changed. `require_max_tokens` is true for generation and false for token counting.
// `local_thinking` carries assistant thinking blocks as reasoning text; `replay_key` opens the
// replay envelopes that their signatures may hold.
std::expected<platform::Json, std::string> messages_request_to_chat(
    const platform::Json& request, bool require_max_tokens, bool local_thinking,
    const std::optional<responses_protocol::ReplayKey>& replay_key);
// The same chat request, or the same refusal, for a request handed over: the texts of its
// messages and system prompt move into the chat request instead of being copied, so a large
// request is not held twice. What is left of `request` is unspecified.
std::expected<platform::Json, std::string> messages_request_to_chat(
    platform::Json&& request, bool require_max_tokens, bool local_thinking,
    const std::optional<responses_protocol::ReplayKey>& replay_key);

}  // namespace pellorin::anthropic
