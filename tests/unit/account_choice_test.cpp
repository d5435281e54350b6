/*
 * Tests how dispatch_upstream and Dispatcher choose among account connections and how admission
 * waits end. Each test builds a Dispatcher over a registry in "responsive" or "adaptive" admission
 * mode, aimed at a FakeUpstream that answers every request 200 "{}". It loads the account's rate
 * store through main::load_account_state, seeds a cooldown or throttle on it, then dispatches and
 * checks which profile answered, the sleeps recorded, the counters and the telemetry records. An
 * injected ManualClock and AdmissionSleep let long waits finish without real time passing.
 * CandidateScore's comparison is tested on its own.
 */
#include "scheduler/account_choice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "scheduler/account_state.hpp"
#include "scheduler/dispatch_loop.hpp"
#include "scheduler/throttle.hpp"
#include "support/dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/waking_clock.hpp"

namespace pellorin::scheduler {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;
using telemetry::AttemptOutcome;
using testing::dispatch_registry;
using testing::Dispatcher;
using testing::eventually;
using testing::FakeUpstream;
using testing::locked;
using testing::parse_fixture;

// The registry of the dispatch tests with `mode` as routing.admission_mode.
std::string registry(std::string_view mode, std::string_view extra = "") {
  // Splices the mode into a JSON member, so "adaptive" gives "admission_mode": "adaptive"; `extra`
  // is passed through unchanged.
  return dispatch_registry(R"("admission_mode": ")" + std::string(mode) + "\"", extra);
}

