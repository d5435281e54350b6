/*
 * Tests the catalog snapshot store, which keeps catalogs in a guarded in-memory DiscoveryState and
 * in model-discovery.json next to a lock file. The Snapshots fixture gives each test a temporary
 * directory, those two paths and an initial state. start_from seeds memory and file alike, and
 * store and load call store_catalog_snapshot and load_catalog_snapshot with a token that never
 * cancels. The tests cover eviction above 16 entries by oldest last_success, validation before any
 * lock or file exists, waiting for the lock and merging what was written meanwhile, and how
 * hand-edited sections are handled.
 */
#include "discovery/catalog_snapshots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/fixtures.hpp"
#include "support/hex_key.hpp"
#include "support/locked.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::discovery {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::locked;
using testing::parse_fixture;
using testing::read_text_file;

std::string key(std::uint64_t n) { return testing::hex_key(n); }

// A valid snapshot with one model and a fresh block. last_success is any JSON so that rows can
// plant text, negative or fractional values.
Json catalog(Json last_success) {
  return Json{{"data", Json::array({Json{{"id", "m"}}})},
              {"tarnwick_catalog", Json{{"error", nullptr},
                                        {"last_attempt", 1},
                                        {"last_success", std::move(last_success)},
                                        {"status", "fresh"}}}};
}

struct Snapshots {
  testing::TempDir dir;
  std::string path = dir.str() + "/model-discovery.json";
  std::string lock_path = dir.str() + "/model-discovery.images.lock";
  // Shared by store and load. Tests read it through locked() to compare memory with the file.
  platform::Guarded<DiscoveryState> document{initial_discovery_state()};

  // Starts from `state`, in memory and in the file.
  void start_from(const Json& state) {
    *locked(document) = state;
    // Writing the file as well as memory lets each test check whether a store keeps or repairs
    // what the file already held.
    dir.write("model-discovery.json", state.dump());
  }
  std::expected<void, std::string> store(std::string_view k, const Json& c) {
    return store_catalog_snapshot(document, path, k, c, platform::CancelToken::never());
  }
  std::optional<Json> load(std::string_view k) {
    // The outer result is unwrapped with value(), leaving only whether a snapshot was found.
    return load_catalog_snapshot(document, k, platform::CancelToken::never()).value();
  }
  Json file() const { return parse_fixture(read_text_file(path)); }
};

