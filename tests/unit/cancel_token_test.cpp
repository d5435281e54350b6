/*
 * Checks CancelToken, a cancellation flag shared by every copy. cancel() runs each registered
 * callback once on the firing thread, and a callback registered after firing runs at once on the
 * registering thread. A callback's registration unregisters it when dropped, reset or overwritten,
 * and reset waits for that callback if another thread is running it, unless the callback is
 * resetting itself. child() makes tokens that a parent's firing reaches, but not the other way
 * round; never() makes a token that cannot fire. The cases also cover a throwing callback and many
 * threads registering while others fire.
 */
#include "platform/cancel_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::eventually;

// Firing through the copy is seen by the original, and each callback runs once. Firing again,
// through either token, runs nothing more.
TEST(CancelToken, FiringRunsEachCallbackOnceAndIsSeenByEveryCopy) {
  CancelToken token;
  CancelToken copy = token;
  int first = 0;
  int second = 0;
  auto a = token.on_cancel([&] { ++first; });
  auto b = copy.on_cancel([&] { ++second; });
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_EQ(first + second, 0);

  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  token.cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

// on_cancel on a token that has already fired runs the callback before it returns, on the calling
// thread.
TEST(CancelToken, CallbackOnFiredTokenRunsAtOnceOnTheCallersThread) {
  CancelToken token;
  token.cancel();
  std::thread::id ran_on;
  auto registration = token.on_cancel([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// The firer's id is read before join, because a joined std::thread reports a default id.
TEST(CancelToken, CallbackRunsOnTheFiringThread) {
  CancelToken token;
  std::thread::id ran_on;
  auto registration = token.on_cancel([&] { ran_on = std::this_thread::get_id(); });
  std::thread firer([&] { token.cancel(); });
  const std::thread::id firer_id = firer.get_id();
  firer.join();
  EXPECT_EQ(ran_on, firer_id);
}

// Of the three callbacks, only the one whose registration was moved out of its scope survives:
// dropping or resetting a registration unregisters its callback.
TEST(CancelToken, DroppedOrResetRegistrationDoesNotRun) {
  CancelToken token;
  int dropped = 0;
  int reset = 0;
  int kept = 0;
  {
    auto registration = token.on_cancel([&] { ++dropped; });
  }
  auto to_reset = token.on_cancel([&] { ++reset; });
  to_reset.reset();
  CancelRegistration moved_into;
  {
    auto registration = token.on_cancel([&] { ++kept; });
    moved_into = std::move(registration);
  }
  token.cancel();
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(reset, 0);
  EXPECT_EQ(kept, 1);
}

// Move-assigning a new registration over an old one unregisters the old callback rather than
// keeping both.
TEST(CancelToken, MoveAssigningOverARegistrationUnregistersTheOldCallback) {
  CancelToken token;
  int old_runs = 0;
  int new_runs = 0;
  auto registration = token.on_cancel([&] { ++old_runs; });
  registration = token.on_cancel([&] { ++new_runs; });
  token.cancel();
  EXPECT_EQ(old_runs, 0);
  EXPECT_EQ(new_runs, 1);
}

// cancel() on never() is ignored and its callbacks never run, yet never() can still make children
// that fire on their own.
TEST(CancelToken, NeverTokenNeitherFiresNorRunsCallbacks) {
  CancelToken never = CancelToken::never();
  bool ran = false;
  auto registration = never.on_cancel([&] { ran = true; });
  never.cancel();
  EXPECT_FALSE(never.is_cancelled());
  EXPECT_FALSE(ran);

  // A child of never() is an ordinary token of its own.
  CancelToken child = never.child();
  EXPECT_FALSE(child.is_cancelled());
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(never.is_cancelled());
}

// Firing one request fires only it and its descendants. Firing the server reaches the grandchild
// and runs its callback too.
TEST(CancelToken, ParentFiresChildrenAndGrandchildrenButNotTheOtherWay) {
  CancelToken server;
  CancelToken request_a = server.child();
  CancelToken request_b = server.child();
  CancelToken nested = request_a.child();
  bool nested_callback = false;
  auto registration = nested.on_cancel([&] { nested_callback = true; });

  request_b.cancel();
  EXPECT_TRUE(request_b.is_cancelled());
  EXPECT_FALSE(server.is_cancelled());
  EXPECT_FALSE(request_a.is_cancelled());

  server.cancel();
  EXPECT_TRUE(request_a.is_cancelled());
  EXPECT_TRUE(nested.is_cancelled());
  EXPECT_TRUE(nested_callback);
}

TEST(CancelToken, ChildOfAFiredTokenStartsFired) {
  CancelToken parent;
  parent.cancel();
  EXPECT_TRUE(parent.child().is_cancelled());
}

// Each of the 100 children, with its registration, is destroyed before the parent fires, so firing
// must reach only the child still alive.
TEST(CancelToken, ParentFiringAfterSomeChildrenEndedReachesOnlyTheLiveOnes) {
  CancelToken parent;
  for (int i = 0; i < 100; ++i) {
    CancelToken finished = parent.child();
    auto registration = finished.on_cancel([] {});
  }
  CancelToken alive = parent.child();
  // Under AddressSanitizer this would report a use of a freed child if the parent still
  // reached the ended ones.
  parent.cancel();
  EXPECT_TRUE(alive.is_cancelled());
}

// The callback spins until `release`, so reset() on another thread must still be waiting after 5
// ms. When it does return, the callback has already finished.
TEST(CancelToken, UnregisteringWaitsForTheCallbackRunningOnAnotherThread) {
  CancelToken token;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto registration = token.on_cancel([&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  std::thread firer([&] { token.cancel(); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));

  std::atomic<bool> reset_returned{false};
  bool finished_when_reset_returned = false;
  std::thread unregisterer([&] {
    registration.reset();
    finished_when_reset_returned = finished;
    reset_returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(reset_returned);
  release = true;
  unregisterer.join();
  firer.join();
  EXPECT_TRUE(finished_when_reset_returned);
}

// Resetting its own registration from inside the callback must return instead of waiting for
// itself. A callback registered during firing runs at once, because the token already counts as
// fired.
TEST(CancelToken, CallbackMayDropItsOwnRegistrationAndRegisterMore) {
  CancelToken token;
  CancelRegistration self;
  CancelRegistration later;
  bool later_ran = false;
  self = token.on_cancel([&] {
    self.reset();  // must not wait for itself
    later = token.on_cancel([&] { later_ran = true; });
  });
  token.cancel();
  EXPECT_TRUE(later_ran);
}

// A callback that throws does not stop the next one from running, and the token still ends up
// fired.
TEST(CancelToken, ThrowingCallbackDoesNotStopTheOthers) {
  CancelToken token;
  bool other_ran = false;
  auto thrower = token.on_cancel([] { throw 1; });
  auto other = token.on_cancel([&] { other_ran = true; });
  token.cancel();
  EXPECT_TRUE(other_ran);
  EXPECT_TRUE(token.is_cancelled());
}

// 4 registrars each add 200 callbacks while 3 threads fire at the same time. Every callback runs
// exactly once in total (800), however registration and firing interleave, and a later cancel adds
// no runs.
TEST(CancelToken, RacingFirersAndRegistrarsRunEveryCallbackExactlyOnce) {
  constexpr int kRegistrars = 4;
  constexpr int kPerRegistrar = 200;
  CancelToken token;
  std::atomic<int> runs{0};
  std::vector<std::vector<CancelRegistration>> kept(kRegistrars);
  std::vector<std::thread> threads;
  for (int r = 0; r < kRegistrars; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < kPerRegistrar; ++i) kept[r].push_back(token.on_cancel([&] { ++runs; }));
    });
  }
  for (int f = 0; f < 3; ++f) threads.emplace_back([&] { token.cancel(); });
  for (auto& thread : threads) thread.join();
  // Every callback ran once: either at the firing, or at registration after it.
  EXPECT_EQ(runs, kRegistrars * kPerRegistrar);
  token.cancel();
  EXPECT_EQ(runs, kRegistrars * kPerRegistrar);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
