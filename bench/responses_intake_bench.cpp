// A coding agent's Responses turn (eight tools: plain functions, a custom tool with a grammar and
// a namespace; a history of calls and outputs) converted to a chat request, beside the parse of
// the same body text, which every request pays anyway. The conversion copies the body once and
// builds the new tree, so it should cost no more than a few parses. The scaled runs show that a
// large tool list or history converts in linear time.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/json.hpp"
#include "responses_protocol/request_intake.hpp"

namespace {

using pellorin::platform::Json;
using pellorin::responses_protocol::responses_request_to_chat;

// The agent turn without its built-in tool, which a chat connection refuses.
const std::string& agent_turn_text() {
  static const std::string text = [] {
    std::ifstream in(std::string(PELLORIN_SOURCE_DIR) +
                     "/tests/fixtures/responses/agent_turn.json");
    std::stringstream buffer;
    buffer << in.rdbuf();
    Json body = pellorin::platform::parse_json(buffer.str()).value();
    body["tools"].erase(body["tools"].size() - 1);
    return pellorin::platform::to_compact(body);
  }();
  return text;
}

void BM_ParseAgentTurn(benchmark::State& state) {
  const std::string& text = agent_turn_text();
  for (auto _ : state) benchmark::DoNotOptimize(pellorin::platform::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAgentTurn)->Unit(benchmark::kMicrosecond);

void BM_ResponsesRequestToChatAgentTurn(benchmark::State& state) {
  const Json body = pellorin::platform::parse_json(agent_turn_text()).value();
  for (auto _ : state) benchmark::DoNotOptimize(responses_request_to_chat(body, nullptr));
}
BENCHMARK(BM_ResponsesRequestToChatAgentTurn)->Unit(benchmark::kMicrosecond);

// N namespaced tools (each registered under a wire name) and N history calls to them.
void BM_ResponsesRequestToChatScaled(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Json tools = Json::array();
  Json input = Json::array({Json{{"role", "user"}, {"content", "go"}}});
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "tool_" + std::to_string(i);
    tools.push_back(Json{{"type", "function"}, {"name", name}, {"description", "d"}});
    const std::string call_id = "call_" + std::to_string(i);
    input.push_back(Json{{"type", "function_call"},
                         {"call_id", call_id},
                         {"namespace", "ns"},
                         {"name", name},
                         {"arguments", "{}"}});
    input.push_back(Json{{"type", "function_call_output"}, {"call_id", call_id}, {"output", "ok"}});
  }
  const Json body = Json{
      {"model", "m"},
      {"input", std::move(input)},
      {"tools",
       Json::array({Json{{"type", "namespace"}, {"name", "ns"}, {"tools", std::move(tools)}}})}};
  for (auto _ : state) benchmark::DoNotOptimize(responses_request_to_chat(body, nullptr));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ResponsesRequestToChatScaled)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

}  // namespace