const Json kChat = parse_fixture(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");

class AccountChoice : public ::testing::Test {
 protected:
  // One rule with a default-constructed match, so every request the upstream receives gets status
  // 200 and body "{}".
  void SetUp() override { upstream_.add_rule({{}, testing::Reply{200, {}, "{}"}}); }

  // The profile that answered a dispatch on `candidates`, or "" when it failed.
  std::string served_by(Dispatcher& dispatcher,
                        const std::vector<config::ProfileConnection>& candidates,
                        std::optional<std::string> affinity_key = std::nullopt,
                        const platform::Clock& clock = platform::system_clock(),
                        const AdmissionSleep* sleep = nullptr) {
    // One chat dispatch of kChat that is never cancelled; `sleep` stays null unless a test passes
    // one, and `clock` defaults to the system clock.
    auto reply = dispatch_upstream(DispatchRequest{.candidates = candidates,
                                                   .site = dispatcher.site(),
                                                   .registry = dispatcher.snapshot().view,
                                                   .operation = OperationKind::kChat,
                                                   .body = &kChat,
                                                   .affinity_key = std::move(affinity_key),
                                                   .cancel = platform::CancelToken::never(),
                                                   .clock = &clock,
                                                   .sleep = sleep});
    // On failure the error reply's body goes into the test output, so the reason is visible.
    EXPECT_TRUE(reply) << (reply ? "" : platform::to_compact(reply.error().reply.body));
    return reply ? reply->connection.profile_name : "";
  }

  RateStatePtr account(Dispatcher& dispatcher, const config::ProfileConnection& connection,
                       const platform::Clock& clock = platform::system_clock()) {
    // Loads or finds the connection's rate store with the given clock; on failure the EXPECT fails
    // and null is returned, which callers check before use.
    auto store = main::load_account_state(dispatcher.site(), connection,
                                          platform::CancelToken::never(), clock);
    EXPECT_TRUE(store);
    return store.value_or(nullptr);
  }

  // The connection's account under a global cooldown of `seconds` from now on `clock`.
  RateStatePtr cooling_account(Dispatcher& dispatcher, const config::ProfileConnection& connection,
                               double seconds, const platform::Clock& clock) {
    RateStatePtr store = account(dispatcher, connection, clock);
    if (store) {
      // The cooldown is recorded on the same clock the dispatch reads, so a ManualClock's advances
      // count against it.
      EXPECT_TRUE(record_rate_limit(*store, seconds, platform::CancelToken::never(), clock));
    }
    return store;
  }

  FakeUpstream upstream_;
};

TEST_F(AccountChoice, TiesGoToTheProfilePickedLessOften) {
  Dispatcher dispatcher(registry("responsive"), upstream_.url());
  const auto pool = dispatcher.connections({"nv-a", "nv-b"});
  // Both connections start with equal scores, so nv-a, first in the pool, wins the tie. Its pick
  // count then makes nv-b the lesser-picked one, and the uses map shows nv-a picked exactly once.
  EXPECT_EQ(served_by(dispatcher, pool), "nv-a");
  EXPECT_EQ(served_by(dispatcher, pool), "nv-b");
  EXPECT_EQ(locked(dispatcher.shared().connection_uses)->at("nv-a"), 1u);
}

TEST_F(AccountChoice, PinnedSessionGoesToItsProfileAndASuccessPinsIt) {
  Dispatcher dispatcher(registry("responsive"), upstream_.url());
  const auto pool = dispatcher.connections({"nv-a", "nv-b", "nv-c"});
  dispatcher.shared().session_affinity.store("session-1", "nv-c");
  // session-1 is pinned to nv-c beforehand, so it passes over nv-a and nv-b.
  EXPECT_EQ(served_by(dispatcher, pool, "session-1"), "nv-c");
  // An unpinned session's success pins it to the profile that answered.
  EXPECT_EQ(served_by(dispatcher, pool, "session-2"), "nv-a");
  EXPECT_EQ(dispatcher.shared().session_affinity.lookup("session-2"), "nv-a");
}

TEST_F(AccountChoice, ModelCoolingDownOnOneAccountSendsTheRequestToTheOther) {
  Dispatcher dispatcher(registry("adaptive"), upstream_.url());
  const auto pool = dispatcher.connections({"nv-a", "nv-b"});
  RateStatePtr a = account(dispatcher, pool[0]);
  ASSERT_TRUE(a);
  // A model-scoped throttle on nv-a's account for model "m"; in adaptive mode that cooldown steers
  // the request to nv-b.
  auto throttled = record_throttle(100.0, 40, ScopeHint::kModelLimit, *a, "m", 60, 900,
                                   platform::CancelToken::never());
  ASSERT_TRUE(throttled) << throttled.error();
  EXPECT_EQ(served_by(dispatcher, pool), "nv-b");

  // Without a model label (paced admission) the model's cooldown is not consulted.
  Dispatcher paced(registry("responsive"), upstream_.url());
  const auto paced_pool = paced.connections({"nv-a", "nv-b"});
  RateStatePtr paced_a = account(paced, paced_pool[0]);
  ASSERT_TRUE(record_throttle(100.0, 40, ScopeHint::kModelLimit, *paced_a, "m", 60, 900,
                              platform::CancelToken::never()));
  // In responsive mode the same throttle leaves nv-a the first choice.
  EXPECT_EQ(served_by(paced, paced_pool), "nv-a");
}

TEST_F(AccountChoice, LongReservationWaitSleepsAtMostAMinuteThenChoosesAgain) {
  Dispatcher dispatcher(registry("responsive"), upstream_.url());
  const auto pool = dispatcher.connections({"nv-a"});
  platform::ManualClock clock;
  // A 75 s global cooldown on the only account, on the manual clock.
  ASSERT_TRUE(cooling_account(dispatcher, pool[0], 75, clock));

  std::vector<Instant::duration> sleeps;
  // Records each requested wait, jumps the clock to its deadline and reports kDeadline, so no real
  // time passes.
  const AdmissionSleep sleep = [&](Instant deadline, platform::WakeSignal&, std::uint64_t,
                                   const platform::CancelToken&) {
    sleeps.push_back(deadline - clock.monotonic_now());
    clock.advance(deadline - clock.monotonic_now());
    return platform::WakeReason::kDeadline;
  };
  EXPECT_EQ(served_by(dispatcher, pool, std::nullopt, clock, &sleep), "nv-a");
  ASSERT_EQ(sleeps.size(), 2u);
  // The 75 s are slept as a 60 s sleep capped at one minute, then a fresh choice sees 15 s left
  // and sleeps that.
  EXPECT_EQ(sleeps[0], Instant::duration(60s));
  EXPECT_EQ(sleeps[1], Instant::duration(15s));
}

// NVIDIA accounts reserve without the admission queue; there too a wake that lands while the
// reservation decides must end the sleep that follows.
TEST_F(AccountChoice, AWakeDuringTheReservationEndsTheFollowingSleepAtOnce) {
  Dispatcher dispatcher(registry("responsive"), upstream_.url());
  const auto pool = dispatcher.connections({"nv-a"});
  platform::ManualClock time;
  RateStatePtr a = cooling_account(dispatcher, pool[0], 30, time);
  ASSERT_TRUE(a);
  // WakingClock wakes the store's sleepers each time it is read while the pacing lock is held,
  // that is during the reservation; noting_sleep then reports whether the sleep would see that
  // wake.
  const testing::WakingClock clock(time, *a);
  std::vector<platform::WakeReason> sleeps;
  const AdmissionSleep sleep = testing::noting_sleep(time, sleeps);
  EXPECT_EQ(served_by(dispatcher, pool, std::nullopt, clock, &sleep), "nv-a");
  ASSERT_EQ(sleeps.size(), 1u);
  // kNotified shows the wake made during the reservation came after `seen`, so the sleep ended at
  // once instead of waiting for the 30 s deadline.
  EXPECT_EQ(sleeps[0], platform::WakeReason::kNotified);
}

TEST_F(AccountChoice, SuccessEndsAModelCooldownRecordedBeforeTheSendOnly) {
  platform::ManualClock clock;
  // Runs twice on one clock: the cooldown's end lies 1 s before now, or 1 h after it.
  for (const bool recorded_after_send : {false, true}) {
    SCOPED_TRACE(recorded_after_send);
    Dispatcher dispatcher(registry("adaptive"), upstream_.url());
    const auto pool = dispatcher.connections({"nv-a"});
    RateStatePtr a = account(dispatcher, pool[0], clock);
    ASSERT_TRUE(a);
    {
      // An ended cooldown, whose throttle came before the request or (as if another request
      // failed while this one was upstream) after it was sent.
      auto pacing = locked(a->pacing);
      pacing->models["m"] = ModelCooldown{
          clock.monotonic_now(), clock.monotonic_now() + (recorded_after_send ? 1h : -1s), 1};
    }
    EXPECT_EQ(served_by(dispatcher, pool, std::nullopt, clock), "nv-a");
    const Json saved = parse_fixture(testing::read_text_file(a->rate_file));
    // After the success the cooldown is gone from memory and from the saved rate file only in the
    // first run; in the second it stays in both.
    EXPECT_EQ(locked(a->pacing)->models.contains("m"), recorded_after_send);
    EXPECT_EQ(saved.contains("models"), recorded_after_send) << saved;
  }
}

TEST_F(AccountChoice, FullNativeQueueRefusesAtOnceAndACanceledWaitGivesEverythingBack) {
  Dispatcher dispatcher(registry("responsive", R"(, "router": {"queue_capacity": 1})"),
                        upstream_.url());
  const auto a = dispatcher.connections({"nv-a"});
  RateStatePtr store = account(dispatcher, a[0]);
  ASSERT_TRUE(store);
  // An hour-long rate limit makes the first dispatch wait, holding the queue's single slot.
  ASSERT_TRUE(record_rate_limit(*store, 3600, platform::CancelToken::never()));

  platform::CancelToken token;
  auto waiting = std::async(std::launch::async, [&] {
    return dispatcher.dispatch(a, OperationKind::kChat, kChat, nullptr, token);
  });
  // Waits until the first dispatch sleeps on the store's wake, so it holds the slot before the
  // second dispatch is tried.
  ASSERT_TRUE(eventually([&] { return store->wake.sleepers() == 1; }));

  // nv-b has no cooldown, yet with the one slot taken it is refused at once with 503.
  auto refused = dispatcher.dispatch(dispatcher.connections({"nv-b"}), OperationKind::kChat, kChat);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503u);
  EXPECT_EQ(refused.error().body["error"]["code"], "scheduler_unavailable");
  EXPECT_EQ(refused.error().body["error"]["message"], "Native request queue is full");

  // Cancelling ends the waiting dispatch with an error and brings the queue depth back to 0.
  token.cancel();
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(dispatcher.shared().queue_depth->load(), 0u);
  const auto records = dispatcher.records();
  // Two records, the second being the cancelled wait, marked canceled at the queued stage.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].outcome, AttemptOutcome::kCanceled);
  EXPECT_EQ(records[1].cancellation_stage, telemetry::CancellationStage::kQueued);
  // Neither the NVIDIA admission lock nor the queue slot outlived the canceled wait.
  EXPECT_EQ(served_by(dispatcher, dispatcher.connections({"nv-b"})), "nv-b");
  // Only the final nv-b dispatch reached the upstream.
  EXPECT_TRUE(upstream_.requests().size() == 1u);
}

