/*
 * Builds the per-stream decoder state for each upstream protocol and renders the
 * chat.completion.chunk SSE events that the Anthropic and Gemini decoders write themselves.
 * new_stream_decoder chooses the variant alternative; Anthropic and Gemini share a FramedStream
 * whose model, id, created time and usage feed every chunk written from it. The error helpers give
 * the decoders one wording for JSON failures.
 */
#include "provider_protocols/stream_decoder.hpp"

#include <optional>
#include <string>
#include <utility>

#include "platform/text.hpp"
#include "provider_protocols/usage.hpp"

namespace pellorin::provider_protocols {
ProviderStreamDecoder new_stream_decoder(ProviderProtocol protocol, std::string model,
                                         chat_dialect::ChatDialect dialect,
                                         const platform::Clock& clock) {
  // Chat and Responses return straight from the switch; Anthropic and Gemini fall out of it to
  // share the FramedStream setup below.
  switch (protocol) {
    case ProviderProtocol::kChatCompletions:
      // The chat decoder takes no model or clock: the stream's own chunks pass through, and only
      // the dialect is kept for rewriting them.
      return {ChatDecoder{completion::new_chat_stream_tracker(), dialect}};
    case ProviderProtocol::kResponses: {
      ResponsesDecoder responses;
      responses.model = std::move(model);
      return {std::move(responses)};
    }
    case ProviderProtocol::kAnthropic:
    case ProviderProtocol::kGemini:
      break;
  }
  FramedStream stream;
  stream.model = std::move(model);
  // Read once here, so every chunk of the stream carries the same created value.
  stream.created = clock.unix_seconds();
  if (protocol == ProviderProtocol::kAnthropic) {
    AnthropicDecoder anthropic;
    anthropic.stream = std::move(stream);
    return {std::move(anthropic)};
  }
  GeminiDecoder gemini;
  gemini.stream = std::move(stream);
  return {std::move(gemini)};
}

namespace {

// Everything after "choices" in both chunk kinds, written by hand in ascending key order so a
// chunk costs one string and no tree copy of the delta.
void append_chunk_identity(std::string& out, const FramedStream& stream) {
  out += ",\"created\":";
  out += std::to_string(stream.created);
  out += ",\"id\":";
  platform::append_json_string(out, stream.id);
  out += ",\"model\":";
  platform::append_json_string(out, stream.model);
  out += ",\"object\":\"chat.completion.chunk\"";
}

}  // namespace

std::string make_chat_chunk(const FramedStream& stream, std::uint64_t choice_index,
                            const platform::Json& delta,
                            const std::optional<std::string>& finish_reason) {
  // Keys are written in ascending order within the choice too: delta, finish_reason, index, then
  // the identity keys after "choices".
  std::string out = "data: {\"choices\":[{\"delta\":";
  out += platform::to_compact(delta);
  out += ",\"finish_reason\":";
  // An absent reason is written as JSON null, as on every chunk before the last.
  if (finish_reason) {
    platform::append_json_string(out, *finish_reason);
  } else {
    out += "null";
  }
  out += ",\"index\":";
  out += std::to_string(choice_index);
  out += "}]";
  append_chunk_identity(out, stream);
  out += "}\n\n";
  return out;
}

std::string make_usage_chunk(const FramedStream& stream, ProviderProtocol protocol) {
  // A usage chunk has an empty choices array; only the identity keys and usage follow.
  std::string out = "data: {\"choices\":[]";
  append_chunk_identity(out, stream);
  out += ",\"usage\":";
  // usage starts as an empty object, so a stream with no usage report still gets the three token
  // counts, each null.
  out += platform::to_compact(normalize_provider_usage(protocol, stream.usage));
  out += "}\n\n";
  return out;
}

std::string json_error_text(const platform::JsonError& error) { return error.text(); }

std::string sse_json_error(const platform::JsonError& error) {
  return "Invalid provider SSE JSON: " + json_error_text(error);
}

std::string tool_arguments_error(const platform::JsonError& error) {
  return "Invalid streamed tool arguments: " + json_error_text(error);
}

}  // namespace pellorin::provider_protocols
