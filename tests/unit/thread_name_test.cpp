/*
 * Tests naming the calling thread: names longer than 15 bytes are cut, an embedded NUL ends the
 * name, and renaming one thread leaves other threads' names alone.
 */
#include "platform/thread_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

TEST(ThreadName, NamesTheCallingThreadCutToFifteenBytes) {
  struct Case {
    std::string given;
    std::string expected;
  };
  // router-telemetry is 16 bytes, so its last byte is dropped.
  const Case cases[] = {
      {"router-telemetry", "router-telemetr"},
      {"discovery", "discovery"},
      {"exactly-15-byte", "exactly-15-byte"},
      {std::string("nul\0after", 9), "nul"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // On a thread of its own, so the test runner's thread keeps its name.
    std::thread([&] {
      // A failing ASSERT here returns only from the lambda, but the failure is still recorded for
      // the test.
      ASSERT_TRUE(set_current_thread_name(c.given));
      auto name = current_thread_name();
      ASSERT_TRUE(name);
      EXPECT_EQ(*name, c.expected);
    }).join();
  }
}

TEST(ThreadName, OtherThreadsKeepTheirNames) {
  const auto before = current_thread_name();
  ASSERT_TRUE(before);
  // Only the worker is renamed; the test thread's name is read again after the join.
  std::thread([] { ASSERT_TRUE(set_current_thread_name("worker")); }).join();
  EXPECT_EQ(current_thread_name(), before);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