TEST_F(AccountChoice, CanceledAdmissionWaitLeavesTheEndpointCountersAsTheyWere) {
  Dispatcher dispatcher(registry("responsive"), upstream_.url());
  const auto compat = dispatcher.connections({"compat"});
  RateStatePtr store = account(dispatcher, compat[0]);
  ASSERT_TRUE(store);
  ASSERT_TRUE(record_rate_limit(*store, 3600, platform::CancelToken::never()));

  platform::CancelToken token;
  auto waiting = std::async(std::launch::async, [&] {
    return dispatcher.dispatch(compat, OperationKind::kChat, kChat, nullptr, token);
  });
  // The waiting request shows in the store's queued counter.
  ASSERT_TRUE(eventually([&] { return store->counters->queued.load() == 1; }));
  token.cancel();
  EXPECT_FALSE(waiting.get());
  // After the cancel the counters read queued 0, canceled 1 and active 0; there is one record and
  // no request went upstream.
  EXPECT_EQ(store->counters->queued.load(), 0u);
  EXPECT_EQ(store->counters->canceled.load(), 1u);
  EXPECT_EQ(store->counters->active.load(), 0u);
  const auto records = dispatcher.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, AttemptOutcome::kCanceled);
  EXPECT_EQ(records[0].cancellation_stage, telemetry::CancellationStage::kQueued);
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST(CandidateScore, ComparesFieldByFieldAndANanWaitNeverWins) {
  // Each check lowers exactly one field of base and expects the result to beat base, so a lower
  // value is better in every field.
  const CandidateScore base{1.0, 2, 1, 3, 4};
  auto changed = [&](auto field, auto value) {
    CandidateScore score = base;
    score.*field = value;
    return score;
  };
  EXPECT_TRUE(changed(&CandidateScore::wait, 0.5).beats(base));
  EXPECT_TRUE(changed(&CandidateScore::load, 1u).beats(base));
  EXPECT_TRUE(changed(&CandidateScore::pinned, 0u).beats(base));
  EXPECT_TRUE(changed(&CandidateScore::picks, 2u).beats(base));
  EXPECT_TRUE(changed(&CandidateScore::served, 3u).beats(base));
  EXPECT_FALSE(base.beats(base));  // a tie keeps the earlier candidate
  // wait is compared before load: wait 2.0 loses to wait 1.0 even when the latter's load is 9.
  EXPECT_FALSE(changed(&CandidateScore::wait, 2.0).beats(changed(&CandidateScore::load, 9u)));
  const CandidateScore nan = changed(&CandidateScore::wait, std::nan(""));
  EXPECT_FALSE(nan.beats(changed(&CandidateScore::wait, 1e9)));
  // A NaN wait loses to a wait of 1e9 and never beats it, so a candidate with an undefined wait is
  // not chosen over one with a finite wait.
  EXPECT_TRUE(changed(&CandidateScore::wait, 1e9).beats(nan));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::scheduler
