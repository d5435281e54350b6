/*
 * Tests the image-limit observations kept under observed_images in the discovery state document.
 * It covers loading and validating that section from the file, filtering it down to entries in
 * force, recording a new observation, and reading the limits in force through a discovery context.
 * Recording holds the in-memory document's mutex and a separate lock file beside the document. It
 * rereads the file, writes it whole and then mirrors it into memory. StateDir, Recorder and
 * LimitsReader give each test a fresh directory and an in-memory document. Several tests hold the
 * mutex or the lock file on the test thread while the call runs on another thread, to check
 * waiting, cancellation and that failures write nothing.
 */
#include "discovery/image_limits.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/eventually.hpp"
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
using testing::TempDir;

// The fixed "now" in epoch seconds. The filter and recording tests show that an entry is in force
// from kNow - 86399 up to kNow: one exactly 86400 seconds old, or one stamped after now, is not.
constexpr std::uint64_t kNow = 1'700'000'000;

// Scope keys come from the shared hex_key helper. The invalid-key cases are made from it by
// changing or cutting off a character.
std::string key(std::uint64_t n) { return testing::hex_key(n); }

// A well-formed entry. Load refuses any source other than provider_http_400, and the filter drops
// such entries.
Json observation(std::uint64_t images, std::uint64_t at) {
  return Json{{"images_per_request", images}, {"observed_at", at}, {"source", "provider_http_400"}};
}

// Starts from initial_discovery_state, so the other top-level members of a fresh document stay in
// place around the section.
Json document_with(Json section) {
  Json document = initial_discovery_state();
  document["observed_images"] = std::move(section);
  return document;
}

// Each StateDir owns its own temporary directory, so tests share no document or lock file.
struct StateDir {
  TempDir dir;
  // Members are initialised in declaration order, so dir exists before these paths read dir.str().
  std::string document_path = dir.str() + "/model-discovery.json";
  std::string lock_path = dir.str() + "/model-discovery.images.lock";

  // Writes compact JSON under the document's file name, standing in for another writer.
  void write_document(const Json& document) const {
    dir.write("model-discovery.json", document.dump());
  }
  std::string file() const { return read_text_file(document_path); }
  // Parses the file afresh each call, so it shows what is on disk, not what memory holds.
  Json section_in_file() const { return parse_fixture(file())["observed_images"]; }
};

// ---- Load ----------------------------------------------------------------------------------

TEST(ImageLimitLoad, MissingFileIsEmptyUnlessMemoryHoldsObservations) {
  StateDir state;
  // Memory with no section and memory with an empty section must both load as empty when the file
  // is missing.
  const Json empty_memory[] = {initial_discovery_state(), document_with(Json::object())};
  for (const Json& memory : empty_memory) {
    auto loaded = load_image_limit_observations(state.document_path, memory);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, Json::object());
  }
  // The file went away under the router: loading nothing would drop what memory still holds.
  auto loaded = load_image_limit_observations(state.document_path,
                                              document_with(Json{{key(1), observation(2, kNow)}}));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Cannot read persisted image-limit observations");
  // The refusal does not recreate the file.
  EXPECT_FALSE(std::filesystem::exists(state.document_path));
}

TEST(ImageLimitLoad, UnreadableFileIsNotTreatedAsMissing) {
  StateDir state;
  // A directory at the document path cannot be read as a file. This must be an error, not an empty
  // result as for a missing file.
  std::filesystem::create_directory(state.document_path);
  auto loaded = load_image_limit_observations(state.document_path, initial_discovery_state());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Cannot read persisted image-limit observations");
}

