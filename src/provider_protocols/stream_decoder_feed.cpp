// Feeding upstream reads through a ProviderStreamDecoder and ending its stream. Kept apart from
// the frame splitter and the chunk renderers, which the protocol decoders call: only this file
// depends on every protocol decoder.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "completion.hpp"
#include "failure/failure_code.hpp"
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

// A chat-completions stream passes through the chat framing and its dialect's rewriting, event by
// event. A failure behind the "[DONE]" marker comes after the finished reply's events
// (platform::failed_read).
StreamFeed decode_chat_bytes(ChatDecoder& decoder, std::string_view bytes) {
  decoder.tracker.sse_buffer.append(bytes);
  auto drained =
      completion::drain_sse_events(decoder.tracker, /*at_end=*/false, /*chat_mode=*/false);
  StreamEvents& events = drained.events;
  std::optional<std::string> failure;
  std::size_t taken = 0;
  for (; taken < events.size(); ++taken) {
    auto done = rewrite_cerebras_event(events[taken], decoder.dialect);
    if (!done) {
      failure = std::move(done.error());
      break;
    }
    if (*done) decoder.done_taken = true;
  }
  events.resize(taken);
  if (!failure && drained.failure) failure = std::string(main::failure_code_name(*drained.failure));
  if (!failure) return StreamFeed{std::move(events), std::nullopt};
  return platform::failed_read(std::move(events), std::move(*failure), decoder.done_taken);
}

StreamResult finish_chat_stream(ChatDecoder& decoder) {
  auto last = completion::finish_raw_sse(decoder.tracker);
  if (!last) return fail(std::move(last.error()));
  return rewrite_cerebras_events(std::move(*last), decoder.dialect);
}

StreamResult finish_responses_stream(const ResponsesDecoder& decoder) {
  if (!sse_frames::is_blank(decoder.sse_buffer)) return fail("Stream ended inside an SSE frame");
  if (!decoder.terminal) return fail("Responses stream ended without completion or error");
  return StreamEvents{};
}

StreamResult decode_event(AnthropicDecoder& decoder, const Json& event) {
  return decode_anthropic_event(decoder, event);
}

StreamResult decode_event(GeminiDecoder& decoder, const Json& event) {
  return decode_gemini_chunk(decoder, event);
}

// One frame's payload of an anthropic or gemini stream, already known to be non-empty.
template <typename Decoder>
StreamResult decode_framed_payload(Decoder& decoder, const std::string& payload) {
  FramedStream& stream = decoder.stream;
  if (payload == "[DONE]") {
    if constexpr (std::is_same_v<Decoder, AnthropicDecoder>) {
      if (!stream.finish_reason_sent) return fail("Anthropic stream ended before message_delta");
    }
    stream.terminal_sent = true;
    return StreamEvents{std::string(kTerminalEvent)};
  }
  auto value = platform::parse_json(payload);
  if (!value) return fail(sse_json_error(value.error()));
  if (const Json* error = platform::find_member(*value, "error")) {
    return fail("Provider stream error: " + platform::to_compact(*error));
  }
  return decode_event(decoder, *value);
}

// Anthropic and Gemini streams, cut into frames as every SSE stream is: frames taken before a
// failure stay taken. A failure behind the terminal event comes after the finished reply's events
// (platform::failed_read).
template <typename Decoder>
StreamFeed decode_framed_bytes(Decoder& decoder, std::string_view bytes) {
  static constexpr std::string_view kAfterTerminal = "Provider sent data after its terminal event";
  FramedStream& stream = decoder.stream;
  if (stream.terminal_sent && !sse_frames::is_blank(bytes)) {
    return StreamFeed{{}, std::string(kAfterTerminal)};
  }

  StreamEvents out;
  const auto take = [&](const std::string& payload,
                        std::string_view rest) -> std::expected<void, std::string> {
    const bool was_terminal = stream.terminal_sent;
    auto events = decode_framed_payload(decoder, payload);
    if (!events) return std::unexpected(std::move(events.error()));
    for (std::string& event : *events) out.push_back(std::move(event));
    // Bytes behind the terminal event are held to the same rule whether they came in this read
    // or a later one, so where the network cut the stream never changes the outcome.
    if (!was_terminal && stream.terminal_sent && !sse_frames::is_blank(rest)) {
      return fail(std::string(kAfterTerminal));
    }
    return {};
  };
  auto cut = platform::for_each_sse_payload(
      stream.sse_buffer, bytes, take, platform::kMaxPendingSseBytes,
      {.not_utf8 = "Provider SSE is not UTF-8", .too_large = "Provider SSE event exceeds 32 MiB"});
  if (cut) return StreamFeed{std::move(out), std::nullopt};
  return platform::failed_read(std::move(out), std::move(cut.error()), stream.terminal_sent);
}

// Why a stream that ended here is incomplete by its protocol's own bookkeeping, if it is.
std::optional<std::string_view> unfinished(const AnthropicDecoder& decoder) {
  if (!decoder.stream.finish_reason_sent || !decoder.open_blocks.empty()) {
    return "Provider stream ended without completion";
  }
  return std::nullopt;
}

std::optional<std::string_view> unfinished(const GeminiDecoder& decoder) {
  if (!decoder.stream.finish_reason_sent) return "Provider stream ended without completion";
  for (const auto& [candidate, started] : decoder.gemini_started) {
    const auto finished = decoder.gemini_finished.find(candidate);
    if (finished == decoder.gemini_finished.end() || !finished->second) {
      return "Gemini stream ended before every candidate completed";
    }
  }
  return std::nullopt;
}

template <typename Decoder>
StreamResult finish_framed_stream(Decoder& decoder) {
  FramedStream& stream = decoder.stream;
  if (!sse_frames::is_blank(stream.sse_buffer)) {
    return fail("Provider stream ended within an SSE event");
  }
  if (const auto reason = unfinished(decoder)) return fail(std::string(*reason));
  if (stream.terminal_sent) return StreamEvents{};
  stream.terminal_sent = true;
  constexpr ProviderProtocol kProtocol = std::is_same_v<Decoder, AnthropicDecoder>
                                             ? ProviderProtocol::kAnthropic
                                             : ProviderProtocol::kGemini;
  return StreamEvents{make_usage_chunk(stream, kProtocol), std::string(kTerminalEvent)};
}

// Overloads picked by std::visit, one per protocol state.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace

StreamFeed decode_stream_bytes(ProviderStreamDecoder& decoder, std::string_view bytes) {
  return std::visit(
      Overloaded{
          [&](ChatDecoder& chat) { return decode_chat_bytes(chat, bytes); },
          [&](ResponsesDecoder& responses) {
            return responses_protocol::decode_responses_stream(responses, bytes);
          },
          [&](AnthropicDecoder& anthropic) { return decode_framed_bytes(anthropic, bytes); },
          [&](GeminiDecoder& gemini) { return decode_framed_bytes(gemini, bytes); },
      },
      decoder.state);
}

StreamResult finish_stream_decoder(ProviderStreamDecoder& decoder) {
  return std::visit(
      Overloaded{
          [](ChatDecoder& chat) { return finish_chat_stream(chat); },
          [](const ResponsesDecoder& responses) { return finish_responses_stream(responses); },
          [](AnthropicDecoder& anthropic) { return finish_framed_stream(anthropic); },
          [](GeminiDecoder& gemini) { return finish_framed_stream(gemini); },
      },
      decoder.state);
}

}  // namespace pellorin::provider_protocols
