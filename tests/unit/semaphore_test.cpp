/*
 * Exercises Semaphore's permit accounting through try_acquire, acquire, release, forget and
 * add_permits. Waiters are served strictly in arrival order, so a head waiter needing more permits
 * holds back smaller ones behind it. Further tests show how cancel and close wake waiters, and
 * that a grant crossing a cancel never loses a permit. queue_contenders fixes the arrival order by
 * starting one thread at a time, and Record keeps outcomes in the order they happened for
 * comparison.
 */
#include "platform/semaphore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using pellorin::testing::eventually;

// Outcomes in the order they happened: a contender's id when it got its permits, or its
// error's name.
class Record {
 public:
  // Locked because contender threads add entries while the test thread reads them.
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  // Mutable so the const entries() can still lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Maps an acquire result to a record entry: the bare id on success, or the id plus a suffix naming
// the error. The trailing ":?" is reached only for a value outside the three enum cases.
std::string describe(const std::string& id,
                     const std::expected<Semaphore::Permit, AcquireError>& r) {
  if (r) return id;
  switch (r.error()) {
    case AcquireError::kCancelled:
      return id + ":cancelled";
    case AcquireError::kClosed:
      return id + ":closed";
    case AcquireError::kNoPermits:
      return id + ":no-permits";
  }
  return id + ":?";
}

struct Contender {
  std::string id;
  std::size_t count;
  // never() gives a token that cannot fire. Tests that cancel pass a fresh CancelToken() instead.
  CancelToken token = CancelToken::never();
};

// Queues the contenders one at a time, so they arrive in the order given. Each records its
// outcome and gives its permits back at once.
std::vector<std::thread> queue_contenders(Semaphore& semaphore,
                                          const std::vector<Contender>& contenders,
                                          Record& record) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < contenders.size(); ++i) {
    // Each thread gets its own copy of the contender. Cancelling the vector's token still wakes
    // the thread, as the cancel tests rely on. The permit is dropped when the lambda ends, which
    // gives its permits back at once.
    threads.emplace_back([&semaphore, &record, c = contenders[i]] {
      auto permit = semaphore.acquire(c.token, c.count);
      record.add(describe(c.id, permit));
    });
    // Waits until the semaphore counts i+1 waiters before starting the next thread, which fixes
    // the queue order. Each contender must therefore block; one that got permits at once would
    // never be counted and this check would fail.
    EXPECT_TRUE(eventually([&] { return semaphore.waiters() == i + 1; }));
  }
  return threads;
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& thread : threads) thread.join();
}

TEST(Semaphore, PermitsAreTakenAndGivenBack) {
  Semaphore semaphore(3);
  {
    auto two = semaphore.try_acquire(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->count(), 2u);
    EXPECT_EQ(semaphore.available(), 1u);
    auto too_many = semaphore.try_acquire(2);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error(), AcquireError::kNoPermits);

    // Moving the permit leaves the source holding nothing, so releasing the source adds no permit.
    Semaphore::Permit moved = std::move(*two);
    two->release();  // moved-from: holds nothing
    EXPECT_EQ(semaphore.available(), 1u);
  }
  // Leaving the block destroys the moved-to permit, which returns its two permits: 1 + 2 = 3.
  EXPECT_EQ(semaphore.available(), 3u);

  auto one = semaphore.acquire(CancelToken::never());
  ASSERT_TRUE(one);
  one->release();
  // Releasing a second time is a no-op, so the count stays at 3 rather than 4.
  one->release();
  EXPECT_EQ(semaphore.available(), 3u);

  auto forgotten = semaphore.try_acquire(1);
  ASSERT_TRUE(forgotten);
  // After forget, release returns nothing, so the permit is gone from the count until add_permits
  // puts one back.
  forgotten->forget();
  forgotten->release();
  EXPECT_EQ(semaphore.available(), 2u);
  semaphore.add_permits(1);
  EXPECT_EQ(semaphore.available(), 3u);
}

