// The first half of a completion attempt without the dispatcher: a 20-message chat request
// without images for a configured NVIDIA model with options, no pool. It loads the registry
// snapshot (unchanged file: a stat) and resolves the profile as the intake plans the request,
// then checks the body, resolves the model, lays its options under the body, applies
// the image policy (no catalog, no observation read) and builds the one candidate connection.
// The body the attempt takes is copied in outside the timing.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_router.hpp"
#include "main/attempt/attempt_preparation.hpp"
#include "main/request/request_plan.hpp"
#include "main/state/router_state.hpp"
#include "platform/json.hpp"

namespace {

using pellorin::platform::Json;
namespace main_ = pellorin::main;
namespace platform = pellorin::platform;
namespace scheduler = pellorin::scheduler;

Json registry() {
  return {
      {"requests_per_minute", 38},
      {"active_profile", "nv"},
      {"profiles",
       {{"nv",
         {{"provider", "nvidia"},
          {"account_id", "bench"},
          {"api_key_env", "PELLORIN_BENCH_KEY"}}}}},
      {"models",
       {{"m",
         {{"connection_profile", "nv"},
          {"kind", "chat"},
          {"options", {{"temperature", 0.2}, {"chat_template_kwargs", {{"thinking", true}}}}},
          {"provider_limits", {{"output_tokens", 4096}}}}}}},
      {"routing", {{"admission_mode", "responsive"}}},
  };
}

Json twenty_message_chat() {
  Json messages = Json::array();
  for (int i = 0; i < 20; ++i) {
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"},
                        {"content", "message " + std::to_string(i) +
                                        " with a sentence or two of ordinary text in it, as agents "
                                        "send when they talk about code."}});
  }
  return {{"model", "m"}, {"messages", std::move(messages)}, {"stream", true}};
}

void BM_PrepareChatAttempt(benchmark::State& state) {
  const pellorin::bench::BenchStateDir dir(registry(), "http://127.0.0.1:9/v1");
  {
    const Json body = twenty_message_chat();
    main_::RequestContext context{
        .headers = {{"user-agent", "bench"}, {"content-type", "application/json"}},
        .body = Json(),
        .state = dir.state(),
        .endpoint = scheduler::OperationKind::kChat,
        .cancel = platform::CancelToken::never(),
        .plan = nullptr};
    for (auto _ : state) {
      // The intake's plan and the attempt's preparation: what a request costs before dispatch.
      auto plan = main_::plan_request(*dir.state(), context.headers, context.cancel);
      if (!plan) state.SkipWithError("the request could not be planned");
      context.plan = plan ? *plan : nullptr;
      // The attempt takes the body, as it takes the one the intake parsed.
      state.PauseTiming();
      context.body = body;
      state.ResumeTiming();
      auto prepared = main_::prepare_completion_attempt(context);
      if (!prepared) state.SkipWithError("the attempt was refused");
      benchmark::DoNotOptimize(prepared);
    }
  }
}
BENCHMARK(BM_PrepareChatAttempt)->Unit(benchmark::kMicrosecond);

}  // namespace
