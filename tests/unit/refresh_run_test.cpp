// The discovery run with a build and merge the test injects: the permit, the two phases under
// the document's lock, the failure record and its publication, and abandonment.
#include "discovery/refresh_run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::discovery {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;
using testing::eventually;
using testing::locked;
using testing::parse_fixture;
using testing::read_text_file;

// The ManualClock's system time in unix seconds, set in the constructor. Tests expect it wherever
// the run writes a time. It differs from the seed's 1700000000, so a written start mark or success
// time is visible.
constexpr std::uint64_t kNow = 1'800'000'000;

// The seed reads like a previous successful run: status "ready" and a null "last_error". The
// failure tests rely on every key except "status", "last_error" and "last_attempt" keeping these
// values.
constexpr std::string_view kPreviousSuccess =
    R"({"added_count":1,"catalog_count":3,"documented_count":2,"last_attempt":1700000000,)"
    R"("last_error":null,"last_success":1700000000,"models":{},"pending":[],"status":"ready",)"
    R"("updated_count":0})";

using BuildStep = std::function<CatalogBuildResult(const platform::CancelToken&)>;
using MergeStep = std::function<std::expected<void, std::string>(CatalogBuildResult, Json&,
                                                                 const platform::CancelToken&)>;

// A run on a registry and a published document in a temporary directory. The build succeeds with
// nothing found and the merge records a success, unless the test replaces them.
struct RunRig {
  // The initializer list reads seeded and state_path before building discovery. That works only
  // because those members are declared above discovery, and members are initialized in declaration
  // order whatever the list says.
  explicit RunRig(std::string_view seed = kPreviousSuccess)
      : seeded(parse_fixture(seed)), discovery(state_path, "", "", seeded) {
    // Setup failures throw, so the test errors out before any run starts.
    auto snapshot = config::load_registry(registry_path);
    if (!snapshot) throw std::runtime_error(snapshot.error());
    config = std::make_unique<config::ConfigState>(registry_path, *snapshot);
    // The seed is written to disk as well, so memory and file start equal. seeded_file keeps the
    // exact bytes, which later checks compare against to prove that nothing was published.
    if (!publish_state_file(state_path, seeded)) throw std::runtime_error("cannot seed");
    seeded_file = read_text_file(state_path);
    clock.set_system(platform::SystemTime{} + std::chrono::seconds(kNow));
  }

  // The run gets these wrapper lambdas, not build and merge themselves. The wrappers count calls
  // and look up the member when called, so a test may replace build or merge at any time before
  // calling run().
  RefreshSteps steps() {
    return RefreshSteps{
        .build =
            [this](const config::RegistrySnapshot& registry, const platform::CancelToken& token) {
              ++builds;
              // This compares addresses. The build must get the snapshot object the ConfigState
              // currently holds, not a fresh load.
              EXPECT_EQ(&registry, config->snapshot().get());
              return build(token);
            },
        .merge =
            [this](CatalogBuildResult built, Json& held, const config::RegistrySnapshot& registry,
                   const platform::CancelToken& token) {
              ++merges;
              EXPECT_EQ(&registry, config->snapshot().get());
              // The merge phase must run with the document's lock held. The build test below
              // checks the opposite for the build phase.
              EXPECT_TRUE(discovery.document.is_locked());
              return merge(std::move(built), held, token);
            },
    };
  }

  std::expected<Json, std::string> run(
      const platform::CancelToken& token = platform::CancelToken::never()) {
    return run_discovery_refresh(discovery, *config, steps(), clock, token);
  }

  Json memory() { return *locked(discovery.document); }

