// The discovery run as the router binds it: the real catalog build and merge on a router state
// built on a temporary state directory, with one fake serving as NVIDIA's upstream (its model
// list) and as the documentation host.
#include "main/request/discovery_refresh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "discovery/rewrite_journal.hpp"
#include "discovery/settings.hpp"
#include "platform/clock.hpp"
#include "support/discovery_runs.hpp"
#include "support/dispatch_router.hpp"
#include "support/docs_site.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;
using platform::member_or_null;
using testing::FakeUpstream;
using testing::page_rule;
using testing::parse_fixture;
using testing::read_text_file;

// A previous successful run.
constexpr std::string_view kSeed = testing::kPreviousDiscoveryRun;

// The error a refresh returns when the documentation index holds no card link. Several tests
// compare a failed run's error, and the recorded "last_error", to it.
constexpr std::string_view kNoLinks = testing::kNoModelLinks;

// One NVIDIA profile and no "model_discovery" section.
constexpr std::string_view kRegistry = R"({
  "requests_per_minute": 38,
  "profiles": {"nv": {"provider": "nvidia", "api_key_env": "DISPATCH_KEY_A"}},
  "models": {"chat": {"connection_profile": "nv", "kind": "chat"}}
})";

// Whole Unix seconds from the platform clock, read before a run so that a stamped "last_attempt"
// can be checked to be no earlier.
std::uint64_t unix_now() { return platform::system_clock().unix_seconds(); }

// Each test gets its own temporary state directory, fake and router. Members are destroyed in
// reverse order, so router_ goes before dir_ and fake_, whose path and URL it was built with.
// state_file_ reads dir_, so dir_ must be declared above it.
class DiscoveryRefresh : public ::testing::Test {
 protected:
  // Writes the seed state before the router starts, so the router loads a previous successful run
  // at start. The model-list rule is also in place before any test adds its own rules.
  void SetUp() override {
    dir_.write("state/" + std::string(discovery::kDiscoveryStateFileName), std::string(kSeed));
    serve_model_list();
    start_router();
  }

  // Starts the router, or starts it again, on the state directory as it is.
  void start_router() {
    // The old router is destroyed before the new one is built, so the two never exist together on
    // the same state directory.
    router_.reset();
    // The upstream base points at the fake's /v1, and both discovery bases point at the fake's
    // root. The one fake therefore answers the model list, the documentation index and its pages.
    router_ = std::make_unique<testing::DispatchRouter>(
        std::string(kRegistry), fake_.url() + "/v1", dir_.str() + "/state",
        testing::DispatchRouter::DiscoveryBases{fake_.url(), fake_.url()});
  }

  // NVIDIA's model list: the model of the minimal documentation site.
  void serve_model_list() {
    // The reply is built around kMinimalSiteModel, so the list holds exactly the one id that the
    // minimal documentation site describes.
    fake_.add_rule({{.path = "/v1/models"},
                    testing::Reply{.body = R"({"object": "list", "data": [{"id": ")" +
                                           std::string(testing::kMinimalSiteModel) + R"("}]})"}});
  }

  RouterState& state() { return router_->state(); }
  std::string state_file() const { return state_file_; }

  // Defaults to a token that is never cancelled; only the stall test passes its own.
  std::expected<Json, std::string> run(
      const platform::CancelToken& token = platform::CancelToken::never()) {
    return refresh_discovery(state(), token);
  }
  // Reads the in-memory settings against the current registry snapshot; a failed read gives an
  // empty Json instead of an error.
  Json view() {
    auto view = discovery::read_discovery_settings(
        *state().discovery, state().config->snapshot()->document, platform::CancelToken::never());
    return view ? *view : Json();
  }
  // The state file as published on disk, so tests can hold memory and disk to the same
  // expectations.
  Json file() const { return parse_fixture(read_text_file(state_file_)); }

  // Keeps only the requests for the documentation index. An empty result shows the run never
  // reached the harvest.
  std::vector<testing::RecordedRequest> index_requests() const {
    std::vector<testing::RecordedRequest> found;
    for (auto& request : fake_.requests()) {
      if (request.target == "/models.md") found.push_back(request);
    }
    return found;
  }

  // The previous run's outcome, on a document that a failed run has since marked.
  static void expect_previous_success_kept(const Json& document) {
    // Each of the six outcome fields must still equal the seed's value; the key is streamed so
    // that a failure names the field.
    const Json seed = parse_fixture(kSeed);
    for (const char* key : {"last_success", "added_count", "catalog_count", "documented_count",
                            "updated_count", "pending"}) {
      EXPECT_EQ(member_or_null(document, key), member_or_null(seed, key)) << key;
    }
  }

  FakeUpstream fake_;
  testing::TempDir dir_;
  std::string state_file_ =
      dir_.str() + "/state/" + std::string(discovery::kDiscoveryStateFileName);
  std::unique_ptr<testing::DispatchRouter> router_;
};

