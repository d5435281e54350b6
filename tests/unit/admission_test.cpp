/*
 * Tests `reserve_slot`, which makes one admission decision, and `acquire_admission`, which
 * reserves, sleeps and repeats until it is granted or fails. The base fixture supplies a manual
 * clock `clock_`, the rate state `state_` and its rate file. Injected sleep functions either move
 * the manual clock or block on the state's wake signal. The queue counters track waiting: `queued`
 * for live waiters, `canceled` for admissions that end without a grant, and `total_queue_ms` for
 * time waited. The threaded tests check the capacity limit, the single turn shared by model-less
 * waiters, and early wakes.
 */
#include "scheduler/admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"
#include "scheduler/throttle.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/rate_store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/waking_clock.hpp"

namespace pellorin::scheduler {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using Mode = main::AdmissionMode;
using pellorin::testing::eventually;
using pellorin::testing::locked;
using platform::CancelToken;
using platform::WakeReason;

class Admission : public testing::RateStoreTest {
 protected:
  telemetry::QueueCounters& counters() { return *state_->counters; }

  // Makes one decision, never canceled, at the manual clock's time. It returns the decision as
  // compact JSON, or the error text prefixed with "error: " so both kinds can be compared as
  // strings.
  std::string reserve(std::optional<std::string_view> model, std::uint64_t limit, Mode mode) {
    auto decision = reserve_slot(model, limit, *state_, mode, CancelToken::never(), clock_);
    return decision ? platform::to_compact(to_json(*decision)) : "error: " + decision.error();
  }

  // Sleeps by moving the manual clock to the deadline, and remembers each sleep's length.
  AdmissionSleep recorded_sleep() {
    // Ignores the wake signal, the seen count and the token. It records the wait, then moves the
    // manual clock to the deadline, so the next reservation sees the wait as over.
    return [this](Instant deadline, platform::WakeSignal&, std::uint64_t, const CancelToken&) {
      sleeps_.push_back(deadline - now());
      clock_.advance(deadline - now());
      return WakeReason::kDeadline;
    };
  }

  // A ceiling of 40 and a queue capacity of 1024 by default. Every sleep goes through
  // `recorded_sleep`, so each wait is recorded in `sleeps_`.
  std::expected<void, std::string> admit(std::optional<std::string_view> model, Mode mode,
                                         std::uint64_t limit = 40, std::uint64_t capacity = 1024) {
    return acquire_admission(model, limit, capacity, *state_, mode, CancelToken::never(), clock_,
                             recorded_sleep());
  }

