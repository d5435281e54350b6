// The Claude contract's local reasoning history case: what it looks for in the content blocks and
// event streams the Messages adapter produced, and the fake upstream stream body it feeds it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::anthropic_contract {

// The reasoning text of the case's streamed sample: ASCII, an em dash and three CJK characters.
inline constexpr std::string_view kStreamedThinking = "Keep the evidence — 第二行.";

// The case's samples: the local model's whole reply (reasoning and one Read tool call), and its
// streamed form as the upstream body, LF-framed and ended with "[DONE]".
platform::Json local_reasoning_completion();
std::string local_reasoning_stream();

// No element is an object with type "thinking"; elements of other kinds never count.
bool no_thinking_blocks(const platform::Json::array_t& blocks);

// Some event carries a "thinking_delta" whose "thinking" is exactly kStreamedThinking.
bool find_thinking_delta(const platform::Json::array_t& events);

// Some event's "delta" has "stop_reason" "tool_use".
bool any_tool_use_stop(const platform::Json::array_t& events);

// Position of the first event whose "delta" is a "signature_delta" with an empty "signature".
std::optional<std::size_t> find_signature_delta(const platform::Json::array_t& events);

// Position of the first "content_block_stop" event whose "index" is the integer 0 (0.0 does not
// count: the adapter must write block indexes as integers).
std::optional<std::size_t> find_first_block_stop(const platform::Json::array_t& events);

// Each event as "data: <compact JSON>\n\n", concatenated in order; empty for no events.
std::string sse_body_from_events(const platform::Json::array_t& events);

// `body` followed by "data: [DONE]\n\n".
std::string append_sse_done(std::string body);

// How many events are "content_block_stop" with the integer "index" 0, as find_first_block_stop
// matches them.
std::size_t count_first_block_stops(const platform::Json::array_t& events);

}  // namespace pellorin::anthropic_contract
