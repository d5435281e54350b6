// How failures and successful traffic move a model between responding, available, backoff and
// retired, and what each change leaves in model-recovery.json.
#include "model_rotation/health_transitions.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::model_rotation {
namespace {
namespace PELLORIN_TEST_FILE {

using health::Available;
using health::Backoff;
using health::Responding;
using health::Retired;

// The largest 64-bit value, used both as a cooldown and as the expected retry time, so the table
// can show that a retry time past the range is held at kMax rather than wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One failed request as mark_model_failure takes it. Cooldown is in seconds and defaults to 30,
// which is why most backoff rows expect a retry time of t + 30'000 ms.
struct Failure {
  std::uint16_t status;
  std::uint64_t cooldown_seconds = 30;
};
// One piece of successful traffic for mark_model_healthy. since_ms is when that traffic began and
// is weighed against the entry's own timestamp. complete picks Available for a complete response
// and Responding for one that was only accepted.
struct Mark {
  std::uint64_t since_ms;
  bool complete;
};

// Each test gets a fresh temporary directory, a manual clock and a store with empty starting state
// whose file lies inside that directory.
class HealthTransitions : public ::testing::Test {
 protected:
  HealthTransitions() : store_(dir_.str() + "/model-recovery.json", {}) {}

  // The manual clock moves only when a test advances or sets it, so t stays the same across every
  // row of the table.
  std::uint64_t now() const { return clock_.unix_ms(); }
  bool file_written() const { return std::filesystem::exists(store_.path); }

  // Sends either kind of event for model "m" through the same store and clock, so each table row
  // exercises exactly one transition.
  std::expected<void, std::string> apply(const std::variant<Failure, Mark>& event) {
    if (const auto* failure = std::get_if<Failure>(&event)) {
      return mark_model_failure(store_, "m", failure->cooldown_seconds, failure->status, clock_);
    }
    const auto& mark = std::get<Mark>(event);
    return mark_model_healthy(store_, "m", mark.since_ms, mark.complete, clock_);
  }

