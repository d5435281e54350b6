// Deadlines that fire a cancellation token unless the work ends first.
#include "platform/cancel_timer.hpp"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
