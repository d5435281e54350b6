/*
 * Tests for a state directory's rate state. open_state_dir creates the directory, takes its
 * owner.lock, and loads rate.json, or an optional legacy file, into a PacingState. Stored
 * wall-clock seconds become monotonic instants through an anchor pair captured at load.
 * save_rate_state turns instants back into wall seconds through that same anchor and publishes the
 * compact record through rate.tmp. ManualClock fixes both clocks, so every stored time is a known
 * offset from the start, and forked children test the lock across processes and under a file-size
 * limit.
 */
#include "pacing/rate_state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "pacing/state_dir.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::scheduler {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::locked;

using namespace std::chrono_literals;
using testing::TempDir;

// ManualClock starts at 2026-01-01T00:00:00Z on the wall clock.
constexpr double kStartUnix = 1767225600.0;

// Runs `body` in a forked child and returns its exit status; the child reports by returning
// true (status 0) or false (status 1).
int run_in_child(const std::function<bool()>& body) {
  // The child leaves through _exit, so gtest teardown and exit handlers do not run twice.
  pid_t child = fork();
  if (child == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  // 100 marks a child that did not exit normally, for example one killed by a signal, and is kept
  // apart from the body's 0 and 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Returns null after recording the failure, so callers can follow it with ASSERT_NE.
RateStatePtr open_or_fail(const std::string& dir, const platform::Clock& clock,
                          const std::optional<std::string>& legacy = std::nullopt) {
  auto opened = open_state_dir(dir, legacy, clock);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error());
  return opened ? *opened : nullptr;
}

std::string load_error(const std::string& rate_json, const platform::Clock& clock) {
  // A fresh directory per case, so each load takes its own lock. opened is destroyed before dir at
  // return.
  TempDir dir;
  dir.write("rate.json", rate_json);
  auto opened = open_state_dir(dir.str(), std::nullopt, clock);
  return opened ? "" : opened.error();
}

TEST(OpenStateDir, MissingFileStartsEmptyAndWritesNothing) {
  TempDir dir;
  platform::ManualClock clock;
  const std::string store_dir = dir.str() + "/nested/store";
  // The nested path does not exist yet and is created by the open.
  auto state = open_or_fail(store_dir, clock);
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(locked(state->pacing)->calls.empty());
  // No stored cooldown is represented as an empty cooldown_until.
  EXPECT_FALSE(locked(state->pacing)->cooldown_until);
  EXPECT_FALSE(locked(state->pacing)->adaptive);
  EXPECT_TRUE(locked(state->pacing)->models.empty());
  EXPECT_EQ(state->rate_file, store_dir + "/rate.json");
  // The anchor pairs the wall time at load with the monotonic instant at load.
  EXPECT_EQ(state->anchor_unix, kStartUnix);
  EXPECT_EQ(state->anchor_instant, clock.monotonic_now());
  EXPECT_EQ(state->counters->queued.load() + state->counters->reply_sequence.load(), 0u);
  // Opening writes no rate.json, but it does create the lock file.
  EXPECT_FALSE(std::filesystem::exists(store_dir + "/rate.json"));
  EXPECT_TRUE(std::filesystem::exists(store_dir + "/owner.lock"));
}

TEST(OpenStateDir, AnchorIsZeroWhenTheWallClockIsBefore1970) {
  TempDir dir;
  platform::ManualClock clock;
  // SystemTime{} is the epoch, so this puts the wall clock 10 s before it and the anchor is
  // clamped to 0.
  clock.set_system(platform::SystemTime{} - 10s);
  auto state = open_or_fail(dir.str(), clock);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->anchor_unix, 0.0);
}

TEST(OwnerLock, SecondOpenInTheSameProcessFailsUntilTheFirstCloses) {
  TempDir dir;
  platform::ManualClock clock;
  auto first = open_or_fail(dir.str(), clock);
  ASSERT_NE(first, nullptr);
  // A refused open leaves nothing behind, so the second attempt fails the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto second = open_state_dir(dir.str(), std::nullopt, clock);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Another pellorin owns this state directory");
  }
  // Dropping the last reference releases the lock, and the next open succeeds.
  first.reset();
  EXPECT_NE(open_or_fail(dir.str(), clock), nullptr);
}

