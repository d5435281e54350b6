#include "platform/guarded.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::eventually;

struct Pair {
  int first = 0;
  int second = 0;
};

// Each thread bumps both fields with a yield in between; any overlap of two holders would leave
// them different or lose an increment.
template <typename Lock>
void expect_exclusion(Lock lock) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto pair = lock();
        if (pair->first != pair->second) torn = true;
        ++pair->first;
        std::this_thread::yield();
        ++pair->second;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn.load());
  auto pair = lock();
  EXPECT_EQ(pair->first, kThreads * kRounds);
  EXPECT_EQ(pair->second, kThreads * kRounds);
}

TEST(Guarded, HoldersNeverOverlap) {
  Guarded<Pair> fair;
  expect_exclusion([&] { return std::move(fair.lock(CancelToken::never()).value()); });
  Guarded<Pair, std::mutex> leaf;
  expect_exclusion([&] { return leaf.lock(); });
}

TEST(Guarded, WaiterGivesUpWhenItsTokenFiresAndTheHolderKeepsTheData) {
  Guarded<std::map<std::string, int>> guarded;
  auto held = guarded.lock(CancelToken::never());
  ASSERT_TRUE(held.has_value());
  (*held)->emplace("kept", 1);

  CancelToken token;
  std::expected<Guarded<std::map<std::string, int>>::Handle, Cancelled> waited =
      std::unexpected(Cancelled{});
  bool returned = false;
  std::thread waiter([&] {
    waited = guarded.lock(token);
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return guarded.waiters() == 1; }));
  token.cancel();
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(waited.has_value());
  EXPECT_EQ(guarded.waiters(), 0u);
  EXPECT_TRUE(guarded.is_locked());  // still the first holder's
  EXPECT_EQ((*held)->at("kept"), 1);

  // A token that fired before the call fails at once even on a free lock.
  held = std::unexpected(Cancelled{});
  EXPECT_FALSE(guarded.is_locked());
  EXPECT_FALSE(guarded.lock(token).has_value());
  EXPECT_FALSE(guarded.is_locked());
}

TEST(Guarded, HandleReleasesWhenDestroyedAndOnlyOnceWhenMoved) {
  Guarded<int> guarded(41);
  {
    auto first = guarded.lock(CancelToken::never());
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(guarded.try_lock().has_value());
    Guarded<int>::Handle moved = std::move(*first);
    ++*moved;
    first = std::unexpected(Cancelled{});  // the moved-from handle releases nothing
    EXPECT_TRUE(guarded.is_locked());
  }
  EXPECT_FALSE(guarded.is_locked());
  auto again = guarded.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 42);

  Guarded<int, std::mutex> leaf(7);
  std::atomic<int> seen{0};
  std::thread second;
  {
    auto handle = leaf.lock();
    second = std::thread([&] { seen = *leaf.lock(); });
    // The second holder cannot get in while the handle lives (checked for a moment only).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen.load(), 0);
    *handle = 8;
  }
  second.join();
  EXPECT_EQ(seen.load(), 8);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
