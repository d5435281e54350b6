/*
 * Tests for scheduling model discovery. run_discovery_pass reads the registry, checks "enabled"
 * and the interval against the document's "last_attempt", and calls the refresh step only when one
 * is due. run_discovery_schedule repeats passes with a pause supplied by the caller, and
 * DiscoverySchedule runs that loop on its own thread until stop. ScheduleRig drives this with a
 * manual clock and steps that record each pass start and refresh end. The guarded discovery
 * document is shared between the test, which seeds or holds its lock, the pass and the refresh.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "discovery/schedule.hpp"
#include "platform/thread_name.hpp"
#include "platform/wake_signal.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"

namespace pellorin::discovery {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using platform::SystemTime;
using std::chrono::seconds;
using testing::locked;
using testing::parse_fixture;

// The base time for every case; expectations are written as offsets from it.
constexpr std::int64_t kNow = 1'700'000'000;

// Negative seconds give times before the epoch, which the before-1970 cases use.
SystemTime at(std::int64_t unix_seconds) { return SystemTime{} + seconds(unix_seconds); }

std::int64_t unix_seconds(const platform::Clock& clock) {
  // duration_cast truncates to whole seconds, matching the integer "last_attempt" values.
  return std::chrono::duration_cast<seconds>(clock.system_now().time_since_epoch()).count();
}

// A schedule driven by hand: a manual clock, a registry the test edits between passes and a
// refresh that only counts, unless the test gives it more to do.
struct ScheduleRig {
  // Moves only through set_system and advance, so every recorded time is exact.
  platform::ManualClock clock;
  DiscoveryContext discovery{"model-discovery.json", "", "", initial_discovery_state()};
  // nullopt makes the registry step fail, which stands for a broken registry file.
  std::optional<Json> registry = parse_fixture(R"({"model_discovery": {"enabled": true}})");
  int refreshes = 0;
  // Runs inside refresh after the count goes up and before the end is recorded. Clock moves made
  // here therefore show in refresh_ends.
  std::function<void()> during_refresh;
  // Registry times, one per pass, including passes whose registry fails or whose refresh is not
  // due.
  std::vector<std::int64_t> pass_starts;
  std::vector<std::int64_t> refresh_ends;

  ScheduleRig() { clock.set_system(at(kNow)); }

  // The lambdas capture this, so the rig must outlive every use of the returned steps.
  ScheduleSteps steps() {
    return ScheduleSteps{
        .registry = [this](const platform::CancelToken&)
            -> std::expected<std::shared_ptr<const Json>, std::string> {
          pass_starts.push_back(unix_seconds(clock));
          if (!registry) return std::unexpected("Invalid model registry JSON");
          return std::make_shared<const Json>(*registry);
        },
        .refresh =
            [this](const platform::CancelToken&) {
              ++refreshes;
              if (during_refresh) during_refresh();
              refresh_ends.push_back(unix_seconds(clock));
            },
    };
  }
  bool pass() {
    // True when the pass ran a refresh, as the table test checks against the refresh count.
    return run_discovery_pass(discovery, steps(), clock, platform::CancelToken::never());
  }
  // Runs `passes` passes, each pause moving the clock on by the time asked for.
  void run(int passes) {
    int left = passes;
    run_discovery_schedule(discovery, steps(), clock, platform::CancelToken::never(),
                           [&](seconds pause) {
                             EXPECT_EQ(pause, seconds(60));
                             clock.advance(pause);
                             // For run(3) the pauses return true, true, then false, so three
                             // passes run and the schedule ends at the third pause.
                             return --left > 0;
                           });
  }
  void set_settings(const char* model_discovery) {
    registry = parse_fixture(std::string(R"({"model_discovery": )") + model_discovery + "}");
  }
  void set_last_attempt(const char* value) {
    (*locked(discovery.document))["last_attempt"] = parse_fixture(value);
  }
};

TEST(DiscoveryPass, RunsARefreshOnlyWhenEnabledAndDue) {
  struct Case {
    const char* name;
    const char* model_discovery;  // nullptr: the registry has no section
    const char* last_attempt;     // nullptr: the document has none
    std::int64_t now;
    bool refreshes;
  };
  // The cases hold c_str() pointers, so these strings must outlive the table.
  const std::string minus_60 = std::to_string(kNow - 60);
  const std::string minus_59 = std::to_string(kNow - 59);
  const std::string minus_21599 = std::to_string(kNow - 21599);
  const std::string minus_21600 = std::to_string(kNow - 21600);
  // Rules traced by the table. Only a boolean true enables discovery. An invalid "last_attempt"
  // counts as none, so the refresh is due. Due means last_attempt plus the interval is at or
  // before now: 21600 by default, and raised by a floor that makes 59 seconds too short even for
  // an interval of 1. With a clock before 1970 and a recorded 0, no refresh runs.
  const Case cases[] = {
      {"no section", nullptr, nullptr, kNow, false},
      {"section without enabled", R"({"interval_seconds": 60})", nullptr, kNow, false},
      {"enabled as text", R"({"enabled": "true"})", nullptr, kNow, false},
      {"enabled false", R"({"enabled": false})", nullptr, kNow, false},
      {"fresh state directory", R"({"enabled": true})", nullptr, kNow, true},
      {"interval elapsed exactly", R"({"enabled": true, "interval_seconds": 60})", minus_60.c_str(),
       kNow, true},
      {"one second short", R"({"enabled": true, "interval_seconds": 60})", minus_59.c_str(), kNow,
       false},
      {"interval below the floor", R"({"enabled": true, "interval_seconds": 1})", minus_59.c_str(),
       kNow, false},
      {"default interval short", R"({"enabled": true})", minus_21599.c_str(), kNow, false},
      {"default interval elapsed", R"({"enabled": true})", minus_21600.c_str(), kNow, true},
      {"last_attempt as text", R"({"enabled": true})", R"("123")", kNow, true},
      {"negative last_attempt", R"({"enabled": true})", "-1", kNow, true},
      {"fractional last_attempt", R"({"enabled": true})", "1.5", kNow, true},
      {"null last_attempt", R"({"enabled": true})", "null", kNow, true},
      {"clock before 1970", R"({"enabled": true, "interval_seconds": 60})", "0", -100000, false},
      {"clock just before 1970", R"({"enabled": true, "interval_seconds": 60})", "0", -1, false},
      {"clock before 1970, nothing recorded", R"({"enabled": true})", nullptr, -100000, true},
      {"clock at 1970", R"({"enabled": true, "interval_seconds": 60})", "0", 0, false},
      {"a minute after 1970", R"({"enabled": true, "interval_seconds": 60})", "0", 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so no count or document carries over.
    ScheduleRig rig;
    if (c.model_discovery == nullptr) {
      // A registry without the section, as distinct from a section without "enabled".
      rig.registry = parse_fixture(R"({"models": {}})");
    } else {
      rig.set_settings(c.model_discovery);
    }
    if (c.last_attempt != nullptr) rig.set_last_attempt(c.last_attempt);
    rig.clock.set_system(at(c.now));
    EXPECT_EQ(rig.pass(), c.refreshes);
    EXPECT_EQ(rig.refreshes, c.refreshes ? 1 : 0);
  }
}

TEST(DiscoveryPass, ALastAttemptInTheFutureWaitsForItsOwnInterval) {
  ScheduleRig rig;
  rig.set_settings(R"({"enabled": true, "interval_seconds": 60})");
  rig.set_last_attempt(std::to_string(kNow + 100).c_str());
  // The future "last_attempt" is kept, not reset, so the next due time is 100 + 60 = 160 seconds
  // after kNow.
  for (std::int64_t now : {kNow, kNow + 100, kNow + 159}) {
    rig.clock.set_system(at(now));
    EXPECT_FALSE(rig.pass()) << now - kNow;
  }
  rig.clock.set_system(at(kNow + 160));
  EXPECT_TRUE(rig.pass());
}

TEST(DiscoveryPass, ARefreshCanTakeTheDocumentLock) {
  ScheduleRig rig;
  bool took_lock = false;
  rig.during_refresh = [&] {
    // try_lock succeeds, so the pass does not hold the document lock while the refresh runs.
    auto held = rig.discovery.document.try_lock();
    took_lock = held.has_value();
  };
  ASSERT_TRUE(rig.pass());
  EXPECT_TRUE(took_lock);
}

TEST(DiscoveryPass, AStopWhileWaitingForTheDocumentSkipsThePass) {
  ScheduleRig rig;
  platform::CancelToken stop;
  // Declared before held, so on an early return held is destroyed first and frees the lock that
  // the pass task waits on. The future's destructor then does not wait on a blocked task.
  std::future<bool> pass;
  auto held = locked(rig.discovery.document);
  pass = std::async(std::launch::async, [&] {
    return run_discovery_pass(rig.discovery, rig.steps(), rig.clock, stop);
  });
  // One waiter shows the pass is blocked on the document, which is where the stop must reach it.
  ASSERT_TRUE(testing::eventually([&] { return rig.discovery.document.waiters() == 1; }));
  stop.cancel();
  ASSERT_EQ(pass.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_FALSE(pass.get());
  EXPECT_EQ(rig.refreshes, 0);
}

TEST(DiscoverySchedule, FirstPassAtOnceAndEachNextOneTickAfterThePreviousEnds) {
  ScheduleRig rig;
  rig.during_refresh = [&] { rig.clock.advance(seconds(600)); };
  rig.run(3);
  // Nothing stamps "last_attempt" here, so every pass finds a refresh due.
  EXPECT_EQ(rig.refreshes, 3);
  // Each start is the previous refresh's end plus the 60-second pause: kNow + 600 + 60 = kNow +
  // 660, then kNow + 1260 + 60 = kNow + 1320.
  EXPECT_EQ(rig.pass_starts, (std::vector<std::int64_t>{kNow, kNow + 660, kNow + 1320}));
  EXPECT_EQ(rig.refresh_ends, (std::vector<std::int64_t>{kNow + 600, kNow + 1260, kNow + 1920}));
}

TEST(DiscoverySchedule, ARefreshThatStampsItsStartPostponesTheNextByAFullInterval) {
  ScheduleRig rig;
  rig.set_settings(R"({"enabled": true, "interval_seconds": 120})");
  // The clock does not move inside this refresh, so the stamp is the pass's own start.
  rig.during_refresh = [&] {
    (*locked(rig.discovery.document))["last_attempt"] = unix_seconds(rig.clock);
  };
  rig.run(5);
  // With 60-second pauses the passes fall at 0, 60, 120, 180 and 240. The ones at 60 and 180 are
  // within 120 seconds of the stamp, so only three of the five refresh.
  EXPECT_EQ(rig.refresh_ends, (std::vector<std::int64_t>{kNow, kNow + 120, kNow + 240}));
}

TEST(DiscoverySchedule, FollowsTheRegistryFromPassToPass) {
  ScheduleRig rig;
  int pass = 0;
  // Each pause is where the operator edits the file: broken, mended, switched off, on again.
  const std::optional<Json> edits[] = {
      std::nullopt,
      parse_fixture(R"({"model_discovery": {"enabled": true}})"),
      parse_fixture(R"({"model_discovery": {"enabled": false}})"),
      parse_fixture(R"({"model_discovery": {"enabled": true}})"),
      std::nullopt,
      parse_fixture(R"({"model_discovery": {"enabled": true}})"),
  };
  run_discovery_schedule(rig.discovery, rig.steps(), rig.clock, platform::CancelToken::never(),
                         [&](seconds pause) {
                           rig.clock.advance(pause);
                           // The edit at index pass applies before pass + 1. After the sixth pause
                           // no edits remain, and the registry stays enabled.
                           if (pass < std::ssize(edits)) rig.registry = edits[pass];
                           // pass reaches 7 at the seventh pause, which stops the schedule after
                           // seven passes.
                           return ++pass < 7;
                         });
  EXPECT_EQ(rig.pass_starts.size(), 7u);
  for (std::size_t n = 1; n < rig.pass_starts.size(); ++n) {
    // A pass with a broken registry still ends in the normal pause, so starts stay exactly 60
    // seconds apart.
    EXPECT_EQ(rig.pass_starts[n] - rig.pass_starts[n - 1], 60) << n;
  }
  // Passes 0, 2, 4 and 6 see discovery on; 1 and 5 a broken registry, 3 discovery off.
  EXPECT_EQ(rig.refresh_ends,
            (std::vector<std::int64_t>{kNow, kNow + 120, kNow + 240, kNow + 360}));
}

TEST(DiscoverySchedule, SurvivesAPassThatThrows) {
  ScheduleRig rig;
  rig.during_refresh = [&] {
    // The count goes up before this hook runs, so it is 1 on the first refresh. The pass at kNow
    // throws and records no end.
    if (rig.refreshes == 1) throw std::bad_alloc();
  };
  rig.run(3);
  EXPECT_EQ(rig.refreshes, 3);
  // Despite the throw, the schedule goes on to the passes at kNow + 60 and kNow + 120.
  EXPECT_EQ(rig.refresh_ends, (std::vector<std::int64_t>{kNow + 60, kNow + 120}));
}

TEST(DiscoveryScheduleThread, RunsOnItsNamedThreadAndStopsAtOnce) {
  // Stopping during the minute's pause, while the pass waits for the document's lock, and while
  // it waits for the registry.
  enum class StopDuring { kPause, kDocument, kRegistry };
  for (const StopDuring during :
       {StopDuring::kPause, StopDuring::kDocument, StopDuring::kRegistry}) {
    SCOPED_TRACE(static_cast<int>(during));
    auto discovery = std::make_shared<DiscoveryContext>("model-discovery.json", "", "",
                                                        initial_discovery_state());
    // Atomics, because the steps run on the schedule thread while the test polls these counts.
    std::atomic<int> refreshes = 0;
    std::atomic<int> passes = 0;
    std::atomic<bool> registry_waiting = false;
    std::string thread_name;
    ScheduleSteps steps{
        .registry = [&](const platform::CancelToken& token)
            -> std::expected<std::shared_ptr<const Json>, std::string> {
          ++passes;
          if (during == StopDuring::kRegistry) {
            registry_waiting = true;
            // A false return means the stop cancelled this token, so the registry step gives up
            // with the cancelled error.
            if (!platform::sleep_unless_cancelled(seconds(60), token)) {
              return std::unexpected(std::string(platform::kCancelledError));
            }
          }
          return std::make_shared<const Json>(
              parse_fixture(R"({"model_discovery": {"enabled": true}})"));
        },
        .refresh =
            [&](const platform::CancelToken&) {
              thread_name = platform::current_thread_name().value_or("");
              ++refreshes;
            },
    };
    // Set only in the document case, so the first pass blocks on the lock the test holds.
    std::optional<platform::Guarded<DiscoveryState>::Handle> held;
    if (during == StopDuring::kDocument) held.emplace(locked(discovery->document));
    // Started after the lock is taken, so the pass cannot reach the document first.
    auto schedule = DiscoverySchedule::start(discovery, std::move(steps));
    ASSERT_TRUE(schedule);
    switch (during) {
      case StopDuring::kPause:
        ASSERT_TRUE(testing::eventually([&] { return refreshes == 1; }));
        break;
      case StopDuring::kDocument:
        ASSERT_TRUE(testing::eventually([&] { return discovery->document.waiters() == 1; }));
        break;
      case StopDuring::kRegistry:
        ASSERT_TRUE(testing::eventually([&] { return registry_waiting.load(); }));
        break;
    }
    // Stopping runs on another task, so a stop that hangs fails the wait below instead of blocking
    // the test.
    auto stopped = std::async(std::launch::async, [&] { (*schedule)->stop(); });
    // The stop must finish while the test still holds the document, so the pass cannot depend on
    // the lock being released.
    EXPECT_EQ(stopped.wait_for(seconds(20)), std::future_status::ready);
    held.reset();
    // Waits for the stop task to finish before the locals it captures go away.
    stopped.wait();
    // Exactly one registry call in every case. In the document case this also shows the registry
    // step runs before the pass waits for the document.
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(refreshes, during == StopDuring::kPause ? 1 : 0);
    if (during == StopDuring::kPause) {
      // The name is read inside the refresh, so it is only set in the case where a refresh ran.
      EXPECT_EQ(thread_name, "router-discover");
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::discovery
