/*
 * Drives the scheduler's throttle recording against a fake clock and a rate store set up by the
 * RateStoreTest fixture, and checks the decisions and stored pacing state that result. The
 * fixture's helpers call record_throttle and record_rate_limit and turn each result into compact
 * JSON or an "error: " string, so tests compare plain strings. Each test reads the shared pacing
 * state through locked(), which holds the store's lock only for that expression or scope. Tests
 * cover backoff growth, choosing between model and account scope, adaptive rate cuts, the rate
 * file written to disk, and refusals that must leave all state untouched.
 */
#include "scheduler/throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "platform/json.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/rate_store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::scheduler {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using pellorin::testing::locked;
using platform::CancelToken;

// Default backoff base and cap, in seconds, passed to record_throttle unless a test overrides
// them.
constexpr double kBase = 2;
constexpr double kMax = 60;

class Throttle : public testing::RateStoreTest {
 protected:
  // The decision as compact JSON, or "error: " and the message.
  std::string throttle(std::string_view model, ScopeHint hint = ScopeHint::kUndetermined,
                       std::optional<double> provider = std::nullopt, double base = kBase,
                       double max = kMax, std::uint64_t ceiling = 40) {
    // record_throttle takes the provider Retry-After and the adaptive ceiling before the state and
    // model, so the helper reorders its own arguments to keep the model first for the tests.
    auto record = record_throttle(provider, ceiling, hint, *state_, model, base, max,
                                  CancelToken::never(), clock_);
    if (!record) return "error: " + record.error();
    const platform::Json decision = to_json(*record);
    // The JSON's retry_after_seconds must equal the record's delay_seconds exactly, so the
    // serialised answer cannot drift from the stored decision.
    EXPECT_EQ(decision.at("retry_after_seconds").get<double>(), record->delay_seconds);
    return platform::to_compact(decision);
  }

  std::string rate_limit(double seconds) {
    auto answer = record_rate_limit(*state_, seconds, CancelToken::never(), clock_);
    return answer ? platform::to_compact(*answer) : "error: " + answer.error();
  }

  // Remaining model cooldown against the fake clock; the model must already have an entry.
  Instant::duration model_cooldown_left(const std::string& model) {
    return locked(state_->pacing)->models.at(model).until - now();
  }
};

// Keys appear in sorted order because that is how to_compact emits them.
std::string model_answer(const char* seconds) {
  return std::string(R"({"cooldown_scope":"model","retry_after_seconds":)") + seconds +
         R"(,"scope_reason":"single_model_rejection"})";
}

// Each throttle that arrives after the previous cooldown has ended doubles the delay: 2, 4, 8,
// then 16, 32, and 64, which is capped to kMax, giving 60.
TEST_F(Throttle, BackoffDoublesAfterEachEndedCooldownAndIsCapped) {
  EXPECT_EQ(throttle("m"), model_answer("2.0"));
  clock_.advance(2s);
  EXPECT_EQ(throttle("m"), model_answer("4.0"));
  clock_.advance(4s);
  EXPECT_EQ(throttle("m"), model_answer("8.0"));
  EXPECT_EQ(locked(state_->pacing)->models.at("m").failures, 3u);

  // During the 8-second cooldown: no escalation, and the cooldown is not shortened.
  clock_.advance(3s);
  // A repeat throttle 3 s into the 8 s cooldown keeps the failure count at 3 but restarts the same
  // 8 s delay from now, so 8 s remain rather than 5.
  EXPECT_EQ(throttle("m"), model_answer("8.0"));
  EXPECT_EQ(locked(state_->pacing)->models.at("m").failures, 3u);
  EXPECT_EQ(model_cooldown_left("m"), 8s);

  const char* const later[] = {"16.0", "32.0", "60.0"};
  for (const char* expected : later) {
    // Advancing by exactly the remaining cooldown lets each throttle count as a fresh failure.
    clock_.advance(model_cooldown_left("m"));
    EXPECT_EQ(throttle("m"), model_answer(expected));
  }
  EXPECT_EQ(locked(state_->pacing)->models.at("m").failures, 6u);
  // A single model never triggers the account-wide cooldown, however many times it fails.
  EXPECT_FALSE(locked(state_->pacing)->cooldown_until);
}

TEST_F(Throttle, ProviderRetryAfterWithTheModelHintCoolsOnlyTheModel) {
  // The provider's 120 s is used with base and maximum both at 120. The model hint keeps the scope
  // at model level, so no global cooldown or adaptive entry is created.
  EXPECT_EQ(throttle("m", ScopeHint::kModelLimit, 120, 120, 120),
            R"({"cooldown_scope":"model","retry_after_seconds":120.0,)"
            R"("scope_reason":"provider_model_limit"})");
  EXPECT_FALSE(locked(state_->pacing)->cooldown_until);
  EXPECT_FALSE(locked(state_->pacing)->adaptive);
}