// Sixteen entries have last_success 101 to 116. One of them is replaced by the row's oldest
// member, and storing key 99 at 1000 must evict exactly that one. A missing block, a text value or
// a non-object all rank as 0, below 101.
TEST(CatalogSnapshots, AboveSixteenTheOldestSuccessGoes) {
  struct Case {
    std::string name;
    Json oldest;               // the member that should go
    std::uint64_t oldest_key;  // its key
  };
  const std::vector<Case> cases = {
      {"smallest last_success", catalog(5), 9},
      {"no status block counts as 0", Json{{"data", Json::array()}}, 12},
      {"a text last_success counts as 0", catalog("x"), 12},
      {"not an object counts as 0", Json("junk"), 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshots snapshots;
    Json state = initial_discovery_state();
    for (std::uint64_t n = 1; n <= 16; ++n) state["catalogs"][key(n)] = catalog(100 + n);
    state["catalogs"][key(c.oldest_key)] = c.oldest;
    snapshots.start_from(state);

    ASSERT_TRUE(snapshots.store(key(99), catalog(1000)));
    const Json written = snapshots.file()["catalogs"];
    EXPECT_EQ(written.size(), kMaxCatalogSnapshots);
    EXPECT_FALSE(written.contains(key(c.oldest_key)));
    EXPECT_TRUE(written.contains(key(99)));
    // After the store, memory and the written file must hold the same catalogs.
    EXPECT_TRUE(platform::json_equal((*locked(snapshots.document))["catalogs"], written));
  }

  // Among equal values the lowest key goes; rewriting a present key removes nothing.
  Snapshots snapshots;
  Json state = initial_discovery_state();
  // All sixteen entries tie at last_success 7, so the eviction order falls to the keys.
  for (std::uint64_t n = 1; n <= 16; ++n) state["catalogs"][key(n)] = catalog(7);
  snapshots.start_from(state);
  // Key 8 already exists, so this is a replacement: the count stays 16 and nothing is evicted.
  ASSERT_TRUE(snapshots.store(key(8), catalog(9)));
  EXPECT_EQ(snapshots.file()["catalogs"].size(), 16u);
  EXPECT_EQ(snapshots.file()["catalogs"][key(8)], catalog(9));
  // A new key now forces eviction. Key 8 moved to 9, so keys 1 to 7 and 9 to 16 tie at 7, and the
  // lowest, key 1, goes while key 2 stays.
  ASSERT_TRUE(snapshots.store(key(0x50), catalog(9)));
  EXPECT_FALSE(snapshots.file()["catalogs"].contains(key(1)));
  EXPECT_TRUE(snapshots.file()["catalogs"].contains(key(2)));
}

// A bad key, data that is missing or not an array, or 10001 data entries are each refused with
// "Invalid catalog snapshot", and neither the lock file nor the data file comes into existence.
TEST(CatalogSnapshots, InvalidSnapshotIsRefusedBeforeAnyLock) {
  Json too_long = catalog(1);
  too_long["data"] = Json::array();
  for (int i = 0; i < 10001; ++i) too_long["data"].push_back(i);
  Json scalar_data = catalog(1);
  scalar_data["data"] = "x";
  struct Case {
    std::string name;
    std::string key;
    Json catalog;
  };
  const std::vector<Case> cases = {
      {"upper-case key", "A" + key(1).substr(1), catalog(1)},
      {"short key", key(1).substr(1), catalog(1)},
      {"data not an array", key(1), scalar_data},
      {"no data", key(1), Json{{"tarnwick_catalog", Json::object()}}},
      {"10001 entries", key(1), too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshots snapshots;
    auto stored = snapshots.store(c.key, c.catalog);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "Invalid catalog snapshot");
    EXPECT_FALSE(std::filesystem::exists(snapshots.lock_path));
    EXPECT_FALSE(std::filesystem::exists(snapshots.path));
  }
}

TEST(CatalogSnapshots, WriteWaitsForTheLockFileAndKeepsObservationsWrittenMeanwhile) {
  Snapshots snapshots;
  std::future<std::expected<void, std::string>> storing;
  auto held =
      platform::FileLock::acquire(snapshots.lock_path, platform::FileLock::Wait::kFailAtOnce);
  ASSERT_TRUE(held);
  storing = std::async(std::launch::async, [&] { return snapshots.store(key(1), catalog(5)); });
  EXPECT_EQ(storing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  const Json observed =
      Json{{key(7),
            Json{{"images_per_request", 2}, {"observed_at", 1}, {"source", "provider_http_400"}}}};
  Json other = initial_discovery_state();
  other["observed_images"] = observed;
  // While the store waits, another writer changes observed_images in the file. The store must
  // re-read the file under the lock so this change survives.
  snapshots.dir.write("model-discovery.json", other.dump());
  *held = platform::FileLock();
  ASSERT_EQ(storing.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(storing.get());
  // Both the meanwhile observation and the new catalog must be in the written file.
  EXPECT_EQ(snapshots.file()["observed_images"], observed);
  EXPECT_EQ(snapshots.file()["catalogs"][key(1)], catalog(5));
}

// Malformed catalogs sections are each expected to yield nothing on load, and a later store must
// still write a well-formed object that holds the new entry. The rows cover a wrong type, a junk
// member, an upper-case key, non-array data, and a negative or fractional last_success.
TEST(CatalogSnapshots, HandEditedSectionsAreIgnoredOnLoadAndRepairedOnWrite) {
  struct Case {
    std::string name;
    Json section;
  };
  const std::vector<Case> cases = {
      {"catalogs not an object", Json::array({catalog(1)})},
      {"member not an object", Json{{key(1), "junk"}}},
      {"upper-case key", Json{{"A" + key(1).substr(1), catalog(1)}}},
      {"data not an array",
       Json{{key(1), Json{{"data", 1}, {"tarnwick_catalog", catalog(1)["tarnwick_catalog"]}}}}},
      {"negative last_success", Json{{key(1), catalog(-1)}}},
      {"fractional last_success", Json{{key(1), catalog(1.0)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshots snapshots;
    Json state = initial_discovery_state();
    state["catalogs"] = c.section;
    snapshots.start_from(state);
    EXPECT_FALSE(snapshots.load(key(1)));
    EXPECT_FALSE(snapshots.load("A" + key(1).substr(1)));
    ASSERT_TRUE(snapshots.store(key(2), catalog(3)));
    const Json written = snapshots.file()["catalogs"];
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written[key(2)], catalog(3));
  }
  // A usable member is found in memory, whatever the file now says.
  Snapshots snapshots;
  Json state = initial_discovery_state();
  state["catalogs"] = Json{{key(1), catalog(0)}};
  snapshots.start_from(state);
  // The file is deleted before the load, so a hit proves load_catalog_snapshot answers from memory
  // alone.
  std::filesystem::remove(snapshots.path);
  EXPECT_EQ(snapshots.load(key(1)), catalog(0));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::discovery
