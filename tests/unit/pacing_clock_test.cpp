/*
 * Exercises the request pacing rules: spacing_interval turns a per-minute limit into a gap between
 * starts, next_request_time reads a PacingState (recent starts, a global cooldown, model entries
 * and an optional adaptive entry) to tell how long the next start must wait in each admission
 * mode, and prune_request_window drops what no longer counts. The adaptive entry is made once by
 * create_adaptive_entry, then lowered by cut_adaptive_pacing and raised one step at a time by
 * grow_adaptive_pacing, each of which moves its timer and completion mark. All times are built
 * around one fixed instant, so every expected delay is exact.
 */
#include "pacing/pacing_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace pellorin::scheduler {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using Mode = main::AdmissionMode;

// An arbitrary instant well after the clock's epoch, so every "ago" below stays representable.
const Instant kNow = Instant{} + 10h;

// The expected values trace 60 s divided by the limit plus 50 ms: 40 gives 1.5 + 0.05 = 1.55 s and
// 10 gives 6 + 0.05 = 6.05 s. A zero limit gives the largest duration instead of dividing by zero.
TEST(SpacingInterval, IsSixtyOverTheLimitPlusFiftyMilliseconds) {
  EXPECT_EQ(spacing_interval(40), 1550ms);
  EXPECT_EQ(spacing_interval(10), 6050ms);
  EXPECT_EQ(spacing_interval(1), 60050ms);
  // 60 / 7 + 0.05 = 8.62142857142... s, rounded to the nanosecond.
  EXPECT_EQ(spacing_interval(7), 8621428571ns);
  EXPECT_EQ(spacing_interval(0), Instant::duration::max());
}

// The wait counts from the newest start. With the last start at kNow and a 1.55 s interval, asking
// 1 s later leaves 550 ms. At exactly 1.55 s nothing is left, so the boundary is inclusive.
TEST(NextRequestTime, PacedModeSpacesStartsByTheInterval) {
  PacingState pacing;
  pacing.calls = {kNow};
  EXPECT_EQ(next_request_time(pacing, kNow + 1s, 40, Mode::kPaced), 550ms);
  EXPECT_EQ(next_request_time(pacing, kNow + 1549ms, 40, Mode::kPaced), 1ms);
  EXPECT_EQ(next_request_time(pacing, kNow + 1550ms, 40, Mode::kPaced), 0ns);
  // Responsive mode does not space starts at all.
  EXPECT_EQ(next_request_time(pacing, kNow, 40, Mode::kResponsive), 0ns);
}

// Thirty-nine starts inside the last minute leave one free slot under a limit of 40, so there is
// no wait. Only once the 40th is recorded does the window fill, and the oldest start, 10 s old,
// then sets the wait.
TEST(NextRequestTime, ResponsiveModeWaitsOnlyForAFullWindow) {
  PacingState pacing;
  for (int i = 0; i < 39; ++i) pacing.calls.push_back(kNow - 10s);
  EXPECT_EQ(next_request_time(pacing, kNow, 40, Mode::kResponsive), 0ns);
  pacing.calls.push_back(kNow);
  // The 41st start waits until the oldest of the 40 is a minute old.
  EXPECT_EQ(next_request_time(pacing, kNow, 40, Mode::kResponsive), 50s);
}

// Both holds apply together and the longer one wins. The two states are chosen so that each side
// wins once.
TEST(NextRequestTime, FullWindowInPacedModeTakesTheLaterOfWindowAndSpacing) {
  PacingState pacing;
  pacing.calls = {kNow - 59s, kNow - 1s};
  // Window: oldest + 60 s is 1 s away; spacing for 2 rpm (30.05 s) from the newest is later.
  EXPECT_EQ(next_request_time(pacing, kNow, 2, Mode::kPaced), 29050ms);
  pacing.calls = {kNow - 30s, kNow - 29s};
  // Now the window (30 s away) is later than the spacing (1.05 s away).
  EXPECT_EQ(next_request_time(pacing, kNow, 2, Mode::kPaced), 30s);
}