TEST_F(DiscoveryRefresh, AFailedHarvestIsRecordedOverThePreviousSuccess) {
  fake_.add_rule(page_rule("/models.md", "An index without a single card link."));
  const std::uint64_t before = unix_now();
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kNoLinks);
  // The same checks run on memory and on the published file, so the two cannot disagree.
  for (const Json& document : {view(), file()}) {
    EXPECT_EQ(member_or_null(document, "status"), "error");
    EXPECT_EQ(member_or_null(document, "last_error"), kNoLinks);
    ASSERT_TRUE(member_or_null(document, "last_attempt").is_number_unsigned());
    EXPECT_GE(member_or_null(document, "last_attempt").get<std::uint64_t>(), before);
    expect_previous_success_kept(document);
  }
}

TEST_F(DiscoveryRefresh, AnInvalidRegistryIsReturnedAndNothingIsRecorded) {
  const std::string seeded = read_text_file(state_file());
  // Truncating the registry to unfinished JSON makes loading it fail before any discovery work.
  std::ofstream(state().config->registry_path(), std::ios::trunc) << "{\"models\": ";
  auto result = run();
  ASSERT_FALSE(result);
  // The run returns exactly the error that a direct registry load gives.
  EXPECT_EQ(result.error(), config::load_registry(state().config->registry_path()).error());
  // The state file stays byte for byte, the in-memory last_attempt keeps 1700000000, and the index
  // is never requested: nothing was stamped.
  EXPECT_EQ(read_text_file(state_file()), seeded);
  const Json memory = view();
  EXPECT_EQ(member_or_null(memory, "status"), "ready");
  EXPECT_EQ(member_or_null(memory, "last_attempt"), 1700000000);
  EXPECT_TRUE(index_requests().empty());
}

TEST_F(DiscoveryRefresh, TwoRunsStartedTogetherRunOneAfterTheOther) {
  // Each index reply takes 500 ms and holds no links, so both runs fail the same way.
  fake_.add_rule(page_rule("/models.md", "No links here.", 500ms));
  auto first = std::async(std::launch::async, [this] { return run(); });
  auto second = std::async(std::launch::async, [this] { return run(); });
  for (auto* pending : {&first, &second}) {
    ASSERT_EQ(pending->wait_for(30s), std::future_status::ready);
    auto result = pending->get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kNoLinks);
  }
  const auto requests = index_requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second index request waited for the first run, whose index reply took 500 ms.
  EXPECT_GE(requests[1].arrival - requests[0].arrival, 500ms);
}

TEST_F(DiscoveryRefresh, WhileTheIndexStallsTheViewShowsTheRunAndACancelledRunLetsGo) {
  {
    // An earlier failure: a run in progress no longer shows it.
    auto held = state().discovery->document.lock(platform::CancelToken::never());
    // The handle goes out of scope at the closing brace, so the lock is free when the run starts.
    ASSERT_TRUE(held);
    (**held)["last_error"] = "old";
  }
  // The stall leaves the index request unanswered, so the run stays mid-harvest until its token is
  // cancelled.
  fake_.add_rule({{.target = "/models.md"}, testing::Stall{}});
  const std::uint64_t before = unix_now();
  platform::CancelToken token;
  auto stalled = std::async(std::launch::async, [&] { return run(token); });
  // The index request arriving shows the run is past the catalog load and now blocked.
  ASSERT_TRUE(testing::eventually([&] { return !index_requests().empty(); }));

  // The view does not wait for the run; the catalog load's snapshot write has published the mark.
  auto viewed = std::async(std::launch::async, [this] { return view(); });
  ASSERT_EQ(viewed.wait_for(5s), std::future_status::ready);
  const Json during = viewed.get();
  EXPECT_EQ(member_or_null(during, "status"), "refreshing");
  EXPECT_GE(member_or_null(during, "last_attempt").get<std::uint64_t>(), before);
  // A run in progress clears the older "old" error, both in memory and in the published mark.
  EXPECT_TRUE(member_or_null(during, "last_error").is_null());
  EXPECT_EQ(member_or_null(file(), "status"), "refreshing");

  token.cancel();
  ASSERT_EQ(stalled.wait_for(20s), std::future_status::ready);
  auto result = stalled.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), platform::kCancelledError);
  // Cancelling also closes the stalled connection, which the fake sees within ten seconds.
  EXPECT_TRUE(fake_.wait_for_close(index_requests().front().connection_id, 10s));
  // A cancelled run records no failure, so the "refreshing" mark stays in place.
  EXPECT_EQ(member_or_null(view(), "status"), "refreshing");

  // The next run takes the permit at once.
  EXPECT_EQ(state().discovery->refresh_permit.available(), 1u);
  // clear_rules removes the model-list rule as well as the stall, so the model list is served
  // again before the new index rule.
  fake_.clear_rules();
  serve_model_list();
  fake_.add_rule(page_rule("/models.md", "No links here."));
  auto next = std::async(std::launch::async, [this] { return run(); });
  ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(next.get().error(), kNoLinks);
}

