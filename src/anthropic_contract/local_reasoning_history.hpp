// The Claude contract's local reasoning history case: what it looks for in the content blocks and
// event streams the Messages adapter produced, and the fake upstream stream body it feeds it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace pellorin::anthropic_contract {

// No element is an object with type "thinking"; elements of other kinds never count.
bool no_thinking_blocks(const platform::Json::array_t& blocks);

// Some event carries a "thinking_delta" whose "thinking" is the contract's two-line fixture.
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

}  // namespace pellorin::anthropic_contract