  // The length of each sleep in order, cleared by the test that reads it.
  std::vector<Instant::duration> sleeps_;
};

TEST_F(Admission, ReservationAnswers) {
  // A first paced grant enters the start and saves it.
  EXPECT_EQ(reserve(std::nullopt, 40, Mode::kPaced),
            R"({"granted":true,"local_rpm_limit":40,"ok":true,"requests_last_minute":1,)"
            R"("retry_after_seconds":0})");
  // The saved checkpoint holds the one granted call at the clock's current time.
  EXPECT_EQ(testing::read_text_file(rate_file()),
            R"({"version":1,"written_at":1767225600.0,"calls":[1767225600.0],)"
            R"("cooldown_until":1767225600.0})");
  // The pacing clock holds the next one back, without saying why.
  clock_.advance(1s);
  EXPECT_EQ(reserve(std::nullopt, 40, Mode::kPaced),
            R"({"granted":false,"ok":true,"retry_after_seconds":0.55})");

  locked(state_->pacing)->models["m"] = {.until = now() + 12500ms, .failed_at = now()};
  // Uses the same instant as the paced refusal above. Responsive mode still refuses "m" for its
  // cooldown, and it grants "other" although pacing had just held a request back.
  EXPECT_EQ(reserve("m", 40, Mode::kResponsive),
            R"({"granted":false,"ok":true,"retry_after_seconds":12.5,)"
            R"("waiting_for":"model_cooldown"})");
  // Only the named model waits.
  EXPECT_EQ(reserve("other", 40, Mode::kResponsive),
            R"({"granted":true,"local_rpm_limit":40,"ok":true,"requests_last_minute":2,)"
            R"("retry_after_seconds":0})");
}

TEST_F(Admission, AdaptiveReservationWaitsForRequestsInFlight) {
  counters().active = 2;
  // Two requests in flight refuse the adaptive grant with a 0.25 s retry. The refusal also creates
  // the adaptive state with a concurrency of 2.
  EXPECT_EQ(reserve(std::nullopt, 40, Mode::kAdaptive),
            R"({"granted":false,"ok":true,"retry_after_seconds":0.25,"waiting_for":"in_flight"})");
  ASSERT_TRUE(locked(state_->pacing)->adaptive);
  EXPECT_EQ(locked(state_->pacing)->adaptive->concurrency, 2u);
  counters().active = 1;
  EXPECT_EQ(reserve(std::nullopt, 40, Mode::kAdaptive),
            R"({"granted":true,"local_rpm_limit":40,"ok":true,"requests_last_minute":1,)"
            R"("retry_after_seconds":0})");
  // A ceiling of 0 is an error in adaptive mode rather than an unlimited grant.
  EXPECT_EQ(reserve(std::nullopt, 0, Mode::kAdaptive),
            "error: Adaptive pacing requires a positive configured ceiling");
}

TEST_F(Admission, UnlimitedGrantWritesNoRateFile) {
  // 100 calls already in the window plus this grant make 101. The limit is reported as null
  // because unlimited mode counts but does not cap.
  locked(state_->pacing)->calls.assign(100, now());
  EXPECT_EQ(reserve(std::nullopt, 0, Mode::kUnlimited),
            R"({"granted":true,"local_rpm_limit":null,"ok":true,"requests_last_minute":101,)"
            R"("retry_after_seconds":0})");
  EXPECT_FALSE(std::filesystem::exists(rate_file()));
}

TEST_F(Admission, FailedSaveIsTheErrorAndTheStartStaysInMemory) {
  // A directory where the temporary file goes makes the save fail.
  std::filesystem::create_directory(dir_.str() + "/rate.tmp");
  // A failed save refuses the grant with the save's error.
  EXPECT_EQ(reserve(std::nullopt, 40, Mode::kPaced), "error: Cannot create rate checkpoint");
  // The call is still counted in memory even though it was never saved.
  EXPECT_EQ(locked(state_->pacing)->calls.size(), 1u);
  // The same error ends a full admission. It counts as canceled and leaves nothing queued.
  EXPECT_EQ(admit(std::nullopt, Mode::kResponsive),
            std::unexpected("Cannot create rate checkpoint"));
  EXPECT_EQ(counters().canceled, 1u);
  EXPECT_EQ(counters().queued, 0u);
}

TEST_F(Admission, ReservationAfterLoadingAStoreSavedAheadOfTheWallClock) {
  // rate.json written "in the future": its calls count as made at load, so the window is full.
  testing::TempDir dir;
  dir.write("rate.json",
            R"({"version":1,"written_at":1767229200.0,"calls":[1767229100.0,1767229150.0],)"
            R"("cooldown_until":1767229200.0})");
  auto loaded = load_rate_state(dir.str(), std::nullopt, nullptr, clock_);
  ASSERT_TRUE(loaded) << loaded.error();
  // With a ceiling of 2 and both loaded calls counted at load time, the window is full. The retry
  // is a whole minute.
  auto decision =
      reserve_slot(std::nullopt, 2, **loaded, Mode::kResponsive, CancelToken::never(), clock_);
  ASSERT_TRUE(decision);
  EXPECT_EQ(platform::to_compact(to_json(*decision)),
            R"({"granted":false,"ok":true,"retry_after_seconds":60.0})");
}

TEST_F(Admission, SleepsTheAnnouncedWaitAtMostAMinuteAtATime) {
  struct Case {
    const char* name;
    std::function<void(PacingState&, Instant)> set_up;
    std::vector<Instant::duration> sleeps;
  };
  // A 300 s cooldown is slept as five 60 s pieces, while the 12.5 s one fits in a single sleep.
  const Case cases[] = {
      {"model cooldown of 12.5 s",
       [](PacingState& p, Instant t) { p.models["m"] = {.until = t + 12500ms, .failed_at = t}; },
       {12500ms}},
      {"global cooldown of 300 s",
       [](PacingState& p, Instant t) { p.cooldown_until = t + 300s; },
       {60s, 60s, 60s, 60s, 60s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    {
      // The block releases the pacing lock before `admit` runs, since admission reads the same
      // state.
      auto pacing = locked(state_->pacing);
      *pacing = PacingState{};
      c.set_up(*pacing, now());
    }
    // Read before the admission, so only this case's wait is compared. The expected wait is the
    // sum of the sleeps floored to milliseconds: 12500 or 300000.
    const std::uint64_t queue_ms = counters().total_queue_ms;
    ASSERT_TRUE(admit("m", Mode::kResponsive));
    EXPECT_EQ(sleeps_, c.sleeps);
    Instant::duration slept{};
    for (auto sleep : c.sleeps) slept += sleep;
    EXPECT_EQ(
        counters().total_queue_ms - queue_ms,
        static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(slept).count()));
  }
  EXPECT_EQ(counters().queued, 0u);
  EXPECT_EQ(counters().canceled, 0u);
}

// A wake that lands while the reservation decides (another request recording or ending a
// cooldown) must end the sleep that follows, so the admission looks again at once.
TEST_F(Admission, AWakeDuringTheReservationEndsTheFollowingSleepAtOnce) {
  locked(state_->pacing)->models["m"] = {.until = now() + 30s, .failed_at = now()};
  // Lets a wake land on the state while the reservation decides. `noting_sleep` records why each
  // sleep ended.
  const testing::WakingClock clock(clock_, *state_);
  std::vector<WakeReason> sleeps;
  ASSERT_TRUE(acquire_admission("m", 40, 1024, *state_, Mode::kResponsive, CancelToken::never(),
                                clock, testing::noting_sleep(clock_, sleeps)));
  // One sleep, ended by a notification, although the model's cooldown runs for 30 s.
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0], WakeReason::kNotified);
}

