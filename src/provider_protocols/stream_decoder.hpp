// The provider stream decoders, the chunks they emit and the error texts they report. Framing is
// the strict upstream framing of platform/sse_frames.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "chat_dialect.hpp"
#include "completion.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/sse_frames.hpp"
#include "provider_protocols/protocol_names.hpp"
#include "responses_protocol/responses_stream.hpp"

namespace pellorin::provider_protocols {

// The event that ends every converted stream.
inline constexpr std::string_view kTerminalEvent = "data: [DONE]\n\n";

// The frame splitter every provider decoder uses; it lives with the framing rules below the
// protocol modules, which all read upstream streams.
using platform::split_sse_frames;

// An Anthropic content block between its content_block_start and content_block_stop.
struct OpenBlock {
  std::optional<std::uint64_t> tool_index;  // tool_use blocks only
  std::string block_type;                   // "text", "thinking", "redacted_thinking", "tool_use"
  std::string arguments;                    // tool input received so far (tool_use only)
  platform::Json block;                     // the content block, updated by its deltas
};

// The chunk identity and framing of a stream whose chunks the decoder writes itself (anthropic and
// gemini). Flags only ever go from false to true.
struct FramedStream {
  std::string model;
  std::string id = "provider-response";
  std::uint64_t created = 0;  // Unix seconds at creation
  platform::Json usage = platform::Json::object();
  std::string sse_buffer;  // bytes not yet cut into frames
  bool terminal_sent = false;
  bool finish_reason_sent = false;
};

// A chat-completions upstream already speaks the router's protocol: its events pass through the
// chat framing, and only its dialect's fields are brought back to the standard form.
struct ChatDecoder {
  completion::ChatStreamTracker tracker;
  chat_dialect::ChatDialect dialect = chat_dialect::ChatDialect::kStandard;
  bool done_taken = false;  // the stream's "[DONE]" event was taken
};

using ResponsesDecoder = responses_protocol::ResponsesStreamState;

// Phases: before message_start (`message_started` false), the message running, the finish reason
// sent (`stream.finish_reason_sent`), the terminal event sent (`stream.terminal_sent`).
struct AnthropicDecoder {
  FramedStream stream;
  std::map<std::uint64_t, OpenBlock> open_blocks;
  std::uint64_t tool_calls_started = 0;
  bool message_started = false;
};

// A Gemini stream: its chunk identity and the bookkeeping of its candidates, keyed by candidate
// index.
struct GeminiDecoder {
  FramedStream stream;
  std::map<std::uint64_t, std::uint64_t> gemini_tool_counts;
  std::map<std::uint64_t, bool> gemini_started;
  std::map<std::uint64_t, bool> gemini_finished;
};

// Turns one upstream stream, read by read, into the router's chat-completions event texts. One
// per stream, used by one task at a time; it holds the state of its protocol and no other.
struct ProviderStreamDecoder {
  std::variant<ChatDecoder, ResponsesDecoder, AnthropicDecoder, GeminiDecoder> state;
};

using StreamEvents = std::vector<std::string>;
using StreamResult = std::expected<StreamEvents, std::string>;
// One read's events and the failure that ends the stream after them, if any. Only a finished
// reply with something behind it pairs the two (platform::failed_read).
using StreamFeed = platform::EventFeed;

ProviderStreamDecoder new_stream_decoder(ProviderProtocol protocol, std::string model,
                                         chat_dialect::ChatDialect dialect,
                                         const platform::Clock& clock = platform::system_clock());

// Feeds one read of the upstream body. Its events are forwarded first; after a failure the
// stream ends with that text.
StreamFeed decode_stream_bytes(ProviderStreamDecoder& decoder, std::string_view bytes);

// Called once after the body ended cleanly; the events returned are the stream's last.
StreamResult finish_stream_decoder(ProviderStreamDecoder& decoder);

// "data: " + a chat.completion.chunk with one choice + "\n\n".
std::string make_chat_chunk(const FramedStream& stream, std::uint64_t choice_index,
                            const platform::Json& delta,
                            const std::optional<std::string>& finish_reason);

// "data: " + a chat.completion.chunk with no choices and the usage normalised for `protocol` +
// "\n\n".
std::string make_usage_chunk(const FramedStream& stream, ProviderProtocol protocol);

// "<message> at line L column C", or the message alone when the error has no position.
std::string json_error_text(const platform::JsonError& error);

// "Invalid provider SSE JSON: " and the error text.
std::string sse_json_error(const platform::JsonError& error);

// "Invalid streamed tool arguments: " and the error text.
std::string tool_arguments_error(const platform::JsonError& error);

}  // namespace pellorin::provider_protocols
