/*
 * Exercises BoundedQueue, a fixed-capacity queue opened as a sender and receiver pair, where
 * senders can be copied. try_push never waits: on refusal it hands the value back together with
 * kFull or kReceiverGone. The receiver can wait with pop, wait up to a deadline with pop_until,
 * wait until a token fires with pop(token), or not wait at all with try_pop. An empty queue
 * reports kDeadline while any sender copy lives, and kClosed only once every sender is gone and
 * the queue is drained. Dropping the receiver frees whatever was still queued.
 */
#include "platform/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = BoundedQueue<std::string>;

// A minute is far longer than any of these cases needs, so the consumer thread's pop_until ends
// only with a value or kClosed, not with kDeadline.
Clock::time_point far_deadline() { return Clock::now() + 60s; }

// With capacity 2, the third push is refused as kFull and "c" comes back in the error. After one
// pop it can be pushed again, and values leave in push order: a, b, c.
TEST(BoundedQueue, FullQueueHandsTheValueBackUntilTheReceiverMakesRoom) {
  auto [sender, receiver] = Lines::open(2);
  ASSERT_TRUE(sender.try_push("a"));
  ASSERT_TRUE(sender.try_push("b"));

  auto full = sender.try_push("c");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().error, PushError::kFull);
  EXPECT_EQ(full.error().value, "c");
  EXPECT_EQ(receiver.size(), 2u);

  EXPECT_EQ(receiver.pop().value(), "a");
  ASSERT_TRUE(sender.try_push(std::move(full.error().value)));
  EXPECT_EQ(receiver.pop().value(), "b");
  EXPECT_EQ(receiver.pop().value(), "c");
}

// Capacity 0 is allowed, but no push can ever succeed.
TEST(BoundedQueue, ZeroCapacityRefusesEveryValueAsFull) {
  auto [sender, receiver] = Lines::open(0);
  auto pushed = sender.try_push("a");
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().error, PushError::kFull);
}

// A use_count of 2 shows the queue holds its own reference. Dropping the receiver brings it back
// to 1, so queued values are freed at once. Both the sender and its copy then get kReceiverGone
// with their own pointer returned.
TEST(BoundedQueue, DroppedReceiverTurnsAwayEverySenderAndFreesWhatWasQueued) {
  auto ends = BoundedQueue<std::shared_ptr<int>>::open(4);
  auto& sender = ends.sender;
  auto copy = sender;
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(sender.try_push(queued));
  EXPECT_EQ(queued.use_count(), 2);

  { auto gone = std::move(ends.receiver); }
  EXPECT_EQ(queued.use_count(), 1);

  for (auto* s : {&sender, &copy}) {
    auto value = std::make_shared<int>(2);
    auto pushed = s->try_push(value);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().error, PushError::kReceiverGone);
    EXPECT_EQ(pushed.error().value, value);
  }
}

// The copy sits in an optional so reset() can drop it while the receiver is still in use. The
// closing order is: one sender gone, then drain, then kDeadline while the copy lives, then kClosed
// after it goes.
TEST(BoundedQueue, ClosesForTheReceiverOnlyAfterEverySenderIsGoneAndItIsDrained) {
  auto [sender, receiver] = Lines::open(8);
  std::optional<Lines::Sender> copy = sender;
  ASSERT_TRUE(sender.try_push("one"));
  ASSERT_TRUE(copy->try_push("two"));
  { auto gone = std::move(sender); }

  // One sender is still alive: an empty queue is "nothing yet", not "closed".
  EXPECT_EQ(receiver.pop().value(), "one");
  EXPECT_EQ(receiver.pop().value(), "two");
  EXPECT_EQ(receiver.pop_until(Clock::now() + 2ms).error(), PopError::kDeadline);
  EXPECT_EQ(receiver.try_pop().error(), PopError::kDeadline);

  ASSERT_TRUE(copy->try_push("three"));
  copy.reset();
  EXPECT_EQ(receiver.pop().value(), "three");
  EXPECT_EQ(receiver.pop().error(), PopError::kClosed);
  EXPECT_EQ(receiver.try_pop().error(), PopError::kClosed);
}

