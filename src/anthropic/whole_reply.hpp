// A whole chat-completions reply as the Anthropic message a Messages client receives, and the two
// mappings the streamed path shares with it: finish reason to stop reason, chat usage to Messages
// usage. The reply is checked strictly: what a Messages client could not be given faithfully is
// refused, never dropped.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"

namespace pellorin::anthropic {

// The message object for `completion`, or the first refusal. "model" is `model`, never the
// reply's own. With `local_thinking` the reasoning becomes a leading thinking block; with a
// `replay_key` as well, the message's provider content travels sealed in its signature.
std::expected<platform::Json, std::string> chat_completion_to_message(
    const platform::Json& completion, std::string_view model, bool local_thinking,
    const std::optional<responses_protocol::ReplayKey>& replay_key);

// "stop" -> "end_turn", "length" -> "max_tokens", "tool_calls" and "function_call" ->
// "tool_use", "content_filter" -> "refusal"; anything else is refused by name.
std::expected<std::string_view, std::string> finish_reason_to_stop_reason(
    std::string_view finish_reason);

// {"input_tokens", "output_tokens"} and the cache counts when the usage has them. Input tokens
// are the prompt less what was read from or written to the cache (never below 0); a count is an
// integer of zero or more, anything else counts as absent. A non-object gives zeros.
platform::Json usage_to_messages_usage(const platform::Json& usage);

}  // namespace pellorin::anthropic