TEST(ImageLimitLoad, RefusesAFileThatBreaksAnyRule) {
  Json oversized = Json::object();
  // 1025 entries, one past the 1024 that ReturnsTheSectionUnchanged accepts.
  for (std::uint64_t n = 0; n < 1025; ++n) oversized[key(n)] = observation(1, kNow);
  // Changes one member of an otherwise valid entry under key(7) and returns the section text
  // alone, which each case wraps into a document.
  auto with_entry_member = [&](const char* member, Json value) {
    Json entry = observation(2, kNow);
    entry[member] = std::move(value);
    return Json{{key(7), entry}}.dump();
  };
  // Written as raw text so that malformed JSON can be tested. Faults in the whole document and
  // faults in a single entry must give the same message.
  const std::pair<const char*, std::string> cases[] = {
      {"array document", "[]"},
      {"not JSON", "observed_images"},
      {"cut short", R"({"observed_images": {)"},
      {"invalid UTF-8", "{\"note\": \"\xFF\", \"observed_images\": {}}"},
      {"too deep", std::string(200, '[') + std::string(200, ']')},
      {"section is an array", R"({"observed_images": []})"},
      {"section is null", R"({"observed_images": null})"},
      {"1025 entries", Json{{"observed_images", oversized}}.dump()},
      {"upper-case key",
       Json{{"observed_images", {{"A" + key(1).substr(1), observation(2, kNow)}}}}.dump()},
      {"short key", Json{{"observed_images", {{key(1).substr(1), observation(2, kNow)}}}}.dump()},
      {"entry not an object", Json{{"observed_images", {{key(1), 2}}}}.dump()},
      {"no images", R"({"observed_images": {")" + key(1) +
                        R"(": {"observed_at": 5, "source": "provider_http_400"}}})"},
      {"images 0", "{\"observed_images\": " + with_entry_member("images_per_request", 0) + "}"},
      {"images 2.0", "{\"observed_images\": " + with_entry_member("images_per_request", 2.0) + "}"},
      {"observed_at -1", "{\"observed_images\": " + with_entry_member("observed_at", -1) + "}"},
      {"observed_at 1.5", "{\"observed_images\": " + with_entry_member("observed_at", 1.5) + "}"},
      {"observed_at text", "{\"observed_images\": " + with_entry_member("observed_at", "5") + "}"},
      {"source 429",
       "{\"observed_images\": " + with_entry_member("source", "provider_http_429") + "}"},
      {"no source", R"({"observed_images": {")" + key(1) +
                        R"(": {"images_per_request": 2, "observed_at": 5}}})"},
  };
  for (const auto& [name, contents] : cases) {
    StateDir state;
    state.dir.write("model-discovery.json", contents);
    auto loaded = load_image_limit_observations(state.document_path, initial_discovery_state());
    ASSERT_FALSE(loaded) << name;
    // One message for every validation fault, distinct from the message for a file that cannot be
    // read.
    EXPECT_EQ(loaded.error(), "Invalid persisted image-limit observations") << name;
  }
}

TEST(ImageLimitLoad, ReturnsTheSectionUnchanged) {
  Json full = Json::object();
  // 1024 entries at the cap, with observed_at n long in the past. Load still returns them all: it
  // validates but does not age entries out.
  for (std::uint64_t n = 0; n < 1024; ++n) full[key(n)] = observation(1 + n, n);
  // A future time and an unknown member pass load. Only the filter judges whether an entry is in
  // force.
  Json future_with_note = observation(3, kNow + 1000);
  future_with_note["note"] = "kept";
  const std::pair<const char*, Json> cases[] = {
      {"no section", Json{{"status", "ready"}}},
      {"future entry with an extra member",
       Json{{"observed_images", {{key(9), future_with_note}}}}},
      {"1024 entries", Json{{"observed_images", full}}},
  };
  for (const auto& [name, document] : cases) {
    StateDir state;
    state.write_document(document);
    // Memory holds a different entry; when the file exists, its section is what load returns.
    auto loaded = load_image_limit_observations(state.document_path,
                                                document_with(Json{{key(1), observation(1, 1)}}));
    ASSERT_TRUE(loaded) << name << ": " << loaded.error();
    // A document without the section loads as an empty object.
    const Json expected = document.value("observed_images", Json::object());
    EXPECT_TRUE(platform::json_equal(*loaded, expected)) << name;
  }
}

// ---- Filter --------------------------------------------------------------------------------

