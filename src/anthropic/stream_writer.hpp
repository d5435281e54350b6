// The conversion of a streamed chat-completions reply into the Anthropic Messages event stream:
// message_start, content blocks (thinking, text, tool_use) with their deltas, and at the end the
// block stops, message_delta and message_stop. The writer is the state of one such stream; the
// steps here convert one upstream chunk each, and stream_finish.hpp cuts the upstream bytes into
// chunks and closes the message.
//
// Blocks open on first use and stay open until the finish step, whatever opens in between, so a
// thinking delta may follow a text delta of a higher index. Once the upstream has given its
// finish reason the stream takes no more content of any kind.
//
// A writer belongs to one stream and is driven one step at a time: it has no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"

namespace pellorin::anthropic {

// Event frames for the client, in order, each "event: T\ndata: {JSON}\n\n".
using Frames = std::vector<std::string>;
// The frames of one step, or the refusal that ends the stream; a refusal drops the step's frames.
using FramesOrRefusal = std::expected<Frames, std::string>;

// One streamed tool call, gathered from its fragments until it can open its block.
struct ToolCallState {
  std::optional<std::uint64_t> block_index;  // set once the tool_use block opened
  std::string id;
  std::string name;
  std::string arguments;
};

struct AnthropicStreamWriter {
  // `local_thinking` is forced on when a replay key is given: the sealed replay metadata travels
  // in the thinking block's signature, so the block must exist.
  AnthropicStreamWriter(std::string model, bool local_thinking,
                        std::optional<responses_protocol::ReplayKey> replay_key)
      : model(std::move(model)),
        local_thinking(local_thinking || replay_key.has_value()),
        replay_key(std::move(replay_key)) {}

  std::string model;  // written into message_start, whatever model the upstream names
  bool local_thinking;
  std::optional<responses_protocol::ReplayKey> replay_key;

  std::string pending;    // upstream bytes not yet cut into events
  bool finished = false;  // "[DONE]" converted
  bool message_started = false;
  std::uint64_t next_block_index = 0;
  std::optional<std::uint64_t> text_block;
  std::optional<std::uint64_t> thinking_block;
  std::map<std::uint64_t, ToolCallState> tool_calls;  // by the upstream's tool-call index
  std::optional<std::string> stop_reason;             // from the first finish_reason
  platform::Json usage = platform::Json::object();    // the latest usage object seen
  bool content_seen = false;                          // a text delta went out

  // Provider replay pieces collected from the deltas, sealed into the thinking signature at the
  // finish. Only with a replay key.
  std::optional<std::string> replay_protocol;
  std::map<std::uint64_t, platform::Json> replay_parts;
};

// Converts one upstream chunk (the JSON of one event other than "[DONE]"). The writer keeps what
// the chunk changed even when it is refused; the stream ends on a refusal anyway.
FramesOrRefusal chat_chunk_to_message_events(AnthropicStreamWriter& writer,
                                             const platform::Json& chunk);

// The thinking block's index, opening it first when needed; its content_block_start goes to
// `frames`. Calling it again writes nothing.
std::uint64_t start_thinking_block(AnthropicStreamWriter& writer, Frames& frames);

// The frames the steps share, with the "index" of the block they concern.
std::string block_start_frame(std::uint64_t index, platform::Json content_block);
std::string block_delta_frame(std::uint64_t index, platform::Json delta);
std::string tool_use_start_frame(std::uint64_t index, const ToolCallState& call);
std::string input_json_delta_frame(std::uint64_t index, std::string_view partial_json);

// The replay step: validates one delta's `provider_content` and stores its piece or signature
// fragment for the finish, opening the thinking block. Only called with a replay key.
std::expected<void, std::string> collect_replay_metadata(AnthropicStreamWriter& writer,
                                                         Frames& frames,
                                                         const platform::Json& provider_content);

}  // namespace pellorin::anthropic
