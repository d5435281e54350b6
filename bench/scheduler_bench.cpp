// The rate store's hot operations: a reservation on every upstream request, the scheduler lock
// passed between request threads, and the status snapshot on every status report.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "pacing/pacing_clock.hpp"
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

// Microseconds, the middle sample (sorts `samples`).
double median_us(std::vector<std::chrono::nanoseconds>& samples) {
  if (samples.empty()) return 0;
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return std::chrono::duration<double, std::micro>(*middle).count();
}

// The scheduler lock passed between request threads (the first argument), each granting in a loop
// with the section of an unlimited-mode grant (prune, enter the start; the start is dropped again
// so the window keeps its size) and, between grants, sleeping the second argument's microseconds
// as a request thread waits for its upstream (0: the threads only contend). Per grant:
// - wait: from asking for the lock until holding it;
// - hold: how long the lock belonged to this grant, from when it was handed over (the previous
//   holder's release, or the request when the lock was free) to its release, so a hand-off that
//   has to wake a sleeping thread shows here;
// - handoff: the part of the hold before the new holder runs.
void BM_SchedulerLockHandOff(benchmark::State& bench) {
  using Clock = std::chrono::steady_clock;
  constexpr int kGrantsPerThread = 512;
  const int threads = static_cast<int>(bench.range(0));
  const std::chrono::microseconds work(bench.range(1));
  BenchStore store;
  store.state().pacing.try_lock().value()->calls.assign(38, Clock::now());
  Clock::time_point last_release{};  // written and read only under the scheduler lock
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::chrono::nanoseconds> holds;
  std::vector<std::chrono::nanoseconds> handoffs;
  struct Samples {
    std::vector<std::chrono::nanoseconds> wait, hold, handoff;
  };

  for (auto _ : bench) {
    std::vector<Samples> samples(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    std::latch start(
        threads);  // all contend from the first grant, none runs alone while others start
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, mine = &samples[static_cast<std::size_t>(t)]] {
        mine->wait.reserve(kGrantsPerThread);
        mine->hold.reserve(kGrantsPerThread);
        mine->handoff.reserve(kGrantsPerThread);
        start.arrive_and_wait();
        for (int i = 0; i < kGrantsPerThread; ++i) {
          const Clock::time_point asked = Clock::now();
          Clock::time_point held;
          Clock::time_point handed;
          Clock::time_point released;
          {
            auto pacing = store.state().pacing.lock(CancelToken::never());
            held = Clock::now();
            handed = std::max(asked, last_release);
            scheduler::prune_request_window(**pacing, held);
            (*pacing)->calls.push_back(held);
            (*pacing)->calls.pop_back();
            released = Clock::now();
            last_release = released;
          }
          mine->wait.push_back(held - asked);
          mine->hold.push_back(released - handed);
          mine->handoff.push_back(held - handed);
          if (work.count() > 0) std::this_thread::sleep_for(work);
        }
      });
    }
    for (auto& worker : workers) worker.join();
    for (Samples& one : samples) {
      waits.insert(waits.end(), one.wait.begin(), one.wait.end());
      holds.insert(holds.end(), one.hold.begin(), one.hold.end());
      handoffs.insert(handoffs.end(), one.handoff.begin(), one.handoff.end());
    }
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(waits.size()));
  bench.counters["wait_p50_us"] = median_us(waits);
  bench.counters["hold_p50_us"] = median_us(holds);
  bench.counters["handoff_p50_us"] = median_us(handoffs);
}
BENCHMARK(BM_SchedulerLockHandOff)
    ->ArgsProduct({{1, 16, 64}, {0, 1000}})
    ->ArgNames({"threads", "work_us"})
    ->Iterations(8)
    ->UseRealTime();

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