// With an adaptive rpm of 10 below the configured 40, the spacing after one start is 6.05 s rather
// than 1.55 s. Ten starts 50 s ago already fill that smaller window, so the wait is the 10 s until
// the oldest is a minute old.
TEST(NextRequestTime, AdaptiveModeUsesTheLowerAdaptiveLimitForWindowAndSpacing) {
  PacingState pacing;
  pacing.adaptive = AdaptivePacing{.rpm = 10, .concurrency = 1, .adjusted_at = {}};
  pacing.calls = {kNow};
  EXPECT_EQ(next_request_time(pacing, kNow, 40, Mode::kAdaptive), 6050ms);
  // Paced mode ignores the adaptive entry.
  EXPECT_EQ(next_request_time(pacing, kNow, 40, Mode::kPaced), 1550ms);

  pacing.calls.clear();
  for (int i = 0; i < 10; ++i) pacing.calls.push_back(kNow - 50s);
  EXPECT_EQ(next_request_time(pacing, kNow, 40, Mode::kAdaptive), 10s);
  // Without an entry (not adapted yet) the configured limit alone applies.
  pacing.adaptive.reset();
  EXPECT_EQ(next_request_time(pacing, kNow, 40, Mode::kAdaptive), 0ns);
}

// A running cooldown gives the same 5 s in every mode, even with an empty window. The crowded
// state shows that unlimited mode ignores 100 recent starts whether the limit is 1 or 0.
TEST(NextRequestTime, GlobalCooldownHoldsEveryModeAndIsAllUnlimitedModeReads) {
  PacingState cooling;
  cooling.cooldown_until = kNow + 5s;
  PacingState crowded;  // a window that would hold back any limited mode for a long time
  for (int i = 0; i < 100; ++i) crowded.calls.push_back(kNow);
  for (Mode mode : {Mode::kPaced, Mode::kResponsive, Mode::kAdaptive, Mode::kUnlimited}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_EQ(next_request_time(cooling, kNow, 40, mode), 5s);
  }
  EXPECT_EQ(next_request_time(crowded, kNow, 1, Mode::kUnlimited), 0ns);
  EXPECT_EQ(next_request_time(crowded, kNow, 0, Mode::kUnlimited), 0ns);
  // A cooldown already over never delays, pruned or not.
  cooling.cooldown_until = kNow - 1s;
  EXPECT_EQ(next_request_time(cooling, kNow, 40, Mode::kPaced), 0ns);
}

// With no recorded start there is nothing to space from, so even a zero limit gives no wait. With
// one start, the unbounded interval must saturate rather than wrap when added to an instant, which
// leaves a wait longer than a century.
TEST(NextRequestTime, ZeroLimitDoesNotOverflow) {
  PacingState pacing;
  EXPECT_EQ(next_request_time(pacing, kNow, 0, Mode::kPaced), 0ns);
  pacing.calls = {kNow};
  EXPECT_GT(next_request_time(pacing, kNow, 0, Mode::kPaced), 24h * 365 * 100);
}

// A start exactly 60 s old leaves the window, one 1 ms younger stays, and starts after now are
// kept. A cooldown ending exactly now counts as ended and is cleared, while one a nanosecond later
// survives.
TEST(PruneRequestWindow, DropsStartsAMinuteOldAndEndedCooldowns) {
  PacingState pacing;
  pacing.calls = {kNow - 60s, kNow - 59999ms, kNow + 1s};
  pacing.cooldown_until = kNow;
  prune_request_window(pacing, kNow);
  EXPECT_EQ(pacing.calls, (std::deque<Instant>{kNow - 59999ms, kNow + 1s}));
  EXPECT_FALSE(pacing.cooldown_until);

  pacing.cooldown_until = kNow + 1ns;
  prune_request_window(pacing, kNow);
  EXPECT_EQ(pacing.cooldown_until, kNow + 1ns);
}

// An ended model entry lives until one hour after its failure: failed 30 min ago stays, failed
// exactly 60 min ago goes, and 30 min later the first reaches its hour and goes too. An entry
// still cooling stays however old its failure is, as does one whose failure time lies after now.
TEST(PruneRequestWindow, KeepsAnEndedModelEntryForAnHourAfterItsLastFailure) {
  PacingState pacing;
  pacing.models["ended-recently"] = {.until = kNow - 10min, .failed_at = kNow - 30min};
  pacing.models["ended-long-ago"] = {.until = kNow - 10min, .failed_at = kNow - 60min};
  pacing.models["still-cooling"] = {.until = kNow + 1s, .failed_at = kNow - 2h};
  pacing.models["failed-in-future"] = {.until = kNow, .failed_at = kNow + 1s};
  prune_request_window(pacing, kNow);
  EXPECT_TRUE(pacing.models.contains("ended-recently"));
  EXPECT_FALSE(pacing.models.contains("ended-long-ago"));
  EXPECT_TRUE(pacing.models.contains("still-cooling"));
  EXPECT_TRUE(pacing.models.contains("failed-in-future"));

  prune_request_window(pacing, kNow + 30min);
  EXPECT_FALSE(pacing.models.contains("ended-recently"));
}

