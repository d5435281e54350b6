// A coding agent's whole chat reply (reasoning, text and a custom tool call) adapted for its
// Responses client: parse, convert, restore the tool identities, serialise. Beside it, the parse
// and compact serialisation of the same body, which any reply that is not passed on byte for byte
// pays anyway; the adaptation should cost at most twice that.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "responses_protocol/reply_adaptation.hpp"

namespace {

using pellorin::platform::HttpReply;
using namespace pellorin::responses_protocol;

constexpr const char* kAgentTurnCompletion =
    R"({"id":"chatcmpl-7","object":"chat.completion","created":1700000000,)"
    R"("model":"upstream-model","choices":[{"index":0,"finish_reason":"tool_calls",)"
    R"("message":{"role":"assistant","reasoning_content":"Plan: patch it",)"
    R"("content":"I will patch — now","tool_calls":[{"id":"call_9","type":"function",)"
    R"("function":{"name":"gfd_6e244246ab8601729bf354387e75f5b64dccf4b92c955d221e5d02f075d4",)"
    R"("arguments":"{\"input\":\"*** Begin Patch\"}"}}]}}],)"
    R"("usage":{"prompt_tokens":1200,"completion_tokens":40,"total_tokens":1240,)"
    R"("prompt_tokens_details":{"cached_tokens":1024},)"
    R"("completion_tokens_details":{"reasoning_tokens":12}}})";

// The agent turn's wire names: its custom tool and its two namespaced tools.
ToolWireMap agent_turn_tools() {
  ToolWireMap tools;
  (void)map_tool_wire_names(tools, "", "apply_patch", ToolKind::kCustom);
  (void)map_tool_wire_names(tools, "mcp__files", "read_file", ToolKind::kFunction);
  (void)map_tool_wire_names(tools, "mcp__files", "list_dir", ToolKind::kFunction);
  return tools;
}

ReplayKey bench_key() {
  return derive_replay_key(
      "router-api-key", "sk-local",
      {"compatible", "chat_completions", "http://127.0.0.1:8000/v1", "local", "agent-model"});
}

void BM_ParseAndSerialiseAgentTurnCompletion(benchmark::State& state) {
  const std::string text = kAgentTurnCompletion;
  for (auto _ : state) {
    auto parsed = pellorin::platform::parse_json(text);
    benchmark::DoNotOptimize(pellorin::platform::to_compact(*parsed));
  }
}
BENCHMARK(BM_ParseAndSerialiseAgentTurnCompletion);

// Each run hands over what the handler would: the router reply with its headers, the model text,
// the request's tool names and its key.
void BM_AdaptWholeAgentTurnReply(benchmark::State& state) {
  const std::string text = kAgentTurnCompletion;
  const ToolWireMap tools = agent_turn_tools();
  const ReplayKey key = bench_key();
  for (auto _ : state) {
    HttpReply reply = HttpReply::json(200, text);
    reply.headers.add("x-router-model", "upstream-model");
    HttpReply adapted = adapt_router_reply(std::move(reply), "agent-model", tools, false, key,
                                           pellorin::platform::CancelToken());
    if (adapted.status != 200) {
      state.SkipWithError("the reply did not convert");
      break;
    }
    benchmark::DoNotOptimize(adapted);
  }
}
BENCHMARK(BM_AdaptWholeAgentTurnReply);

}  // namespace
