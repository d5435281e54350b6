// The Messages request conversion against the parse it follows: a coding agent's ~50 KB request
// (twelve tools, twenty turns of thinking, tool calls, tool results with an image and a document)
// must convert in less time than reading its JSON text takes.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "agent_request_fixture.hpp"
#include "anthropic/request_conversion.hpp"
#include "platform/json.hpp"

namespace {

using pellorin::platform::Json;

// The client's body as it arrives: compact JSON text.
const std::string& request_text() {
  static const std::string text = [] {
    auto parsed = pellorin::platform::parse_json(pellorin::bench::agent_request_fixture_text());
    return parsed ? pellorin::platform::to_compact(*parsed) : std::string();
  }();
  return text;
}

void BM_ParseAgentRequest(benchmark::State& state) {
  const std::string& text = request_text();
  if (text.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(pellorin::platform::parse_json(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAgentRequest)->Unit(benchmark::kMicrosecond);

void BM_ConvertAgentRequest(benchmark::State& state) {
  const std::string& text = request_text();
  auto request = pellorin::platform::parse_json(text);
  if (!request) {
    state.SkipWithError("fixture missing");
    return;
  }
  const std::optional<pellorin::responses_protocol::ReplayKey> no_key;
  if (!pellorin::anthropic::messages_request_to_chat(*request, true, true, no_key)) {
    state.SkipWithError("conversion refused the fixture");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pellorin::anthropic::messages_request_to_chat(*request, true, true, no_key));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConvertAgentRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