TEST(OwnerLock, SecondProcessFailsUntilTheFirstCloses) {
  TempDir dir;
  platform::ManualClock clock;
  auto first = open_or_fail(dir.str(), clock);
  ASSERT_NE(first, nullptr);
  auto refused = [&] {
    auto opened = open_state_dir(dir.str(), std::nullopt, clock);
    return !opened && opened.error() == "Another pellorin owns this state directory";
  };
  // The lock also excludes a separate process, not just a second open in this one.
  EXPECT_EQ(run_in_child(refused), 0);
  // The refused process did not take the lock away from the first.
  auto again = open_state_dir(dir.str(), std::nullopt, clock);
  EXPECT_FALSE(again);

  first.reset();
  EXPECT_EQ(
      run_in_child([&] { return open_state_dir(dir.str(), std::nullopt, clock).has_value(); }), 0);
}

TEST(OwnerLock, IsSharedByStoresLoadedUnderItAndHeldUntilTheLastLetsGo) {
  TempDir dir;
  platform::ManualClock clock;
  auto main_store = open_or_fail(dir.str(), clock);
  ASSERT_NE(main_store, nullptr);
  auto nested =
      load_rate_state(dir.str() + "/accounts/abc", std::nullopt, main_store->owner_lock, clock);
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ((*nested)->owner_lock, main_store->owner_lock);
  main_store.reset();
  // The lock is still held while the nested store lives, even though the main store is gone.
  EXPECT_FALSE(open_state_dir(dir.str(), std::nullopt, clock));
  nested->reset();
  EXPECT_TRUE(open_state_dir(dir.str(), std::nullopt, clock));
}

TEST(OwnerLock, EachDirectoryHasItsOwn) {
  TempDir dir;
  platform::ManualClock clock;
  auto main_store = open_or_fail(dir.str(), clock);
  // A subdirectory takes its own lock even though its parent's lock is held.
  auto openrouter = open_or_fail(dir.str() + "/openrouter", clock);
  EXPECT_NE(main_store, nullptr);
  EXPECT_NE(openrouter, nullptr);
}

TEST(OpenStateDir, ReportsDirectoryAndLockFileFailures) {
  TempDir dir;
  platform::ManualClock clock;
  dir.write("plain-file", "x");
  // A path component that is a regular file makes the directory impossible to create.
  auto under_file = open_state_dir(dir.str() + "/plain-file/store", std::nullopt, clock);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "Cannot create pellorin state directory");

  // A directory where the lock file should be makes the lock impossible to open.
  std::filesystem::create_directories(dir.str() + "/store/owner.lock");
  auto lock_is_directory = open_state_dir(dir.str() + "/store", std::nullopt, clock);
  ASSERT_FALSE(lock_is_directory);
  EXPECT_EQ(lock_is_directory.error(), "Cannot open router owner lock");

  // A rate file whose metadata cannot be read is not a missing one: the quota is not reset.
  TempDir looped;
  // A self-referencing link makes the metadata read fail, which is refused rather than treated as
  // a missing file.
  looped.self_link("rate.json");
  auto from_loop = open_state_dir(looped.str(), std::nullopt, clock);
  ASSERT_FALSE(from_loop);
  EXPECT_EQ(from_loop.error(), "Cannot read rate state");
}

// A store saved at 10 s after its load, with every kind of entry.
struct SavedFixture {
  TempDir dir;
  platform::ManualClock clock;
  RateStatePtr state;

