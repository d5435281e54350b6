// Chat-completions dialects of a connection profile and the field that carries its output budget;
// adapting chat requests to a dialect, and bringing its replies back to the standard form. Where a
// server carries reasoning in "reasoning", replies record that provenance so the request side can
// send the reasoning back in the same field.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::chat_dialect {

// Stored as one byte in a profile connection.
enum class ChatDialect : std::uint8_t {
  kStandard = 0,
  kCerebras = 1,  // chat-template servers
  kCohere = 2,    // Cohere's OpenAI-compatibility endpoint
};

// Which request field carries the output-token budget upstream.
enum class OutputTokenField : std::uint8_t {
  kPreserve = 0,
  kMaxTokens = 1,
  kMaxCompletionTokens = 2,
};

// The dialect of a profile: its "chat_dialect", or for a compatible profile without one the
// dialect its base URL implies. A non-standard dialect needs the chat_completions protocol.
std::expected<ChatDialect, std::string> resolve_profile_dialect(const platform::Json& profile);

// The profile's "output_token_field"; absent (or a profile that is not an object) is preserve.
std::expected<OutputTokenField, std::string> parse_output_token_field(
    const platform::Json& profile);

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

// Whether prepare_dialect_request would give the body back exactly as it is: the standard
// dialect, no output budget to move, and no message carrying chat reasoning metadata. A caller
// that only serialises the request then needs no adapted copy.
bool dialect_leaves_unchanged(const platform::Json& body, OutputTokenField field,
                              ChatDialect dialect);

// The same on a copy: the caller's request stays as it was.
std::expected<platform::Json, std::string> adapt_chat_request(const platform::Json& request,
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
