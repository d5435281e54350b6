// Decoding long Anthropic and Gemini streams into chat chunks, as the relay does for a client of
// such a profile: once in one piece and once in 16-byte reads, a worst case for framing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "chat_dialect.hpp"
#include "provider_protocols/stream_decoder.hpp"

namespace {

using pellorin::provider_protocols::decode_stream_bytes;
using pellorin::provider_protocols::finish_stream_decoder;
using pellorin::provider_protocols::new_stream_decoder;
using pellorin::provider_protocols::ProviderProtocol;
using pellorin::provider_protocols::ProviderStreamDecoder;

// 3000 deltas split as 750 thinking deltas (a quarter), 1500 text deltas (a half) and 750 tool
// input fragments (a quarter); 3000 divides by 4 exactly, so nothing is lost to integer division.
constexpr int kDeltas = 3000;
// Events by index: 0..749 carry thoughts, 750..2979 carry answer text, 2980..2999 carry function
// calls, and one more closing event follows with the finish reason.
constexpr int kGeminiEvents = 3000;

// One LF-framed SSE event; the blank line ends it. For example, event("ping", "{}") gives "event:
// ping\ndata: {}\n\n". `data` must already be one line of JSON.
std::string event(std::string_view name, const std::string& data) {
  return "event: " + std::string(name) + "\ndata: " + data + "\n\n";
}

// `delta` must be the text of a JSON object; it is spliced in unquoted as the "delta" member of a
// content_block_delta for block `index`.
std::string block_delta(int index, const std::string& delta) {
  return event("content_block_delta", R"({"type":"content_block_delta","index":)" +
                                          std::to_string(index) + R"(,"delta":)" + delta + "}");
}

// Thinking with a signature, an answer with some non-ASCII text, a tool call whose input comes
// in fragments, pings now and then, and the usual closing events.
std::string long_anthropic_stream() {
  // Opens the message with 900 input tokens and 1 output token; the closing message_delta later
  // reports 3000 output tokens.
  std::string out = event("message_start",
                          R"({"type":"message_start","message":{"id":"msg_bench","type":"message",)"
                          R"("role":"assistant","model":"m","content":[],"stop_reason":null,)"
                          R"("usage":{"input_tokens":900,"output_tokens":1}}})");
  out += event("content_block_start",
               R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking",)"
               R"("thinking":"","signature":""}})");
  // Each thinking delta carries its own counter, so no two deltas are byte-for-byte alike.
  for (int i = 0; i < kDeltas / 4; ++i) {
    out += block_delta(0, R"({"type":"thinking_delta","thinking":"weighing option )" +
                              std::to_string(i) + R"( of the plan "})");
  }
  // The signature arrives as its own delta after all thinking text and before the block stops.
  out += block_delta(0, R"({"type":"signature_delta","signature":"EqQBCgIYAhIkDa9f"})");
  out += event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  out += event(
      "content_block_start",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})");
  for (int i = 0; i < kDeltas / 2; ++i) {
    // A ping goes before text deltas 0, 100, …, 1400, so 15 pings are interleaved with the 1500
    // text deltas.
    if (i % 100 == 0) out += event("ping", R"({"type":"ping"})");
    // The text holds multi-byte UTF-8 characters, so a 16-byte read can end in the middle of one.
    out += block_delta(
        1, R"({"type":"text_delta","text":"token )" + std::to_string(i) + R"( naïve — ok "})");
  }
  out += event("content_block_stop", R"({"type":"content_block_stop","index":1})");
  out += event("content_block_start",
               R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use",)"
               R"("id":"toolu_1","name":"write","input":{}}})");
  out += block_delta(2, R"({"type":"input_json_delta","partial_json":"{\"lines\":["})");
  for (int i = 0; i < kDeltas / 4; ++i) {
    out += block_delta(2, R"({"type":"input_json_delta","partial_json":"\"line )" +
                              std::to_string(i) + R"(\","})");
  }
  out += block_delta(2, R"({"type":"input_json_delta","partial_json":"\"end\"]}"})");
  out += event("content_block_stop", R"({"type":"content_block_stop","index":2})");
  out += event(
      "message_delta",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":3000}})");
  out += event("message_stop", R"({"type":"message_stop"})");
  return out;
}

