// The end of a converted Responses stream. At "[DONE]" the writer rebuilds the whole chat
// completion from what it gathered and converts it exactly as a whole reply is converted, so a
// streamed reply ends with the response object the same request would have got unstreamed. The
// items are laid out at the output indexes the stream announced, the message parts in the order
// the stream opened them, and every content part, tool call, reasoning summary and item is
// closed before the final response.completed or response.incomplete.
#pragma once

#include <cstdint>

#include "platform/json.hpp"
#include "responses_protocol/event_writer.hpp"

namespace pellorin::responses_protocol {

// The closing frames, in order, or a failure text (no finish reason came, a tool call never
// started, the conversion refused the reply, a custom tool's envelope does not decode). Only
// the sequence counter of the writer changes; on a failure the numbers stamped stay used.
EventFramesOrFailure finish_response_events(ResponsesEventWriter& writer);

// The sort key of a part of the streamed message: the content index its kind received while
// streaming ("output_text" parts by "content", every other part by "refusal"), or the largest
// value for a kind the stream never opened.
std::uint64_t content_part_order_key(const ContentPartIndexes& content_parts,
                                     const platform::Json& part);

}  // namespace pellorin::responses_protocol
