/*
 * Builds server-sent-event frames, stamping Responses events with the writer's running sequence
 * number.
 */
#include "responses_protocol/event_frame.hpp"

#include "responses_protocol/event_writer.hpp"

namespace pellorin::responses_protocol {

std::string sse_event_frame(std::string_view type, const platform::Json& value) {
  constexpr std::string_view kEventLine = "event: ";
  constexpr std::string_view kDataLine = "\ndata: ";
  constexpr std::string_view kEnd = "\n\n";
  const std::string data = platform::to_compact(value);
  std::string frame;
  // Reserves the exact frame size so the appends need one allocation.
  frame.reserve(kEventLine.size() + type.size() + kDataLine.size() + data.size() + kEnd.size());
  frame.append(kEventLine).append(type).append(kDataLine).append(data).append(kEnd);
  return frame;
}

std::string frame_sequenced_event(ResponsesEventWriter& writer, platform::Json event) {
  // Post-increment: the event takes the current number and the writer moves on to the next.
  event["sequence_number"] = writer.sequence++;
  const auto type = platform::string_member(event, "type");
  return sse_event_frame(type ? *type : "error", event);
}

}  // namespace pellorin::responses_protocol