TEST(ImageLimitFilter, KeepsWellFormedEntriesInForceInKeyOrder) {
  Json wrong_source = observation(9, kNow);
  wrong_source["source"] = "provider_http_429";
  // Among these, only key(3) (one second inside the day) and key(4) are in force. Dropped are: a
  // day old, in the future, an upper-case key, zero images, the wrong source, not an object, and
  // no observed_at. Unlike load, the filter drops bad entries silently instead of refusing.
  Json section = {
      {key(4), observation(4, kNow)},
      {key(3), observation(3, kNow - 86399)},
      {key(2), observation(2, kNow - 86400)},
      {key(1), observation(1, kNow + 1)},
      {"F" + key(5).substr(1), observation(5, kNow)},
      {key(6), observation(0, kNow)},
      {key(7), wrong_source},
      {key(8), "not an entry"},
      {key(10), Json{{"images_per_request", 10}, {"source", "provider_http_400"}}},
  };
  // Pairs come out ordered by key, so key(3) precedes key(4) whatever their order in the section.
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {{key(3), 3}, {key(4), 4}};
  EXPECT_EQ(filter_image_limits(document_with(section), kNow), expected);
  EXPECT_TRUE(filter_image_limits(initial_discovery_state(), kNow).empty());
}

// ---- Recording -----------------------------------------------------------------------------

struct Recorder {
  // The in-memory document that recording updates after writing the file; each test constructs it
  // from initial_discovery_state.
  StateDir state;
  platform::Guarded<DiscoveryState> document{initial_discovery_state()};

  std::expected<void, std::string> record(
      const std::string& scope_key, std::uint64_t images, std::uint64_t now,
      const platform::CancelToken& token = platform::CancelToken::never()) {
    return record_image_limit_observation(document, state.document_path, scope_key, images, now,
                                          token);
  }
  // Copies the document while holding its mutex.
  Json memory() { return *locked(document); }
  void set_memory(Json value) { *locked(document) = std::move(value); }
};

TEST(ImageLimitRecording, FirstRecordingPublishesTheInitialDocumentWithTheEntry) {
  Recorder recorder;
  // No file exists yet, so recording starts from the initial document.
  ASSERT_TRUE(recorder.record(key(0xab), 2, kNow));
  const std::string text = recorder.state.file();
  // The file is pretty-printed with two-space indents and ends without a newline; the initial
  // document's members stay around the new section.
  EXPECT_EQ(text,
            "{\n"
            "  \"models\": {},\n"
            "  \"observed_images\": {\n"
            "    \"" +
                key(0xab) +
                "\": {\n"
                "      \"images_per_request\": 2,\n"
                "      \"observed_at\": 1700000000,\n"
                "      \"source\": \"provider_http_400\"\n"
                "    }\n"
                "  },\n"
                "  \"pending\": [],\n"
                "  \"status\": \"never_run\"\n"
                "}");
  // Memory is updated to the very document that was written.
  EXPECT_TRUE(platform::json_equal(recorder.memory(), parse_fixture(text)));
  ASSERT_TRUE(std::filesystem::is_regular_file(recorder.state.lock_path));
  // The lock file is created on first use and stays an empty regular file; only its lock matters.
  EXPECT_EQ(std::filesystem::file_size(recorder.state.lock_path), 0u);
}

TEST(ImageLimitRecording, RecordingAKeyAgainReplacesItsLimitAndTime) {
  Recorder recorder;
  ASSERT_TRUE(recorder.record(key(1), 2, kNow));
  // A second recording for the same key overwrites the entry instead of keeping both.
  ASSERT_TRUE(recorder.record(key(1), 3, kNow + 10));
  EXPECT_TRUE(platform::json_equal(recorder.state.section_in_file(),
                                   Json{{key(1), observation(3, kNow + 10)}}));
  EXPECT_TRUE(
      platform::json_equal(recorder.memory()["observed_images"], recorder.state.section_in_file()));
}

