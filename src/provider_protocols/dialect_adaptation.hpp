// Adapting chat-completions requests to a profile's dialect and output-budget field, and bringing
// the dialect's replies and streamed chunks back to the standard form. Where a server carries
// reasoning in "reasoning", replies record that provenance so the request side can send the
// reasoning back in the same field.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "provider_protocols/chat_dialect.hpp"
#include "provider_protocols/chat_stream.hpp"

namespace pellorin::chat_dialect {

// `payload` with its budget ("max_tokens", else "max_completion_tokens") carried in the chosen
// field; preserve, and a payload without a budget, come back unchanged. Two differing budgets are
// refused.
std::expected<platform::Json, std::string> apply_output_token_field(OutputTokenField field,
                                                                    platform::Json payload);

// Moves the reasoning text of `value[from]` to `value[to]` in place. Nothing to move is success.
std::expected<void, std::string> move_reasoning_field(platform::Json& value, std::string_view from,
                                                      std::string_view to);

// Adapts a chat request body before its upstream body is built. On failure `body` is unchanged
// and the request must not be sent.
std::expected<void, std::string> prepare_dialect_request(platform::Json& body,
                                                         OutputTokenField field,
                                                         ChatDialect dialect);

// A reply or chunk normalised: "reasoning" moved to "reasoning_content" in every choice's message
// and delta, with provenance recorded unless the dialect is cerebras. Values that are neither
// objects nor null come back unchanged.
std::expected<platform::Json, std::string> normalize_dialect_reply(platform::Json value,
                                                                   ChatDialect dialect);

// normalize_dialect_reply on the caller's value; says whether anything changed. After a failure
// the value is half normalised and only fit to be dropped.
std::expected<bool, std::string> normalize_dialect_reply_in_place(platform::Json& value,
                                                                  ChatDialect dialect);

}  // namespace pellorin::chat_dialect

namespace pellorin::provider_protocols {

// Normalises the data chunk of each raw stream event; an event whose chunk is unchanged keeps its
// bytes, a changed one is written afresh as one "data: " line. The first failure drops the batch.
std::expected<completion::SseEvents, std::string> rewrite_cerebras_events(
    completion::SseEvents events, chat_dialect::ChatDialect dialect);

}  // namespace pellorin::provider_protocols
