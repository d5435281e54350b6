// Feeding a long chat-completions stream through the stream tracker, as the relay does for every
// streamed byte a client receives: once in one piece and once a byte at a time. Also a single
// 31 MiB first event, whole and in 16 KiB reads: a feed must not rescan what it already looked at.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "completion.hpp"
#include "long_chat_stream.hpp"

namespace {

using pellorin::completion::ChatStreamTracker;
using pellorin::completion::feed_sse_bytes;
using pellorin::completion::finish_chat_sse;
using pellorin::completion::new_chat_stream_tracker;

using pellorin::bench::long_chat_stream;

void run_or_abort(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("the stream was refused");
}

void BM_ChatStreamWhole(benchmark::State& state) {
  const std::string stream = long_chat_stream();
  for (auto _ : state) {
    ChatStreamTracker tracker = new_chat_stream_tracker();
    auto events = feed_sse_bytes(tracker, stream);
    auto last = finish_chat_sse(tracker);
    run_or_abort(events.has_value() && last.has_value(), state);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ChatStreamWhole)->Unit(benchmark::kMillisecond);

void BM_ChatStreamBytewise(benchmark::State& state) {
  const std::string stream = long_chat_stream();
  const std::string_view view(stream);
  for (auto _ : state) {
    ChatStreamTracker tracker = new_chat_stream_tracker();
    bool ok = true;
    for (std::size_t i = 0; i < view.size() && ok; ++i) {
      auto events = feed_sse_bytes(tracker, view.substr(i, 1));
      ok = events.has_value();
      benchmark::DoNotOptimize(events);
    }
    ok = ok && finish_chat_sse(tracker).has_value();
    run_or_abort(ok, state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ChatStreamBytewise)->Unit(benchmark::kMillisecond);

// One chunk whose content is 31 MiB of text, then the terminal marker.
std::string large_first_event() {
  std::string out = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk",)"
                    R"("created":1700000000,"model":"m","choices":[{"index":0,"delta":)"
                    R"({"content":")";
  out.append(31u << 20, 'a');
  out += R"("},"finish_reason":"stop"}]})"
         "\n\ndata: [DONE]\n\n";
  return out;
}

// Arg: bytes per read, 0 for the whole stream at once.
void BM_ChatStreamLargeFirstEvent(benchmark::State& state) {
  const std::string stream = large_first_event();
  const std::string_view view(stream);
  const std::size_t step =
      state.range(0) == 0 ? view.size() : static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    ChatStreamTracker tracker = new_chat_stream_tracker();
    bool ok = true;
    for (std::size_t i = 0; i < view.size() && ok; i += step) {
      auto events = feed_sse_bytes(tracker, view.substr(i, step));
      ok = events.has_value();
      benchmark::DoNotOptimize(events);
    }
    ok = ok && finish_chat_sse(tracker).has_value();
    run_or_abort(ok, state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ChatStreamLargeFirstEvent)->Arg(0)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
