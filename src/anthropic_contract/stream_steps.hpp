// How the stream cases drive a writer: the upstream body fed in pieces of one width, and the
// frames read back as one output.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "anthropic_contract/stream_cases.hpp"

namespace pellorin::anthropic_contract {

// Feeds `body` in consecutive pieces of `width` bytes (the last holds the rest), one call each,
// and gives every call's frames in order, or the first call's error text.
std::expected<anthropic::Frames, std::string> feed_in_pieces(
    const StreamOperations& operations, anthropic::AnthropicStreamWriter& writer,
    std::string_view body, std::size_t width);

// Moves `more` onto the end of `frames`.
void append_frames(anthropic::Frames& frames, anthropic::Frames&& more);

// The frames' bytes, concatenated in order.
std::string joined(const anthropic::Frames& frames);

}  // namespace pellorin::anthropic_contract
