// The rate store's hot operations: a reservation on every upstream request and the status
// snapshot on every status report.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pacing/rate_state.hpp"
#include "pacing/status_snapshot.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "scheduler/admission.hpp"

namespace {

using namespace std::chrono_literals;
using pellorin::main::AdmissionMode;
using pellorin::platform::CancelToken;
namespace scheduler = pellorin::scheduler;

// A store in a fresh directory under the system's temporary directory, removed at the end.
class BenchStore {
 public:
  BenchStore() {
    char pattern[] = "/tmp/pellorin-bench-XXXXXX";
    dir_ = mkdtemp(pattern);
    state_ = scheduler::load_rate_state(dir_, std::nullopt, nullptr).value();
  }
  ~BenchStore() { std::filesystem::remove_all(dir_); }
  scheduler::RateState& state() { return *state_; }

 private:
  std::string dir_;
  scheduler::RateStatePtr state_;
};

// Unlimited mode with 38 starts in the window: the grant appends, and the start is dropped again
// so the window stays at 38 (no save in this mode).
void BM_ReserveSlotUnlimited(benchmark::State& bench) {
  BenchStore store;
  const auto now = std::chrono::steady_clock::now();
  store.state().pacing.try_lock().value()->calls.assign(38, now);
  for (auto _ : bench) {
    auto decision = scheduler::reserve_slot(std::nullopt, 38, store.state(),
                                            AdmissionMode::kUnlimited, CancelToken::never());
    benchmark::DoNotOptimize(decision);
    store.state().pacing.try_lock().value()->calls.pop_back();
  }
}
BENCHMARK(BM_ReserveSlotUnlimited);

// Paced mode, limit 40, the window emptied between reservations so each is granted: every grant
// saves rate.json (write, flush to disk, rename).
void BM_ReserveSlotPacedWithSave(benchmark::State& bench) {
  BenchStore store;
  for (auto _ : bench) {
    auto decision = scheduler::reserve_slot("m", 40, store.state(), AdmissionMode::kPaced,
                                            CancelToken::never());
    benchmark::DoNotOptimize(decision);
    bench.PauseTiming();
    store.state().pacing.try_lock().value()->calls.clear();
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_ReserveSlotPacedWithSave)->UseRealTime();

void BM_StatusSnapshotTwentyCooldowns(benchmark::State& bench) {
  BenchStore store;
  {
    auto pacing = store.state().pacing.try_lock().value();
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      pacing->models["vendor/model-" + std::to_string(i)] = {
          .until = now + 1h, .failed_at = now, .failures = 3};
    }
  }
  for (auto _ : bench) {
    auto snapshot =
        scheduler::status_snapshot(40, store.state(), AdmissionMode::kPaced, CancelToken::never());
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_StatusSnapshotTwentyCooldowns);

}  // namespace
