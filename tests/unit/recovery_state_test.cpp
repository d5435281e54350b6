/*
 * Tests loading, parsing and persisting the model recovery store, which keeps per-model health and
 * the last rotation in model-recovery.json inside a given directory. load_model_recovery_store
 * reads and validates the file, or starts empty when it is missing, and yields a store whose state
 * and persistence_error are reached through lock(). persist_recovery_state takes the store and a
 * locked state guard, writes a sorted, indented document through a temporary file named after the
 * process id, and records a failed write in persistence_error until a later write succeeds.
 * Refused loads leave the file on disk unchanged.
 */
#include "model_rotation/recovery_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/process.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::model_rotation {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::TempDir;

// Models compare with ==, but last_rotation is free-form JSON, so its presence is asserted first
// and the values compared with json_equal; context names the failing case.
void expect_same(const Data& actual, const Data& expected, const std::string& context) {
  EXPECT_EQ(actual.models, expected.models) << context;
  ASSERT_EQ(actual.last_rotation.has_value(), expected.last_rotation.has_value()) << context;
  if (expected.last_rotation) {
    EXPECT_TRUE(platform::json_equal(*actual.last_rotation, *expected.last_rotation))
        << context << ": " << actual.last_rotation->dump();
  }
}

// The tests assume persist writes through this per-process name: they check it is gone after a
// write and block it with a directory to force a failure.
std::string temp_name() {
  return "model-recovery." + std::to_string(platform::process_id()) + ".tmp";
}

