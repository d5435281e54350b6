// Chat-completions dialects of a connection profile and the field that carries its output budget.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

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

}  // namespace pellorin::chat_dialect
