/*
 * Feeds a stream writer through the operations' feed step in fixed-width slices and flattens the
 * resulting frames. A case can then compare one output however the upstream body was cut.
 */
#include "anthropic_contract/stream_steps.hpp"

#include <algorithm>
#include <utility>

namespace pellorin::anthropic_contract {

std::expected<anthropic::Frames, std::string> feed_in_pieces(
    const StreamOperations& operations, anthropic::AnthropicStreamWriter& writer,
    std::string_view body, std::size_t width) {
  anthropic::Frames frames;
  // An empty body makes no call and gives no frames. A width of zero would never advance `at`, so
  // callers pass a positive width.
  for (std::size_t at = 0; at < body.size(); at += width) {
    auto fed = operations.feed_chat_stream_bytes(writer, body.substr(at, width));
    if (!fed) return std::unexpected(std::move(fed.error()));
    append_frames(frames, std::move(*fed));
  }
  return frames;
}

void append_frames(anthropic::Frames& frames, anthropic::Frames&& more) {
  std::ranges::move(more, std::back_inserter(frames));
}

std::string joined(const anthropic::Frames& frames) {
  std::string output;
  for (const std::string& frame : frames) output += frame;
  return output;
}

}  // namespace pellorin::anthropic_contract