TEST_F(DiscoveryRefresh, AFailureRecordThatCannotBePublishedIsStillInMemory) {
  fake_.add_rule(page_rule("/models.md", "No links here."));
  // With a directory at the state file's path, publishing the record fails.
  std::filesystem::remove(state_file());
  std::filesystem::create_directory(state_file());
  auto result = run();
  ASSERT_FALSE(result);
  // The returned error is the harvest error, then "; ", then the publish failure.
  EXPECT_EQ(result.error(), std::string(kNoLinks) + "; Cannot publish discovery state");
  const Json memory = view();
  EXPECT_EQ(member_or_null(memory, "status"), "error");
  EXPECT_EQ(member_or_null(memory, "last_error"), kNoLinks);
}

// Earlier versions kept a registry rewrite's ownership inside the state file, and a crash left it
// there. Start-up takes it in: neither the view nor the file shows it again.
TEST_F(DiscoveryRefresh, AnOwnershipRecordLeftInsideTheStateFileIsTakenInAtStart) {
  const std::string key(discovery::kLegacyPendingOwnershipKey);
  // The legacy ownership record sits under "nv/gone", with empty evidence and fields.
  Json seed = parse_fixture(kSeed);
  seed[key] = {{"nv/gone", {{"evidence", Json::array()}, {"fields", Json::object()}}}};
  dir_.write("state/" + std::string(discovery::kDiscoveryStateFileName), seed.dump());
  // Restarting makes the router load this new seed at start.
  start_router();
  const Json started = view();
  EXPECT_FALSE(started.contains(key)) << started.dump();
  EXPECT_FALSE(file().contains(key));
  EXPECT_EQ(member_or_null(started, "status"), "ready");
  // The start-up result has an empty "models" object; the taken-in ownership leaves nothing behind
  // in it.
  EXPECT_TRUE(platform::json_equal(member_or_null(started, "models"), Json::object()));
}

TEST_F(DiscoveryRefresh, ASuccessfulRunAnswersWithTheViewOfWhatItPublished) {
  testing::add_minimal_docs_site(fake_);
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  const Json& view = *result;
  EXPECT_TRUE(member_or_null(view, "status") == "ready" ||
              member_or_null(view, "status") == "partial")
      << view.dump();
  EXPECT_TRUE(member_or_null(view, "last_error").is_null());
  EXPECT_GE(member_or_null(view, "last_success").get<std::uint64_t>(),
            member_or_null(view, "last_attempt").get<std::uint64_t>());
  // The registry has no "model_discovery" section, so these three values are the defaults the view
  // fills in.
  EXPECT_EQ(member_or_null(view, "enabled"), false);
  EXPECT_EQ(member_or_null(view, "interval_seconds"), 21600);
  EXPECT_EQ(member_or_null(view, "selection"), "all_documented");

  // The file stores the view without "enabled" and "interval_seconds" and with a null "selection".
  // The defaults therefore come from the view and are not written to the state file.
  Json stored = view;
  stored.erase("enabled");
  stored.erase("interval_seconds");
  stored["selection"] = nullptr;
  EXPECT_EQ(file(), stored);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
