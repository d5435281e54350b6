/*
 * Tests status_snapshot, which reads a rate store's counters and pacing state for a given limit
 * and admission mode and returns the status object. It also tests next_active_model_cooldown,
 * which advances an iterator through model cooldowns. The RateStoreTest fixture supplies state_, a
 * clock and a directory. Each test sets counters or pacing fields directly, takes a snapshot and
 * checks members. The last snapshot test shows that reading prunes stale window entries and a past
 * cooldown in memory, writes no file and leaves the pacing lock released.
 */
#include "pacing/status_snapshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/json.hpp"
#include "support/locked.hpp"
#include "support/rate_store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::scheduler {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::locked;

using namespace std::chrono_literals;
using Mode = main::AdmissionMode;
using platform::Json;

class StatusSnapshot : public testing::RateStoreTest {
 protected:
  Json snapshot(std::uint64_t limit, Mode mode) {
    // value() assumes the snapshot succeeds, which these tests expect with a token that never
    // cancels.
    return status_snapshot(limit, *state_, mode, platform::CancelToken::never(), clock_).value();
  }
};

TEST_F(StatusSnapshot, FreshPacedStoreReadsIdle) {
  EXPECT_EQ(platform::to_compact(snapshot(40, Mode::kPaced)),
            R"({"active":0,"adaptive_concurrency_limit":null,"admission_mode":"paced",)"
            R"("busy":false,"canceled":0,"completed":0,"effective_rpm_limit":40,"failed":0,)"
            R"("local_rpm_limit":40,"model_cooldowns":[],"queued":0,"rate_state":"durable",)"
            R"("requests_last_minute":0,"retry_after_seconds":0.0,"stream_bytes":0,)"
            R"("total_queue_ms":0,"total_upstream_header_ms":0,"waiting_for_in_flight":false})");
}

TEST_F(StatusSnapshot, EachCounterIsReportedUnderItsOwnName) {
  telemetry::QueueCounters& counters = *state_->counters;
  counters.queued = 1;
  counters.active = 2;
  counters.completed = 3;
  counters.failed = 4;
  counters.canceled = 5;
  counters.total_queue_ms = 6;
  counters.total_upstream_header_ms = 7;
  counters.stream_bytes = 8;
  // reply_sequence is set only to show that the snapshot leaves it out.
  counters.reply_sequence = 9;
  const Json status = snapshot(40, Mode::kResponsive);
  const std::pair<const char*, std::uint64_t> expected[] = {
      {"queued", 1},
      {"active", 2},
      {"completed", 3},
      {"failed", 4},
      {"canceled", 5},
      {"total_queue_ms", 6},
      {"total_upstream_header_ms", 7},
      {"stream_bytes", 8},
  };
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(platform::json_equal(status.at(key), Json(value)));
  }
  EXPECT_FALSE(status.contains("reply_sequence"));
  EXPECT_EQ(status.at("admission_mode"), "responsive");
}

TEST_F(StatusSnapshot, BusyWhenAnythingIsQueuedOrInFlight) {
  EXPECT_EQ(snapshot(40, Mode::kPaced).at("busy"), false);
  state_->counters->queued = 1;
  EXPECT_EQ(snapshot(40, Mode::kPaced).at("busy"), true);
  state_->counters->queued = 0;
  state_->counters->active = 1;
  EXPECT_EQ(snapshot(40, Mode::kPaced).at("busy"), true);
}

TEST_F(StatusSnapshot, UnlimitedModeHasNoLimitsAndWaitsOnlyForTheGlobalCooldown) {
  // Fifty calls exceed the limit of 40, but unlimited mode ignores them. The 2.5 s global cooldown
  // rounds up to 3.0.
  for (int i = 0; i < 50; ++i) locked(state_->pacing)->calls.push_back(now());
  locked(state_->pacing)->cooldown_until = now() + 2500ms;
  const Json status = snapshot(40, Mode::kUnlimited);
  EXPECT_TRUE(status.at("local_rpm_limit").is_null());
  EXPECT_TRUE(status.at("effective_rpm_limit").is_null());
  EXPECT_TRUE(status.at("adaptive_concurrency_limit").is_null());
  EXPECT_TRUE(platform::json_equal(status.at("retry_after_seconds"), Json(3.0)));
  EXPECT_EQ(status.at("requests_last_minute"), 50u);
  EXPECT_EQ(status.at("admission_mode"), "unlimited");
}

TEST_F(StatusSnapshot, AdaptiveModeBeforeTheFirstAdmission) {
  const Json status = snapshot(40, Mode::kAdaptive);
  // Before any admission, the adaptive limit reads 2 and the rate equals the local limit of 40.
  EXPECT_TRUE(platform::json_equal(status.at("adaptive_concurrency_limit"), Json(2u)));
  EXPECT_TRUE(platform::json_equal(status.at("effective_rpm_limit"), Json(40u)));
  EXPECT_EQ(status.at("waiting_for_in_flight"), false);
  // Reading the status must not create the adaptive entry.
  EXPECT_FALSE(locked(state_->pacing)->adaptive);
}

