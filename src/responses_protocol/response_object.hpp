// A whole chat completion as the Responses response object a client receives: at most one
// reasoning item, then at most one message item, then one function-call item per tool call.
// Tool names stay as the chat reply has them; the caller restores the client's tool identities.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"

namespace pellorin::responses_protocol {

// The response object of `completion` reported under `model`, or {"error": ...} when the
// completion carries an upstream error. With `replay_key`, provider content is sealed into the
// reasoning item's "encrypted_content"; without it, it is left out. Fails with a text when the
// completion has no Responses form (not exactly one choice, an unlisted finish reason, a tool
// call that is not a function, a completed reply with nothing but reasoning).
std::expected<platform::Json, std::string> chat_completion_to_response(
    const platform::Json& completion, std::string_view model,
    const std::optional<ReplayKey>& replay_key);

}  // namespace pellorin::responses_protocol