  // The timeline runs from load t0 to a save at t0 plus 10 s, and every offset maps to the start
  // time plus that many seconds.
  SavedFixture() {
    state = open_or_fail(dir.str(), clock);
    const Instant t0 = clock.monotonic_now();
    auto held = locked(state->pacing);
    PacingState& pacing = *held;
    pacing.calls = {t0 + 5s, t0 + 7500ms};
    pacing.cooldown_until = t0 + 40s;
    // completed_at_adjustment is not written by the save, and the round trip brings it back as 0.
    pacing.adaptive = AdaptivePacing{
        .rpm = 30, .concurrency = 2, .completed_at_adjustment = 7, .adjusted_at = t0 + 2s};
    // Ended before the save: written as the save time.
    pacing.models["A-model"] = ModelCooldown{.until = t0 + 8s, .failed_at = t0 + 1s, .failures = 1};
    pacing.models["b-model"] =
        ModelCooldown{.until = t0 + 70s, .failed_at = t0 + 9s, .failures = 2};
    // Both clocks move on 10 s, so the save is stamped at the start time plus 10.
    clock.advance(10s);
  }
};

TEST(SaveRateState, WritesTheCompactRecordThroughTheAnchor) {
  SavedFixture fixture;
  auto saved = save_rate_state(*fixture.state, *locked(fixture.state->pacing),
                               fixture.clock.monotonic_now());
  ASSERT_TRUE(saved) << saved.error();
  // Each instant is written as anchor_unix plus its offset from anchor_instant: a call at 5 s
  // becomes 605.0, and adjusted_at at 2 s becomes 602.0. A-model's until at 8 s is past at the
  // save and is written as 610.0.
  EXPECT_EQ(testing::read_text_file(fixture.state->rate_file),
            R"({"version":1,"written_at":1767225610.0,"calls":[1767225605.0,1767225607.5],)"
            R"("cooldown_until":1767225640.0,)"
            R"("adaptive":{"rpm":30,"concurrency":2,"adjusted_at":1767225602.0},)"
            R"("models":{"A-model":{"until":1767225610.0,"failed_at":1767225601.0,"failures":1},)"
            R"("b-model":{"until":1767225670.0,"failed_at":1767225609.0,"failures":2}}})");
  // The temporary file has been renamed away.
  EXPECT_FALSE(std::filesystem::exists(fixture.dir.str() + "/rate.tmp"));
}

TEST(SaveRateState, EmptyStoreWritesNeitherAdaptiveNorModels) {
  TempDir dir;
  platform::ManualClock clock;
  auto state = open_or_fail(dir.str(), clock);
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(save_rate_state(*state, *locked(state->pacing), clock.monotonic_now()));
  EXPECT_EQ(testing::read_text_file(state->rate_file),
            R"({"version":1,"written_at":1767225600.0,"calls":[],"cooldown_until":1767225600.0})");
}

TEST(SaveRateState, WallClockChangesAfterLoadDoNotMoveStoredTimes) {
  TempDir dir;
  platform::ManualClock clock;
  auto state = open_or_fail(dir.str(), clock);
  ASSERT_NE(state, nullptr);
  clock.advance(4s);
  // The wall clock jumps after the load, but stored times use the anchor plus 4 s of monotonic
  // time, which gives 604.0.
  clock.set_system(platform::SystemTime{} + 1000s);
  ASSERT_TRUE(save_rate_state(*state, *locked(state->pacing), clock.monotonic_now()));
  EXPECT_EQ(testing::read_text_file(state->rate_file),
            R"({"version":1,"written_at":1767225604.0,"calls":[],"cooldown_until":1767225604.0})");
}

