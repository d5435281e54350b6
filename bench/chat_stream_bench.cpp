// Feeding a long chat-completions stream through the stream tracker, as the relay does for every
// streamed byte a client receives: once in one piece and once a byte at a time. Also a single
// 31 MiB first event, whole and in 16 KiB reads: a feed must not rescan what it already looked at.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "completion.hpp"

namespace {

using pellorin::completion::ChatStreamTracker;
using pellorin::completion::feed_sse_bytes;
using pellorin::completion::finish_chat_sse;
using pellorin::completion::new_chat_stream_tracker;

constexpr int kChunks = 3000;

// Role chunk, reasoning, answer text with some non-ASCII, a tool call in fragments, a keep-alive
// comment now and then, the finish chunk with usage, and the terminal marker.
std::string long_stream() {
  const std::string head = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk",)"
                           R"("created":1700000000,"model":"m","choices":[{"index":0,"delta":)";
  std::string out = head + R"({"role":"assistant","content":""},"finish_reason":null}]})"
                           "\n\n";
  for (int i = 0; i < kChunks; ++i) {
    if (i % 100 == 0) out += ": keep-alive\n\n";
    if (i < kChunks / 4) {
      out += head + R"({"reasoning_content":"weighing option )" + std::to_string(i) +
             R"( of the plan"},"finish_reason":null}]})"
             "\n\n";
    } else if (i < kChunks - 50) {
      out += head + R"({"content":"token )" + std::to_string(i) +
             R"( naïve — ok "},"finish_reason":null}]})"
             "\n\n";
    } else {
      out += head + R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"k\":)" +
             std::to_string(i) +
             R"(}"}}]},"finish_reason":null}]})"
             "\n\n";
    }
  }
  out += head + R"({},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":900,)"
                R"("completion_tokens":3000,"total_tokens":3900}})"
                "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

void run_or_abort(bool ok, benchmark::State& state) {
  if (!ok) state.SkipWithError("the stream was refused");
}

void BM_ChatStreamWhole(benchmark::State& state) {
  const std::string stream = long_stream();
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
  const std::string stream = long_stream();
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
