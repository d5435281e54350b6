// A long streamed chat reply turned into Responses events, as a converted Responses stream does
// for every byte its client receives: whole, and in 16-byte reads (a read must not rescan what an
// earlier one looked at). The chat stream tracker on the same bytes gives the yardstick: what the
// relay spends on a chat stream it merely checks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "completion.hpp"
#include "long_chat_stream.hpp"
#include "responses_protocol/event_writer.hpp"

namespace {

using pellorin::bench::long_chat_stream;
using pellorin::bench::ToolFragments;
using pellorin::responses_protocol::chat_chunk_to_response_events;
using pellorin::responses_protocol::ResponsesEventWriter;
using pellorin::responses_protocol::ToolWireMap;

const std::string& stream() {
  static const std::string bytes = long_chat_stream(ToolFragments::kOneCall);
  return bytes;
}

// Feeds the stream in reads of `step` bytes (0: whole); the frames written, or nothing when the
// writer refused the stream.
std::optional<std::size_t> convert(std::string_view bytes, std::size_t step) {
  ResponsesEventWriter writer("m", ToolWireMap(), std::nullopt);
  if (step == 0) step = bytes.size();
  std::size_t frames = 0;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    auto written = chat_chunk_to_response_events(writer, bytes.substr(at, step));
    if (!written) return std::nullopt;
    frames += written->size();
    benchmark::DoNotOptimize(written);
  }
  if (!writer.terminal) return std::nullopt;
  return frames;
}

// Arg: bytes per read, 0 for the whole stream at once.
void BM_ResponsesEvents(benchmark::State& state) {
  const std::string_view bytes = stream();
  const auto step = static_cast<std::size_t>(state.range(0));
  std::size_t frames = 0;
  for (auto _ : state) {
    const auto written = convert(bytes, step);
    if (!written) {
      state.SkipWithError("the stream was refused");
      break;
    }
    frames = *written;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["events"] = benchmark::Counter(static_cast<double>(frames * state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResponsesEvents)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond);

// The chat stream tracker on the same bytes, whole.
void BM_ChatStreamTrackerSameBytes(benchmark::State& state) {
  const std::string_view bytes = stream();
  for (auto _ : state) {
    auto tracker = pellorin::completion::new_chat_stream_tracker();
    auto events = pellorin::completion::feed_sse_bytes(tracker, bytes);
    auto last = pellorin::completion::finish_chat_sse(tracker);
    if (!events || !last) {
      state.SkipWithError("the stream was refused");
      break;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ChatStreamTrackerSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