TEST(RateStateRoundTrip, LoadConvertsBackAgainstTheNewAnchor) {
  SavedFixture fixture;
  ASSERT_TRUE(save_rate_state(*fixture.state, *locked(fixture.state->pacing),
                              fixture.clock.monotonic_now()));
  const std::string dir = fixture.dir.str();
  fixture.state.reset();

  // Restart 20 s after the save (30 s after the first load).
  platform::ManualClock later;
  // advance also moves the wall clock, so this load sits 30 s after the first one and 20 s after
  // the save.
  later.advance(30s);
  auto state = open_or_fail(dir, later);
  ASSERT_NE(state, nullptr);
  const Instant load = later.monotonic_now();
  auto held = locked(state->pacing);
  const PacingState& pacing = *held;
  ASSERT_EQ(pacing.calls.size(), 2u);
  // A call saved at the start plus 5 loads as 30 minus 5, which is 25 s ago; the one at 7.5 is
  // 22.5 s ago.
  EXPECT_EQ(load - pacing.calls[0], 25s);
  EXPECT_EQ(load - pacing.calls[1], 22500ms);
  ASSERT_TRUE(pacing.cooldown_until);
  // The cooldown at the start plus 40 is 10 s ahead of a load at the start plus 30.
  EXPECT_EQ(*pacing.cooldown_until - load, 10s);
  ASSERT_TRUE(pacing.adaptive);
  EXPECT_EQ(pacing.adaptive->rpm, 30u);
  EXPECT_EQ(pacing.adaptive->concurrency, 2u);
  EXPECT_EQ(pacing.adaptive->completed_at_adjustment, 0u);
  // adjusted_at at the start plus 2 is 28 s before the load, still under the 60 s cap seen in a
  // later test.
  EXPECT_EQ(load - pacing.adaptive->adjusted_at, 28s);
  ASSERT_EQ(pacing.models.size(), 2u);
  const ModelCooldown& ended = pacing.models.at("A-model");
  // A-model's until, the start plus 10, is already past at the load and is clamped to the load
  // instant.
  EXPECT_EQ(ended.until, load);
  EXPECT_EQ(load - ended.failed_at, 29s);
  EXPECT_EQ(ended.failures, 1u);
  const ModelCooldown& cooling = pacing.models.at("b-model");
  // b-model's until at the start plus 70 is 40 s ahead, and its failed_at at the start plus 9 is
  // 21 s back.
  EXPECT_EQ(cooling.until - load, 40s);
  EXPECT_EQ(load - cooling.failed_at, 21s);
  EXPECT_EQ(cooling.failures, 2u);
}

TEST(LoadRateState, RefusesInvalidFiles) {
  platform::ManualClock clock;
  const std::string state = "Invalid persisted rate state; refusing to reset quota";
  const std::string timestamps = "Invalid persisted rate timestamps";
  const std::string adaptive = "Invalid persisted adaptive pacing";
  const std::string model = "Invalid persisted model cooldown";
  const std::string head = R"({"version":1,"written_at":1767225600,"calls":[],)";
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  // Broken JSON, a missing or wrongly typed field, a version that is negative or beyond 32 bits,
  // or both calls and requests present all get the generic error. Calls that go backwards fail as
  // timestamps, while equal calls load. Other shapes get their own error: rpm 0 or the rpm 5 with
  // concurrency 3 case for adaptive; zero failures or an empty name for a model; 1e300 for the
  // clock range. Unknown keys are ignored, and a null adaptive loads.
  const Case cases[] = {
      {"", state},
      {"   ", state},
      {"[]", state},
      {"{\"version\":1", state},
      {R"({"version":1,"written_at":1767225600,"calls":[]})", state},
      {R"({"version":"1","written_at":1,"calls":[],"cooldown_until":1})", state},
      {R"({"version":-1,"written_at":1,"calls":[],"cooldown_until":1})", state},
      {R"({"version":4294967296,"written_at":1,"calls":[],"cooldown_until":1})", state},
      {R"({"version":1,"written_at":null,"calls":[],"cooldown_until":1})", state},
      {R"({"version":1,"written_at":1,"calls":[1,"2"],"cooldown_until":1})", state},
      {R"({"version":1,"written_at":1,"calls":[],"requests":[],"cooldown_until":1})", state},
      {head + R"("cooldown_until":1,"models":null})", state},
      {head + R"("cooldown_until":1,"models":{"m":{"until":1,"failed_at":1}}})", state},
      {head + R"("cooldown_until":1,"adaptive":{"rpm":1,"concurrency":1}})", state},
      {head + R"("cooldown_until":1} trailing)", state},
      {R"({"version":2,"written_at":1,"calls":[],"cooldown_until":1})", timestamps},
      {R"({"version":1,"written_at":1,"calls":[5,4],"cooldown_until":1})", timestamps},
      {R"({"version":1,"written_at":1,"calls":[5,5],"cooldown_until":1})", ""},
      {head + R"("cooldown_until":1,"adaptive":{"rpm":0,"concurrency":1,"adjusted_at":1}})",
       adaptive},
      {head + R"("cooldown_until":1,"adaptive":{"rpm":5,"concurrency":3,"adjusted_at":1}})",
       adaptive},
      {head + R"("cooldown_until":1,"adaptive":null})", ""},
      {head + R"("cooldown_until":1,"models":{"m":{"until":1,"failed_at":1,"failures":0}}})",
       model},
      {head + R"("cooldown_until":1,"models":{"":{"until":1,"failed_at":1,"failures":1}}})", model},
      {head + R"("cooldown_until":1,"models":{"m":{"until":1e300,"failed_at":1,"failures":1}}})",
       "Model cooldown exceeds clock range"},
      {head + R"("cooldown_until":1e300})", "Persisted cooldown exceeds clock range"},
      {head +
           R"("cooldown_until":1,"extra":{"x":[]},"models":{"m":{"until":1,"failed_at":1767225000,"failures":3,"note":1}}})",
       ""},
  };
  // Each case goes through its own directory, and an empty expected error means the load must
  // succeed.
  for (const Case& c : cases) EXPECT_EQ(load_error(c.text, clock), c.error) << c.text;
}

