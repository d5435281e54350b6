// Whole (non-streamed) upstream replies turned into the router's chat completion form, and the
// stop-reason mapping that streamed replies share so both end with the same finish reason.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "provider_protocols/protocol_names.hpp"

namespace pellorin::provider_protocols {

struct ReplyMessage {
  platform::Json message;  // the assistant message of one choice
  bool has_tool_calls = false;
};

// A chat-completions reply comes back unchanged; a Responses reply goes through its own
// conversion; an Anthropic or Gemini reply is converted, and a provider error inside it fails.
// `clock` gives the "created" time of converted replies.
std::expected<platform::Json, std::string> reply_to_chat_completion(
    ProviderProtocol protocol, const platform::Json& reply, std::string_view model,
    const platform::Clock& clock = platform::system_clock());

// Walks Anthropic content blocks or one Gemini candidate's parts (`items`, an array). The reply id
// and candidate index name Gemini function calls that came without an id.
std::expected<ReplyMessage, std::string> reply_content_to_message(ProviderProtocol protocol,
                                                                  const platform::Json& items,
                                                                  std::string_view reply_id,
                                                                  std::uint64_t candidate_index);

// The chat finish reason of a provider stop reason; `has_tool_calls` turns a natural stop into
// "tool_calls".
std::expected<std::string, std::string> map_stop_reason(ProviderProtocol protocol,
                                                        std::string_view reason,
                                                        bool has_tool_calls);

}  // namespace pellorin::provider_protocols
