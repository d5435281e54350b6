#include "discovery/state_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::discovery {
namespace {

using platform::Json;
using testing::TempDir;

std::string pid_temp_name(const std::string& stem) {
  return stem + "." + std::to_string(platform::process_id()) + ".tmp";
}

// Runs `body` in a child process whose files may not grow beyond a few bytes, so the write of
// a temporary file fails part way; the child reports through its exit status.
int exit_status_with_tiny_file_limit(const std::function<bool()>& body) {
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4, 4};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(ReplaceExtension, FollowsTheFileNameOnly) {
  struct Case {
    const char* path;
    const char* extension;
    const char* expected;
  };
  const Case cases[] = {
      {"/s/model-discovery.json", "77.tmp", "/s/model-discovery.77.tmp"},
      {"/s/rate.json", "tmp", "/s/rate.tmp"},
      {"/s/registry", "77.tmp", "/s/registry.77.tmp"},
      {"/s/.hidden", "77.tmp", "/s/.hidden.77.tmp"},
      {"/s.d/registry", "77.tmp", "/s.d/registry.77.tmp"},
      {"/s/a.b.c", "77.tmp", "/s/a.b.77.tmp"},
      {"plain.json", "tmp", "plain.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replace_extension(c.path, c.extension), c.expected) << c.path;
  }
}

TEST(DiscoveryStateLoad, MissingFileGivesInitialDocumentAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.str() + "/model-discovery.json";
  auto loaded = load_discovery_state(path);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(platform::json_equal(
      *loaded, Json::parse(R"({"models": {}, "pending": [], "status": "never_run"})")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DiscoveryStateLoad, KeepsAnObjectUnchanged) {
  TempDir dir;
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
    EXPECT_EQ(testing::read_text_file(path), c.contents) << c.name;
  }
}

TEST(DiscoveryStateLoad, FileThatExistsButCannotBeReadIsNotTreatedAsMissing) {
  TempDir dir;
  const std::string path = dir.str() + "/model-discovery.json";
  std::filesystem::create_directory(path);
  auto loaded = load_discovery_state(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Cannot read discovery state");

  TempDir looped;
  auto from_loop = load_discovery_state(looped.self_link("model-discovery.json"));
  ASSERT_FALSE(from_loop);
  EXPECT_EQ(from_loop.error(), "Cannot read discovery state");
}

TEST(PublishStateFile, WritesPrettySortedTextWithoutFinalNewline) {
  TempDir dir;
  const std::string path = dir.str() + "/model-discovery.json";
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
  EXPECT_FALSE(std::filesystem::exists(dir.str() + "/" + pid_temp_name("model-discovery")));
}

TEST(PublishStateFile, ReusesALeftoverTemporaryFile) {
  TempDir dir;
  const std::string path = dir.str() + "/model-recovery.json";
  dir.write(pid_temp_name("model-recovery"), "left over from a failed write, longer than the new");
  ASSERT_TRUE(publish_state_file(path, Json::object()));
  EXPECT_EQ(testing::read_text_file(path), "{}");
}

TEST(PublishStateFile, FailedCreationKeepsTheTargetAndNamesTheStep) {
  TempDir dir;
  const std::string path = dir.write("model-discovery.json", "{\"status\":\"ready\"}");
  // A directory where the temporary file should go cannot be opened for writing.
  std::filesystem::create_directory(dir.str() + "/" + pid_temp_name("model-discovery"));
  auto published = publish_state_file(path, initial_discovery_state());
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), "Cannot create discovery state");
  EXPECT_EQ(testing::read_text_file(path), "{\"status\":\"ready\"}");
}

TEST(PublishStateFile, TargetWithoutExtensionGetsTheProcessIdAppended) {
  TempDir dir;
  const std::string path = dir.write("registry", "{}");
  std::filesystem::create_directory(dir.str() + "/" + pid_temp_name("registry"));
  auto published = publish_state_file(path, Json{{"models", Json::object()}});
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), "Cannot create discovery state");
}

TEST(PublishStateFile, FailedRenameNamesTheStep) {
  TempDir dir;
  const std::string path = dir.str() + "/model-discovery.json";
  dir.write("model-discovery.json/occupied", "x");
  auto published = publish_state_file(path, initial_discovery_state());
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error(), "Cannot publish discovery state");
  EXPECT_EQ(testing::read_text_file(path + "/occupied"), "x");
}

TEST(PublishStateFile, FailedWriteKeepsTheTarget) {
  TempDir dir;
  const std::string path = dir.write("model-discovery.json", "{}");
  const int status = exit_status_with_tiny_file_limit([&] {
    auto published = publish_state_file(path, initial_discovery_state());
    return !published && published.error() == "Cannot persist discovery state";
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing::read_text_file(path), "{}");
}

TEST(WriteStateFile, ReportsEachStep) {
  TempDir dir;
  const std::string target = dir.write("state.json", "old");
  const std::string temp = dir.str() + "/state.tmp";
  ASSERT_TRUE(write_state_file(target, temp, "new"));
  EXPECT_EQ(testing::read_text_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(temp));

  std::filesystem::create_directory(temp);
  auto created = write_state_file(target, temp, "newer");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), StateWriteStep::kCreate);
  std::filesystem::remove(temp);

  const std::string occupied = dir.str() + "/occupied.json";
  dir.write("occupied.json/inside", "x");
  auto renamed = write_state_file(occupied, temp, "newer");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), StateWriteStep::kPublish);

  const int status = exit_status_with_tiny_file_limit([&] {
    auto written = write_state_file(target, temp, "more than four bytes");
    return !written && written.error() == StateWriteStep::kPersist;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(testing::read_text_file(target), "new");
}

TEST(WriteStateFile, CreatesFilesReadableByTheOwnerOnly) {
  TempDir dir;
  const std::string target = dir.str() + "/accounts.json";
  ASSERT_TRUE(write_state_file(target, dir.str() + "/accounts.tmp", "{}"));
  const auto permissions = std::filesystem::status(target).permissions();
  EXPECT_EQ(permissions & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace pellorin::discovery