TEST(LoadRateState, AcceptsRequestsAsTheOlderNameOfCalls) {
  platform::ManualClock clock;
  for (const char* key : {"calls", "requests"}) {
    TempDir dir;
    dir.write("rate.json", std::string(R"({"version":1,"written_at":1767225600,")") + key +
                               R"(":[1767225590.5,1767225599],"cooldown_until":1767225600})");
    auto state = open_or_fail(dir.str(), clock);
    ASSERT_NE(state, nullptr) << key;
    ASSERT_EQ(locked(state->pacing)->calls.size(), 2u) << key;
    // The start time minus 1767225590.5 gives a call made 9.5 s before the load.
    EXPECT_EQ(clock.monotonic_now() - locked(state->pacing)->calls[0], 9500ms) << key;
    EXPECT_EQ(clock.monotonic_now() - locked(state->pacing)->calls[1], 1s) << key;
  }
}

TEST(LoadRateState, DropsCallsThatLeftTheWindow) {
  platform::ManualClock clock;
  TempDir dir;
  dir.write("rate.json",
            R"({"version":1,"written_at":1767225600,)"
            R"("calls":[1767225000,1767225540,1767225540.5,1767225600],"cooldown_until":0})");
  auto state = open_or_fail(dir.str(), clock);
  ASSERT_NE(state, nullptr);
  const Instant load = clock.monotonic_now();
  ASSERT_EQ(locked(state->pacing)->calls.size(), 2u);
  // Of calls 600, 60, 59.5 and 0 s old, only those newer than 60 s are kept. A call exactly 60 s
  // old is dropped.
  EXPECT_EQ(load - locked(state->pacing)->calls[0], 59500ms);
  EXPECT_EQ(locked(state->pacing)->calls[1], load);
  // A cooldown_until of 0 loads as no cooldown.
  EXPECT_FALSE(locked(state->pacing)->cooldown_until);
}

