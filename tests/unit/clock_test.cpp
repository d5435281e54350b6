/*
 * Checks the manual clock and its Unix conversions. advance moves the monotonic and system
 * readings by the same amount. A system time before the epoch reads as 0 milliseconds but as
 * negative seconds. Milliseconds are truncated.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

TEST(ManualClock, AdvancesBothClocksTogether) {
  ManualClock clock;
  auto mono = clock.monotonic_now();
  auto ms = clock.unix_ms();
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.monotonic_now() - mono, std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.unix_ms(), ms + 1500);
}

TEST(Clock, UnixTimeBeforeEpochIsZero) {
  ManualClock clock;
  clock.set_system(SystemTime{} - std::chrono::seconds(5));
  EXPECT_EQ(clock.unix_ms(), 0u);
  EXPECT_LT(clock.unix_seconds_f64(), 0.0);
}

TEST(Clock, UnixMillisecondsAreTruncated) {
  ManualClock clock;
  // 1'234'999 microseconds read as 1234 ms, not rounded up to 1235.
  clock.set_system(SystemTime{} + std::chrono::microseconds(1'234'999));
  EXPECT_EQ(clock.unix_ms(), 1234u);
  EXPECT_DOUBLE_EQ(clock.unix_seconds_f64(), 1.234999);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
