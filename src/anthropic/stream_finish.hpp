// The upstream side of a streamed Messages reply: cutting the chat-completions bytes into events
// as they arrive, and closing the message when the upstream says it is done or simply stops.
// However the network cut the bytes, a stream that converts gives the same frames, and a
// converted stream ends with exactly one message_stop. A refusal ends the stream: the caller
// sends it as one error event and calls nothing more.
#pragma once

#include <cstddef>
#include <string_view>

#include "anthropic/stream_writer.hpp"
#include "platform/sse_frames.hpp"

namespace pellorin::anthropic {

// Converts every event that `bytes` completes; the rest waits in the writer. A refusal drops the
// frames of this call (the client never sees half a read's worth) but not the writer's changes.
// More than `max_pending` bytes (32 MiB; only tests set less) waiting without an event boundary
// is refused. "[DONE]" runs the finish step and marks the writer finished; nothing but blank
// events may follow it.
FramesOrRefusal feed_chat_stream_bytes(AnthropicStreamWriter& writer, std::string_view bytes,
                                       std::size_t max_pending = platform::kMaxPendingSseBytes);

// Checks that the reply was complete, opens the tool_use blocks still waiting, gives the thinking
// block its signature (the sealed replay metadata, or the empty text), closes every block in
// index order, and ends with message_delta and message_stop.
FramesOrRefusal finish_messages_stream(AnthropicStreamWriter& writer);

// The upstream body ended: anything but blank bytes waiting is half an event and is refused; a
// finished writer gives nothing more; otherwise the finish step runs, so a stream without
// "[DONE]" closes exactly like one with it.
FramesOrRefusal finish_messages_stream_at_eof(AnthropicStreamWriter& writer);

}  // namespace pellorin::anthropic