// Gemini's own shape: CRLF framing, the response id and running usage on every event, thoughts
// with signatures first, then answer text with some non-ASCII, then a few function calls, a finish
// reason and no "[DONE]".
std::string long_gemini_stream() {
  // Shared prefix of every event, up to an open "parts" array; it opens the root, the candidates
  // array, one candidate and its content.
  const std::string head = R"(data: {"responseId":"resp-bench","candidates":[{"index":0,)"
                           R"("content":{"role":"model","parts":[)";
  // Usage grows with the event index: total = 900 prompt + 120 thoughts + i, so for example i = 5
  // gives candidatesTokenCount 5 and totalTokenCount 1025.
  auto usage = [](int i) {
    return R"(,"usageMetadata":{"promptTokenCount":900,"candidatesTokenCount":)" +
           std::to_string(i) + R"(,"thoughtsTokenCount":120,"totalTokenCount":)" +
           std::to_string(1020 + i) + "}";
  };
  std::string out;
  for (int i = 0; i < kGeminiEvents; ++i) {
    std::string part;
    if (i < kGeminiEvents / 4) {
      part = R"({"text":"weighing option )" + std::to_string(i) +
             R"( of the plan","thought":true,"thoughtSignature":"c2lnbmF0dXJl"})";
    } else if (i < kGeminiEvents - 20) {
      part = R"({"text":"token )" + std::to_string(i) + R"( naïve — ok "})";
    } else {
      part = R"({"functionCall":{"name":"read_file","args":{"path":"/src/)" + std::to_string(i) +
             R"(.cpp","limit":200}},"thoughtSignature":"c2ln"})";
    }
    // "]}}]" closes parts, content, the candidate and the candidates array; usage follows, then
    // "}" closes the root, and the CRLF pair ends the event.
    out += head + part + "]}}]" + usage(i) + "}\r\n\r\n";
  }
  // The closing event has an empty parts array; "]}" closes parts and content, so finishReason
  // sits on the candidate itself.
  out += head + R"(]},"finishReason":"STOP"}])" + usage(kGeminiEvents) + "}\r\n\r\n";
  return out;
}

// Feeds the stream in reads of `piece` bytes and ends it; counts the events produced.
bool decode_in_pieces(ProviderProtocol protocol, std::string_view stream, std::size_t piece,
                      std::int64_t& events) {
  // A new decoder for each call, so every benchmark iteration starts from a fresh state.
  ProviderStreamDecoder decoder =
      new_stream_decoder(protocol, "m", pellorin::chat_dialect::ChatDialect::kStandard);
  // The last read is shorter when the size is not a multiple of `piece`: substr clamps at the end,
  // so 100 bytes in 16-byte reads gives six reads of 16 and one of 4.
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto produced = decode_stream_bytes(decoder, stream.substr(at, piece));
    // A refused read returns at once, and the decoder is never finished.
    if (produced.failure) return false;
    events += static_cast<std::int64_t>(produced.events.size());
    // Keeps the produced events from being optimized away, because only their count is used.
    benchmark::DoNotOptimize(produced);
  }
  // Ending the stream can release events still held back; an empty result means the decoder
  // refused the stream's end.
  auto last = finish_stream_decoder(decoder);
  if (!last) return false;
  events += static_cast<std::int64_t>(last->size());
  return true;
}

// `piece` 0 feeds the whole stream in one read.
void run(benchmark::State& state, ProviderProtocol protocol, const std::string& stream,
         std::size_t piece) {
  // Counted across all iterations, to match the total that SetItemsProcessed expects.
  std::int64_t events = 0;
  for (auto _ : state) {
    if (!decode_in_pieces(protocol, stream, piece == 0 ? stream.size() : piece, events)) {
      // SkipWithError does not leave the loop by itself, so the break is needed.
      state.SkipWithError("the stream was refused");
      break;
    }
  }
  // Each iteration decodes the whole stream once, so bytes = iterations × stream size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(events);
}

// The stream is built once as an argument, before run's timed loop, so only decoding is measured.
void BM_AnthropicStreamWhole(benchmark::State& state) {
  run(state, ProviderProtocol::kAnthropic, long_anthropic_stream(), 0);
}
BENCHMARK(BM_AnthropicStreamWhole)->Unit(benchmark::kMillisecond);

void BM_AnthropicStream16ByteReads(benchmark::State& state) {
  run(state, ProviderProtocol::kAnthropic, long_anthropic_stream(), 16);
}
BENCHMARK(BM_AnthropicStream16ByteReads)->Unit(benchmark::kMillisecond);

void BM_GeminiStreamWhole(benchmark::State& state) {
  run(state, ProviderProtocol::kGemini, long_gemini_stream(), 0);
}
BENCHMARK(BM_GeminiStreamWhole)->Unit(benchmark::kMillisecond);

void BM_GeminiStream16ByteReads(benchmark::State& state) {
  run(state, ProviderProtocol::kGemini, long_gemini_stream(), 16);
}
BENCHMARK(BM_GeminiStream16ByteReads)->Unit(benchmark::kMillisecond);

}  // namespace