  testing::TempDir dir;
  std::string registry_path = dir.write("registry.json", R"({"requests_per_minute": 38,
        "models": {"chat": {"connection_profile": "default"}}, "profiles": {"default": {}},
        "model_discovery": {"selection": "large_agents"}})");
  std::string state_path = dir.str() + "/model-discovery.json";
  Json seeded;
  std::string seeded_file;
  std::unique_ptr<config::ConfigState> config;
  DiscoveryContext discovery;
  platform::ManualClock clock;
  int builds = 0;
  int merges = 0;
  BuildStep build = [](const platform::CancelToken&) { return DiscoveredCatalog{}; };
  // The default merge passes a failed build's error straight on. Otherwise it edits a copy,
  // publishes the copy, and only then moves it into held. A failed publication therefore leaves
  // the held document untouched.
  MergeStep merge = [this](CatalogBuildResult built, Json& held,
                           const platform::CancelToken&) -> std::expected<void, std::string> {
    if (!built) return std::unexpected(built.error());
    Json copy = held;
    copy["status"] = "ready";
    copy["last_success"] = clock.unix_seconds();
    copy["last_error"] = nullptr;
    if (auto published = publish_state_file(state_path, copy); !published) {
      return std::unexpected(published.error());
    }
    held = std::move(copy);
    return {};
  };
};

// The seeded document with a failed run's record on it.
Json failed_record(const Json& seeded, std::string_view text) {
  // The record starts from the seed, so "last_success", the counts and any other keys stay as they
  // were.
  Json expected = seeded;
  expected["status"] = "error";
  expected["last_error"] = text;
  expected["last_attempt"] = kNow;
  return expected;
}

TEST(DiscoveryRefreshRun, ASuccessfulRunAnswersWithTheViewAndLetsThePermitGo) {
  RunRig rig;
  // inner is a by-value copy of the default merge. Assigning rig.merge therefore cannot make the
  // wrapper call itself.
  rig.merge = [&rig, inner = rig.merge](CatalogBuildResult built, Json& held,
                                        const platform::CancelToken& token) {
    // The start mark is in memory when the merge begins.
    EXPECT_EQ(held["status"], "refreshing");
    EXPECT_EQ(held["last_attempt"], kNow);
    EXPECT_TRUE(held["last_error"].is_null());
    return inner(std::move(built), held, token);
  };
  auto view = rig.run();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ((*view)["status"], "ready");
  EXPECT_EQ((*view)["last_attempt"], kNow);
  EXPECT_EQ((*view)["last_success"], kNow);
  // Neither the registry text nor the seed sets "enabled" or "interval_seconds". These are the
  // values the view reports when they are absent; 21600 seconds is six hours.
  EXPECT_EQ((*view)["enabled"], false);
  EXPECT_EQ((*view)["interval_seconds"], 21600);
  EXPECT_EQ((*view)["selection"], "large_agents");
  EXPECT_EQ(rig.merges, 1);
  // The permit is back to one and the lock is free, so the next run can start.
  EXPECT_EQ(rig.discovery.refresh_permit.available(), 1u);
  EXPECT_FALSE(rig.discovery.document.is_locked());
}

TEST(DiscoveryRefreshRun, TheBuildRunsWithTheDocumentFreeAndNothingPublished) {
  RunRig rig;
  Json seen_during_build;
  // The build starts a second thread that takes the document's lock. If the run held the lock
  // during the build, the reader would block and the 10 s wait would time out.
  rig.build = [&](const platform::CancelToken&) -> CatalogBuildResult {
    // Another thread takes and lets go of the document's lock while the build runs.
    auto reader = std::async(std::launch::async, [&rig] {
      auto held = rig.discovery.document.lock(platform::CancelToken::never());
      // If the lock cannot be taken, an empty Json comes back, and the status checks after the run
      // fail.
      return held ? **held : Json();
    });
    if (reader.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the document's lock is held during the build";
      return std::unexpected("stuck");
    }
    seen_during_build = reader.get();
    // The file still has the seed's exact bytes, so the start mark is only in memory while the
    // build runs.
    EXPECT_EQ(read_text_file(rig.state_path), rig.seeded_file);
    return DiscoveredCatalog{};
  };
  ASSERT_TRUE(rig.run());
  EXPECT_EQ(seen_during_build["status"], "refreshing");
  EXPECT_EQ(seen_during_build["last_attempt"], kNow);
  EXPECT_TRUE(seen_during_build["last_error"].is_null());
}

