#include "platform/fair_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::eventually;

// A spin no waiter outlasts in a test, and none at all: the two ways a waiter can be found when
// its turn comes.
constexpr std::chrono::nanoseconds kSpinsThroughout = std::chrono::minutes(1);
constexpr std::chrono::nanoseconds kSleepsAtOnce = std::chrono::nanoseconds::zero();

struct WaitMode {
  const char* name;
  std::chrono::nanoseconds spin;
};
constexpr WaitMode kWaitModes[] = {{"spinning", kSpinsThroughout}, {"asleep", kSleepsAtOnce}};

// What each contender saw, in the order it happened.
class Record {
 public:
  void add(int entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<int> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> entries_;
};

// Queues `count` threads on `mutex` one at a time, so their arrival order is 0, 1, 2, ...
// Thread i records i when it gets the lock (then lets it go at once) or -1 - i if cancelled.
std::vector<std::thread> queue_contenders(FairMutex& mutex, const std::vector<CancelToken>& tokens,
                                          Record& record) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const int id = static_cast<int>(i);
    threads.emplace_back([&mutex, &record, token = tokens[i], id] {
      auto guard = mutex.lock(token);
      record.add(guard ? id : -1 - id);
    });
    EXPECT_TRUE(eventually([&] { return mutex.waiters() == i + 1; }));
  }
  return threads;
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& thread : threads) thread.join();
}

TEST(FairMutex, WaitersGetTheLockInArrivalOrder) {
  FairMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  Record record;
  std::vector<CancelToken> tokens(6, CancelToken::never());
  auto threads = queue_contenders(mutex, tokens, record);

  holder->unlock();
  join_all(threads);
  EXPECT_EQ(record.entries(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(mutex.is_locked());
}

// Waiters still spinning when the lock comes free take it by hand-off without ever sleeping;
// waiters that went to sleep are woken one by one. Either way in arrival order.
TEST(FairMutex, ArrivalOrderHoldsForSpinningAndSleepingWaiters) {
  for (const WaitMode& mode : kWaitModes) {
    SCOPED_TRACE(mode.name);
    FairMutex mutex(mode.spin);
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);
    Record record;
    std::vector<CancelToken> tokens(5);  // fired only to end a test that would otherwise hang
    auto threads = queue_contenders(mutex, tokens, record);
    const std::size_t asleep = mode.spin == kSleepsAtOnce ? tokens.size() : 0;
    EXPECT_TRUE(eventually([&] { return mutex.sleepers() == asleep; }));
    EXPECT_EQ(mutex.sleepers(), asleep);

    holder->unlock();
    const bool all_granted = eventually([&] { return record.entries().size() == tokens.size(); },
                                        std::chrono::seconds(5));
    for (const CancelToken& token : tokens) token.cancel();
    join_all(threads);
    EXPECT_TRUE(all_granted);
    EXPECT_EQ(record.entries(), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(mutex.is_locked());
  }
}

TEST(FairMutex, CancelledWaiterLeavesTheQueueAndTheOthersKeepTheirOrder) {
  struct Case {
    int cancelled;
    std::vector<int> expected;  // the cancelled one's -1 - id first, then the acquisitions
  };
  const Case cases[] = {
      {0, {-1, 1, 2}},
      {1, {-2, 0, 2}},
      {2, {-3, 0, 1}},
  };
  for (const WaitMode& mode : kWaitModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << mode.name << " waiter " << c.cancelled);
      FairMutex mutex(mode.spin);
      auto holder = mutex.try_lock();
      ASSERT_TRUE(holder);
      Record record;
      std::vector<CancelToken> tokens(3);
      auto threads = queue_contenders(mutex, tokens, record);

      tokens[c.cancelled].cancel();
      ASSERT_TRUE(eventually([&] { return record.entries().size() == 1; }));
      EXPECT_EQ(mutex.waiters(), 2u);
      EXPECT_TRUE(mutex.is_locked());  // giving up must not release what the holder has

      holder->unlock();
      join_all(threads);
      EXPECT_EQ(record.entries(), c.expected);
      EXPECT_FALSE(mutex.is_locked());
    }
  }
}

TEST(FairMutex, ReleaseHandsTheLockToTheHeadWaiterSoTryLockCannotBarge) {
  FairMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  std::atomic<bool> got{false};
  std::atomic<bool> let_go{false};
  std::thread waiter([&] {
    auto guard = mutex.lock(CancelToken::never());
    got = guard.has_value();
    while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));

  holder->unlock();
  EXPECT_FALSE(mutex.try_lock());
  let_go = true;
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(FairMutex, FiredTokenFailsAtOnceEvenWhenTheLockIsFree) {
  FairMutex mutex;
  CancelToken token;
  token.cancel();
  auto guard = mutex.lock(token);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error(), Cancelled{});
  EXPECT_FALSE(mutex.is_locked());
}

TEST(FairMutex, GuardMovesOwnershipAndReleasesExactlyOnce) {
  FairMutex mutex;
  std::optional<FairMutex::Guard> first = mutex.try_lock();
  ASSERT_TRUE(first);
  FairMutex::Guard moved = std::move(*first);
  first.reset();  // the moved-from guard must not unlock
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_TRUE(moved.owns_lock());

  FairMutex other;
  auto other_guard = other.lock(CancelToken::never());
  ASSERT_TRUE(other_guard);
  moved = std::move(*other_guard);  // gives up the first mutex, takes over the second
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(other.is_locked());
  moved.unlock();
  moved.unlock();
  EXPECT_FALSE(other.is_locked());
}

TEST(FairMutex, GuardMayBeReleasedOnAnotherThread) {
  FairMutex mutex;
  auto guard = mutex.lock(CancelToken::never());
  ASSERT_TRUE(guard);
  std::thread([g = std::move(*guard)]() mutable { g.unlock(); }).join();
  EXPECT_FALSE(mutex.is_locked());
}

TEST(FairMutex, KeepsMutualExclusionUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  FairMutex mutex;
  int counter = 0;  // deliberately unsynchronised but for the mutex
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = mutex.lock(CancelToken::never());
        ASSERT_TRUE(guard);
        const int now = ++inside;
        int seen = max_inside;
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        ++counter;
        --inside;
      }
    });
  }
  join_all(threads);
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_EQ(max_inside, 1);
}

// The lock handed to a waiter whose token fires at about the same moment must end up with the
// next waiter, never with nobody. The race is hit only some of the time, hence the rounds.
TEST(FairMutex, LockIsNeverLostWhenAGrantAndACancelCross) {
  for (const WaitMode& mode : kWaitModes) {
    for (int round = 0; round < 20; ++round) {
      FairMutex mutex(mode.spin);
      auto holder = mutex.try_lock();
      ASSERT_TRUE(holder);
      CancelToken racing;
      CancelToken backstop;  // fired only to end a test that would otherwise hang
      std::thread first([&] { (void)mutex.lock(racing); });
      ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
      std::atomic<bool> second_got{false};
      std::thread second([&] { second_got = mutex.lock(backstop).has_value(); });
      ASSERT_TRUE(eventually([&] { return mutex.waiters() == 2; }));

      std::thread canceller([&] { racing.cancel(); });
      holder->unlock();
      canceller.join();
      first.join();
      const bool reached = eventually([&] { return second_got.load(); }, std::chrono::seconds(5));
      backstop.cancel();
      second.join();
      ASSERT_TRUE(reached) << mode.name << " round " << round;
      EXPECT_FALSE(mutex.is_locked());
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