TEST(ImageLimitRecording, EntriesNotInForceStayUntilTheNextRecordingDropsThem) {
  Recorder recorder;
  // key(1) is exactly a day old, key(2) lies in the future and key(3) is still in force.
  const Json section = {{key(1), observation(1, kNow - 86400)},
                        {key(2), observation(2, kNow + 5)},
                        {key(3), observation(3, kNow - 86399)}};
  recorder.state.write_document(document_with(section));
  recorder.set_memory(document_with(section));
  auto loaded = load_image_limit_observations(recorder.state.document_path, recorder.memory());
  ASSERT_TRUE(loaded);
  // Load keeps the stale entry; only a later recording prunes it.
  EXPECT_TRUE(loaded->contains(key(1)));

  // Writing prunes to the entries in force plus the new one, so key(1) and key(2) disappear from
  // the file.
  ASSERT_TRUE(recorder.record(key(4), 4, kNow));
  EXPECT_TRUE(platform::json_equal(
      recorder.state.section_in_file(),
      Json{{key(3), observation(3, kNow - 86399)}, {key(4), observation(4, kNow)}}));
}

TEST(ImageLimitRecording, BeyondTheCapTheOldestGoesAndTheLowestKeyAmongEqualTimes) {
  Recorder recorder;
  Json section = Json::object();
  // 1024 entries fill the cap, all at kNow - 100.
  for (std::uint64_t n = 1; n <= 1024; ++n) section[key(n)] = observation(1, kNow - 100);
  section[key(700)] = observation(1, kNow - 200);
  // Two older entries with the same time. Adding key(2000) makes 1025, so one goes: the oldest
  // time, and between these two the lower key, key(500).
  section[key(500)] = observation(1, kNow - 200);
  // Memory stays initial; recording reads the file, so these entries count toward the cap.
  recorder.state.write_document(document_with(section));

  ASSERT_TRUE(recorder.record(key(2000), 5, kNow));
  const Json stored = recorder.state.section_in_file();
  EXPECT_EQ(stored.size(), 1024u);
  EXPECT_FALSE(stored.contains(key(500)));
  // key(700), with the same old time, survives because its key is higher.
  for (std::uint64_t kept : {1, 499, 501, 700, 1024, 2000}) {
    EXPECT_TRUE(stored.contains(key(kept))) << kept;
  }
}

TEST(ImageLimitRecording, KeysNoWriterKnowsSurvive) {
  Recorder recorder;
  Json memory = initial_discovery_state();
  // Members that image recording does not manage must come through a rewrite unchanged.
  memory["catalogs"] = Json{{key(3), Json{{"data", Json::array()}}}};
  memory["note"] = "added by hand";
  recorder.set_memory(memory);
  recorder.state.write_document(memory);
  ASSERT_TRUE(recorder.record(key(1), 2, kNow));
  const Json file = parse_fixture(recorder.state.file());
  EXPECT_TRUE(platform::json_equal(file["catalogs"], memory["catalogs"]));
  EXPECT_EQ(file["note"], "added by hand");
}

TEST(ImageLimitRecording, FailureLeavesFileAndMemoryAsTheyWere) {
  struct Case {
    const char* name;
    std::optional<std::string> file;       // nullopt: no document file
    std::optional<std::string> directory;  // made below the state directory
    Json memory;
    const char* error;
  };
  // An entry with zero images, which load refuses, so recording stops before it writes.
  const std::string invalid = Json{{"observed_images", {{key(1), observation(0, kNow)}}}}.dump();
  const std::string valid = document_with(Json{{key(1), observation(2, kNow)}}).dump();
  // The writer's temporary file is named with this process's id; a directory under that name makes
  // creating it fail.
  const std::string temp_name =
      "model-discovery." + std::to_string(platform::process_id()) + ".tmp";
  const Case cases[] = {
      {"invalid observations", invalid, std::nullopt, initial_discovery_state(),
       "Invalid persisted image-limit observations"},
      {"file deleted while memory holds observations", std::nullopt, std::nullopt,
       document_with(Json{{key(1), observation(2, kNow)}}),
       "Cannot read persisted image-limit observations"},
      {"directory at the lock path", valid, "model-discovery.images.lock",
       initial_discovery_state(), "Cannot open image-limit observation lock"},
      {"directory at the temporary path", valid, temp_name, initial_discovery_state(),
       "Cannot create discovery state"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    if (c.file) recorder.state.dir.write("model-discovery.json", *c.file);
    // A directory placed at the lock or temporary path, before recording, makes that step fail.
    if (c.directory) std::filesystem::create_directory(recorder.state.dir.path() / *c.directory);
    recorder.set_memory(c.memory);
    auto recorded = recorder.record(key(2), 1, kNow);
    ASSERT_FALSE(recorded) << c.name;
    EXPECT_EQ(recorded.error(), c.error) << c.name;
    if (c.file) {
      // On failure, the document file keeps its exact bytes.
      EXPECT_EQ(recorder.state.file(), *c.file) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(recorder.state.document_path)) << c.name;
    }
    // Memory is untouched when the file is not written.
    EXPECT_TRUE(platform::json_equal(recorder.memory(), c.memory)) << c.name;
  }
}

