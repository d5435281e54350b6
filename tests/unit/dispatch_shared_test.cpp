/*
 * Checks the session affinity cache against a manual clock, so entry age moves only when the test
 * advances it. One test pins the 300-second lifetime and shows that storing an existing key
 * restarts that lifetime. The other fills the cache to kCapacity and shows three things: a new key
 * evicts the oldest entry, refreshing a present key evicts nothing, and expired entries are swept
 * before anything is evicted.
 */
#include "scheduler/dispatch_shared.hpp"

#include <gtest/gtest.h>

namespace pellorin::scheduler {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;

TEST(SessionAffinityCache, EntriesLiveFiveMinutes) {
  platform::ManualClock clock;
  SessionAffinityCache cache(clock);
  cache.store("s", "first");
  clock.advance(299s);
  EXPECT_EQ(cache.lookup("s"), "first");
  cache.store("s", "second");  // replaces and restarts the entry's age
  clock.advance(299s);
  EXPECT_EQ(cache.lookup("s"), "second");
  // The second store was 299s ago, so one more second reaches exactly 300s and the entry expires,
  // taking the size to zero.
  clock.advance(1s);
  EXPECT_EQ(cache.lookup("s"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(SessionAffinityCache, FullCacheDropsTheOldestEntry) {
  platform::ManualClock clock;
  SessionAffinityCache cache(clock);
  for (std::size_t i = 0; i < SessionAffinityCache::kCapacity; ++i) {
    cache.store("k" + std::to_string(i), "c");
    clock.advance(1ms);
  }
  // Refreshing a present key evicts nothing.
  cache.store("k5", "again");
  EXPECT_EQ(cache.size(), SessionAffinityCache::kCapacity);
  cache.store("new", "c");
  EXPECT_EQ(cache.size(), SessionAffinityCache::kCapacity);
  EXPECT_EQ(cache.lookup("k0"), std::nullopt);
  EXPECT_EQ(cache.lookup("k1"), "c");
  EXPECT_EQ(cache.lookup("k5"), "again");

  // Expired entries are swept before anything is evicted.
  clock.advance(300s);
  cache.store("fresh", "c");
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::scheduler