  testing::TempDir dir_;
  platform::ManualClock clock_;
  ModelRecoveryStore store_;
};

TEST_F(HealthTransitions, FollowTheTransitionTable) {
  const std::uint64_t t = now();
  // One minute before the call's own timestamp. A Mark at earlier + 1 is newer than the entry; one
  // at earlier is the same instant and must be ignored.
  const std::uint64_t earlier = t - 60'000;
  struct Case {
    const char* name;
    std::optional<Health> from;
    std::variant<Failure, Mark> event;
    std::optional<Health> expected;  // none: no entry; equal to `from`: unchanged, nothing written
  };
  // Worked rows: Failure{500, 1} yields retry t + 1 × 1000 = t + 1'000. With kMax / 1000 seconds,
  // t + (kMax / 1000) × 1000 no longer fits in 64 bits, so the retry time is held at kMax. A 429
  // leaves an existing entry as it is and creates none; a 410 retires the model from any state
  // except retired.
  const Case cases[] = {
      {"none + 503", std::nullopt, Failure{503}, Backoff{t, t + 30'000, 503}},
      {"none + 410", std::nullopt, Failure{410}, Retired{t, 410}},
      {"none + 429", std::nullopt, Failure{429}, std::nullopt},
      {"none + accepted", std::nullopt, Mark{0, false}, Responding{t}},
      {"none + complete", std::nullopt, Mark{0, true}, Available{t}},
      {"responding + 501", Responding{earlier}, Failure{501}, Responding{earlier}},
      {"responding + 429", Responding{earlier}, Failure{429}, Responding{earlier}},
      {"responding + 401", Responding{earlier}, Failure{401}, Responding{earlier}},
      {"responding + 400", Responding{earlier}, Failure{400}, Responding{earlier}},
      {"responding + 404", Responding{earlier}, Failure{404}, Backoff{t, t + 30'000, 404}},
      {"available + 500", Available{earlier}, Failure{500, 1}, Backoff{t, t + 1'000, 500}},
      {"available + 502", Available{earlier}, Failure{502}, Backoff{t, t + 30'000, 502}},
      {"available + 504", Available{earlier}, Failure{504}, Backoff{t, t + 30'000, 504}},
      {"available + 410", Available{earlier}, Failure{410}, Retired{t, 410}},
      // A new failure replaces the retry time even when the old one lay later.
      {"backoff + 503, shorter", Backoff{earlier, t + 900'000, 503}, Failure{503, 1},
       Backoff{t, t + 1'000, 503}},
      {"backoff + 410", Backoff{earlier, t + 5'000, 503}, Failure{410}, Retired{t, 410}},
      {"backoff + 429", Backoff{earlier, t + 5'000, 503}, Failure{429},
       Backoff{earlier, t + 5'000, 503}},
      {"retired + 503", Retired{earlier, 410}, Failure{503}, Retired{earlier, 410}},
      {"retired + 410", Retired{earlier, 410}, Failure{410}, Retired{earlier, 410}},
      {"cooldown at the largest value", std::nullopt, Failure{503, kMax}, Backoff{t, kMax, 503}},
      {"cooldown whose sum overflows", std::nullopt, Failure{503, kMax / 1000},
       Backoff{t, kMax, 503}},
      // Healthy marks: applied when the traffic is newer than the entry, and a complete
      // response always refreshes a healthy entry.
      {"retired + complete, newer", Retired{earlier, 410}, Mark{earlier + 1, true}, Available{t}},
      {"retired + accepted, newer", Retired{earlier, 410}, Mark{earlier + 1, false}, Responding{t}},
      {"retired + complete, same instant", Retired{earlier, 410}, Mark{earlier, true},
       Retired{earlier, 410}},
      {"backoff + complete, same instant", Backoff{earlier, t, 503}, Mark{earlier, true},
       Backoff{earlier, t, 503}},
      {"backoff + complete, older", Backoff{earlier, t, 503}, Mark{earlier - 1, true},
       Backoff{earlier, t, 503}},
      {"backoff + accepted, newer", Backoff{earlier, t, 503}, Mark{earlier + 1, false},
       Responding{t}},
      {"available + accepted, same instant", Available{earlier}, Mark{earlier, false},
       Available{earlier}},
      {"available + accepted, newer", Available{earlier}, Mark{earlier + 1, false}, Responding{t}},
      {"responding + complete, older", Responding{earlier}, Mark{0, true}, Available{t}},
      {"available + complete, older", Available{earlier}, Mark{0, true}, Available{t}},
      {"responding + accepted, older", Responding{earlier}, Mark{0, false}, Responding{earlier}},
  };
  // Each row starts with no file on disk and an unrelated "other" entry. This lets the checks
  // prove that the call touched only "m" and wrote the file only when the state changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(store_.path);
    {
      // The inner scope releases the lock before apply runs, because the marking calls need it for
      // any status that changes the state.
      auto data = store_.state.lock();
      data->models = {{"other", Available{1}}};
      if (c.from) data->models["m"] = *c.from;
    }
    auto outcome = apply(c.event);
    ASSERT_TRUE(outcome) << outcome.error();

    auto data = store_.state.lock();
    EXPECT_EQ(data->models.at("other"), Health(Available{1}));
    auto found = data->models.find("m");
    // Fails the row when "m" appears without an expected entry, or is missing when one is
    // expected.
    ASSERT_EQ(found != data->models.end(), c.expected.has_value());
    if (!c.expected) {
      EXPECT_FALSE(file_written());
      continue;
    }
    EXPECT_EQ(found->second, *c.expected);
    // Compares the two optionals. An equal pair means the row expects no change, and so no file.
    const bool unchanged = c.from == c.expected;
    EXPECT_EQ(file_written(), !unchanged);
    if (!unchanged) {
      // The file is parsed back and must match the whole in-memory map, "other" included, so each
      // write stores the full state and not just the changed model.
      auto persisted = parse_recovery_state(testing::read_text_file(store_.path));
      ASSERT_TRUE(persisted) << persisted.error();
      EXPECT_EQ(persisted->models, data->models);
    }
  }
}

// Model keys sort bytewise, so "A-model" comes before "z-model"; the fields inside each entry are
// sorted too. z-model's retry_at_ms is its updated_at_ms + 90 × 1000. A-model's stamp is 1,500 ms
// later because of the advance. Nothing has set last_rotation, so it is written as null.
TEST_F(HealthTransitions, WriteThePrettySortedFile) {
  ASSERT_TRUE(mark_model_failure(store_, "z-model", 90, 503, clock_));
  clock_.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(mark_model_healthy(store_, "A-model", 0, true, clock_));
  // 2026-01-01T00:00:00Z, the manual clock's start.
  EXPECT_EQ(testing::read_text_file(store_.path),
            "{\n"
            "  \"last_rotation\": null,\n"
            "  \"models\": {\n"
            "    \"A-model\": {\n"
            "      \"state\": \"available\",\n"
            "      \"updated_at_ms\": 1767225601500\n"
            "    },\n"
            "    \"z-model\": {\n"
            "      \"http_status\": 503,\n"
            "      \"retry_at_ms\": 1767225690000,\n"
            "      \"state\": \"backoff\",\n"
            "      \"updated_at_ms\": 1767225600000\n"
            "    }\n"
            "  }\n"
            "}");
}

TEST_F(HealthTransitions, StatusesThatSayNothingDoNotWaitForTheStateLock) {
  // This thread holds the state lock while another thread reports a 429. The call must finish
  // within five seconds anyway, which shows it is settled without that lock.
  std::optional<LockedData> held = store_.state.lock();
  auto done = std::async(std::launch::async,
                         [this] { return mark_model_failure(store_, "m", 30, 429, clock_); });
  const bool finished = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The lock is released before done.get(), so a task that did wait for it can still finish and
  // the test cannot hang.
  held.reset();
  EXPECT_TRUE(finished) << "a 429 waited for the state lock";
  EXPECT_TRUE(done.get());
}

// A system time five seconds before the epoch is stamped as 0, so the retry time is 0 + 2 × 1000 =
// 2'000 ms.
TEST_F(HealthTransitions, ClockBeforeTheEpochCountsAsZero) {
  clock_.set_system(platform::SystemTime{} - std::chrono::seconds(5));
  ASSERT_TRUE(mark_model_failure(store_, "m", 2, 500, clock_));
  EXPECT_EQ(store_.state.lock()->models.at("m"), Health(Backoff{0, 2'000, 500}));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::model_rotation