TEST(Semaphore, WaitersGetPermitsInArrivalOrder) {
  Semaphore semaphore(1);
  auto holder = semaphore.try_acquire();
  ASSERT_TRUE(holder);
  Record record;
  std::vector<Contender> contenders;
  for (const char* id : {"a", "b", "c", "d", "e"}) contenders.push_back({id, 1});
  auto threads = queue_contenders(semaphore, contenders, record);

  // Each waiter in turn takes the single permit, records its id and drops the permit for the next,
  // so the record follows arrival order.
  holder->release();
  join_all(threads);
  EXPECT_EQ(record.entries(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, HeadWaiterNeedingMoreHoldsBackThoseBehindIt) {
  Semaphore semaphore(2);
  auto first = semaphore.try_acquire();
  auto second = semaphore.try_acquire();
  ASSERT_TRUE(first && second);
  Record record;
  auto threads = queue_contenders(semaphore, {{"big", 2}, {"small", 1}}, record);

  first->release();
  // One permit is free and "small" needs only one, but "big" came first.
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_EQ(semaphore.waiters(), 2u);
  // A caller that does not wait cannot jump the queue either: the free permit stays reserved for
  // the head.
  EXPECT_EQ(semaphore.try_acquire(1).error(), AcquireError::kNoPermits);
  EXPECT_TRUE(record.entries().empty());

  // With both permits free, "big" takes two, records and releases them, and then "small" gets its
  // turn.
  second->release();
  join_all(threads);
  EXPECT_EQ(record.entries(), (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(semaphore.available(), 2u);
}

// "big" (2) heads the queue with one permit free, so nobody moves until a cancel or release.
std::vector<Contender> big_small_tail() {
  // Fresh tokens, so each contender can be cancelled on its own.
  return {{"big", 2, CancelToken()}, {"small", 1, CancelToken()}, {"tail", 1, CancelToken()}};
}

TEST(Semaphore, CancelledHeadWaiterUnblocksThoseBehindIt) {
  Semaphore semaphore(2);
  auto holder = semaphore.try_acquire();
  ASSERT_TRUE(holder);
  auto contenders = big_small_tail();
  Record record;
  auto threads = queue_contenders(semaphore, contenders, record);

  contenders[0].token.cancel();
  // With "big" gone, "small" and then "tail" fit in the free permit while the holder still
  // holds its own. ("big" may record its outcome after they do: it lets them in on its way
  // out.)
  const bool all_done = eventually([&] { return record.entries().size() == 3; }, 5s);
  // Cancelling every token lets join return even if the semaphore left someone waiting. Threads
  // that have already finished are unaffected.
  for (Contender& c : contenders) c.token.cancel();  // frees any that were wrongly left waiting
  join_all(threads);
  ASSERT_TRUE(all_done) << "waiters behind the cancelled head were left waiting";
  std::vector<std::string> entries = record.entries();
  auto cancelled = std::find(entries.begin(), entries.end(), "big:cancelled");
  ASSERT_NE(cancelled, entries.end());
  entries.erase(cancelled);
  EXPECT_EQ(entries, (std::vector<std::string>{"small", "tail"}));
  // The holder still has one of the two permits.
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, CancelledWaiterBehindTheHeadLeavesTheOthersInOrder) {
  struct Case {
    std::size_t cancelled;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {1, {"small:cancelled", "big", "tail"}},
      {2, {"tail:cancelled", "big", "small"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancelled);
    Semaphore semaphore(2);
    auto holder = semaphore.try_acquire();
    ASSERT_TRUE(holder);
    auto contenders = big_small_tail();
    Record record;
    auto threads = queue_contenders(semaphore, contenders, record);

    // Cancelling "small" or "tail" leaves "big" at the head. Big still needs two permits and only
    // one is free, so nothing else moves.
    contenders[c.cancelled].token.cancel();
    // The cancelled contender's entry is the only one until the holder releases.
    ASSERT_TRUE(eventually([&] { return record.entries().size() == 1; }));
    EXPECT_EQ(semaphore.waiters(), 2u);
    EXPECT_EQ(semaphore.available(), 1u);
    holder->release();
    join_all(threads);
    EXPECT_EQ(record.entries(), c.expected);
    EXPECT_EQ(semaphore.available(), 2u);
  }
}

TEST(Semaphore, CloseWakesEveryWaiterWithClosedAndRefusesLaterAcquires) {
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  ASSERT_TRUE(held);
  Record record;
  auto threads = queue_contenders(semaphore, {{"a", 1}, {"b", 1}, {"c", 3}}, record);

  // Even "c", which asks for 3 permits when the semaphore has only 1 in all, is woken with kClosed
  // rather than left waiting.
  semaphore.close();
  join_all(threads);
  EXPECT_EQ(record.entries().size(), 3u);
  for (const std::string& entry : record.entries()) EXPECT_TRUE(entry.ends_with(":closed"));
  EXPECT_EQ(semaphore.waiters(), 0u);
  EXPECT_TRUE(semaphore.is_closed());

  EXPECT_EQ(semaphore.acquire(CancelToken()).error(), AcquireError::kClosed);
  EXPECT_EQ(semaphore.try_acquire().error(), AcquireError::kClosed);
  // A permit taken before the close is still given back, but nobody can take it again.
  held->release();
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_EQ(semaphore.try_acquire().error(), AcquireError::kClosed);
}

TEST(Semaphore, AcquireOnEntryTellsClosedFromCancelled) {
  struct Case {
    const char* name;
    bool closed;
    bool fired;
    std::optional<AcquireError> expected;
  };
  // When both apply, closed wins over a fired token. A refused acquire takes nothing, so the
  // single permit stays available.
  const Case cases[] = {
      {"open, live token", false, false, std::nullopt},
      {"open, fired token", false, true, AcquireError::kCancelled},
      {"closed, live token", true, false, AcquireError::kClosed},
      {"closed, fired token", true, true, AcquireError::kClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Semaphore semaphore(1);
    if (c.closed) semaphore.close();
    CancelToken token;
    if (c.fired) token.cancel();
    auto permit = semaphore.acquire(token);
    if (c.expected) {
      ASSERT_FALSE(permit);
      EXPECT_EQ(permit.error(), *c.expected);
      EXPECT_EQ(semaphore.available(), 1u);
    } else {
      ASSERT_TRUE(permit);
      EXPECT_EQ(semaphore.available(), 0u);
    }
  }
}

// Six threads each take a permit 100 times on a 3-permit semaphore. inside counts the current
// holders, and max_inside records the peak.
TEST(Semaphore, NeverLetsMoreHoldersInThanPermits) {
  constexpr std::size_t kPermits = 3;
  constexpr int kThreads = 6;
  constexpr int kRounds = 100;
  Semaphore semaphore(kPermits);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto permit = semaphore.acquire(CancelToken::never());
        ASSERT_TRUE(permit);
        const int now = ++inside;
        int seen = max_inside;
        // On failure, compare_exchange_weak reloads seen, so the loop retries until the stored
        // peak is at least now.
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        // Yielding while holding the permit widens the window in which too many holders could
        // overlap.
        std::this_thread::yield();
        --inside;
      }
    });
  }
  join_all(threads);
  EXPECT_LE(max_inside, static_cast<int>(kPermits));
  // A peak of at least 1 shows the counting actually ran.
  EXPECT_GE(max_inside, 1);
  EXPECT_EQ(semaphore.available(), kPermits);
}

// Permits granted to a waiter whose token fires at about the same moment must reach the next
// waiter, never vanish. The race is hit only some of the time, hence the rounds.
TEST(Semaphore, PermitsAreNeverLostWhenAGrantAndACancelCross) {
  // Twenty rounds, because the crossing of grant and cancel is timing-dependent.
  for (int round = 0; round < 20; ++round) {
    Semaphore semaphore(1);
    auto holder = semaphore.try_acquire();
    ASSERT_TRUE(holder);
    CancelToken racing;
    CancelToken backstop;  // fired only to end a test that would otherwise hang
    std::thread first([&] { (void)semaphore.acquire(racing); });
    ASSERT_TRUE(eventually([&] { return semaphore.waiters() == 1; }));
    std::atomic<bool> second_got{false};
    std::thread second([&] { second_got = semaphore.acquire(backstop).has_value(); });
    ASSERT_TRUE(eventually([&] { return semaphore.waiters() == 2; }));

    // The cancel runs on another thread while this thread releases, so the grant to "first" and
    // first's cancel can cross.
    std::thread canceller([&] { racing.cancel(); });
    holder->release();
    canceller.join();
    first.join();
    // Whether "first" took the permit and dropped it or was cancelled, the permit must end up with
    // "second".
    const bool reached = eventually([&] { return second_got.load(); }, std::chrono::seconds(5));
    backstop.cancel();
    second.join();
    ASSERT_TRUE(reached) << "round " << round;
    // Second's permit was a temporary and the holder has released, so the single permit is back.
    EXPECT_EQ(semaphore.available(), 1u);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
