// The first half of a completion attempt without the dispatcher: a 20-message chat request
// without images for a configured NVIDIA model with options, no pool. It loads the registry
// snapshot (unchanged file: a stat), resolves the profile, checks the body, resolves the model,
// lays its options under one copy of the body, applies the image policy (no catalog, no
// observation read) and builds the one candidate connection.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "accounts/accounts_file.hpp"
#include "main/attempt_preparation.hpp"
#include "main/router_state.hpp"
#include "platform/json.hpp"

namespace {

using pellorin::platform::Json;
namespace main_ = pellorin::main;
namespace platform = pellorin::platform;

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
  char pattern[] = "/tmp/pellorin-attempt-bench-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  ::setenv("PELLORIN_BENCH_KEY", "bench-key", 1);
  const std::string registry_path = dir + "/registry.json";
  {
    std::FILE* file = std::fopen(registry_path.c_str(), "w");
    const std::string text = platform::to_compact(registry());
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  main_::ServerOptions options;
  options.config_path = registry_path;
  options.state_dir = dir + "/state";
  std::filesystem::create_directories(options.state_dir);
  options.router_key = platform::SecretString("bench-router-key-bench-router-key-0123");
  options.upstream_url = "http://127.0.0.1:9/v1";
  auto accounts = pellorin::accounts::load_accounts_file(options.state_dir, std::nullopt).value();
  {
    const main_::RequestContext context{
        {{"user-agent", "bench"}, {"content-type", "application/json"}},
        twenty_message_chat(),
        main_::init_router_state(std::move(options), accounts.rate_store, accounts.accounts)
            .value(),
        "chat/completions"};
    for (auto _ : state) {
      auto prepared = main_::prepare_completion_attempt(context);
      if (!prepared) state.SkipWithError("the attempt was refused");
      benchmark::DoNotOptimize(prepared);
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PrepareChatAttempt)->Unit(benchmark::kMicrosecond);

}  // namespace
