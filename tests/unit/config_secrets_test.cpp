// Resolving NAME / NAME_FILE secret references from the environment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "config/secrets.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

constexpr const char* kName = "PELLORIN_TEST_SECRET";
// Only kName is passed to the reader; the tests expect it to derive this name by adding "_FILE".
constexpr const char* kFileName = "PELLORIN_TEST_SECRET_FILE";

// Sets (or unsets, for nullopt) the two variables for one case and clears them afterwards.
class ScopedReference {
 public:
  // Unsetting the variables as well as setting them keeps values from the environment or from an
  // earlier case out of each case.
  ScopedReference(std::optional<std::string> direct, std::optional<std::string> file) {
    assign(kName, direct);
    assign(kFileName, file);
  }
  ~ScopedReference() {
    unsetenv(kName);
    unsetenv(kFileName);
  }

 private:
  static void assign(const char* name, const std::optional<std::string>& value) {
    if (value) {
      // The final 1 overwrites any value already set.
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
};

// Values and file contents are trimmed of surrounding white space, including CRLF. A direct value
// that trims to nothing counts as unset, so it does not clash with the file variable. Variables
// whose values are not UTF-8 are ignored as if unset.
TEST(ReadEnvSecret, ResolvesTheDirectValueOrTheFile) {
  testing::TempDir dir;
  const std::string key_file = dir.write("key", "file-secret\n");
  const std::string crlf_file = dir.write("crlf", "\xE2\x80\x83 crlf-secret\r\n");
  const std::string blank_file = dir.write("blank", " \t\n");
  const std::string bad_utf8_name = std::string("direct-but-\xFF");

  struct Case {
    const char* name;
    std::optional<std::string> direct;
    std::optional<std::string> file;
    const char* secret;
  };
  // Neither variable set is a success with an empty secret, not an error.
  const Case cases[] = {
      {"neither set", std::nullopt, std::nullopt, ""},
      {"direct value trimmed", "  direct-secret\n", std::nullopt, "direct-secret"},
      {"direct value of white space only", " \t ", std::nullopt, ""},
      {"white-space direct value does not conflict", "  ", key_file, "file-secret"},
      {"file with a line feed", std::nullopt, key_file, "file-secret"},
      {"file with Unicode space and CRLF", std::nullopt, crlf_file, "crlf-secret"},
      {"file of white space", std::nullopt, blank_file, ""},
      {"non-UTF-8 file variable is ignored", "direct-secret", std::string("/tmp/\xFF"),
       "direct-secret"},
      {"non-UTF-8 direct value counts as unset", bad_utf8_name, key_file, "file-secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedReference reference(c.direct, c.file);
    auto secret = read_env_secret(kName);
    ASSERT_TRUE(secret.has_value()) << secret.error();
    EXPECT_EQ(secret->view(), c.secret);
  }
}

// Errors name only the variables, never the path or the contents. An empty file variable still
// counts as set, and the path is used untrimmed.
TEST(ReadEnvSecret, ConflictAndUnreadableFileNameTheVariablesOnly) {
  testing::TempDir dir;
  const std::string key_file = dir.write("key", "file-secret");
  const std::string bad_file = dir.write("bad", "secr\xC3\x28t");
  // Expected messages are built from the same names the scoped variables use.
  const std::string conflict = std::string("Choose ") + kName + " or " + kFileName;
  const std::string unreadable = std::string("Cannot read ") + kFileName;

  struct Case {
    const char* name;
    std::optional<std::string> direct;
    std::optional<std::string> file;
    std::string message;
  };
  const Case cases[] = {
      {"both set", "direct-secret", key_file, conflict},
      {"file variable empty with a direct value", "direct-secret", "", conflict},
      {"file variable empty alone", std::nullopt, "", unreadable},
      {"missing file", std::nullopt, dir.str() + "/absent", unreadable},
      {"path is used verbatim", std::nullopt, " " + key_file, unreadable},
      {"file is a directory", std::nullopt, dir.str(), unreadable},
      {"file not UTF-8", std::nullopt, bad_file, unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedReference reference(c.direct, c.file);
    auto secret = read_env_secret(kName);
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error(), c.message);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
