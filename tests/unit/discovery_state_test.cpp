/*
 * Tests loading and publishing the discovery state file. load_discovery_state must give the
 * initial document for a missing file and create nothing. It must keep any JSON object unchanged,
 * and must refuse other content with one of two messages while leaving the file's bytes untouched.
 * publish_state_file must write pretty, key-sorted JSON through a temporary file named from the
 * target's stem and the process id. Each failing step (create, persist, publish) must be reported
 * with its own message, and the old target must survive.
 */
#include "discovery/discovery_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.hpp"
#include "support/file_size_limit.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::discovery {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::exit_status_with_tiny_file_limit;
using testing::TempDir;

// Builds the temporary file name the tests expect publish_state_file to use beside the target. For
// stem "model-discovery" and process id 42 it gives "model-discovery.42.tmp". Tests place a file
// or directory under this name to force a failure, or check that nothing is left there.
std::string pid_temp_name(const std::string& stem) {
  return stem + "." + std::to_string(platform::process_id()) + ".tmp";
}

TEST(DiscoveryStateLoad, MissingFileGivesInitialDocumentAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.str() + "/model-discovery.json";
  // Loading a missing file succeeds, and the emptiness check below shows that neither the file nor
  // a temporary was created.
  auto loaded = load_discovery_state(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(platform::json_equal(
      *loaded, Json::parse(R"({"models": {}, "pending": [], "status": "never_run"})")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DiscoveryStateLoad, KeepsAnObjectUnchanged) {
  TempDir dir;
  // The text mixes a non-initial status, an array holding an integer and a float, and an extra
  // number field. Loading must return it exactly, with no field dropped or normalized.
  const std::string text = R"({"status":"refreshing","hand_added":[1,2.5],"last_attempt":9})";
  const std::string path = dir.write("model-discovery.json", text);
  auto loaded = load_discovery_state(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(platform::json_equal(*loaded, Json::parse(text)));
}

TEST(DiscoveryStateLoad, RefusesWhatItCannotReadOrUse) {
  struct Case {
    const char* name;
    std::string contents;
    const char* error;
  };
  // Readable content that is not a JSON object gives the "refusing to lose field ownership"
  // message. This covers empty text and text led by a byte order mark. The invalid utf-8 row
  // instead expects "Cannot read discovery state".
  const Case cases[] = {
      {"array", "[]", "Invalid discovery state; refusing to lose field ownership"},
      {"string", "\"never_run\"", "Invalid discovery state; refusing to lose field ownership"},
      {"syntax", "{\"status\":", "Invalid discovery state; refusing to lose field ownership"},
      {"empty", "", "Invalid discovery state; refusing to lose field ownership"},
      {"byte order mark", "\xEF\xBB\xBF{}",
       "Invalid discovery state; refusing to lose field ownership"},
      {"invalid utf-8", "{\"status\":\"\xFF\"}", "Cannot read discovery state"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.write("model-discovery.json", c.contents);
    auto loaded = load_discovery_state(path);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), c.error) << c.name;
    // After each refusal the file still holds the exact bytes it had, so a refused load never
    // rewrites the state.
    EXPECT_EQ(testing::read_text_file(path), c.contents) << c.name;
  }
}

TEST(DiscoveryStateLoad, FileThatExistsButCannotBeReadIsNotTreatedAsMissing) {
  TempDir dir;
  const std::string path = dir.str() + "/model-discovery.json";
  // A directory at the path exists but cannot be read as a file. It must give the read error, not
  // the initial document that a missing file gives, so existing state is never taken for absent.
  std::filesystem::create_directory(path);
  auto loaded = load_discovery_state(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Cannot read discovery state");

  TempDir looped;
  // The path from self_link must also give the read error rather than the initial document.
  auto from_loop = load_discovery_state(looped.self_link("model-discovery.json"));
  ASSERT_FALSE(from_loop);
  EXPECT_EQ(from_loop.error(), "Cannot read discovery state");
}

TEST(PublishStateFile, WritesPrettySortedTextWithoutFinalNewline) {
  TempDir dir;
  const std::string path = dir.str() + "/model-discovery.json";
  // The document is built with keys out of order, a nested object, a null, quotes in a string and
  // a float. The expected text shows keys sorted at every depth and two-space indentation. It also
  // shows the accented character kept raw, the quotes escaped, 1.0 written with its decimal point,
  // and no newline after the last brace.
  Json document = Json::object();
  document["status"] = "partial";
  document["pending"] = Json::array({Json{{"reason", "no card"}, {"id", "m/x"}}});
  document["catalog_count"] = 2;
  document["added_count"] = 0;
  document["models"] = Json::object();
  document["last_error"] = nullptr;
  document["note"] = "caf\u00e9 \"q\" a/b";
  document["ratio"] = 1.0;
  ASSERT_TRUE(publish_state_file(path, document));
  EXPECT_EQ(testing::read_text_file(path),
            "{\n"
            "  \"added_count\": 0,\n"
            "  \"catalog_count\": 2,\n"
            "  \"last_error\": null,\n"
            "  \"models\": {},\n"
            "  \"note\": \"caf\u00e9 \\\"q\\\" a/b\",\n"
            "  \"pending\": [\n"
            "    {\n"
            "      \"id\": \"m/x\",\n"
            "      \"reason\": \"no card\"\n"
            "    }\n"
            "  ],\n"
            "  \"ratio\": 1.0,\n"
            "  \"status\": \"partial\"\n"
            "}");
  // A successful publish leaves no temporary file beside the target.
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/" + pid_temp_name("model-discovery")));
}

TEST(PublishStateFile, ReusesALeftoverTemporaryFile) {
  TempDir dir;
  const std::string path = dir.str() + "/model-recovery.json";
  // A leftover temporary file under the same name, longer than the new content, must not block the
  // publish or leave its tail behind: the target reads exactly "{}".
  dir.write(pid_temp_name("model-recovery"), "left over from a failed write, longer than the new");
  ASSERT_TRUE(publish_state_file(path, Json::object()));
  EXPECT_EQ(testing::read_text_file(path), "{}");
}

TEST(PublishStateFile, FailedCreationKeepsTheTargetAndNamesTheStep) {
  TempDir dir;
  const std::string path = dir.write("model-discovery.json", "{\"status\":\"ready\"}");
  // A directory where the temporary file should go cannot be opened for writing.
  std::filesystem::create_directory(dir.str() + "/" + pid_temp_name("model-discovery"));
  // With the temporary path taken by a directory, creation fails. The error names that step and
  // the existing target keeps its old text.
  auto published = publish_state_file(path, initial_discovery_state());
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), "Cannot create discovery state");
  EXPECT_EQ(testing::read_text_file(path), "{\"status\":\"ready\"}");
}

TEST(PublishStateFile, TargetWithoutExtensionGetsTheProcessIdAppended) {
  TempDir dir;
  const std::string path = dir.write("registry", "{}");
  // For a target with no extension the process id is appended to the whole name, giving
  // "registry.<pid>.tmp". Only a clash on exactly that name makes creation fail, so the failure
  // proves this is the name tried.
  std::filesystem::create_directory(dir.str() + "/" + pid_temp_name("registry"));
  auto published = publish_state_file(path, Json{{"models", Json::object()}});
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), "Cannot create discovery state");
}

TEST(PublishStateFile, FailedRenameNamesTheStep) {
  TempDir dir;
  const std::string path = dir.str() + "/model-discovery.json";
  // Writing a file inside a directory named like the target leaves a non-empty directory at the
  // target path. The final step of moving the temporary file there then fails, the error names the
  // publish step, and the directory's contents remain.
  dir.write("model-discovery.json/occupied", "x");
  auto published = publish_state_file(path, initial_discovery_state());
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), "Cannot publish discovery state");
  EXPECT_EQ(testing::read_text_file(path + "/occupied"), "x");
}

TEST(PublishStateFile, FailedWriteKeepsTheTarget) {
  TempDir dir;
  const std::string path = dir.write("model-discovery.json", "{}");
  // The helper runs the publish under a tiny file size limit so writing the temporary file fails.
  // The check inside expects the persist message, status 0 is expected from the helper, and the
  // target must still read "{}" afterwards.
  const int status = exit_status_with_tiny_file_limit([&] {
    auto published = publish_state_file(path, initial_discovery_state());
    return !published && published.error() == "Cannot persist discovery state";
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing::read_text_file(path), "{}");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::discovery