TEST(DiscoveryRefreshRun, BuildAndMergeFailuresAreRecordedAndPublished) {
  struct Case {
    std::string build_error;  // empty: the build succeeds
    std::string merge_error;  // empty: the merge passes a failed build on
    std::string text;
  };
  // In the first case the build fails and the default merge passes its text on. In the second case
  // the build succeeds and the merge fails. Either way, the returned error and the recorded
  // "last_error" are the same text.
  const std::vector<Case> cases = {
      {"Provider model catalog failed", "", "Provider model catalog failed"},
      {"", "Model registry changed while discovery was merging; refresh again",
       "Model registry changed while discovery was merging; refresh again"},
  };
  for (const Case& c : cases) {
    RunRig rig;
    if (!c.build_error.empty()) {
      rig.build = [&c](const platform::CancelToken&) -> CatalogBuildResult {
        return std::unexpected(c.build_error);
      };
    }
    if (!c.merge_error.empty()) {
      rig.merge = [&c](CatalogBuildResult, Json&,
                       const platform::CancelToken&) -> std::expected<void, std::string> {
        return std::unexpected(c.merge_error);
      };
    }
    auto result = rig.run();
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.text);
    // "last_success", the counts and "pending" keep the previous run's values.
    const Json expected = failed_record(rig.seeded, c.text);
    EXPECT_EQ(rig.memory(), expected) << c.text;
    // The failure record is published: the file parses to the same document as memory.
    EXPECT_EQ(parse_fixture(read_text_file(rig.state_path)), expected) << c.text;
    EXPECT_EQ(rig.discovery.refresh_permit.available(), 1u);
  }
}

TEST(DiscoveryRefreshRun, TheRunOverwritesOnlyItsOwnKeysWhateverTheirTypes) {
  // The seed gives the run's keys the wrong types and adds unrelated keys. The run must replace
  // "status", "last_error" and "last_attempt" whatever they held, and leave "last_success",
  // "pending", "catalogs" and "other" exactly as seeded.
  RunRig rig(R"({"status": 5, "last_attempt": "x", "last_error": [1], "pending": {},
                 "last_success": "y", "catalogs": {"k": 1}, "other": [true]})");
  rig.build = [](const platform::CancelToken&) -> CatalogBuildResult {
    return std::unexpected("Provider model catalog failed");
  };
  ASSERT_FALSE(rig.run());
  const Json expected = failed_record(rig.seeded, "Provider model catalog failed");
  EXPECT_EQ(rig.memory(), expected);
  EXPECT_EQ(parse_fixture(read_text_file(rig.state_path)), expected);
}

TEST(DiscoveryRefreshRun, TheFailureRecordIsMadeInMemoryEvenWhenItCannotBePublished) {
  RunRig rig;
  // The temporary file's name is taken by a directory, so the publication cannot create it.
  std::filesystem::create_directory(rig.dir.str() + "/model-discovery." +
                                    std::to_string(::getpid()) + ".tmp");
  rig.merge = [](CatalogBuildResult, Json&,
                 const platform::CancelToken&) -> std::expected<void, std::string> {
    return std::unexpected("Model registry changed while discovery was merging; refresh again");
  };
  auto result = rig.run();
  ASSERT_FALSE(result);
  // The returned error joins the merge's text and the publication's error with "; ". The recorded
  // "last_error" holds only the merge's text.
  EXPECT_EQ(result.error(),
            "Model registry changed while discovery was merging; refresh again; Cannot create "
            "discovery state");
  EXPECT_EQ(rig.memory(),
            failed_record(rig.seeded,
                          "Model registry changed while discovery was merging; refresh again"));
  // The file keeps the seed's bytes, because the failed publication never replaced it.
  EXPECT_EQ(read_text_file(rig.state_path), rig.seeded_file);
}

TEST(DiscoveryRefreshRun, AnUnreadableRegistryIsReturnedAndTouchesNothing) {
  RunRig rig;
  // The ConfigState was built from the valid file. Rewriting the file only matters if the run
  // loads the registry again from disk.
  rig.dir.write("registry.json", "{ not json at all");
  auto result = rig.run();
  ASSERT_FALSE(result);
  // The run returns the loader's own message unchanged. With no build, no start mark is written
  // and the permit is handed back.
  EXPECT_EQ(result.error(), config::load_registry(rig.registry_path).error());
  EXPECT_EQ(rig.builds, 0);
  EXPECT_EQ(rig.memory(), rig.seeded);
  EXPECT_EQ(read_text_file(rig.state_path), rig.seeded_file);
  EXPECT_EQ(rig.discovery.refresh_permit.available(), 1u);
}

