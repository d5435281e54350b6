// Deadlines that fire a cancellation token unless the work ends first.
#include "platform/cancel_timer.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <optional>
#include <thread>

#include "support/eventually.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(CancelAt, FiresAtTheDeadlineInDeadlineOrder) {
  CancelToken late;
  CancelToken early;
  auto late_deadline = cancel_at(late, steady_clock::now() + std::chrono::hours(1));
  auto early_deadline = cancel_at(early, steady_clock::now() + milliseconds(10));
  EXPECT_FALSE(early.is_cancelled());
  const auto start = steady_clock::now();
  while (!early.is_cancelled() && steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(early.is_cancelled());
  EXPECT_FALSE(late.is_cancelled());
}

TEST(CancelAt, DroppedInTimeNeverFires) {
  CancelToken token;
  { auto deadline = cancel_at(token, steady_clock::now() + milliseconds(20)); }
  ScheduledCancel moved = cancel_at(token, steady_clock::now() + milliseconds(20));
  ScheduledCancel target = std::move(moved);
  target.reset();
  std::this_thread::sleep_for(milliseconds(60));
  EXPECT_FALSE(token.is_cancelled());
}

TEST(CancelAt, PastDeadlineFiresAtOnce) {
  CancelToken token;
  auto deadline = cancel_at(token, steady_clock::now() - milliseconds(1));
  const auto start = steady_clock::now();
  while (!token.is_cancelled() && steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(token.is_cancelled());
}

// A deadline set while no timer thread can be started is neither an exception in the caller nor
// lost: the next deadline starts the thread, which then fires the one already due.
TEST(CancelTimer, ADeadlineSetWhileNoThreadStartsFiresOnceOneDoes) {
  int starts = 0;
  CancelTimer timer(
      [&starts](std::function<void()> work) -> std::expected<Thread, std::error_code> {
        if (++starts == 1) {
          return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return start_thread(std::move(work));
      });
  CancelToken due;
  std::optional<ScheduledCancel> due_deadline;
  EXPECT_NO_THROW(
      due_deadline.emplace(timer.cancel_at(due, steady_clock::now() - milliseconds(1))));
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(due.is_cancelled());

  CancelToken later;
  auto later_deadline = timer.cancel_at(later, steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(starts, 2);
  EXPECT_TRUE(testing::eventually([&] { return due.is_cancelled(); }));
  EXPECT_FALSE(later.is_cancelled());
  auto third_deadline = timer.cancel_at(later, steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(starts, 2) << "a running timer thread was started again";
}

// The process's timer thread has the small helper stack, not the process default: it is started
// on a request's path, maybe when the process has little address space left.
TEST(CancelTimer, TheProcessTimerThreadHasTheHelperStack) {
  CancelToken token;
  std::atomic<std::size_t> stack_bytes = 0;
  auto seen = token.on_cancel([&stack_bytes] {
    pthread_attr_t attributes;
    std::size_t bytes = 0;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      ::pthread_attr_getstacksize(&attributes, &bytes);
      ::pthread_attr_destroy(&attributes);
    }
    stack_bytes = bytes;
  });
  auto deadline = cancel_at(token, steady_clock::now());
  ASSERT_TRUE(testing::eventually([&] { return stack_bytes != 0; }));
  // Less than four times it: glibc may hand over the cached stack of a thread that has ended.
  EXPECT_LT(stack_bytes, 4 * kHelperThreadStackBytes);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
