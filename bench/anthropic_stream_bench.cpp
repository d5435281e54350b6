// The Messages adapter's reply side on the hot path: a 1 MB chat stream of about 2,000 text
// deltas converted into Messages events, fed whole and in 16-byte reads, beside the chat stream
// tracker on the same bytes (what every streamed byte already costs on its way through the
// relay); and a 100 KB whole reply converted into a message, beside parsing its text.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "anthropic/stream_finish.hpp"
#include "anthropic/whole_reply.hpp"
#include "completion.hpp"
#include "platform/json.hpp"

namespace {

using pellorin::anthropic::AnthropicStreamWriter;

constexpr int kTextDeltas = 2000;

std::string chunk(std::string_view delta, std::string_view finish_reason = "null") {
  return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
         R"("model":"m","choices":[{"index":0,"delta":)" +
         std::string(delta) + R"(,"finish_reason":)" + std::string(finish_reason) + "}]}\n\n";
}

// A role chunk, 2,000 text deltas of about 340 bytes (some of it non-ASCII and escaped), the
// finish chunk, the usage chunk and the terminal marker: about 1 MB.
std::string one_megabyte_stream() {
  std::string text;
  while (text.size() < 330) text += R"(naïve — token \"quoted\" text, )";
  std::string out = chunk(R"({"role":"assistant","content":""})");
  for (int i = 0; i < kTextDeltas; ++i) {
    out += chunk(R"({"content":")" + std::to_string(i) + " " + text + R"("})");
  }
  out += chunk("{}", R"("stop")");
  out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,)"
         R"("model":"m","choices":[],"usage":{"prompt_tokens":900,"completion_tokens":3000}})"
         "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

// Arg: bytes per read, 0 for the whole stream at once.
void BM_AnthropicStream(benchmark::State& state) {
  const std::string stream = one_megabyte_stream();
  const std::string_view view(stream);
  const std::size_t step =
      state.range(0) == 0 ? view.size() : static_cast<std::size_t>(state.range(0));
  std::int64_t frames = 0;
  for (auto _ : state) {
    AnthropicStreamWriter writer("lab-chat", true, std::nullopt);
    bool ok = true;
    for (std::size_t at = 0; at < view.size() && ok; at += step) {
      auto out = pellorin::anthropic::feed_chat_stream_bytes(writer, view.substr(at, step));
      ok = out.has_value();
      if (ok) frames += static_cast<std::int64_t>(out->size());
      benchmark::DoNotOptimize(out);
    }
    ok = ok && pellorin::anthropic::finish_messages_stream_at_eof(writer).has_value();
    if (!ok) state.SkipWithError("the stream was refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnthropicStream)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond);

// The same bytes through the chat stream tracker, the yardstick for the conversion above.
void BM_ChatTrackerSameStream(benchmark::State& state) {
  const std::string stream = one_megabyte_stream();
  const std::string_view view(stream);
  const std::size_t step =
      state.range(0) == 0 ? view.size() : static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto tracker = pellorin::completion::new_chat_stream_tracker();
    bool ok = true;
    for (std::size_t at = 0; at < view.size() && ok; at += step) {
      auto events = pellorin::completion::feed_sse_bytes(tracker, view.substr(at, step));
      ok = events.has_value();
      benchmark::DoNotOptimize(events);
    }
    ok = ok && pellorin::completion::finish_chat_sse(tracker).has_value();
    if (!ok) state.SkipWithError("the stream was refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ChatTrackerSameStream)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond);

// A reply of about 100 KB: reasoning, a long answer and twenty tool calls.
std::string hundred_kilobyte_reply() {
  std::string answer;
  while (answer.size() < 60'000) answer += R"(Line of the answer — naïve \"text\"\n)";
  std::string reasoning(20'000, 'r');
  std::string calls;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) calls += ",";
    calls +=
        R"({"id":"call_)" + std::to_string(i) +
        R"(","type":"function","function":{"name":"edit_file","arguments":"{\"path\":\"src/a)" +
        std::to_string(i) + R"(.cpp\",\"text\":\")" + std::string(800, 'x') + R"(\"}"}})";
  }
  return R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"m",)"
         R"("choices":[{"index":0,"finish_reason":"tool_calls","message":{"role":"assistant",)"
         R"("reasoning_content":")" +
         reasoning + R"(","content":")" + answer + R"(","tool_calls":[)" + calls +
         R"(]}}],"usage":{"prompt_tokens":30000,"completion_tokens":25000,)"
         R"("prompt_tokens_details":{"cached_tokens":20000}}})";
}

void BM_AnthropicWholeReply100K(benchmark::State& state) {
  const pellorin::platform::Json reply =
      pellorin::platform::parse_json(hundred_kilobyte_reply()).value();
  for (auto _ : state) {
    auto message =
        pellorin::anthropic::chat_completion_to_message(reply, "lab-chat", true, std::nullopt);
    if (!message) state.SkipWithError("the reply was refused");
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_AnthropicWholeReply100K)->Unit(benchmark::kMicrosecond);

// Parsing the same reply's text: the conversion must cost less than reading it did.
void BM_ParseWholeReply100K(benchmark::State& state) {
  const std::string text = hundred_kilobyte_reply();
  for (auto _ : state) {
    auto reply = pellorin::platform::parse_json(text);
    if (!reply) state.SkipWithError("the reply does not parse");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseWholeReply100K)->Unit(benchmark::kMicrosecond);

}  // namespace
