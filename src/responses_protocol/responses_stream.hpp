// Conversion of a streamed reply from a Responses-native upstream into chat-completions chunks.
// Everything travels in choice 0; the final response is converted whole to take its finish
// reason and usage.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/sse_frames.hpp"

namespace pellorin::responses_protocol {

struct ResponsesStreamState {
  std::string sse_buffer;  // bytes not yet cut into complete frames
  std::string model;       // written as "model" of every chunk
  std::string id;          // from "response.created" / "response.in_progress"
  platform::Json created = 0;
  // Output index of a function call item -> the chat tool call index given to it.
  std::map<std::uint64_t, std::uint64_t> tool_indices;
  // Chat tool call indices handed out so far. Not the size of `tool_indices`: an item repeated
  // at one output index replaces its entry, and must still get an index of its own.
  std::uint64_t tool_calls_started = 0;
  bool terminal = false;  // a terminal event was processed; never goes back
};

// Decodes one read of the upstream body: the event texts it completes, in order, and the failure
// that ends the stream, if the read holds one. Frames are decoded as they are cut, and the first
// failure ends the read. A failure before the terminal event comes alone: the events of its read
// are discarded. One behind the terminal event (anything but "[DONE]" after it, in the same read
// or a later one) comes after the events up to and including the terminal event, so a finished
// reply reaches the client however the network cut the bytes.
platform::EventFeed decode_responses_stream(ResponsesStreamState& state, std::string_view bytes);

// "data: " + one chat.completion.chunk + "\n\n". A null delta gives an empty "choices"; a null
// usage leaves "usage" out.
std::string make_responses_chunk(const ResponsesStreamState& state, const platform::Json& delta,
                                 const platform::Json& finish_reason, const platform::Json& usage);

}  // namespace pellorin::responses_protocol