// Model "a" is throttled, and "b" follows 30 s later, inside the one-minute window. That turns b's
// throttle into an account-wide cooldown of b's own 45 s delay.
TEST_F(Throttle, SecondModelWithinAMinuteMakesTheThrottleAccountWide) {
  EXPECT_EQ(throttle("a"), model_answer("2.0"));
  clock_.advance(30s);
  EXPECT_EQ(throttle("b", ScopeHint::kUndetermined, std::nullopt, 45, 60),
            R"({"cooldown_scope":"account","retry_after_seconds":45.0,)"
            R"("scope_reason":"multiple_models_throttled"})");
  auto pacing = locked(state_->pacing);
  ASSERT_TRUE(pacing->cooldown_until);
  // The account cooldown must last at least as long as the model cooldown it was derived from.
  EXPECT_GE(*pacing->cooldown_until, pacing->models.at("b").until);
  // An account-wide throttle cuts the adaptive entry in every admission mode.
  ASSERT_TRUE(pacing->adaptive);
  // The rpm is cut below the ceiling of 40 that the helper passes by default.
  EXPECT_EQ(pacing->adaptive->rpm, 28u);
}

// Exactly 60 s apart is outside the window, so "b" gets its own first-failure delay of 2 s and no
// account cooldown.
TEST_F(Throttle, AThrottleAMinuteAfterAnotherModelStaysWithTheModel) {
  EXPECT_EQ(throttle("a"), model_answer("2.0"));
  clock_.advance(60s);
  EXPECT_EQ(throttle("b"), model_answer("2.0"));
  EXPECT_FALSE(locked(state_->pacing)->cooldown_until);
}

TEST_F(Throttle, AccountHintSetsTheGlobalCooldownAndCutsAdaptivePacing) {
  // With the account hint, even a first failure sets the global cooldown, at the base delay of 2
  // s.
  EXPECT_EQ(throttle("m", ScopeHint::kAccountLimit),
            R"({"cooldown_scope":"account","retry_after_seconds":2.0,)"
            R"("scope_reason":"provider_account_limit"})");
  auto pacing = locked(state_->pacing);
  EXPECT_EQ(pacing->cooldown_until, now() + 2s);
  ASSERT_TRUE(pacing->adaptive);
  EXPECT_EQ(pacing->adaptive->rpm, 28u);
  // Concurrency is also cut, down to one request at a time.
  EXPECT_EQ(pacing->adaptive->concurrency, 1u);
}

// The model cooldown is recorded before the ceiling check fails, so the error leaves the model's 2
// s in place but sets no global cooldown.
TEST_F(Throttle, AccountWideWithAZeroCeilingKeepsTheModelCooldown) {
  EXPECT_EQ(throttle("m", ScopeHint::kAccountLimit, std::nullopt, kBase, kMax, 0),
            "error: Adaptive pacing requires a positive configured ceiling");
  EXPECT_EQ(model_cooldown_left("m"), 2s);
  EXPECT_FALSE(locked(state_->pacing)->cooldown_until);
}

// Only the first adaptive rate limit cuts the rpm. Later ones inside its cooldown can extend it
// but never cut again.
TEST_F(Throttle, SecondAdaptiveRateLimitInsideTheFirstCooldownDoesNotCutAgain) {
  auto first = record_adaptive_rate_limit(*state_, 10, 40, CancelToken::never(), clock_);
  ASSERT_TRUE(first);
  EXPECT_EQ(platform::to_compact(*first), R"({"ok":true,"retry_after_seconds":10.0})");
  clock_.advance(2s);
  auto second = record_adaptive_rate_limit(*state_, 30, 40, CancelToken::never(), clock_);
  ASSERT_TRUE(second);
  // At t+2 a 30 s limit moves the end to t+32, which is past the first limit's t+10.
  EXPECT_EQ(platform::to_compact(*second), R"({"ok":true,"retry_after_seconds":30.0})");
  clock_.advance(1s);
  // A shorter one does not shorten the cooldown.
  auto third = record_adaptive_rate_limit(*state_, 1, 40, CancelToken::never(), clock_);
  ASSERT_TRUE(third);
  // At t+3 a 1 s limit leaves the end at t+32 and answers the 29 s still remaining.
  EXPECT_EQ(platform::to_compact(*third), R"({"ok":true,"retry_after_seconds":29.0})");
  auto pacing = locked(state_->pacing);
  EXPECT_EQ(pacing->adaptive->rpm, 28u);
  // adjusted_at is stamped on this third call, even though the rpm stays at 28.
  EXPECT_EQ(pacing->adaptive->adjusted_at, now());
}

TEST_F(Throttle, PlainRateLimitAnswersWholeSecondsRoundedUp) {
  // The answer rounds 2.2 s up to 3 s, while the stored cooldown keeps the exact 2200 ms.
  EXPECT_EQ(rate_limit(2.2), R"({"ok":true,"retry_after_seconds":3.0})");
  EXPECT_EQ(locked(state_->pacing)->cooldown_until, now() + 2200ms);
  EXPECT_FALSE(locked(state_->pacing)->adaptive);
  // A zero Retry-After at the same instant leaves the 2.2 s cooldown in place, and it still
  // answers 3.
  EXPECT_EQ(rate_limit(0), R"({"ok":true,"retry_after_seconds":3.0})");
}

