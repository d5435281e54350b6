// Adapting a large agent request to each chat dialect before it goes upstream, and normalising the
// events of a long chat-completions stream, which the relay does for every such stream whatever
// the dialect. Both run on every request of a chat profile, so a copy of the body or of each event
// shows up directly in the router's overhead.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "chat_dialect.hpp"
#include "completion.hpp"
#include "platform/json.hpp"
#include "provider_protocols/dialect_events.hpp"

namespace {

using pellorin::chat_dialect::ChatDialect;
using pellorin::chat_dialect::OutputTokenField;
using pellorin::platform::Json;

constexpr int kStreamChunks = 3000;

// About 1 MB: a developer instruction, then a long history of user turns, assistant turns with
// reasoning and tool calls, and tool results, as a coding agent sends after a while.
Json large_agent_request() {
  Json messages = Json::array();
  messages.push_back(Json{{"role", "developer"}, {"content", std::string(4000, 'i')}});
  const std::string file_text(4200, 'x');
  for (int turn = 0; turn < 220; ++turn) {
    messages.push_back(Json{{"role", "user"}, {"content", "step " + std::to_string(turn)}});
    messages.push_back(
        Json{{"role", "assistant"},
             {"content", "Reading the file."},
             {"reasoning_content", "weighing option " + std::to_string(turn) + " of the plan"},
             {"tool_calls",
              Json::array({Json{{"id", "call_" + std::to_string(turn)},
                                {"type", "function"},
                                {"function", Json{{"name", "read_file"},
                                                  {"arguments", R"({"path":"/src/a.cpp"})"}}}}})}});
    messages.push_back(Json{{"role", "tool"},
                            {"tool_call_id", "call_" + std::to_string(turn)},
                            {"content", file_text}});
  }
  Json tools = Json::array();
  for (int i = 0; i < 20; ++i) {
    tools.push_back(Json{
        {"type", "function"},
        {"function",
         Json{{"name", "tool_" + std::to_string(i)},
              {"parameters",
               Json{{"type", "object"}, {"properties", Json{{"path", {{"type", "string"}}}}}}}}}});
  }
  return Json{{"model", "m"},   {"max_tokens", 8192},        {"messages", std::move(messages)},
              {"stream", true}, {"tools", std::move(tools)}, {"reasoning_effort", "high"}};
}

void BM_PrepareDialectRequest(benchmark::State& state, ChatDialect dialect) {
  const Json request = large_agent_request();
  state.counters["body_bytes"] =
      static_cast<double>(pellorin::platform::to_compact(request).size());
  for (auto _ : state) {
    state.PauseTiming();
    Json body = request;
    state.ResumeTiming();
    auto prepared = pellorin::chat_dialect::prepare_dialect_request(
        body, OutputTokenField::kMaxCompletionTokens, dialect);
    if (!prepared) {
      state.SkipWithError(prepared.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK_CAPTURE(BM_PrepareDialectRequest, standard, ChatDialect::kStandard)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PrepareDialectRequest, cerebras, ChatDialect::kCerebras)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PrepareDialectRequest, cohere, ChatDialect::kCohere)
    ->Unit(benchmark::kMicrosecond);

// The raw events of a long stream as the tracker hands them over: reasoning, answer text with some
// non-ASCII, a keep-alive comment now and then, and the terminal marker. `reasoning_key` is
// "reasoning" for a server that needs its chunks rewritten and "reasoning_content" otherwise.
pellorin::completion::SseEvents stream_events(const std::string& reasoning_key) {
  const std::string head = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk",)"
                           R"("created":1700000000,"model":"m","choices":[{"index":0,"delta":)";
  pellorin::completion::SseEvents events;
  for (int i = 0; i < kStreamChunks; ++i) {
    if (i % 100 == 0) events.emplace_back(": keep-alive\n\n");
    if (i < kStreamChunks / 4) {
      events.push_back(head + "{\"" + reasoning_key + "\":\"weighing option " + std::to_string(i) +
                       " of the plan\"},\"finish_reason\":null}]}\n\n");
    } else {
      events.push_back(head + R"({"content":"token )" + std::to_string(i) +
                       R"( naïve — ok "},"finish_reason":null}]})" + "\n\n");
    }
  }
  events.emplace_back("data: [DONE]\n\n");
  return events;
}

void BM_RewriteChatEvents(benchmark::State& state, ChatDialect dialect,
                          const std::string& reasoning_key) {
  const pellorin::completion::SseEvents events = stream_events(reasoning_key);
  for (auto _ : state) {
    state.PauseTiming();
    pellorin::completion::SseEvents batch = events;
    state.ResumeTiming();
    auto rewritten =
        pellorin::provider_protocols::rewrite_cerebras_events(std::move(batch), dialect);
    if (!rewritten) {
      state.SkipWithError(rewritten.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(rewritten);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK_CAPTURE(BM_RewriteChatEvents, standard_unchanged, ChatDialect::kStandard,
                  std::string("reasoning_content"))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RewriteChatEvents, cerebras_reasoning, ChatDialect::kCerebras,
                  std::string("reasoning"))
    ->Unit(benchmark::kMicrosecond);

}  // namespace