// A first call fills the entry from the ceiling of 40, with two in flight, the completion mark 7
// and the timer at now. A second call leaves an existing entry as it stands, so the lowered rpm of
// 12 survives.
TEST(AdaptiveEntry, IsCreatedOnceWithTheFullCeilingAndTwoInFlight) {
  PacingState pacing;
  create_adaptive_entry(pacing, 40, 7, kNow);
  ASSERT_TRUE(pacing.adaptive);
  EXPECT_EQ(pacing.adaptive->rpm, 40u);
  EXPECT_EQ(pacing.adaptive->concurrency, 2u);
  EXPECT_EQ(pacing.adaptive->completed_at_adjustment, 7u);
  EXPECT_EQ(pacing.adaptive->adjusted_at, kNow);
  pacing.adaptive->rpm = 12;
  create_adaptive_entry(pacing, 40, 9, kNow + 1s);
  EXPECT_EQ(pacing.adaptive->rpm, 12u);
}

// The new rate is seven tenths of the smaller of rate and ceiling, rounded down and raised to at
// least one: 40 gives 28, 3 gives 2.1 and so 2, 1 gives 0.7 and so 1, and a ceiling of 10 under a
// rate of 40 gives 7. Every cut also drops to one in flight and moves the timer and completion
// mark.
TEST(AdaptiveCut, KeepsSevenTenthsOfTheLowerOfLimitAndCeilingAndAtLeastOne) {
  struct Case {
    std::uint64_t rpm, ceiling, expected;
  };
  const Case cases[] = {
      {1, 40, 1},
      {40, 40, 28},
      {3, 40, 2},
      {40, 10, 7},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max() / 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rpm);
    PacingState pacing;
    pacing.adaptive = AdaptivePacing{.rpm = c.rpm, .concurrency = 2, .adjusted_at = kNow - 1h};
    cut_adaptive_pacing(pacing, c.ceiling, 5, kNow);
    EXPECT_EQ(pacing.adaptive->rpm, c.expected);
    EXPECT_EQ(pacing.adaptive->concurrency, 1u);
    EXPECT_EQ(pacing.adaptive->adjusted_at, kNow);
    EXPECT_EQ(pacing.adaptive->completed_at_adjustment, 5u);
  }
}

// While a cooldown runs, the cut leaves rate and concurrency alone and only moves the timer and
// the mark. Once the cooldown time equals now it no longer counts, and 28 is cut to 19.
TEST(AdaptiveCut, InsideARunningGlobalCooldownOnlyRestartsTheGrowthTimer) {
  PacingState pacing;
  pacing.adaptive = AdaptivePacing{.rpm = 28, .concurrency = 2, .adjusted_at = kNow - 1h};
  pacing.cooldown_until = kNow + 1s;
  cut_adaptive_pacing(pacing, 40, 3, kNow);
  EXPECT_EQ(pacing.adaptive->rpm, 28u);
  EXPECT_EQ(pacing.adaptive->concurrency, 2u);
  EXPECT_EQ(pacing.adaptive->adjusted_at, kNow);
  EXPECT_EQ(pacing.adaptive->completed_at_adjustment, 3u);
  // A cooldown that has ended but was not pruned yet is not in force.
  pacing.cooldown_until = kNow;
  cut_adaptive_pacing(pacing, 40, 3, kNow);
  EXPECT_EQ(pacing.adaptive->rpm, 19u);
}