TEST_F(Admission, GrantAddsTheWholeWaitedMilliseconds) {
  // A 1900 ms cooldown adds exactly 1900 to the queue time. The whole wait is counted, not whole
  // seconds.
  locked(state_->pacing)->cooldown_until = now() + 1900ms;
  ASSERT_TRUE(admit(std::nullopt, Mode::kPaced));
  EXPECT_EQ(counters().total_queue_ms, 1900u);
  EXPECT_EQ(counters().queued, 0u);
}

TEST_F(Admission, ZeroCapacityRefusesEveryAdmission) {
  // With no capacity the admission is refused at once and counts as canceled. No reservation is
  // made, so no rate file appears.
  EXPECT_EQ(admit(std::nullopt, Mode::kPaced, 40, 0),
            std::unexpected("Native request queue is full"));
  EXPECT_EQ(counters().queued, 0u);
  EXPECT_EQ(counters().canceled, 1u);
  EXPECT_FALSE(std::filesystem::exists(rate_file()));
}

TEST_F(Admission, ErrorsEndTheWaitCountedAsCanceled) {
  // The error ends the admission as canceled with the queue back at 0.
  EXPECT_EQ(admit(std::nullopt, Mode::kAdaptive, 0),
            std::unexpected("Adaptive pacing requires a positive configured ceiling"));
  EXPECT_EQ(counters().canceled, 1u);
  EXPECT_EQ(counters().queued, 0u);
  // The turn was let go: the next model-less admission gets it.
  EXPECT_FALSE(state_->admission_turn.is_locked());
  // Only succeeds because the failed admission released the turn.
  EXPECT_TRUE(admit(std::nullopt, Mode::kPaced));
}

