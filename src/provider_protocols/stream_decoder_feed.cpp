// Feeding upstream reads through a ProviderStreamDecoder and ending its stream. Kept apart from
// the frame splitter and the chunk renderers, which the protocol decoders call: only this file
// depends on every protocol decoder.
#include <string>
#include <string_view>
#include <utility>

#include "completion.hpp"
#include "platform/error_text.hpp"
#include "platform/json.hpp"
#include "platform/sse_frames.hpp"
#include "platform/text.hpp"
#include "provider_protocols/anthropic_stream.hpp"
#include "provider_protocols/dialect_events.hpp"
#include "provider_protocols/gemini_stream.hpp"
#include "provider_protocols/stream_decoder.hpp"
#include "responses_protocol/responses_stream.hpp"

namespace pellorin::provider_protocols {
namespace {

using platform::Json;
namespace sse_frames = platform::sse_frames;

using platform::fail;

// A decoder assembled by hand rather than by new_stream_decoder may lack its protocol's state;
// it then gets the state creation would have given it, with the standard dialect.
completion::ChatStreamTracker& chat_tracker(ProviderStreamDecoder& decoder) {
  if (!decoder.chat) {
    decoder.chat.emplace(completion::new_chat_stream_tracker(),
                         chat_dialect::ChatDialect::kStandard);
  }
  return decoder.chat->first;
}

responses_protocol::ResponsesStreamState& responses_state(ProviderStreamDecoder& decoder) {
  if (!decoder.responses) {
    decoder.responses.emplace();
    decoder.responses->model = decoder.model;
  }
  return *decoder.responses;
}

StreamResult decode_chat_bytes(ProviderStreamDecoder& decoder, std::string_view bytes) {
  completion::ChatStreamTracker& tracker = chat_tracker(decoder);
  tracker.sse_buffer.append(bytes);
  auto drained = completion::drain_sse_events(tracker, /*at_end=*/false, /*chat_mode=*/false);
  if (!drained) return fail(std::move(drained.error()));
  return rewrite_cerebras_events(*drained, decoder.chat->second);
}

// One frame's payload of an anthropic or gemini stream, already known to be non-empty.
StreamResult decode_provider_payload(ProviderStreamDecoder& decoder, const std::string& payload) {
  if (payload == "[DONE]") {
    if (decoder.protocol == ProviderProtocol::kAnthropic && !decoder.finish_reason_sent) {
      return fail("Anthropic stream ended before message_delta");
    }
    decoder.terminal_sent = true;
    return StreamEvents{std::string(kTerminalEvent)};
  }
  auto value = platform::parse_json(payload);
  if (!value) return fail(sse_json_error(value.error()));
  if (const Json* error = platform::find_member(*value, "error")) {
    return fail("Provider stream error: " + platform::to_compact(*error));
  }
  if (decoder.protocol == ProviderProtocol::kAnthropic) {
    return decode_anthropic_event(decoder, *value);
  }
  return decode_gemini_chunk(decoder, *value);
}

// The decoder's own framing for anthropic and gemini streams. Frames are cut by advancing
// `consumed`; the buffer is shortened once per read, also when the read fails, so frames taken
// before a failure stay taken.
StreamResult decode_provider_bytes(ProviderStreamDecoder& decoder, std::string_view bytes) {
  static constexpr std::string_view kAfterTerminal = "Provider sent data after its terminal event";
  if (decoder.terminal_sent && !sse_frames::is_blank(bytes)) {
    return fail(std::string(kAfterTerminal));
  }

  std::string& buffer = decoder.sse_buffer;
  // What was buffered before held no separator, so one can only end within the new bytes.
  std::size_t scan_from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
  buffer.append(bytes);
  std::size_t consumed = 0;

  auto cut_frames = [&]() -> StreamResult {
    StreamEvents out;
    while (const auto separator = sse_frames::find_separator(buffer, scan_from)) {
      const std::string_view frame =
          std::string_view(buffer).substr(consumed, separator->position - consumed);
      consumed = separator->position + separator->length;
      scan_from = consumed;
      if (!platform::is_valid_utf8(frame)) return fail("Provider SSE is not UTF-8");
      const std::string payload = sse_frames::extract_payload(frame, sse_frames::LineEnds::kLfOnly);
      if (payload.empty()) continue;

      const bool was_terminal = decoder.terminal_sent;
      auto events = decode_provider_payload(decoder, payload);
      if (!events) return events;
      for (std::string& event : *events) out.push_back(std::move(event));
      // Bytes behind the terminal event are held to the same rule whether they came in this read
      // or a later one, so where the network cut the stream never changes the outcome.
      if (!was_terminal && decoder.terminal_sent &&
          !sse_frames::is_blank(std::string_view(buffer).substr(consumed))) {
        return fail(std::string(kAfterTerminal));
      }
    }
    if (buffer.size() - consumed > platform::kMaxPendingSseBytes) {
      return fail("Provider SSE event exceeds 32 MiB");
    }
    return out;
  };

  StreamResult result = cut_frames();
  buffer.erase(0, consumed);
  return result;
}

StreamResult finish_provider_stream(ProviderStreamDecoder& decoder) {
  if (!sse_frames::is_blank(decoder.sse_buffer)) {
    return fail("Provider stream ended within an SSE event");
  }
  if (!decoder.finish_reason_sent || !decoder.open_blocks.empty()) {
    return fail("Provider stream ended without completion");
  }
  if (decoder.protocol == ProviderProtocol::kGemini) {
    for (const auto& [candidate, started] : decoder.gemini_started) {
      const auto finished = decoder.gemini_finished.find(candidate);
      if (finished == decoder.gemini_finished.end() || !finished->second) {
        return fail("Gemini stream ended before every candidate completed");
      }
    }
  }
  if (decoder.terminal_sent) return StreamEvents{};
  decoder.terminal_sent = true;
  return StreamEvents{make_usage_chunk(decoder), std::string(kTerminalEvent)};
}

}  // namespace

StreamResult decode_stream_bytes(ProviderStreamDecoder& decoder, std::string_view bytes) {
  switch (decoder.protocol) {
    case ProviderProtocol::kChatCompletions:
      return decode_chat_bytes(decoder, bytes);
    case ProviderProtocol::kResponses:
      return responses_protocol::decode_responses_stream(responses_state(decoder), bytes);
    case ProviderProtocol::kAnthropic:
    case ProviderProtocol::kGemini:
      return decode_provider_bytes(decoder, bytes);
  }
  return fail("Unknown provider protocol");
}

StreamResult finish_stream_decoder(ProviderStreamDecoder& decoder) {
  switch (decoder.protocol) {
    case ProviderProtocol::kChatCompletions: {
      completion::ChatStreamTracker& tracker = chat_tracker(decoder);
      auto last = completion::finish_raw_sse(tracker);
      if (!last) return fail(std::move(last.error()));
      return rewrite_cerebras_events(*last, decoder.chat->second);
    }
    case ProviderProtocol::kResponses: {
      const responses_protocol::ResponsesStreamState& state = responses_state(decoder);
      if (!sse_frames::is_blank(state.sse_buffer)) return fail("Stream ended inside an SSE frame");
      if (!state.terminal) return fail("Responses stream ended without completion or error");
      return StreamEvents{};
    }
    case ProviderProtocol::kAnthropic:
    case ProviderProtocol::kGemini:
      return finish_provider_stream(decoder);
  }
  return fail("Unknown provider protocol");
}

}  // namespace pellorin::provider_protocols
