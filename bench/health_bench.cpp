// The cost of recording a delivered reply, which runs after every successful chat reply: on a
// compatible connection it is only the compare against the last provider failure; on NVIDIA chat
// completions it also marks the model available, which rewrites model-recovery.json.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "main/observe/provider_observations.hpp"
#include "model_rotation/recovery_state.hpp"

namespace {

namespace config = pellorin::config;
namespace main_ = pellorin::main;
namespace platform = pellorin::platform;
namespace scheduler = pellorin::scheduler;
using platform::Json;

// A router state on a scratch state directory, holding a failure of another account that every
// success must compare against but never clears.
struct Scratch {
  explicit Scratch(config::ProviderKind kind) {
    char name[] = "/tmp/pellorin-health-bench-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    dir = name;
    auto recovery = pellorin::model_rotation::load_model_recovery_store(dir);
    if (recovery) state.recovery = *recovery;
    used.provider_kind = kind;
    used.profile_name = "bench";
    used.account_id = "acct-bench";
    config::ProfileConnection other;
    other.provider_kind = config::ProviderKind::kCompatible;
    other.profile_name = used.profile_name;
    other.account_id = "acct-other";
    static_cast<void>(main_::record_provider_failure(
        Json{{"code", "model_unavailable"}, {"http_status", 503}}.get<Json::object_t>(), state,
        other, kModel, scheduler::OperationKind::kChat, platform::CancelToken::never()));
  }
  ~Scratch() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  static constexpr const char* kModel = "vendor/model-large";
  std::string dir;
  main_::RouterState state;
  config::ProfileConnection used;
};

void record_success(benchmark::State& bench, config::ProviderKind kind) {
  Scratch scratch(kind);
  if (!scratch.state.recovery) {
    bench.SkipWithError("cannot open the scratch state directory");
    return;
  }
  const auto cancel = platform::CancelToken::never();
  for (auto _ : bench) {
    main_::record_provider_success(platform::system_clock().monotonic_now(), scratch.state,
                                   scratch.used, Scratch::kModel, scheduler::OperationKind::kChat,
                                   cancel);
  }
  if (!scratch.state.last_provider_error.try_lock().value()->record) {
    bench.SkipWithError("the other account's failure was cleared");
  }
  if (scratch.state.recovery->persistence_error.lock()->has_value()) {
    bench.SkipWithError("model-recovery.json could not be written");
  }
}

void BM_RecordSuccessCompatible(benchmark::State& bench) {
  record_success(bench, config::ProviderKind::kCompatible);
}
BENCHMARK(BM_RecordSuccessCompatible);

void BM_RecordSuccessNvidiaWithFileWrite(benchmark::State& bench) {
  record_success(bench, config::ProviderKind::kNvidia);
}
BENCHMARK(BM_RecordSuccessNvidiaWithFileWrite);

}  // namespace
