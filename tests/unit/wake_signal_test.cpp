#include "platform/wake_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using pellorin::testing::eventually;
using Clock = std::chrono::steady_clock;

// Far enough that reaching it means a wake-up was missed; the test's own limit ends it first.
Clock::time_point far_deadline() { return Clock::now() + 60s; }

TEST(WakeSignal, NotifyAllWakesEverySleeperAtOnce) {
  constexpr int kSleepers = 5;
  WakeSignal signal;
  std::vector<WakeReason> reasons(kSleepers, WakeReason::kDeadline);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSleepers; ++i) {
    // Some sleepers have a token of their own, some have none.
    CancelToken token = i % 2 == 0 ? CancelToken() : CancelToken::never();
    threads.emplace_back([&, i, token] { reasons[i] = signal.wait_until(far_deadline(), token); });
  }
  ASSERT_TRUE(eventually([&] { return signal.sleepers() == kSleepers; }));

  const auto before = signal.generation();
  signal.notify_all();
  EXPECT_EQ(signal.generation(), before + 1);
  for (auto& thread : threads) thread.join();
  for (WakeReason reason : reasons) EXPECT_EQ(reason, WakeReason::kNotified);
  EXPECT_EQ(signal.sleepers(), 0u);
}

TEST(WakeSignal, DeadlineEndsTheSleep) {
  WakeSignal signal;
  const auto start = Clock::now();
  EXPECT_EQ(signal.wait_until(start + 5ms, CancelToken()), WakeReason::kDeadline);
  EXPECT_GE(Clock::now() - start, 5ms);
  // A deadline already passed returns at once.
  EXPECT_EQ(signal.wait_until(start, CancelToken()), WakeReason::kDeadline);
}

TEST(WakeSignal, FiringTheTokenEndsTheSleep) {
  WakeSignal signal;
  CancelToken token;
  std::atomic<WakeReason> reason{WakeReason::kDeadline};
  std::thread sleeper([&] { reason = signal.wait_until(far_deadline(), token); });
  ASSERT_TRUE(eventually([&] { return signal.sleepers() == 1; }));

  token.cancel();
  sleeper.join();
  EXPECT_EQ(reason, WakeReason::kCancelled);
}

TEST(WakeSignal, OnlyTheSleeperWhoseTokenFiredStops) {
  WakeSignal signal;
  CancelToken fired;
  CancelToken kept;
  std::atomic<WakeReason> fired_reason{WakeReason::kNotified};
  std::atomic<WakeReason> kept_reason{WakeReason::kDeadline};
  std::thread a([&] { fired_reason = signal.wait_until(far_deadline(), fired); });
  std::thread b([&] { kept_reason = signal.wait_until(far_deadline(), kept); });
  ASSERT_TRUE(eventually([&] { return signal.sleepers() == 2; }));

  fired.cancel();
  a.join();
  EXPECT_EQ(fired_reason, WakeReason::kCancelled);
  EXPECT_EQ(signal.sleepers(), 1u);
  signal.notify_all();
  b.join();
  EXPECT_EQ(kept_reason, WakeReason::kNotified);
}

// Each case sets the scene before one wait_until() call that must return at once (or, for
// the unchanged generation, at its short deadline). The notify after the generation was read
// is the lost-wakeup race the generation exists for: the caller checked its condition, the
// notifier changed it and notified, and only then does the caller go to sleep.
TEST(WakeSignal, ReasonReportedForWhatHappenedBeforeTheWait) {
  struct Case {
    const char* name;
    bool notify_after_reading_generation;
    bool fire_token;
    WakeReason expected;
  };
  const Case cases[] = {
      {"nothing happened", false, false, WakeReason::kDeadline},
      {"notified after the generation was read", true, false, WakeReason::kNotified},
      {"token fired", false, true, WakeReason::kCancelled},
      {"both: the fired token wins", true, true, WakeReason::kCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WakeSignal signal;
    signal.notify_all();  // an older notify the caller has already seen
    CancelToken token;
    const auto seen = signal.generation();
    if (c.notify_after_reading_generation) signal.notify_all();
    if (c.fire_token) token.cancel();
    const auto start = Clock::now();
    EXPECT_EQ(signal.wait_until(start + 5ms, token, seen), c.expected);
  }
}

TEST(WakeSignal, WaitWithoutAGenerationIgnoresEarlierNotifies) {
  WakeSignal signal;
  signal.notify_all();
  const auto start = Clock::now();
  EXPECT_EQ(signal.wait_until(start + 5ms, CancelToken()), WakeReason::kDeadline);
  EXPECT_GE(Clock::now() - start, 5ms);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