// Assigning second's sender over first's drops first's only sender, so first's receiver reads
// kClosed at once, and second now has two senders. A moved-from sender reports kReceiverGone, and
// dropping `taken`, the last sender, closes second.
TEST(BoundedQueue, AssigningOverASenderLetsGoOfItsOldQueue) {
  auto first = Lines::open(1);
  auto second = Lines::open(1);
  first.sender = second.sender;  // the first queue's only sender now feeds the second
  EXPECT_EQ(first.receiver.try_pop().error(), PopError::kClosed);
  { auto gone = std::move(second.sender); }
  EXPECT_EQ(second.receiver.try_pop().error(), PopError::kDeadline);  // still one sender

  Lines::Sender taken = std::move(first.sender);
  auto from_moved = first.sender.try_push("x");
  ASSERT_FALSE(from_moved);
  EXPECT_EQ(from_moved.error().error, PushError::kReceiverGone);
  ASSERT_TRUE(taken.try_push("y"));
  EXPECT_EQ(second.receiver.pop().value(), "y");
  { auto gone = std::move(taken); }
  EXPECT_EQ(second.receiver.pop().error(), PopError::kClosed);
}

// The consumer pops until pop_until fails. Delivering "late" and then dropping the last sender
// should give exactly one value followed by kClosed, whether or not the consumer was already
// waiting.
TEST(BoundedQueue, BlockedPopWakesForAValueAndForTheLastSenderGoing) {
  auto [sender, receiver] = Lines::open(4);
  std::vector<std::string> got;
  std::optional<PopError> ended;
  std::thread consumer([&] {
    for (;;) {
      auto line = receiver.pop_until(far_deadline());
      if (!line) {
        ended = line.error();
        return;
      }
      got.push_back(*line);
    }
  });
  std::this_thread::sleep_for(2ms);  // most likely asleep in pop by now; correct either way
  ASSERT_TRUE(sender.try_push("late"));
  { auto gone = std::move(sender); }
  consumer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"late"}));
  EXPECT_EQ(ended, PopError::kClosed);
}

// Cancelling wakes a waiting pop with kCancelled. A value queued after that is still returned by
// pop(token) before the cancellation is reported again.
TEST(BoundedQueue, PopEndsWhenTheTokenFiresButDeliversQueuedValuesFirst) {
  auto [sender, receiver] = Lines::open(4);
  CancelToken token;
  std::optional<PopError> ended;
  std::thread consumer([&] { ended = receiver.pop(token).error(); });
  std::this_thread::sleep_for(2ms);  // most likely asleep in pop by now; correct either way
  token.cancel();
  consumer.join();
  EXPECT_EQ(ended, PopError::kCancelled);

  ASSERT_TRUE(sender.try_push("queued"));
  EXPECT_EQ(receiver.pop(token).value(), "queued");
  EXPECT_EQ(receiver.pop(token).error(), PopError::kCancelled);
}

// Capacity covers all 1024 items, so try_push never meets kFull. Each producer owns a copy of the
// sender, and the original is dropped, so the receiver closes only after every producer thread has
// finished. The next vector checks that each producer's indices arrive as 0, 1, 2 and so on, even
// though producers interleave.
TEST(BoundedQueue, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 256;
  auto [sender, receiver] = BoundedQueue<std::pair<int, int>>::open(kProducers * kEach);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, s = sender] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(s.try_push({p, i}));
    });
  }
  { auto gone = std::move(sender); }

  std::vector<int> next(kProducers, 0);
  int total = 0;
  for (;;) {
    auto item = receiver.pop();
    if (!item) {
      EXPECT_EQ(item.error(), PopError::kClosed);
      break;
    }
    auto [producer, index] = *item;
    EXPECT_EQ(index, next[producer]) << "producer " << producer;
    next[producer] = index + 1;
    ++total;
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(total, kProducers * kEach);
}

// A refused move-only value is not lost: the unique_ptr holding 8 comes back in the error, still
// owning its int.
TEST(BoundedQueue, CarriesMoveOnlyValues) {
  auto [sender, receiver] = BoundedQueue<std::unique_ptr<int>>::open(1);
  ASSERT_TRUE(sender.try_push(std::make_unique<int>(7)));
  auto refused = sender.try_push(std::make_unique<int>(8));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().value, nullptr);
  EXPECT_EQ(*refused.error().value, 8);
  EXPECT_EQ(*receiver.pop().value(), 7);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