// Growth needs at least 60 s since the last adjustment, at least eight completions beyond the mark
// (108 - 100 = 8) and no running cooldown. A completion counter below the mark counts as no
// completions rather than wrapping. Only when the rate grows do the timer and mark move to now and
// the current count.
TEST(AdaptiveGrowth, NeedsAMinuteEightCompletionsAndNoCooldown) {
  const AdaptivePacing start{
      .rpm = 33, .concurrency = 1, .completed_at_adjustment = 100, .adjusted_at = kNow - 60s};
  struct Case {
    const char* name;
    std::chrono::seconds since_adjustment;
    std::uint64_t completed;
    bool cooldown;
    std::uint64_t rpm, concurrency;
  };
  const Case cases[] = {
      // 34 reaches the 85 % threshold of 40 (34), so two may be in flight again.
      {"grows", 60s, 108, false, 34, 2},
      {"59 s is too early", 59s, 108, false, 33, 1},
      {"7 completions are too few", 60s, 107, false, 33, 1},
      {"a counter below the mark counts none", 60s, 3, false, 33, 1},
      {"a global cooldown holds it", 60s, 108, true, 33, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacingState pacing;
    pacing.adaptive = start;
    pacing.adaptive->adjusted_at = kNow - c.since_adjustment;
    if (c.cooldown) pacing.cooldown_until = kNow + 1s;
    grow_adaptive_pacing(pacing, 40, c.completed, kNow);
    EXPECT_EQ(pacing.adaptive->rpm, c.rpm);
    EXPECT_EQ(pacing.adaptive->concurrency, c.concurrency);
    const bool grew = c.rpm != start.rpm;
    EXPECT_EQ(pacing.adaptive->adjusted_at, grew ? kNow : kNow - c.since_adjustment);
    EXPECT_EQ(pacing.adaptive->completed_at_adjustment, grew ? c.completed : 100u);
  }
}

// Each growth adds one to the rate, and two may be in flight once the rate reaches 85 % of the
// ceiling rounded up, so 33 of 40 stays at one. At the ceiling the rate no longer rises, but 40 is
// past the threshold, so concurrency still returns to two.
TEST(AdaptiveGrowth, BelowTheThresholdKeepsOneInFlightAndStopsAtTheCeiling) {
  PacingState pacing;
  pacing.adaptive = AdaptivePacing{.rpm = 32, .concurrency = 1, .adjusted_at = kNow - 60s};
  grow_adaptive_pacing(pacing, 40, 8, kNow);
  EXPECT_EQ(pacing.adaptive->rpm, 33u);
  EXPECT_EQ(pacing.adaptive->concurrency, 1u);
  // The threshold rounds up: 85 % of 41 is 34.85, so 34 is not enough.
  pacing.adaptive = AdaptivePacing{.rpm = 33, .concurrency = 1, .adjusted_at = kNow - 60s};
  grow_adaptive_pacing(pacing, 41, 8, kNow);
  EXPECT_EQ(pacing.adaptive->rpm, 34u);
  EXPECT_EQ(pacing.adaptive->concurrency, 1u);

  pacing.adaptive = AdaptivePacing{.rpm = 40, .concurrency = 1, .adjusted_at = kNow - 60s};
  grow_adaptive_pacing(pacing, 40, 8, kNow);
  EXPECT_EQ(pacing.adaptive->rpm, 40u);
  EXPECT_EQ(pacing.adaptive->concurrency, 2u);
}

// A ceiling below the current rate pulls the rate down at once, without waiting out the minute or
// counting any completions.
TEST(AdaptiveGrowth, ALoweredCeilingAppliesAtOnce) {
  PacingState pacing;
  pacing.adaptive = AdaptivePacing{.rpm = 40, .concurrency = 2, .adjusted_at = kNow};
  grow_adaptive_pacing(pacing, 25, 0, kNow);
  EXPECT_EQ(pacing.adaptive->rpm, 25u);
  EXPECT_EQ(pacing.adaptive->adjusted_at, kNow);
}

// Conversion accepts zero and fractions. Negative, NaN and infinite values, and values too large
// for the clock's duration, give no result. checked_add likewise gives none when the sum would
// pass the largest instant.
TEST(SecondsToDuration, RefusesWhatTheClockCannotHold) {
  EXPECT_EQ(seconds_to_duration(12.5), 12500ms);
  EXPECT_EQ(seconds_to_duration(0), 0ns);
  for (double bad : {-1.0, -0.0001, std::nan(""), std::numeric_limits<double>::infinity(), 1e300,
                     std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(seconds_to_duration(bad));
  }
  EXPECT_FALSE(checked_add(Instant::max() - 1s, 2s));
  EXPECT_EQ(checked_add(kNow, 2s), kNow + 2s);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::scheduler
