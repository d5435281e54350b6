// The one text form in which the router sends a server-sent event to a client, in the Anthropic
// Messages dialect and in the Responses dialect alike: an event line, one data line of compact
// JSON, and a blank line. Line ends are bare LF; JSON escapes every line feed inside the value,
// so the data always fits on its one line.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::responses_protocol {

// "event: " + type + "\ndata: " + the value as compact JSON + "\n\n". The type is written as
// given, unchecked. Never fails.
std::string sse_event_frame(std::string_view type, const platform::Json& value);

struct ResponsesEventWriter;

// The frame of one Responses event, stamped with the writer's next "sequence_number" (replacing
// any the event holds) and named after the event's "type", or "error" when that is not text. The
// number is used up even if the caller then drops the frame, so a client never sees a number
// twice. `event` must be an object. Never fails.
std::string frame_sequenced_event(ResponsesEventWriter& writer, platform::Json event);

}  // namespace pellorin::responses_protocol