TEST_F(StatusSnapshot, AdaptiveModeAfterACutWithOneRequestInFlight) {
  // After a cut to 28 rpm with concurrency 1, one active request fills the in-flight gate. With no
  // pacing wait, the gate alone gives a retry of 1.0.
  locked(state_->pacing)->adaptive =
      AdaptivePacing{.rpm = 28, .concurrency = 1, .adjusted_at = now()};
  state_->counters->active = 1;
  const Json status = snapshot(40, Mode::kAdaptive);
  EXPECT_TRUE(platform::json_equal(status.at("effective_rpm_limit"), Json(28u)));
  EXPECT_TRUE(platform::json_equal(status.at("adaptive_concurrency_limit"), Json(1u)));
  EXPECT_EQ(status.at("waiting_for_in_flight"), true);
  EXPECT_TRUE(platform::json_equal(status.at("retry_after_seconds"), Json(1.0)));
  // Outside adaptive mode the entry and the in-flight gate play no part.
  const Json paced = snapshot(40, Mode::kPaced);
  EXPECT_TRUE(platform::json_equal(paced.at("effective_rpm_limit"), Json(40u)));
  EXPECT_EQ(paced.at("waiting_for_in_flight"), false);
  EXPECT_TRUE(platform::json_equal(paced.at("retry_after_seconds"), Json(0.0)));
}

TEST_F(StatusSnapshot, InFlightWaitDoesNotShortenALongerPacingWait) {
  locked(state_->pacing)->adaptive =
      AdaptivePacing{.rpm = 10, .concurrency = 1, .adjusted_at = now()};
  state_->counters->active = 1;
  locked(state_->pacing)->calls = {now() - 1s};  // 6.05 s spacing for 10 rpm: 5.05 s left
  // The 5.05 s left rounds up to 6.0, which wins over the 1.0 that the in-flight gate alone gives.
  EXPECT_TRUE(
      platform::json_equal(snapshot(40, Mode::kAdaptive).at("retry_after_seconds"), Json(6.0)));
}

TEST_F(StatusSnapshot, PacingWaitIsRoundedUpToWholeSeconds) {
  locked(state_->pacing)->calls = {now() - 1250ms};  // 1.55 s spacing for 40 rpm: 0.3 s left
  // 0.3 s rounds up to a whole 1.0.
  EXPECT_TRUE(
      platform::json_equal(snapshot(40, Mode::kPaced).at("retry_after_seconds"), Json(1.0)));
}

TEST_F(StatusSnapshot, ListsOnlyModelsStillCoolingDownInNameOrder) {
  // zeta has 4.2 s left, which rounds up to 5.0. The entries are inserted in the order zeta,
  // alpha, ended, but the result is sorted by name.
  locked(state_->pacing)->models["zeta"] = {
      .until = now() + 4200ms, .failed_at = now(), .failures = 2};
  locked(state_->pacing)->models["alpha"] = {
      .until = now() + 1s, .failed_at = now(), .failures = 1};
  locked(state_->pacing)->models["ended"] = {
      .until = now() - 1s, .failed_at = now() - 5s, .failures = 4};
  const Json status = snapshot(40, Mode::kPaced);
  EXPECT_EQ(platform::to_compact(status.at("model_cooldowns")),
            R"([{"failures":1,"model":"alpha","retry_after_seconds":1.0},)"
            R"({"failures":2,"model":"zeta","retry_after_seconds":5.0}])");
  // The ended entry is still kept for escalation; the snapshot only leaves it out.
  EXPECT_TRUE(locked(state_->pacing)->models.contains("ended"));
}

TEST_F(StatusSnapshot, PrunesTheWindowButSavesNothing) {
  // The call from 61 s ago falls outside the one-minute window and is dropped from the stored list
  // itself, and the past cooldown is cleared too.
  locked(state_->pacing)->calls = {now() - 61s, now() - 30s};
  locked(state_->pacing)->cooldown_until = now() - 1s;
  const Json status = snapshot(40, Mode::kResponsive);
  EXPECT_EQ(status.at("requests_last_minute"), 1u);
  EXPECT_EQ(locked(state_->pacing)->calls.size(), 1u);
  EXPECT_FALSE(locked(state_->pacing)->cooldown_until);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "rate.json"));
  EXPECT_FALSE(state_->pacing.is_locked());
}

TEST(NextActiveModelCooldown, WalksTheMapSkippingEndedEntries) {
  // Starting five hours after the clock's zero keeps now - 1s well clear of it.
  const Instant now = Instant{} + 5h;
  ModelCooldowns models;
  models["a"] = {.until = now, .failed_at = now, .failures = 1};  // ends exactly now: over
  // A single nanosecond left still rounds up to 1.0 s.
  models["b"] = {.until = now + 1ns, .failed_at = now, .failures = 7};
  models["c"] = {.until = now - 1s, .failed_at = now, .failures = 1};
  models["d"] = {.until = now + 2s, .failed_at = now, .failures = 3};
  // position is moved past each entry returned. Once nothing active remains, the call returns
  // nothing and leaves position at the end.
  auto position = models.cbegin();
  auto first = next_active_model_cooldown(models, position, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(platform::to_compact(*first),
            R"({"failures":7,"model":"b","retry_after_seconds":1.0})");
  auto second = next_active_model_cooldown(models, position, now);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("model"), "d");
  EXPECT_TRUE(platform::json_equal(second->at("retry_after_seconds"), Json(2.0)));
  EXPECT_FALSE(next_active_model_cooldown(models, position, now));
  EXPECT_EQ(position, models.cend());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::scheduler
