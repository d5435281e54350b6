// The conversion of a streamed chat-completions reply into the numbered Responses event stream:
// response.created and response.in_progress, then output items opened and filled as the model
// writes them (reasoning summary, text, refusal, function calls), and at "[DONE]" the closing
// events of stream_finish.hpp. Items are never closed on the way; output indexes follow the
// order in which items open.
//
// Every event leaves with the client's own tool identities restored and the next sequence
// number, in the order it was built, so however the network cut the upstream bytes, a stream
// that converts gives the same frames.
//
// A writer belongs to one stream and is driven one feed at a time: it has no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"
#include "responses_protocol/tool_wire_map.hpp"

namespace pellorin::responses_protocol {

// Event frames for the client, in order, each "event: T\ndata: {JSON}\n\n".
using EventFrames = std::vector<std::string>;
// The frames of one step, or the failure that ends the stream.
using EventFramesOrFailure = std::expected<EventFrames, std::string>;

// The content index of each part of the message item, keyed by the delta field that opened it
// ("content" or "refusal"): the first kind seen gets 0, the other 1.
using ContentPartIndexes = std::map<std::string, std::uint64_t, std::less<>>;

// One streamed tool call, gathered by its chat tool-call index. Its output index is reserved when
// the index is first seen; the item is announced once id, name and some argument text are known.
struct ToolCallState {
  std::string call_id;    // "id" pieces, concatenated until the call starts
  std::string name;       // wire-name pieces, concatenated until the call starts
  std::string arguments;  // every argument piece
  std::uint64_t output_index = 0;
  std::uint64_t emitted = 0;  // bytes of `arguments` already sent in delta events
  bool started = false;       // the output item was announced
};

struct ResponsesEventWriter {
  ResponsesEventWriter(std::string model, ToolWireMap tool_names,
                       std::optional<ReplayKey> replay_key)
      : model(std::move(model)),
        tool_names(std::move(tool_names)),
        replay_key(std::move(replay_key)) {}

  std::optional<std::uint64_t> message_item;    // output index, set once
  std::optional<std::uint64_t> reasoning_item;  // output index, set once
  std::string sse_buffer;                       // upstream bytes not yet cut into events
  std::string model;                            // the "model" of the response object
  std::string response_id;  // "id" of the first accepted chunk; stem of the item ids
  std::string output_text;
  std::string refusal_text;
  std::string reasoning_text;
  std::optional<std::string> replay_protocol;
  std::optional<std::string> finish_reason;  // the last textual finish_reason
  platform::Json created = 0;                // "created" of the first accepted chunk
  platform::Json usage;                      // the last non-null usage; null until then
  std::map<std::uint64_t, platform::Json> replay_parts;
  ToolWireMap tool_names;
  std::uint64_t sequence = 0;  // the next "sequence_number"
  ContentPartIndexes content_parts;
  std::uint64_t next_output_index = 0;
  std::map<std::uint64_t, ToolCallState> tool_calls;  // by chat tool-call index
  // With a key, provider reasoning pieces open a reasoning item and are sealed into it at the end.
  std::optional<ReplayKey> replay_key;
  bool started = false;   // response.created and response.in_progress went out
  bool terminal = false;  // "[DONE]" was finished or an error event went out; never cleared
  bool summary_part_open = false;
};

// Converts every event that `bytes` completes; an unfinished tail waits in `sse_buffer`. On a
// failure only the text comes back: the frames of this call are dropped, but the writer keeps its
// changes and the sequence numbers stamped stay used. An upstream error chunk is not a failure:
// it goes out as an "error" event and makes the writer terminal.
EventFramesOrFailure chat_chunk_to_response_events(ResponsesEventWriter& writer,
                                                   std::string_view bytes);

// Restores the event's tool identities, frames it with the next sequence number and appends the
// frame: every event goes out numbered the moment it is built, so the numbers follow the order of
// the events whichever feed completes them. Fails only when restoring fails.
std::expected<void, std::string> emit_event(ResponsesEventWriter& writer, EventFrames& frames,
                                            platform::Json event);

// The in-progress response object of the two start events. Never fails.
platform::Json response_snapshot(const ResponsesEventWriter& writer);

}  // namespace pellorin::responses_protocol