// Real threads below: the sleeps block on the store's wake signal.
class AdmissionThreads : public Admission {
 protected:
  // Admits on a thread of its own with a token the test can fire; `done` is set when it ends.
  struct Waiter {
    // Fired by the test to make this waiter's admission return "Cancelled".
    CancelToken token;
    std::atomic<bool> done{false};
    std::expected<void, std::string> result;
    // Declared last, so it is destroyed first. The thread is therefore joined before the token and
    // result it uses are destroyed.
    std::jthread thread;
  };

  void start(Waiter& waiter, std::optional<std::string> model, std::uint64_t capacity,
             AdmissionSleep sleep) {
    // Captures `waiter` by reference. The waiter must outlive the thread, which the join on
    // destruction ensures within each test.
    waiter.thread = std::jthread([this, &waiter, model, capacity, sleep] {
      waiter.result = acquire_admission(model, 40, capacity, *state_, Mode::kResponsive,
                                        waiter.token, clock_, sleep);
      waiter.done = true;
    });
  }

  // Sleeps on the real wake signal (the deadline is far off in real time) and notes who slept.
  AdmissionSleep named_sleep(std::string name) {
    // Ignores the manual deadline and waits on the state's real signal for up to 20 s. It passes
    // `seen` so a notification sent after the reservation still ends the wait. The name is
    // recorded under a lock because several threads sleep at once.
    return [this, name](Instant, platform::WakeSignal& wake, std::uint64_t seen,
                        const CancelToken& token) {
      {
        std::lock_guard lock(sleepers_mutex_);
        sleepers_.push_back(name);
      }
      return wake.wait_until(std::chrono::steady_clock::now() + 20s, token, seen);
    };
  }

  // Returns a copy taken under the lock, so the caller can compare it while waiters keep running.
  std::vector<std::string> sleepers() {
    std::lock_guard lock(sleepers_mutex_);
    return sleepers_;
  }

  std::mutex sleepers_mutex_;
  std::vector<std::string> sleepers_;
};

TEST_F(AdmissionThreads, FullQueueRefusesAtOnceUntilAWaiterLeaves) {
  // A 300 s cooldown keeps every waiter asleep, and a capacity of 2 admits only two waiters at a
  // time.
  locked(state_->pacing)->cooldown_until = now() + 300s;
  Waiter first, second, third, fourth;
  start(first, "a", 2, named_sleep("first"));
  start(second, "b", 2, named_sleep("second"));
  ASSERT_TRUE(eventually([&] { return state_->wake.sleepers() == 2; }));
  start(third, "c", 2, named_sleep("third"));
  // The third waiter finishes without sleeping, because the queue is full.
  ASSERT_TRUE(eventually([&] { return third.done.load(); }));
  EXPECT_EQ(third.result, std::unexpected("Native request queue is full"));

  first.token.cancel();
  ASSERT_TRUE(eventually([&] { return first.done.load(); }));
  EXPECT_EQ(first.result, std::unexpected("Cancelled"));
  // The canceled first waiter freed a place, so the fourth waiter enters and sleeps. After this,
  // `queued` counts the second and fourth waiters, and `canceled` counts the third's refusal and
  // the first's cancel.
  start(fourth, "d", 2, named_sleep("fourth"));
  ASSERT_TRUE(eventually([&] { return state_->wake.sleepers() == 2; }));
  EXPECT_FALSE(fourth.done);
  EXPECT_EQ(counters().queued, 2u);
  EXPECT_EQ(counters().canceled, 2u);
  // Cancels the waiters still asleep. Otherwise each jthread's join at scope end would wait out
  // its 20 s sleep.
  second.token.cancel();
  fourth.token.cancel();
}

