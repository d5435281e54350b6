// The Responses adapter's per-request crypto and its whole-reply conversion: deriving the replay
// key (once per request), sealing and opening a 4 KiB provider content, and converting a typical
// completion (text, reasoning and two tool calls) into a response object.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json.hpp"
#include "responses_protocol/replay_envelope.hpp"
#include "responses_protocol/response_object.hpp"

namespace {

using pellorin::platform::Json;
using namespace pellorin::responses_protocol;

// Every key derivation in this file uses these five scope strings, so every benchmark here works
// with the same key.
const ReplayScope kScope = {"openrouter", "chat_completions", "https://openrouter.ai/api/v1",
                            "openrouter-main", "anthropic/claude-sonnet-4"};

// The other benchmarks call this once, before their loop; only BM_DeriveReplayKey times it.
ReplayKey bench_key() {
  return derive_replay_key("router-api-key", "sk-or-v1-0123456789abcdef0123456789abcdef", kScope);
}

// Reasoning blocks with their signatures, about 4 KiB of compact JSON.
Json provider_content_4k() {
  Json parts = Json::array();
  // Each of the three blocks carries 900 + 420 = 1320 characters, 3960 in all, and the JSON keys
  // bring the total near 4 KiB.
  const std::string thinking(900, 't');
  const std::string signature(420, 'S');
  for (int block = 0; block < 3; ++block) {
    parts.push_back(Json{{"type", "thinking"}, {"thinking", thinking}, {"signature", signature}});
  }
  return Json{{"provider_content", Json{{"protocol", "anthropic"}, {"parts", parts}}}};
}

void BM_DeriveReplayKey(benchmark::State& state) {
  // Each iteration derives the key afresh from the same inputs.
  for (auto _ : state) benchmark::DoNotOptimize(bench_key());
}
BENCHMARK(BM_DeriveReplayKey);

void BM_SealReplayEnvelope4K(benchmark::State& state) {
  const ReplayKey key = bench_key();
  const Json metadata = provider_content_4k();
  // Set once, before the loop, to the actual compact size of the sealed input rather than its
  // nominal 4 KiB.
  state.counters["plaintext_bytes"] =
      static_cast<double>(pellorin::platform::to_compact(metadata).size());
  for (auto _ : state) benchmark::DoNotOptimize(seal_replay_envelope(key, metadata));
}
BENCHMARK(BM_SealReplayEnvelope4K);

void BM_OpenReplayEnvelope4K(benchmark::State& state) {
  const ReplayKey key = bench_key();
  // Sealing happens once, outside the loop, so only the opening of the same envelope is timed.
  const std::string envelope = seal_replay_envelope(key, provider_content_4k()).value();
  for (auto _ : state) benchmark::DoNotOptimize(open_replay_envelope(key, envelope));
}
BENCHMARK(BM_OpenReplayEnvelope4K);

void BM_ChatCompletionToResponse(benchmark::State& state) {
  // Parsed once before the loop; every iteration converts this same completion tree.
  const Json completion = pellorin::platform::parse_json(R"({
    "id": "chatcmpl-8f2d", "object": "chat.completion", "created": 1765680000,
    "model": "qwen/qwen3-coder",
    "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
      "role": "assistant",
      "content": "I'll read the failing test and the module it covers before changing anything.",
      "reasoning_content": "The user reports a failing test in src/parser. First look at the test, then the parser's error path; the fix is likely an off-by-one in the column count.",
      "tool_calls": [
        {"id": "call_a1", "type": "function", "function": {"name": "read_file",
         "arguments": "{\"path\":\"tests/parser_test.cpp\",\"start_line\":1,\"end_line\":120}"}},
        {"id": "call_b2", "type": "function", "function": {"name": "grep",
         "arguments": "{\"pattern\":\"column\",\"path\":\"src/parser\"}"}}]}}],
    "usage": {"prompt_tokens": 5120, "completion_tokens": 212, "total_tokens": 5332,
              "prompt_tokens_details": {"cached_tokens": 4096},
              "completion_tokens_details": {"reasoning_tokens": 64}}})")
                              .value();
  // Held as std::optional because that is how the conversion takes it; here a key is always
  // present.
  const std::optional<ReplayKey> key = bench_key();
  for (auto _ : state) {
    // The model name and key are the same on every iteration, so each run does identical work.
    benchmark::DoNotOptimize(chat_completion_to_response(completion, "qwen3-coder", key));
  }
}
BENCHMARK(BM_ChatCompletionToResponse);

}  // namespace