TEST(DiscoveryRefreshRun, ARunWaitingForThePermitWhoseTokenFiresTouchesNothing) {
  RunRig rig;
  // The test holds the only permit, so the run started next must wait for it.
  auto other_run = rig.discovery.refresh_permit.try_acquire();
  ASSERT_TRUE(other_run);
  platform::CancelToken token;
  auto waiting = std::async(std::launch::async, [&] { return rig.run(token); });
  // The test waits until the run is really queued on the permit before firing its token. Otherwise
  // the token could fire before the wait begins.
  ASSERT_TRUE(eventually([&] { return rig.discovery.refresh_permit.waiters() == 1; }));
  token.cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), platform::kCancelledError);
  EXPECT_EQ(rig.builds, 0);
  EXPECT_EQ(rig.memory(), rig.seeded);
  // The permit is released by hand, because the run returned without ever taking it.
  other_run->release();
  EXPECT_EQ(rig.discovery.refresh_permit.available(), 1u);
}

TEST(DiscoveryRefreshRun, WaitingRunsEachPerformARunOfTheirOwnInTurn) {
  RunRig rig;
  auto first = rig.discovery.refresh_permit.try_acquire();
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::mutex order_mutex;
  auto waiter = [&](int n) {
    return std::async(std::launch::async, [&, n] {
      auto result = rig.run();
      // Both futures push to order from their own threads, so the mutex serialises them.
      std::lock_guard lock(order_mutex);
      order.push_back(n);
      return result;
    });
  };
  auto second = waiter(2);
  // Each waiter is confirmed queued before the next one starts, so the queue order is fixed at 2
  // then 3.
  ASSERT_TRUE(eventually([&] { return rig.discovery.refresh_permit.waiters() == 1; }));
  auto third = waiter(3);
  ASSERT_TRUE(eventually([&] { return rig.discovery.refresh_permit.waiters() == 2; }));
  first->release();
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(third.get());
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  // Each queued run did its own build and merge. The two were not merged into one run.
  EXPECT_EQ(rig.builds, 2);
  EXPECT_EQ(rig.merges, 2);
}

TEST(DiscoveryRefreshRun, AnAbandonedRunRecordsNoFailureAndKeepsItsStartMark) {
  // The token fires inside the build, or inside the merge (a wait for the registry's lock).
  for (const bool in_build : {true, false}) {
    RunRig rig;
    platform::CancelToken token;
    // The helper fires the run's token, then returns the cancelled text. This mimics a step that
    // notices the cancellation while it waits.
    auto cancelled = [&token]() -> std::unexpected<std::string> {
      token.cancel();
      return std::unexpected(std::string(platform::kCancelledError));
    };
    if (in_build) {
      rig.build = [&](const platform::CancelToken&) -> CatalogBuildResult { return cancelled(); };
    } else {
      rig.merge = [&](CatalogBuildResult, Json&,
                      const platform::CancelToken&) -> std::expected<void, std::string> {
        return cancelled();
      };
    }
    auto result = rig.run(token);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), platform::kCancelledError);
    EXPECT_EQ(rig.merges, in_build ? 0 : 1);
    // Only the start mark is left: "status" "refreshing" and "last_attempt" kNow. "last_error" was
    // already null in the seed, and the file was never rewritten.
    Json expected = rig.seeded;
    expected["status"] = "refreshing";
    expected["last_attempt"] = kNow;
    EXPECT_EQ(rig.memory(), expected);
    EXPECT_EQ(read_text_file(rig.state_path), rig.seeded_file);
    EXPECT_EQ(rig.discovery.refresh_permit.available(), 1u);
    EXPECT_FALSE(rig.discovery.document.is_locked());
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::discovery
