/*
 * Tests two state-file helpers. replace_extension swaps only the last extension of a path's file
 * name. write_state_file writes content through a temporary path into a target, and on failure it
 * reports which step failed. Each failure case forces one step to fail by occupying a path or
 * capping the file size. The final check confirms that the target then keeps its earlier content.
 */
#include "platform/state_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/file_size_limit.hpp"
#include "support/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using testing::exit_status_with_tiny_file_limit;
using testing::TempDir;

// The dot search stays inside the last path component, so "/s.d/registry" gains an extension
// instead of being cut at the directory's dot. A leading dot, as in ".hidden", is not taken as an
// extension, and "a.b.c" loses only ".c".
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

TEST(WriteStateFile, ReportsEachStep) {
  TempDir dir;
  const std::string target = dir.write("state.json", "old");
  const std::string temp = dir.str() + "/state.tmp";
  ASSERT_TRUE(write_state_file(target, temp, "new"));
  EXPECT_EQ(testing::read_text_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(temp));

  // A directory sitting at the temporary path makes creating the temp file fail, so the error is
  // kCreate. The directory is removed afterwards so that later cases can create the temp file
  // again.
  std::filesystem::create_directory(temp);
  auto created = write_state_file(target, temp, "newer");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), StateWriteStep::kCreate);
  std::filesystem::remove(temp);

  const std::string occupied = dir.str() + "/occupied.json";
  // Writing a file inside "occupied.json" turns that path into a non-empty directory. The temp
  // file still gets written, but moving it onto the target fails, giving kPublish.
  dir.write("occupied.json/inside", "x");
  auto renamed = write_state_file(occupied, temp, "newer");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), StateWriteStep::kPublish);

  // The lambda returns true only when the write failed at kPersist, and the test expects exit
  // status 0 from the helper when that check holds. Afterwards the target still reads "new", so
  // the failed write did not touch the earlier content.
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
  // Masking with perms::all keeps only the permission bits, so exactly owner read and write (0600)
  // must remain.
  EXPECT_EQ(permissions & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
