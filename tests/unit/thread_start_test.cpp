// Threads started with a stack of a chosen size.
#include "platform/thread_start.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <optional>

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

// The stack size the calling thread reports.
std::size_t own_stack_bytes() {
  pthread_attr_t attributes;
  EXPECT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
  std::size_t bytes = 0;
  EXPECT_EQ(::pthread_attr_getstacksize(&attributes, &bytes), 0);
  ::pthread_attr_destroy(&attributes);
  return bytes;
}

// The stack the started thread sees: what was asked for, raised to the system's least and
// rounded up to a page, never the process default of several MiB. glibc may hand a new thread
// the cached stack of one that has ended when it is less than four times the size asked.
TEST(StartThread, TheThreadHasTheStackAskedFor) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto least = static_cast<std::size_t>(::sysconf(_SC_THREAD_STACK_MIN));
  struct Case {
    std::size_t asked;
    std::size_t given;  // at least; less than four times it
  };
  for (const Case& c : {Case{1, least}, Case{kHelperThreadStackBytes, kHelperThreadStackBytes},
                        Case{kHelperThreadStackBytes + 1, kHelperThreadStackBytes + page}}) {
    std::size_t seen = 0;
    auto thread = start_thread([&seen] { seen = own_stack_bytes(); }, c.asked);
    ASSERT_TRUE(thread.has_value()) << thread.error().message();
    thread->join();
    EXPECT_GE(seen, c.given) << "asked for " << c.asked;
    EXPECT_LT(seen, 4 * c.given) << "asked for " << c.asked;
  }
}

// A thread that cannot be had is an error value, never an exception, and its work never runs.
TEST(StartThread, AStackThatCannotBeHadIsAnErrorAndTheWorkIsDropped) {
  std::atomic<bool> ran = false;
  std::optional<std::expected<Thread, std::error_code>> started;
  EXPECT_NO_THROW(started.emplace(start_thread([&ran] { ran = true; }, std::size_t{1} << 44)));
  ASSERT_FALSE(started->has_value());
  EXPECT_EQ(started->error(), std::errc::resource_unavailable_try_again);
  EXPECT_FALSE(ran);
}

// Dropping or replacing a handle waits for its thread, so nothing the work touches is freed
// under it.
TEST(StartThread, AHandleJoinsWhenDroppedOrReplaced) {
  std::atomic<bool> replaced_done = false;
  std::atomic<bool> release = false;
  std::atomic<bool> kept_done = false;
  {
    auto replaced = start_thread([&replaced_done] {
      ::usleep(20'000);
      replaced_done = true;
    });
    ASSERT_TRUE(replaced.has_value());
    auto kept = start_thread([&] {
      while (!release) ::usleep(1'000);
      ::usleep(20'000);
      kept_done = true;
    });
    ASSERT_TRUE(kept.has_value());
    *replaced = std::move(*kept);
    EXPECT_TRUE(replaced_done) << "replacing a handle did not wait for its thread";
    EXPECT_TRUE(replaced->joinable());
    EXPECT_FALSE(kept->joinable());
    release = true;
  }
  EXPECT_TRUE(kept_done) << "dropping a handle did not wait for its thread";
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
