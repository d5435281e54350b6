/*
 * Checks saturating_add and saturating_sub on unsigned types. Sums that would pass the type's
 * maximum stop at the maximum, differences that would go below zero stop at zero, and results in
 * range are exact. The 128-bit cases show the cap is the type's own maximum, not the 64-bit one.
 */
#include "platform/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

TEST(Saturating, StopsAtTheEndsOfTheType) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(saturating_add<std::uint64_t>(2, 3), 5u);
  EXPECT_EQ(saturating_add<std::uint64_t>(kMax - 1, 1), kMax);
  EXPECT_EQ(saturating_add<std::uint64_t>(kMax - 1, 2), kMax);
  EXPECT_EQ(saturating_add<std::uint64_t>(kMax, kMax), kMax);
  EXPECT_EQ(saturating_sub<std::uint64_t>(5, 3), 2u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(3, 5), 0u);
  EXPECT_EQ(saturating_sub<std::uint64_t>(0, kMax), 0u);

  const unsigned __int128 kWideMax = ~static_cast<unsigned __int128>(0);
  EXPECT_TRUE(saturating_add<unsigned __int128>(kWideMax - 5, 6) == kWideMax);
  // Twice the 64-bit maximum fits in 128 bits, so it comes back exact.
  EXPECT_TRUE(saturating_add<unsigned __int128>(kMax, kMax) ==
              static_cast<unsigned __int128>(kMax) * 2);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