TEST(LoadRateState, SaveTimeAheadOfTheWallClockCountsCallsAsMadeAtLoad) {
  platform::ManualClock clock;
  TempDir dir;
  // Saved 100 s "in the future": the wall clock went back since.
  dir.write("rate.json",
            R"({"version":1,"written_at":1767225700,"calls":[1767225560,1767225690],)"
            R"("cooldown_until":1767225730,)"
            R"("models":{"m":{"until":1767225710,"failed_at":1767225690,"failures":4}}})");
  auto state = open_or_fail(dir.str(), clock);
  ASSERT_NE(state, nullptr);
  const Instant load = clock.monotonic_now();
  ASSERT_EQ(locked(state->pacing)->calls.size(), 2u);
  // Both calls, one saved 140 s before written_at and one 10 s before it, load as made at the load
  // instant.
  EXPECT_EQ(locked(state->pacing)->calls[0], load);
  EXPECT_EQ(locked(state->pacing)->calls[1], load);
  // Remaining cooldowns are measured from the save time, not stretched by the clock change.
  ASSERT_TRUE(locked(state->pacing)->cooldown_until);
  // The cooldown was 30 s after written_at (730 versus 700) and loads as 30 s from now. The
  // model's until, 10 s after it, loads as 10 s from now.
  EXPECT_EQ(*locked(state->pacing)->cooldown_until - load, 30s);
  EXPECT_EQ(locked(state->pacing)->models.at("m").until - load, 10s);
  EXPECT_EQ(locked(state->pacing)->models.at("m").failed_at, load);
}

TEST(LoadRateState, ForgetsModelsAnHourAfterTheirLastFailure) {
  platform::ManualClock clock;
  TempDir dir;
  dir.write("rate.json",
            R"({"version":1,"written_at":1767225600,"calls":[],"cooldown_until":1767225600,)"
            R"("adaptive":{"rpm":12,"concurrency":1,"adjusted_at":1767220000},"models":{)"
            R"("old":{"until":1767225000,"failed_at":1767221999,"failures":9},)"
            R"("recent":{"until":1767225000,"failed_at":1767223800,"failures":3},)"
            R"("old-but-cooling":{"until":1767225660,"failed_at":1767200000,"failures":5}}})");
  auto state = open_or_fail(dir.str(), clock);
  ASSERT_NE(state, nullptr);
  const Instant load = clock.monotonic_now();
  auto held = locked(state->pacing);
  const auto& models = held->models;
  // old last failed 3601 s before the save, just past an hour, so it is dropped.
  EXPECT_FALSE(models.contains("old"));
  ASSERT_TRUE(models.contains("recent"));
  // recent failed 1800 s ago and stays, and its past until is clamped to the load instant.
  EXPECT_EQ(models.at("recent").until, load);
  EXPECT_EQ(load - models.at("recent").failed_at, 1800s);
  EXPECT_EQ(models.at("recent").failures, 3u);
  ASSERT_TRUE(models.contains("old-but-cooling"));
  // old-but-cooling is kept because its cooldown still runs 60 s, and its failed_at is clamped to
  // 3600 s ago.
  EXPECT_EQ(models.at("old-but-cooling").until - load, 60s);
  EXPECT_EQ(load - models.at("old-but-cooling").failed_at, 3600s);
  // A cooldown equal to the save time means none; an old adaptive entry counts as 60 s old.
  EXPECT_FALSE(held->cooldown_until);
  ASSERT_TRUE(held->adaptive);
  // adjusted_at was 5600 s before the save but loads as 60 s old.
  EXPECT_EQ(load - held->adaptive->adjusted_at, 60s);
}

TEST(LegacyRateFile, SeedsAStoreWithoutRateJsonAndIsLeftAlone) {
  TempDir dir;
  platform::ManualClock clock;
  const std::string legacy_text =
      R"({"version":1,"written_at":1767225600,"calls":[1767225599],"cooldown_until":1767225620})";
  const std::string legacy = dir.write("old/rate-state.json", legacy_text);
  // The store directory has no rate.json, so the legacy file seeds it.
  auto state = open_or_fail(dir.str() + "/store", clock, legacy);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(locked(state->pacing)->calls.size(), 1u);
  EXPECT_TRUE(locked(state->pacing)->cooldown_until);
  // Saves still go to the store's own rate.json, not to the legacy path.
  EXPECT_EQ(state->rate_file, dir.str() + "/store/rate.json");
  ASSERT_TRUE(save_rate_state(*state, *locked(state->pacing), clock.monotonic_now()));
  EXPECT_EQ(testing::read_text_file(dir.str() + "/store/rate.json"),
            R"({"version":1,"written_at":1767225600.0,"calls":[1767225599.0],)"
            R"("cooldown_until":1767225620.0})");
  // The legacy file's text is untouched by the load and the save.
  EXPECT_EQ(testing::read_text_file(legacy), legacy_text);
}

