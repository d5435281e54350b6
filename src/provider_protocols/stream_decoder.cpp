#include "provider_protocols/stream_decoder.hpp"

#include <optional>
#include <string>
#include <utility>

#include "platform/text.hpp"
#include "provider_protocols/sse_frames.hpp"
#include "provider_protocols/usage.hpp"

namespace pellorin::provider_protocols {
namespace sse_frames {

// At one position LF LF is tried first (the two can never begin at the same byte anyway).
std::optional<Separator> find_separator(std::string_view buffer, std::size_t from) {
  for (std::size_t i = from; i < buffer.size(); ++i) {
    const char c = buffer[i];
    if (c == '\n') {
      if (i + 1 < buffer.size() && buffer[i + 1] == '\n') return Separator{i, 2};
    } else if (c == '\r') {
      if (i + 3 < buffer.size() && buffer.compare(i, 4, "\r\n\r\n") == 0) return Separator{i, 4};
    }
  }
  return std::nullopt;
}

std::string extract_payload(std::string_view frame) {
  std::string payload;
  bool first = true;
  std::size_t start = 0;
  while (start <= frame.size()) {
    std::size_t end = frame.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = frame.size();
    std::string_view line = frame.substr(start, end - start);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (!first) payload.push_back('\n');
      payload.append(line);
      first = false;
    }
    if (last) break;
    start = end + 1;
  }
  return payload;
}

bool is_blank(std::string_view bytes) {
  return bytes.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace sse_frames

std::expected<std::vector<std::string>, std::string> split_sse_frames(std::string& buffer,
                                                                      std::string_view bytes) {
  // Bytes already buffered held no separator, so a new one ends inside this read; starting the
  // scan three bytes back keeps byte-by-byte feeding linear. Frames are cut by moving `consumed`
  // and the buffer is shortened once, so a read holding many frames is not copied per frame.
  std::size_t scan_from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
  buffer.append(bytes);
  std::size_t consumed = 0;
  std::vector<std::string> payloads;
  while (const auto separator = sse_frames::find_separator(buffer, scan_from)) {
    const std::string_view frame =
        std::string_view(buffer).substr(consumed, separator->position - consumed);
    consumed = separator->position + separator->length;
    scan_from = consumed;
    if (!platform::is_valid_utf8(frame)) {
      buffer.erase(0, consumed);
      return std::unexpected(std::string("Invalid UTF-8 SSE frame"));
    }
    std::string payload = sse_frames::extract_payload(frame);
    if (!payload.empty()) payloads.push_back(std::move(payload));
  }
  buffer.erase(0, consumed);
  if (buffer.size() > kMaxPendingSseBytes) {
    return std::unexpected(std::string("SSE frame exceeds 32 MiB"));
  }
  return payloads;
}

ProviderStreamDecoder new_stream_decoder(ProviderProtocol protocol, std::string model,
                                         chat_dialect::ChatDialect dialect,
                                         const platform::Clock& clock) {
  switch (protocol) {
    case ProviderProtocol::kChatCompletions:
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
  stream.created = clock.unix_ms() / 1000;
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
  append_chunk_identity(out, stream);
  out += "}\n\n";
  return out;
}

std::string make_usage_chunk(const FramedStream& stream, ProviderProtocol protocol) {
  std::string out = "data: {\"choices\":[]";
  append_chunk_identity(out, stream);
  out += ",\"usage\":";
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