TEST(ImageLimitRecording, WaitsForAnotherHolderOfTheLockFileAndKeepsItsObservation) {
  Recorder recorder;
  // Declared before the lock, so that a failed check releases the lock before joining the
  // recording instead of waiting for it forever.
  std::future<std::expected<void, std::string>> recording;
  // Takes the lock file first without waiting, as another process would.
  auto held =
      platform::FileLock::acquire(recorder.state.lock_path, platform::FileLock::Wait::kFailAtOnce);
  ASSERT_TRUE(held);
  recording = std::async(std::launch::async, [&] { return recorder.record(key(1), 2, kNow); });
  // Still running after 200 ms, so the recording is blocked on the lock file.
  EXPECT_EQ(recording.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  // What another router process writes while it holds the lock.
  recorder.state.write_document(document_with(Json{{key(2), observation(7, kNow - 5)}}));
  *held = platform::FileLock();
  // Once the lock is released, the recording goes on and rereads the file.
  ASSERT_EQ(recording.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(recording.get());
  // The observation written while the lock was held survives next to the new one. The recording
  // merges with the file it finds under the lock, not with memory's older copy.
  EXPECT_TRUE(platform::json_equal(
      recorder.state.section_in_file(),
      Json{{key(1), observation(2, kNow)}, {key(2), observation(7, kNow - 5)}}));
}

TEST(ImageLimitRecording, GivesUpWithoutWritingWhenTheTokenFiresWhileWaiting) {
  // Covers both places a recording can wait: the in-memory document mutex and the lock file.
  for (const bool wait_for_file_lock : {false, true}) {
    SCOPED_TRACE(wait_for_file_lock ? "file lock" : "document mutex");
    Recorder recorder;
    platform::CancelToken token;
    std::future<std::expected<void, std::string>> recording;
    std::optional<platform::Guarded<DiscoveryState>::Handle> held_document;
    std::optional<platform::FileLock> held_file;
    if (wait_for_file_lock) {
      held_file = std::move(*platform::FileLock::acquire(recorder.state.lock_path,
                                                         platform::FileLock::Wait::kFailAtOnce));
    } else {
      held_document.emplace(locked(recorder.document));
    }
    recording =
        std::async(std::launch::async, [&] { return recorder.record(key(1), 2, kNow, token); });
    // With the lock file held, the recording is seen holding the document mutex, so it takes the
    // mutex before the lock file. With the mutex held, it is seen queued on the mutex.
    ASSERT_TRUE(testing::eventually([&] {
      return wait_for_file_lock ? recorder.document.is_locked() : recorder.document.waiters() == 1;
    }));
    token.cancel();
    ASSERT_EQ(recording.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto recorded = recording.get();
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), "Cancelled");
    // The locks are released before the checks, so any write that happened would be visible now.
    held_document.reset();
    held_file.reset();
    // A cancelled recording creates no document file and leaves memory at its initial state.
    EXPECT_FALSE(std::filesystem::exists(recorder.state.document_path));
    EXPECT_TRUE(platform::json_equal(recorder.memory(), initial_discovery_state()));
  }
}

TEST(ObservedDocumentUpdate, AnotherWriterChangesItsOwnKeysOverTheReloadedSection) {
  Recorder recorder;
  recorder.state.write_document(document_with(Json{{key(2), observation(7, kNow)}}));
  // The general updater behind recording. The callback gets a copy of the in-memory document and
  // the section just reloaded from the file.
  auto updated = update_observed_document(
      recorder.document, recorder.state.document_path,
      LockFileMessages{"Cannot lock catalog state", "Cannot lock catalog state"},
      platform::CancelToken::never(), [](DiscoveryState& copy, Json& section) {
        // key(2) exists only in the file, which shows the section comes from disk.
        EXPECT_TRUE(section.contains(key(2)));
        // The callback changes its own member on the copy. Both that change and the reloaded
        // section reach the file.
        copy["catalogs"] = Json{{key(3), Json{{"data", Json::array()}}}};
      });
  ASSERT_TRUE(updated) << updated.error();
  const Json file = parse_fixture(recorder.state.file());
  EXPECT_TRUE(file["observed_images"].contains(key(2)));
  EXPECT_TRUE(file["catalogs"].contains(key(3)));
  // After a successful update, memory equals the written file.
  EXPECT_TRUE(platform::json_equal(recorder.memory(), file));

  Recorder blocked;
  // A directory at the lock path makes taking the lock fail before the callback would run.
  std::filesystem::create_directory(blocked.state.lock_path);
  auto refused = update_observed_document(
      blocked.document, blocked.state.document_path,
      LockFileMessages{"Cannot lock catalog state", "Cannot lock catalog state"},
      platform::CancelToken::never(), [](DiscoveryState&, Json&) { ADD_FAILURE(); });
  ASSERT_FALSE(refused);
  // The error is the caller's lock message, so each writer reports failure in its own words.
  EXPECT_EQ(refused.error(), "Cannot lock catalog state");
}

// ---- Limits in force -----------------------------------------------------------------------

// The discovery holder over a scratch state directory, at a clock the test sets.
struct LimitsReader {
  StateDir state;
  DiscoveryContext discovery{state.document_path, "", "", initial_discovery_state()};
  // A test-controlled clock, so the test sets "now" and how entries age.
  platform::ManualClock clock;

  // Starts every reader at kNow, matching the times the tests write.
  LimitsReader() { clock.set_system(platform::SystemTime{} + std::chrono::seconds(kNow)); }

  std::expected<ImageLimits, std::string> read(
      const platform::CancelToken& token = platform::CancelToken::never()) {
    return current_image_limits(discovery, token, clock);
  }
  Json memory() { return *locked(discovery.document); }
  void set_memory(Json value) { *locked(discovery.document) = std::move(value); }
};

TEST(CurrentImageLimits, KeepsTheObservationsOfTheLastDayAndMirrorsTheFile) {
  LimitsReader reader;
  // Only key(1) and key(2) are in force. key(3) is a day old, key(4) lies in the future and key(5)
  // is long past.
  const Json section = {
      {key(1), observation(1, kNow)},          {key(2), observation(2, kNow - 86399)},
      {key(3), observation(3, kNow - 86400)},  {key(4), observation(4, kNow + 1)},
      {key(5), observation(5, kNow - 200000)},
  };
  Json document = document_with(section);
  document["catalogs"] = Json{{key(9), Json{{"data", Json::array()}}}};
  reader.state.write_document(document);
  // Held only in memory: the file is the source of truth, so this goes.
  Json memory = document_with(Json{{key(8), observation(8, kNow)}});
  memory["status"] = "ready";
  reader.set_memory(memory);

  auto limits = reader.read();
  ASSERT_TRUE(limits) << limits.error();
  // Only entries in force are returned.
  EXPECT_EQ(*limits, (ImageLimits{{key(1), 1}, {key(2), 2}}));
  // Memory takes the file's whole section, stale and future entries included. Its other members,
  // such as status, stay, and the file's catalogs are not copied in.
  memory["observed_images"] = section;
  EXPECT_TRUE(platform::json_equal(reader.memory(), memory));

  // Another writer adds an observation; the next call sees it.
  document["observed_images"][key(6)] = observation(6, kNow - 10);
  reader.state.write_document(document);
  limits = reader.read();
  ASSERT_TRUE(limits) << limits.error();
  // The second read picks up key(6), written since the first read.
  EXPECT_EQ(*limits, (ImageLimits{{key(1), 1}, {key(2), 2}, {key(6), 6}}));
  EXPECT_TRUE(
      platform::json_equal(reader.memory()["observed_images"], document["observed_images"]));
}

TEST(CurrentImageLimits, AnUnchangedFileIsNotParsedAgainButItsEntriesStillAge) {
  LimitsReader reader;
  reader.state.write_document(
      document_with(Json{{key(1), observation(1, kNow - 86399)}, {key(2), observation(2, kNow)}}));
  // The first read parses the file and remembers its stamp.
  auto limits = reader.read();
  ASSERT_TRUE(limits) << limits.error();
  EXPECT_EQ(*limits, (ImageLimits{{key(1), 1}, {key(2), 2}}));

  // The same bytes' worth of text that is not JSON, written in place with the old times put back:
  // the stamp is unchanged, so a parse would fail where the last parse is still used.
  const auto before = platform::file_stamp(reader.state.document_path);
  ASSERT_TRUE(before);
  {
    std::ofstream out(reader.state.document_path, std::ios::binary | std::ios::trunc);
    // The same number of bytes, none of them JSON.
    out << std::string(before->size, 'x');
  }
  const timespec times[2] = {{before->mtime_sec, before->mtime_nsec},
                             {before->mtime_sec, before->mtime_nsec}};
  // Both access and modification time are set back to the old modification time.
  ASSERT_EQ(::utimensat(AT_FDCWD, reader.state.document_path.c_str(), times, 0), 0);
  const auto after = platform::file_stamp(reader.state.document_path);
  ASSERT_TRUE(after && *after == *before);
  // One second later, key(1), written at kNow - 86399, is a full day old.
  reader.clock.advance(std::chrono::seconds(1));
  limits = reader.read();
  ASSERT_TRUE(limits) << limits.error();
  EXPECT_EQ(*limits, (ImageLimits{{key(2), 2}}));  // the first entry has aged out since

  // Any change of the stamp reads the file again.
  reader.state.write_document(document_with(Json{{key(3), observation(3, kNow)}}));
  // A new write changes the stamp, so the file is parsed again and only key(3) remains.
  limits = reader.read();
  ASSERT_TRUE(limits) << limits.error();
  EXPECT_EQ(*limits, (ImageLimits{{key(3), 3}}));
}

TEST(CurrentImageLimits, AFileWithoutObservationsGivesNoneAndAnEmptySection) {
  const char* names[] = {"no section in the file", "no file"};
  for (const bool write_file : {true, false}) {
    SCOPED_TRACE(names[write_file ? 0 : 1]);
    LimitsReader reader;
    // A document with no section at all.
    if (write_file) reader.state.write_document(Json{{"status", "ready"}});
    auto limits = reader.read();
    ASSERT_TRUE(limits) << limits.error();
    EXPECT_TRUE(limits->empty());
    // Memory still gets an explicit empty section in both cases.
    EXPECT_EQ(reader.memory()["observed_images"], Json::object());
  }
}

TEST(CurrentImageLimits, ALoadFailureLeavesMemoryAsItWas) {
  // The memory each case starts from. Every failure must leave it exactly like this.
  const Json held = document_with(Json{{key(1), observation(2, kNow)}});
  auto with_entry = [](std::string scope_key, Json entry) {
    return Json{{"observed_images", {{std::move(scope_key), std::move(entry)}}}}.dump();
  };
  Json other_source = observation(2, kNow);
  other_source["source"] = "provider_http_429";
  Json too_many = Json::object();
  for (std::uint64_t n = 0; n < 1025; ++n) too_many[key(n)] = observation(1, kNow);
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool directory = false;           // a directory where the file should be
    const char* error;
  };
  // Read failures and validation failures keep their two messages here as in load. The deep
  // nesting and 50 MiB cases check that huge or malformed input is refused with the validation
  // message.
  const Case cases[] = {
      {"file deleted", std::nullopt, false, "Cannot read persisted image-limit observations"},
      {"directory in place", std::nullopt, true, "Cannot read persisted image-limit observations"},
      {"other source", with_entry(key(2), other_source), false,
       "Invalid persisted image-limit observations"},
      {"upper-case key", with_entry(key(0xA2).substr(0, 63) + "A", observation(2, kNow)), false,
       "Invalid persisted image-limit observations"},
      {"no images", with_entry(key(2), observation(0, kNow)), false,
       "Invalid persisted image-limit observations"},
      {"1025 observations", Json{{"observed_images", too_many}}.dump(), false,
       "Invalid persisted image-limit observations"},
      {"garbage", "garbage \x01\x02 {", false, "Invalid persisted image-limit observations"},
      {"nested too deep", std::string(100000, '[') + std::string(100000, ']'), false,
       "Invalid persisted image-limit observations"},
      {"50 MiB of garbage", std::string(50 << 20, '{'), false,
       "Invalid persisted image-limit observations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitsReader reader;
    if (c.file) reader.state.dir.write("model-discovery.json", *c.file);
    if (c.directory) std::filesystem::create_directory(reader.state.document_path);
    reader.set_memory(held);
    auto limits = reader.read();
    ASSERT_FALSE(limits);
    EXPECT_EQ(limits.error(), c.error);
    // Memory keeps its observation although the file is missing or invalid.
    EXPECT_TRUE(platform::json_equal(reader.memory(), held));
  }
}

TEST(CurrentImageLimits, ALargeDocumentLoadsWhole) {
  LimitsReader reader;
  Json document = document_with(Json{{key(1), observation(3, kNow - 5)}});
  // A 50 MiB string elsewhere in a valid document is read whole; only invalid text is refused.
  document["catalogs"] = Json{{key(9), Json{{"note", std::string(50 << 20, 'x')}}}};
  reader.state.write_document(document);
  auto limits = reader.read();
  ASSERT_TRUE(limits) << limits.error();
  EXPECT_EQ(*limits, (ImageLimits{{key(1), 3}}));
}

TEST(CurrentImageLimits, TheClockIsReadBeforeWaitingForTheDocument) {
  LimitsReader reader;
  reader.state.write_document(document_with(Json{{key(1), observation(4, kNow - 86399)}}));
  std::future<std::expected<ImageLimits, std::string>> limits;
  std::optional<platform::Guarded<DiscoveryState>::Handle> held;
  // The test holds the document mutex, so the read must wait.
  held.emplace(locked(reader.discovery.document));
  limits = std::async(std::launch::async, [&] { return reader.read(); });
  // The read is now queued on the mutex, after it has taken the time.
  ASSERT_TRUE(testing::eventually([&] { return reader.discovery.document.waiters() == 1; }));
  // Read after the wait, this clock would have aged the observation out.
  reader.clock.advance(std::chrono::seconds(10));
  held.reset();
  ASSERT_EQ(limits.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto got = limits.get();
  ASSERT_TRUE(got) << got.error();
  // Read at kNow, before the clock moved, the entry at kNow - 86399 is still in force.
  EXPECT_EQ(*got, (ImageLimits{{key(1), 4}}));
  // A new read at kNow + 10 finds the same entry a day old and drops it.
  EXPECT_FALSE(reader.read()->contains(key(1)));
}

TEST(CurrentImageLimits, AClockBefore1970CountsAsTheEpoch) {
  LimitsReader reader;
  reader.state.write_document(
      document_with(Json{{key(1), observation(1, 0)}, {key(2), observation(2, 1)}}));
  // One hour before 1970 is taken as time 0. key(1) at 0 is then in force, and key(2) at 1 lies in
  // the future and is dropped.
  reader.clock.set_system(platform::SystemTime{} - std::chrono::hours(1));
  auto limits = reader.read();
  ASSERT_TRUE(limits) << limits.error();
  EXPECT_EQ(*limits, (ImageLimits{{key(1), 1}}));
}

TEST(CurrentImageLimits, GivesUpWhenTheTokenFiresWhileWaiting) {
  LimitsReader reader;
  platform::CancelToken token;
  std::future<std::expected<ImageLimits, std::string>> limits;
  // The mutex stays held until the end of the test, so only cancellation can end the read.
  auto held = locked(reader.discovery.document);
  limits = std::async(std::launch::async, [&] { return reader.read(token); });
  ASSERT_TRUE(testing::eventually([&] { return reader.discovery.document.waiters() == 1; }));
  token.cancel();
  ASSERT_EQ(limits.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto got = limits.get();
  ASSERT_FALSE(got);
  // A cancelled wait reports "Cancelled" and returns no limits.
  EXPECT_EQ(got.error(), "Cancelled");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::discovery