TEST(LegacyRateFile, IsIgnoredWhenRateJsonExists) {
  TempDir dir;
  platform::ManualClock clock;
  dir.write("rate.json", R"({"version":1,"written_at":1767225600,"calls":[],"cooldown_until":0})");
  // The legacy file is not even parsed when rate.json exists, so its invalid text causes no error.
  const std::string legacy = dir.write("legacy.json", "not json at all");
  EXPECT_NE(open_or_fail(dir.str(), clock, legacy), nullptr);
}

TEST(LegacyRateFile, MissingLegacyFileStartsEmpty) {
  TempDir dir;
  platform::ManualClock clock;
  auto state = open_or_fail(dir.str(), clock, dir.str() + "/no-such-file.json");
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(locked(state->pacing)->calls.empty());
}

TEST(LoadRateState, FileThatExistsButCannotBeReadStopsTheLoad) {
  TempDir dir;
  platform::ManualClock clock;
  const std::string legacy =
      dir.write("legacy.json", R"({"version":1,"written_at":1,"calls":[],"cooldown_until":1})");
  // A rate.json that exists but cannot be read stops the load; it does not fall back to the legacy
  // file.
  std::filesystem::create_directories(dir.str() + "/store/rate.json");
  auto opened = open_state_dir(dir.str() + "/store", legacy, clock);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Cannot read rate state");

  std::filesystem::create_directories(dir.str() + "/unreadable-legacy");
  // A legacy path that is a directory fails the same way.
  auto from_legacy = open_state_dir(dir.str() + "/other", dir.str() + "/unreadable-legacy", clock);
  ASSERT_FALSE(from_legacy);
  EXPECT_EQ(from_legacy.error(), "Cannot read rate state");
}

TEST(SaveRateState, InterruptedSaveLeavesThePreviousFile) {
  SavedFixture fixture;
  RateState& state = *fixture.state;
  const std::string dir = fixture.dir.str();
  // Saves an empty state first, so the later full save differs from this file.
  ASSERT_TRUE(save_rate_state(state, PacingState{}, fixture.clock.monotonic_now()));
  const std::string previous = testing::read_text_file(state.rate_file);

  // A directory in the temporary file's place stops the checkpoint from being created.
  std::filesystem::create_directory(dir + "/rate.tmp");
  auto not_created = save_rate_state(state, *locked(state.pacing), fixture.clock.monotonic_now());
  ASSERT_FALSE(not_created);
  EXPECT_EQ(not_created.error(), "Cannot create rate checkpoint");
  EXPECT_EQ(testing::read_text_file(state.rate_file), previous);
  std::filesystem::remove(dir + "/rate.tmp");

  const int status = run_in_child([&] {
    // The limit is set only in the child. With SIGXFSZ ignored, writing past 16 bytes fails with
    // an error instead of killing the process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = save_rate_state(state, *locked(state.pacing), fixture.clock.monotonic_now());
    return !saved && saved.error() == "Cannot persist rate checkpoint";
  });
  EXPECT_EQ(status, 0);
  // The failed write never reaches the rename, so rate.json still holds the previous text.
  EXPECT_EQ(testing::read_text_file(state.rate_file), previous);

  // The in-memory state is untouched by failed saves and still saves whole.
  ASSERT_TRUE(save_rate_state(state, *locked(state.pacing), fixture.clock.monotonic_now()));
  EXPECT_NE(testing::read_text_file(state.rate_file), previous);
}

TEST(SaveRateState, FailedRenameIsReported) {
  TempDir dir;
  platform::ManualClock clock;
  auto state = open_or_fail(dir.str(), clock);
  ASSERT_NE(state, nullptr);
  // A non-empty directory named rate.json makes the rename onto it fail.
  dir.write("rate.json/occupied", "x");
  auto saved = save_rate_state(*state, *locked(state->pacing), clock.monotonic_now());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Cannot publish rate checkpoint");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::scheduler
