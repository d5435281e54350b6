/*
 * Checks two process helpers. env_var gives a variable's value only when it is set and is valid
 * UTF-8, and process_id must report the calling process even inside a forked child. The fixture
 * unsets every variable it set once each test ends.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

// Sets variables for one test and removes them afterwards.
class EnvVarTest : public ::testing::Test {
 protected:
  void set(const char* name, const char* value) {
    ASSERT_EQ(::setenv(name, value, 1), 0);
    names_.push_back(name);
  }
  void TearDown() override {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// A variable set to the empty string is present and gives an empty value. A lone Latin-1 byte and
// a cut-off three-byte sequence are both rejected, the same as an unset variable.
TEST_F(EnvVarTest, ReturnsOnlyPresentUtf8Values) {
  set("PELLORIN_TEST_PLAIN", "value with spaces");
  set("PELLORIN_TEST_EMPTY", "");
  set("PELLORIN_TEST_UNICODE", "caf\xC3\xA9");
  set("PELLORIN_TEST_LATIN1", "caf\xE9");
  set("PELLORIN_TEST_TRUNCATED", "\xE2\x82");
  ::unsetenv("PELLORIN_TEST_UNSET");

  struct Case {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"PELLORIN_TEST_PLAIN", "value with spaces"}, {"PELLORIN_TEST_EMPTY", ""},
      {"PELLORIN_TEST_UNICODE", "caf\xC3\xA9"},     {"PELLORIN_TEST_LATIN1", std::nullopt},
      {"PELLORIN_TEST_TRUNCATED", std::nullopt},    {"PELLORIN_TEST_UNSET", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(env_var(c.name), c.value) << c.name;
}

TEST_F(EnvVarTest, NameWithEqualsSignMatchesNothing) {
  // The entry "PELLORIN_TEST_EQ=A=B" must not be read as a variable "PELLORIN_TEST_EQ=A".
  set("PELLORIN_TEST_EQ", "A=B");
  EXPECT_EQ(env_var("PELLORIN_TEST_EQ"), "A=B");
  EXPECT_EQ(env_var("PELLORIN_TEST_EQ=A"), std::nullopt);
  // An empty name gives nothing, and so does a name holding an embedded NUL, which would otherwise
  // be cut at the NUL and match the variable set above.
  EXPECT_EQ(env_var(""), std::nullopt);
  EXPECT_EQ(env_var(std::string("PELLORIN_TEST_EQ\0X", 18)), std::nullopt);
}

TEST(ProcessId, IsTheCallingProcessEvenAfterFork) {
  const unsigned long parent = process_id();
  EXPECT_EQ(parent, static_cast<unsigned long>(::getpid()));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports only through its exit code, which the parent then checks. _exit ends the
  // child without running the parent's exit handlers.
  if (child == 0) {
    const unsigned long own = process_id();
    ::_exit(own != parent && own == static_cast<unsigned long>(::getpid()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
