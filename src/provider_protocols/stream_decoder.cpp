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
  ProviderStreamDecoder decoder;
  decoder.protocol = protocol;
  decoder.created = clock.unix_ms() / 1000;
  if (protocol == ProviderProtocol::kChatCompletions) {
    decoder.chat.emplace(completion::new_chat_stream_tracker(), dialect);
  } else if (protocol == ProviderProtocol::kResponses) {
    decoder.responses.emplace();
    decoder.responses->model = model;
  }
  decoder.model = std::move(model);
  return decoder;
}

namespace {

// Everything after "choices" in both chunk kinds, written by hand in ascending key order so a
// chunk costs one string and no tree copy of the delta.
void append_chunk_identity(std::string& out, const ProviderStreamDecoder& decoder) {
  out += ",\"created\":";
  out += std::to_string(decoder.created);
  out += ",\"id\":";
  platform::append_json_string(out, decoder.id);
  out += ",\"model\":";
  platform::append_json_string(out, decoder.model);
  out += ",\"object\":\"chat.completion.chunk\"";
}

}  // namespace

std::string make_chat_chunk(const ProviderStreamDecoder& decoder, std::uint64_t choice_index,
                            const platform::Json& delta,
                            const std::optional<std::string>& finish_reason) {
  std::string out = "data: {\"choices\":[{\"delta\":";
  out += platform::to_compact(delta);
  out += ",\"finish_reason\":";
  if (finish_reason) {
    platform::append_json_string(out, *finish_reason);
  } else {
    out += "null";
  }
  out += ",\"index\":";
  out += std::to_string(choice_index);
  out += "}]";
  append_chunk_identity(out, decoder);
  out += "}\n\n";
  return out;
}

std::string make_usage_chunk(const ProviderStreamDecoder& decoder) {
  std::string out = "data: {\"choices\":[]";
  append_chunk_identity(out, decoder);
  out += ",\"usage\":";
  out += platform::to_compact(normalize_provider_usage(decoder.protocol, decoder.usage));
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