TEST_F(Throttle, RateFileAfterAModelThrottle) {
  // After the half-second advance, every timestamp in the file ends in .5, so times are written as
  // fractional seconds.
  clock_.advance(500ms);
  ASSERT_EQ(throttle("m"), model_answer("2.0"));
  EXPECT_EQ(testing::read_text_file(rate_file()),
            R"({"version":1,"written_at":1767225600.5,"calls":[],)"
            R"("cooldown_until":1767225600.5,)"
            R"("models":{"m":{"until":1767225602.5,"failed_at":1767225600.5,"failures":1}}})");
}

// All cases share one fixture. After each refusal the test checks that no model entry, cooldown,
// adaptive entry or rate file exists, so a partial write from any case would fail a later check.
TEST_F(Throttle, BadArgumentsAreRefusedAndChangeNothing) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const double huge = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    std::function<std::string()> record;
    const char* error;
  };
  const Case cases[] = {
      {"base above maximum", [&] { return throttle("m", ScopeHint::kUndetermined, {}, 5, 3); },
       "Invalid model rate feedback"},
      {"empty model", [&] { return throttle(""); }, "Invalid model rate feedback"},
      {"NaN base", [&] { return throttle("m", ScopeHint::kUndetermined, {}, nan); },
       "Invalid model rate feedback"},
      {"negative base", [&] { return throttle("m", ScopeHint::kUndetermined, {}, -1); },
       "Invalid model rate feedback"},
      {"infinite maximum", [&] { return throttle("m", ScopeHint::kUndetermined, {}, 2, inf); },
       "Invalid model rate feedback"},
      {"negative provider value", [&] { return throttle("m", ScopeHint::kModelLimit, -1.0); },
       "Invalid model rate feedback"},
      {"NaN provider value", [&] { return throttle("m", ScopeHint::kModelLimit, nan); },
       "Invalid model rate feedback"},
      {"provider value beyond the clock",
       [&] { return throttle("m", ScopeHint::kModelLimit, 1e300, 2, 60); },
       "Model cooldown exceeds clock range"},
      {"largest provider value", [&] { return throttle("m", ScopeHint::kUndetermined, huge); },
       "Model cooldown exceeds clock range"},
      {"backoff beyond the clock",
       [&] { return throttle("m", ScopeHint::kUndetermined, {}, 1e300, 1e300); },
       "Model cooldown exceeds clock range"},
      {"negative Retry-After", [&] { return rate_limit(-1); }, "Invalid Retry-After"},
      {"NaN Retry-After", [&] { return rate_limit(nan); }, "Invalid Retry-After"},
      {"infinite Retry-After", [&] { return rate_limit(inf); }, "Invalid Retry-After"},
      {"Retry-After beyond the clock", [&] { return rate_limit(1e300); },
       "Retry-After exceeds clock range"},
      {"largest Retry-After", [&] { return rate_limit(huge); }, "Retry-After exceeds clock range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.record(), std::string("error: ") + c.error);
    auto pacing = locked(state_->pacing);
    EXPECT_TRUE(pacing->models.empty());
    EXPECT_FALSE(pacing->cooldown_until);
    EXPECT_FALSE(pacing->adaptive);
    // No rate file means nothing was persisted either.
    EXPECT_FALSE(std::filesystem::exists(rate_file()));
  }
  // A large maximum alone is valid.
  EXPECT_EQ(throttle("m", ScopeHint::kUndetermined, {}, 2, 1e300), model_answer("2.0"));
  auto adaptive = record_adaptive_rate_limit(*state_, 1, 0, CancelToken::never(), clock_);
  EXPECT_EQ(adaptive, std::unexpected("Adaptive pacing requires a positive configured ceiling"));
}

// Each record bumps the store's wake generation, so sleepers waiting on it re-check pacing.
TEST_F(Throttle, RecordsWakeTheStoresSleepers) {
  const std::uint64_t before = state_->wake.generation();
  ASSERT_EQ(throttle("m"), model_answer("2.0"));
  const std::uint64_t after_throttle = state_->wake.generation();
  EXPECT_GT(after_throttle, before);
  ASSERT_EQ(rate_limit(1), R"({"ok":true,"retry_after_seconds":1.0})");
  EXPECT_GT(state_->wake.generation(), after_throttle);
}

TEST_F(Throttle, CancelledWaitForTheLockRecordsNothing) {
  CancelToken token;
  // The token is cancelled before the call, so the lock wait ends at once with "Cancelled".
  token.cancel();
  EXPECT_EQ(record_rate_limit(*state_, 1, token, clock_), std::unexpected("Cancelled"));
  EXPECT_FALSE(locked(state_->pacing)->cooldown_until);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::scheduler