TEST_F(AdmissionThreads, AbandonedWaiterPassesTheTurnToTheNextModelLessWaiter) {
  // Waiters without a model share one turn. `a` holds it and sleeps, while `b` and `c` wait for
  // the turn without sleeping.
  locked(state_->pacing)->cooldown_until = now() + 300s;
  Waiter a, b, c;
  start(a, std::nullopt, 1024, named_sleep("a"));
  ASSERT_TRUE(eventually([&] { return state_->wake.sleepers() == 1; }));
  start(b, std::nullopt, 1024, named_sleep("b"));
  ASSERT_TRUE(eventually([&] { return state_->admission_turn.waiters() == 1; }));
  start(c, std::nullopt, 1024, named_sleep("c"));
  ASSERT_TRUE(eventually([&] { return state_->admission_turn.waiters() == 2; }));

  a.token.cancel();
  ASSERT_TRUE(eventually([&] { return a.done.load(); }));
  EXPECT_EQ(a.result, std::unexpected("Cancelled"));
  EXPECT_EQ(counters().canceled, 1u);
  // b, the next to arrive, now holds the turn and sleeps; c still waits behind it.
  ASSERT_TRUE(eventually([&] { return sleepers().size() == 2; }));
  // Only `a` and `b` have slept: `c` never held the turn while the cooldown lasted.
  EXPECT_EQ(sleepers(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(state_->admission_turn.waiters(), 1u);

  // The cooldown is lifted by a record that wakes the sleeper: b, then c, are granted.
  locked(state_->pacing)->cooldown_until.reset();
  state_->wake.notify_all();
  // After the cooldown is lifted, the woken `b` is granted. `c` then takes the turn and is granted
  // without sleeping, so the sleepers stay {"a", "b"}.
  ASSERT_TRUE(eventually([&] { return b.done && c.done; }));
  EXPECT_TRUE(b.result);
  EXPECT_TRUE(c.result);
  EXPECT_EQ(sleepers(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(counters().queued, 0u);
  EXPECT_EQ(counters().canceled, 1u);
}

TEST(AdmissionWake, ARecordedRateLimitWakesASleeperAtOnce) {
  testing::TempDir dir;
  auto loaded = load_rate_state(dir.str(), std::nullopt, nullptr);
  ASSERT_TRUE(loaded) << loaded.error();
  RateState& state = **loaded;
  // Uses the real clock and a 100 s model cooldown, so only a wake can end the sleep quickly.
  locked(state.pacing)->models["m"] = {.until = platform::system_clock().monotonic_now() + 100s,
                                       .failed_at = platform::system_clock().monotonic_now()};
  std::atomic<int> reservations{0};
  const AdmissionSleep counting = [&](Instant deadline, platform::WakeSignal& wake,
                                      std::uint64_t seen, const CancelToken& token) {
    // Counts sleeps, one for each reservation that was refused.
    ++reservations;
    return wake.wait_until(deadline, token, seen);
  };
  CancelToken token;
  std::jthread waiter([&] {
    (void)acquire_admission("m", 40, 1024, state, Mode::kResponsive, token,
                            platform::system_clock(), counting);
  });
  ASSERT_TRUE(eventually([&] { return state.wake.sleepers() == 1; }));
  const auto recorded = std::chrono::steady_clock::now();
  ASSERT_TRUE(record_rate_limit(state, 1, CancelToken::never()));
  // A second sleep means the woken waiter decided again. That happens within a second of the
  // record, well before the 100 s deadline.
  ASSERT_TRUE(eventually([&] { return reservations == 2; }));
  EXPECT_LT(std::chrono::steady_clock::now() - recorded, 1s);
  // Ends the waiter's second sleep so the jthread can join.
  token.cancel();
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::scheduler
