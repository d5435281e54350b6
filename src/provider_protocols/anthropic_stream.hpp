// Anthropic Messages stream events turned into chat-completions chunks, with the bookkeeping
// that checks their order: one message, blocks opened and closed by index, deltas matching their
// block, a finish reason before the end.
#pragma once

#include "platform/json.hpp"
#include "provider_protocols/stream_decoder.hpp"

namespace pellorin::provider_protocols {

// Tool input accumulated for one tool_use block may not grow past this (32 MiB).
inline constexpr std::size_t kMaxToolArgumentBytes = 33'554'432;

StreamResult decode_anthropic_event(AnthropicDecoder& decoder, const platform::Json& event);

}  // namespace pellorin::provider_protocols