// A missing file is not an error: the store starts empty with no persistence error, and loading
// creates nothing in the directory.
TEST(LoadModelRecoveryStore, MissingFileStartsEmptyAndWritesNothing) {
  TempDir dir;
  auto store = load_model_recovery_store(dir.str());
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE((*store)->state.lock()->models.empty());
  EXPECT_FALSE((*store)->state.lock()->last_rotation);
  EXPECT_FALSE(*(*store)->persistence_error.lock());
  EXPECT_EQ((*store)->path, dir.str() + "/model-recovery.json");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Accepted: surrounding whitespace, any member order, last_rotation as any JSON value with null
// meaning none, and the array form [models, rotation] where each model is [state, updated_at_ms,
// then the variant's other fields]. Unknown members are ignored at both levels, even repeated or
// wrongly typed ones, and for a repeated model key the later entry wins.
TEST(ParseRecoveryState, ReadsTheAcceptedForms) {
  struct Case {
    const char* name;
    std::string text;
    Data expected;
  };
  const Case cases[] = {
      {"empty models", R"({"models":{}})", {}},
      {"null rotation", " \n{\"last_rotation\":null,\"models\":{}}\r\n\t", {}},
      {"number rotation", R"({"models":{},"last_rotation":5})", {{}, Json(5)}},
      {"array rotation", R"({"last_rotation":[1,"a"],"models":{}})", {{}, Json::array({1, "a"})}},
      {"every variant",
       R"({"models":{"r":{"state":"responding","updated_at_ms":1},)"
       R"("a":{"updated_at_ms":2,"state":"available"},)"
       R"("b":{"state":"backoff","updated_at_ms":3,"retry_at_ms":18446744073709551615,"http_status":503},)"
       R"("t":{"state":"retired","updated_at_ms":4,"http_status":65535}}})",
       {{{"r", health::Responding{1}},
         {"a", health::Available{2}},
         {"b", health::Backoff{3, 18446744073709551615u, 503}},
         {"t", health::Retired{4, 65535}}},
        std::nullopt}},
      {"members the variant does not have",
       R"({"extra":{"x":1},"models":{"t":{"state":"retired","retry_at_ms":"no","note":[],)"
       R"("note":{},"updated_at_ms":4,"http_status":410}}})",
       {{{"t", health::Retired{4, 410}}}, std::nullopt}},
      {"later of a repeated model wins",
       R"({"models":{"m":{"state":"available","updated_at_ms":1},)"
       R"("m":{"state":"responding","updated_at_ms":2}}})",
       {{{"m", health::Responding{2}}}, std::nullopt}},
      {"array forms",
       R"([{"b":["backoff",3,9,429],"a":["available",1]},{"requested":"x"}])",
       {{{"b", health::Backoff{3, 9, 429}}, {"a", health::Available{1}}},
        Json{{"requested", "x"}}}},
      {"array form without rotation", R"([{},null])", {}},
      {"minus zero is zero",
       R"({"models":{"m":["available",-0]}})",
       {{{"m", health::Available{0}}}, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto data = parse_recovery_state(c.text);
    ASSERT_TRUE(data) << c.name << ": " << data.error();
    expect_same(*data, c.expected, c.name);
  }
}

// Builds a leaf node with only scalar set; kind keeps its default.
JsonNode scalar_node(Json value) {
  JsonNode node;
  node.scalar = std::move(value);
  return node;
}

// Nodes built in code hold a non-negative integer as signed.
TEST(ReadHealthMap, IntegersStoredSigned) {
  // The same entry as the array form ["backoff",3,9,429], here with signed integers, which
  // read_health_map must accept as u64 values.
  JsonNode entry;
  entry.kind = JsonNode::Kind::kArray;
  entry.elements = {scalar_node("backoff"), scalar_node(std::int64_t{3}),
                    scalar_node(std::int64_t{9}), scalar_node(std::int64_t{429})};
  JsonNode models;
  models.kind = JsonNode::Kind::kObject;
  models.members.emplace_back("m", entry);
  auto health = read_health_map(models);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(*health, (std::map<std::string, Health>{{"m", health::Backoff{3, 9, 429}}}));

  // A negative signed value is refused with a u64 type error rather than converted.
  models.members.front().second.elements[1] = scalar_node(std::int64_t{-3});
  health = read_health_map(models);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error(), "invalid type: integer `-3`, expected u64");
}

// Each case fails with one generic message and leaves the file byte for byte as written. Refused:
// empty or whitespace-only text, missing models, repeated top-level keys, models not an object,
// trailing text, an array form without exactly two elements, a backoff without http_status, a
// repeated member the variant reads, an unknown or non-string state, an http_status of 65536 where
// 65535 is accepted, and timestamps that are negative, fractional or above the largest u64.
TEST(LoadModelRecoveryStore, RefusesInvalidDocumentsAndLeavesThemAlone) {
  const std::string cases[] = {
      "",
      " \n\t ",
      "\xEF\xBB\xBF{\"models\":{}}",
      "{}",
      R"({"last_rotation":null})",
      R"({"models":{},"models":{}})",
      R"({"models":{},"last_rotation":1,"last_rotation":2})",
      R"({"models":[]})",
      R"({"models":{}} x)",
      R"([{}])",
      R"([{},null,null])",
      R"("models")",
      R"({"models":{"m":{"state":"backoff","updated_at_ms":1,"retry_at_ms":2}}})",
      R"({"models":{"m":{"state":"available","state":"available","updated_at_ms":1}}})",
      R"({"models":{"m":{"state":"sleeping","updated_at_ms":1}}})",
      R"({"models":{"m":{"state":1,"updated_at_ms":1}}})",
      R"({"models":{"m":{"updated_at_ms":1}}})",
      R"({"models":{"m":{"state":"retired","updated_at_ms":1,"http_status":65536}}})",
      R"({"models":{"m":{"state":"available","updated_at_ms":-1}}})",
      R"({"models":{"m":{"state":"available","updated_at_ms":1.0}}})",
      R"({"models":{"m":{"state":"available","updated_at_ms":18446744073709551616}}})",
      R"({"models":{"m":{"state":"available","updated_at_ms":1,"updated_at_ms":2}}})",
      R"({"models":{"m":{"state":"backoff","updated_at_ms":1,"retry_at_ms":2,"retry_at_ms":3,"http_status":500}}})",
      R"({"models":{"m":["available"]}})",
      R"({"models":{"m":["available",1,2]}})",
      R"({"models":{"m":[]}})",
      R"({"models":{"m":null}})",
      // Every entry must be valid, even one that a later entry of the same name replaces.
      R"({"models":{"m":{"state":"bogus"},"m":{"state":"available","updated_at_ms":1}}})",
  };
  for (const std::string& text : cases) {
    TempDir dir;
    const std::string path = dir.write("model-recovery.json", text);
    auto store = load_model_recovery_store(dir.str());
    ASSERT_FALSE(store) << text;
    EXPECT_EQ(store.error(), "Invalid model recovery state") << text;
    EXPECT_EQ(testing::read_text_file(path), text);
  }
}

// A path that exists but cannot be read as a file, whether a directory, a link to itself or the
// third case's bytes, stops the load with the read error instead of the invalid-document error.
TEST(LoadModelRecoveryStore, FileThatCannotBeReadStopsTheLoad) {
  TempDir unreadable;
  std::filesystem::create_directory(unreadable.str() + "/model-recovery.json");
  auto from_directory = load_model_recovery_store(unreadable.str());
  ASSERT_FALSE(from_directory);
  EXPECT_EQ(from_directory.error(), "Cannot read model recovery state");

  TempDir looped;
  looped.self_link("model-recovery.json");
  auto from_loop = load_model_recovery_store(looped.str());
  ASSERT_FALSE(from_loop);
  EXPECT_EQ(from_loop.error(), "Cannot read model recovery state");

  TempDir not_utf8;
  not_utf8.write("model-recovery.json", "{\"models\":{\"\xC3\x28\":[\"available\",1]}}");
  auto from_bytes = load_model_recovery_store(not_utf8.str());
  ASSERT_FALSE(from_bytes);
  EXPECT_EQ(from_bytes.error(), "Cannot read model recovery state");
}

// Output uses two-space indentation, no trailing newline and keys sorted by bytes, so Zeta
// precedes alpha; each model is written in object form with only the members its variant holds.
TEST(PersistRecoveryState, WritesThePrettySortedDocument) {
  TempDir dir;
  ModelRecoveryStore store(dir.str() + "/model-recovery.json", {});
  // data stays a lock guard and is handed to persist, so the state remains locked while it is
  // written.
  auto data = store.state.lock();
  data->models["gamma"] = health::Available{9};
  data->models["beta"] = health::Retired{7, 410};
  data->models["alpha"] = health::Responding{5};
  data->models["Zeta"] = health::Backoff{1000, 2000, 503};
  data->last_rotation =
      Json{{"requested", "a"}, {"effective", "b"}, {"reason", "r"}, {"at_ms", 12}};
  ASSERT_TRUE(persist_recovery_state(store, data));
  EXPECT_EQ(testing::read_text_file(store.path),
            "{\n"
            "  \"last_rotation\": {\n"
            "    \"at_ms\": 12,\n"
            "    \"effective\": \"b\",\n"
            "    \"reason\": \"r\",\n"
            "    \"requested\": \"a\"\n"
            "  },\n"
            "  \"models\": {\n"
            "    \"Zeta\": {\n"
            "      \"http_status\": 503,\n"
            "      \"retry_at_ms\": 2000,\n"
            "      \"state\": \"backoff\",\n"
            "      \"updated_at_ms\": 1000\n"
            "    },\n"
            "    \"alpha\": {\n"
            "      \"state\": \"responding\",\n"
            "      \"updated_at_ms\": 5\n"
            "    },\n"
            "    \"beta\": {\n"
            "      \"http_status\": 410,\n"
            "      \"state\": \"retired\",\n"
            "      \"updated_at_ms\": 7\n"
            "    },\n"
            "    \"gamma\": {\n"
            "      \"state\": \"available\",\n"
            "      \"updated_at_ms\": 9\n"
            "    }\n"
            "  }\n"
            "}");
  // The temporary file is gone after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/" + temp_name()));
}

// With no models and no rotation the file still has both members, last_rotation as null.
TEST(PersistRecoveryState, EmptyStateHasANullRotation) {
  TempDir dir;
  ModelRecoveryStore store(dir.str() + "/model-recovery.json", {});
  ASSERT_TRUE(persist_recovery_state(store, store.state.lock()));
  EXPECT_EQ(testing::read_text_file(store.path),
            "{\n  \"last_rotation\": null,\n  \"models\": {}\n}");
}

// Loading drops the unknown hand_note and the retry_at_ms of a retired entry, so the rewrite omits
// them, while last_rotation is kept as loaded with its object keys sorted; reloading the rewrite
// gives the same state.
TEST(PersistRecoveryState, RoundTripsAndDropsWhatTheRecordDoesNotHold) {
  TempDir dir;
  dir.write(
      "model-recovery.json",
      R"({"hand_note":"x","last_rotation":[2,{"b":1.5,"a":null}],)"
      R"("models":{"m":{"state":"retired","retry_at_ms":5,"updated_at_ms":1,"http_status":410}}})");
  auto loaded = load_model_recovery_store(dir.str());
  ASSERT_TRUE(loaded) << loaded.error();
  ModelRecoveryStore& store = **loaded;
  // The guard from store.state.lock() lives until the end of the full expression, covering the
  // write.
  ASSERT_TRUE(persist_recovery_state(store, store.state.lock()));
  EXPECT_EQ(testing::read_text_file(store.path),
            "{\n"
            "  \"last_rotation\": [\n"
            "    2,\n"
            "    {\n"
            "      \"a\": null,\n"
            "      \"b\": 1.5\n"
            "    }\n"
            "  ],\n"
            "  \"models\": {\n"
            "    \"m\": {\n"
            "      \"http_status\": 410,\n"
            "      \"state\": \"retired\",\n"
            "      \"updated_at_ms\": 1\n"
            "    }\n"
            "  }\n"
            "}");
  auto reloaded = load_model_recovery_store(dir.str());
  ASSERT_TRUE(reloaded) << reloaded.error();
  expect_same(*(*reloaded)->state.lock(), *store.state.lock(), "reloaded");
}

// A directory at the temporary path makes the write fail; the error is returned and kept in
// persistence_error, the file keeps its previous content, and memory keeps the unwritten change.
TEST(PersistRecoveryState, KeepsTheLatestFailureUntilAWriteSucceeds) {
  TempDir dir;
  ModelRecoveryStore store(dir.str() + "/model-recovery.json", {});
  ASSERT_TRUE(persist_recovery_state(store, store.state.lock()));
  const std::string previous = testing::read_text_file(store.path);

  store.state.lock()->models["m"] = health::Backoff{1, 2, 500};
  std::filesystem::create_directory(dir.str() + "/" + temp_name());
  auto failed = persist_recovery_state(store, store.state.lock());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cannot create discovery state");
  EXPECT_EQ(*store.persistence_error.lock(), "Cannot create discovery state");
  EXPECT_EQ(testing::read_text_file(store.path), previous);
  // Memory keeps the change that could not be written.
  EXPECT_EQ(store.state.lock()->models.size(), 1u);

  // Once the blocking directory is removed, a successful write clears persistence_error and the
  // file picks up the pending model.
  std::filesystem::remove(dir.str() + "/" + temp_name());
  ASSERT_TRUE(persist_recovery_state(store, store.state.lock()));
  EXPECT_FALSE(*store.persistence_error.lock());
  EXPECT_NE(testing::read_text_file(store.path), previous);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::model_rotation
