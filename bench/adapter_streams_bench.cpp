// The adapter event streams' own cost: a long chat stream (reasoning, text, a tool call in
// fragments, usage and "[DONE]"), one chat event per read as the relay hands them on, pulled
// through each stream as the server frame pulls a reply body, beside the same reads fed straight
// to the stream's writer. The difference, divided by the frames produced, is what the stream adds
// per frame (pulls, the frame queue, the ping timer's clock reads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anthropic/event_stream.hpp"
#include "anthropic/stream_finish.hpp"
#include "platform/http_types.hpp"
#include "responses_protocol/event_stream.hpp"
#include "responses_protocol/event_writer.hpp"

namespace {

using pellorin::platform::StreamStep;

constexpr int kChunks = 3000;

std::string chat_event(const std::string& delta, const std::string& finish_reason = "null") {
  return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
         R"("model":"m","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":)" + finish_reason + "}]}\n\n";
}

// One read per event: a quarter of reasoning, then answer text with some non-ASCII, then a tool
// call whose arguments arrive in fragments, the finish chunk, the usage chunk and "[DONE]".
std::vector<std::string> chat_reads() {
  std::vector<std::string> reads = {chat_event(R"({"role":"assistant","content":""})")};
  const int tool_from = kChunks - 50;
  for (int i = 0; i < kChunks; ++i) {
    const std::string n = std::to_string(i);
    if (i < kChunks / 4) {
      reads.push_back(chat_event(R"({"reasoning_content":"weighing option )" + n + R"( "})"));
    } else if (i < tool_from) {
      reads.push_back(chat_event(R"({"content":"token )" + n + R"( naïve — ok "})"));
    } else if (i == tool_from) {
      reads.push_back(
          chat_event(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":)"
                     R"({"name":"edit_file","arguments":"{\"text\":\""}}]})"));
    } else {
      reads.push_back(chat_event(R"({"tool_calls":[{"index":0,"function":{"arguments":"line )" + n +
                                 R"( "}}]})"));
    }
  }
  reads.push_back(chat_event(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"}"}}]})"));
  reads.push_back(chat_event("{}", R"("tool_calls")"));
  reads.push_back(R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,)"
                  R"("model":"m","choices":[],"usage":{"prompt_tokens":900,)"
                  R"("completion_tokens":3000,"total_tokens":3900}})"
                  "\n\n");
  reads.push_back("data: [DONE]\n\n");
  return reads;
}

// The reads, copied out one per pull as a relay hands out what it received, then the end.
class ReadsBody final : public pellorin::platform::ReplyStream {
 public:
  explicit ReadsBody(const std::vector<std::string>& reads) : reads_(reads) {}
  StreamStep next(pellorin::platform::MonotonicTime) override {
    if (next_ == reads_.size()) return StreamStep::end();
    return StreamStep::chunk(reads_[next_++]);
  }

 private:
  const std::vector<std::string>& reads_;
  std::size_t next_ = 0;
};

void count_frames(benchmark::State& state, std::int64_t frames) {
  state.counters["frames"] =
      static_cast<double>(frames / std::max<std::int64_t>(state.iterations(), 1));
  state.counters["per_frame"] = benchmark::Counter(
      static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The frames pulled, or -1 when the stream did not end cleanly with an event of `last_type`.
std::int64_t pull_to_end(pellorin::platform::ReplyStream& body, std::string_view last_type) {
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  std::int64_t frames = 0;
  std::string last;
  for (;;) {
    StreamStep step = body.next(far);
    if (step.kind == StreamStep::Kind::kEnd) {
      return last.starts_with("event: " + std::string(last_type) + "\n") ? frames : -1;
    }
    if (step.kind != StreamStep::Kind::kChunk) return -1;
    last = std::move(step.bytes);
    ++frames;
  }
}

// The reads fed to a fresh writer from `make_writer` through `feed`, the way the stream feeds it.
template <class MakeWriter, class Feed>
void run_writer_direct(benchmark::State& state, MakeWriter make_writer, Feed feed) {
  const std::vector<std::string> reads = chat_reads();
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto writer = make_writer();
    for (const std::string& read : reads) {
      const std::string copy = read;
      auto out = feed(writer, copy);
      if (!out) {
        state.SkipWithError("the stream was refused");
        return;
      }
      for (const std::string& frame : *out) benchmark::DoNotOptimize(frame.data());
      frames += static_cast<std::int64_t>(out->size());
    }
  }
  count_frames(state, frames);
}

// The reads pulled through a fresh stream from `make_stream`, which must end with `last_type`.
template <class MakeStream>
void run_stream(benchmark::State& state, MakeStream make_stream, std::string_view last_type) {
  const std::vector<std::string> reads = chat_reads();
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto body = make_stream(std::make_unique<ReadsBody>(reads));
    const std::int64_t produced = pull_to_end(body, last_type);
    if (produced < 0) {
      state.SkipWithError("the stream broke");
      return;
    }
    frames += produced;
  }
  count_frames(state, frames);
}

void BM_AnthropicWriterDirect(benchmark::State& state) {
  run_writer_direct(
      state, [] { return pellorin::anthropic::AnthropicStreamWriter("lab-chat", true, {}); },
      [](auto& writer, std::string_view bytes) {
        return pellorin::anthropic::feed_chat_stream_bytes(writer, bytes);
      });
}
BENCHMARK(BM_AnthropicWriterDirect)->Unit(benchmark::kMillisecond);

void BM_AnthropicEventStream(benchmark::State& state) {
  run_stream(
      state,
      [](pellorin::platform::ReplyStreamPtr inner) {
        return pellorin::anthropic::AnthropicEventStream("lab-chat", std::move(inner), true, {});
      },
      "message_stop");
}
BENCHMARK(BM_AnthropicEventStream)->Unit(benchmark::kMillisecond);

void BM_ResponsesWriterDirect(benchmark::State& state) {
  run_writer_direct(
      state, [] { return pellorin::responses_protocol::ResponsesEventWriter("m", {}, {}); },
      [](auto& writer, std::string_view bytes) {
        return pellorin::responses_protocol::chat_chunk_to_response_events(writer, bytes);
      });
}
BENCHMARK(BM_ResponsesWriterDirect)->Unit(benchmark::kMillisecond);

void BM_ResponsesEventStream(benchmark::State& state) {
  run_stream(
      state,
      [](pellorin::platform::ReplyStreamPtr inner) {
        return pellorin::responses_protocol::ResponsesEventStream("m", {}, std::move(inner), {});
      },
      "response.completed");
}
BENCHMARK(BM_ResponsesEventStream)->Unit(benchmark::kMillisecond);

}  // namespace
