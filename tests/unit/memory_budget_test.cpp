/*
 * Tests a shared memory budget and what uses it. Reservations draw on one limit, give back what
 * they hold when destroyed, and a moved reservation is given back only once. A trim callback fires
 * after use falls from a burst. Concurrent draws that do not fit never crowd out ones that do. A
 * parsed JSON tree is counted against a reservation and stops at the limit. The route table
 * refuses bodies the budget cannot hold before any handler runs, and a streamed reply keeps its
 * request's share until the reply is destroyed.
 */
#include "platform/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_router.hpp"
#include "platform/json.hpp"
#include "support/body_reader.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using testing::post_request;
using testing::ScriptedBodyReader;

// Builds a JSON array of `count` zeros, so 3 gives "[0,0,0]" and 0 gives "[]"; n zeros take 2 + n
// + (n - 1) bytes, which is 401 bytes for 200.
std::string zeros(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "0" : ",0";
  return text + "]";
}

TEST(MemoryBudget, ReservationsShareTheLimitAndGiveBackWhatTheyHold) {
  auto budget = std::make_shared<MemoryBudget>(100);
  {
    MemoryReservation first(budget);
    EXPECT_TRUE(first.grow_to(60));
    MemoryReservation second(budget);
    // 60 + 41 = 101 exceeds the limit of 100, so the request is refused whole: nothing is held and
    // the budget's use stays at 60.
    EXPECT_FALSE(second.grow_to(41));
    EXPECT_TRUE(second.refused());
    EXPECT_EQ(second.held(), 0u);
    EXPECT_EQ(budget->in_use(), 60u);
    // A refused reservation can still grow later; 60 + 40 fills the limit exactly, which is
    // allowed.
    EXPECT_TRUE(second.grow_by(40));
    // With all 100 in use, even one more byte is refused.
    EXPECT_FALSE(first.grow_by(1));
    // Trimming gives back the 50 above the new size, leaving 10 + 40 = 50 in use.
    first.trim_to(10);
    EXPECT_EQ(budget->in_use(), 50u);
    // A moved reservation is given back once, by its new owner.
    MemoryReservation moved = std::move(second);
    EXPECT_EQ(budget->in_use(), 50u);
    // Assigning a fresh reservation over the moved-from one releases nothing, because the
    // moved-from one holds nothing.
    second = MemoryReservation(budget);
    EXPECT_EQ(budget->in_use(), 50u);
  }
  // Leaving the scope destroys `first` and `moved`, which gives back all 50.
  EXPECT_EQ(budget->in_use(), 0u);
  // One reservation can never take more than the limit, whatever it asks for.
  MemoryReservation huge(budget);
  // A request of SIZE_MAX is refused by the limit; adding it to what is held must not wrap around
  // into a size that fits.
  EXPECT_FALSE(huge.grow_to(SIZE_MAX));
  EXPECT_FALSE(huge.grow_by(SIZE_MAX));
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST(MemoryBudget, TheAllocatorIsTrimmedOnceAfterABurstAndNeverForSmallRequests) {
  int trims = 0;
  // High mark 800, low mark 100.
  auto budget = std::make_shared<MemoryBudget>(6400, [&trims] { ++trims; });
  // Each temporary reservation takes 500, below the high mark, and gives it back at once, so no
  // trim is due.
  for (int i = 0; i < 50; ++i) MemoryReservation(budget).grow_to(500);
  EXPECT_EQ(trims, 0);
  {
    std::vector<MemoryReservation> burst;
    // Four reservations of 1000 each raise use to 4000, well above the high mark of 800.
    for (int i = 0; i < 4; ++i) {
      burst.emplace_back(budget);
      burst.back().grow_to(1000);
    }
    // Shrinking the vector to one destroys three reservations, leaving 1000 in use.
    burst.resize(1);
    EXPECT_EQ(trims, 0) << "still above the low mark";
  }
  // The last reservation goes with the vector, use falls to 0, below the low mark, and the
  // callback runs once.
  EXPECT_EQ(trims, 1);
  // Small draws after the trim stay under the high mark and do not trigger another.
  for (int i = 0; i < 50; ++i) MemoryReservation(budget).grow_to(500);
  EXPECT_EQ(trims, 1);
}

// A draw that does not fit never counts, not even for a moment: while one thread keeps asking
// for more than is left, another thread's draw that fits is never refused.
TEST(MemoryBudget, ADrawThatDoesNotFitNeverMakesOneThatFitsFail) {
  // Limit 10 with a callback that does nothing.
  auto budget = std::make_shared<MemoryBudget>(10, [] {});
  // Leaves 6 free, so take(6) always fits and take(7) never does.
  ASSERT_TRUE(budget->take(4));
  std::atomic<bool> asking{false};
  std::atomic<bool> done{false};
  std::atomic<int> granted_too_much{0};
  std::thread greedy([&] {
    asking.store(true);
    while (!done.load()) {
      if (budget->take(7)) granted_too_much.fetch_add(1);
    }
  });
  while (!asking.load()) std::this_thread::yield();
  int refused = 0;
  for (int i = 0; i < 2'000'000; ++i) {
    if (!budget->take(6)) {
      ++refused;
      continue;
    }
    // Gives the 6 back so the next round again sees exactly 6 free.
    budget->give_back(6);
  }
  done.store(true);
  greedy.join();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(granted_too_much.load(), 0);
  // Only the first draw of 4 remains, since each take(6) was given back and no take(7) was
  // granted.
  EXPECT_EQ(budget->in_use(), 4u);
}

TEST(MemoryBudget, AParsedTreeIsCountedAsItIsBuiltAndStoppedAtTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    // A lower bound on the bytes the parsed tree takes, used both to check the count and to size a
    // budget that is too small.
    std::size_t at_least;  // what the tree surely holds
  };
  // The second case leads with 999 bytes of whitespace and holds strings short enough to fit
  // inline, which still cost one string each; the third holds three keys, an empty object, an
  // empty array and a string too long to fit inline.
  const std::vector<Case> cases = {
      {"numbers", zeros(3000), 3000 * sizeof(Json)},
      {"short strings", "[" + std::string(999, ' ') + std::string(R"("a",)") + R"("b"])",
       2 * (sizeof(Json) + sizeof(std::string))},
      {"members", R"({"a":{},"b":[],"c":"a text longer than the inline room of a string"})",
       3 * (sizeof(std::string) + sizeof(Json)) + sizeof(Json::object_t) + sizeof(Json::array_t)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 64 MiB, far more than any case needs.
    auto budget = std::make_shared<MemoryBudget>(std::size_t{64} << 20);
    MemoryReservation held(budget);
    auto parsed = parse_json(c.text, ParseOptions{.reservation = &held});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_GE(held.held(), c.at_least);
    // The count must not run far past the tree: at most three times the bound plus 1024 bytes.
    EXPECT_LE(held.held(), 3 * c.at_least + 1024);

    // A budget half the lower bound, so the parse must run out before it finishes.
    auto tight = std::make_shared<MemoryBudget>(c.at_least / 2);
    MemoryReservation short_of(tight);
    auto refused = parse_json(c.text, ParseOptions{.reservation = &short_of});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().over_budget);
    EXPECT_EQ(refused.error().message, "memory budget exhausted");
  }
}

TEST(MemoryBudget, ALargeArrayLetsGoOfItsRoomToGrow) {
  // 3000 elements grow the array's room to 4096: the 1096 spare places are given back, to the
  // allocator and to the budget.
  auto budget = std::make_shared<MemoryBudget>(std::size_t{64} << 20);
  MemoryReservation held(budget);
  auto parsed = parse_json(zeros(3000), ParseOptions{.reservation = &held});
  ASSERT_TRUE(parsed.has_value());
  // The array's capacity is exactly its 3000 elements once parsing ends.
  EXPECT_EQ(parsed->get_ref<const Json::array_t&>().capacity(), 3000u);
  // Had the 4096 places stayed counted, the reservation would hold about 4096 elements' worth;
  // 3100 leaves room for the array and little else.
  EXPECT_LT(held.held(), 3100 * sizeof(Json));
}

// A route table whose JSON and raw routes say which of them ran; `budget` holds their bodies.
struct BudgetedTable {
  // Both working routes count `handled` and answer 204, so a refusal shows as `handled` staying 0.
  explicit BudgetedTable(std::size_t limit) : budget(std::make_shared<MemoryBudget>(limit)) {
    router.json_route("/json", "POST", [this](HttpRequest&, Json) {
      ++handled;
      return HttpReply::empty(204);
    });
    router.route("/raw", "POST", [this](HttpRequest&) {
      ++handled;
      return HttpReply::empty(204);
    });
    // Throws as if the allocator had failed, which the table must turn into its memory refusal.
    router.route("/exhausted", "POST", [](HttpRequest&) -> HttpReply { throw std::bad_alloc(); });
    // 599 marks the table's own memory refusal, so it cannot be mistaken for any reply a handler
    // gives.
    router.memory_refusal(HttpReply::empty(599));
    router.memory_budget(budget);
  }
  MemoryBudgetPtr budget;
  Router router;
  int handled = 0;
};

TEST(MemoryBudget, TheRouteTableRefusesABodyTheBudgetCannotHoldBeforeItsHandler) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::optional<std::string> declared;  // content-length
    unsigned status;
    int reads;  // whether the body was read at all
  };
  const std::string text = zeros(200);  // 401 bytes, a tree of about 3.5 KB
  const std::vector<Case> cases = {
      // A declared length is not drawn before the body is in: only what arrived is.
      {"declared length over the budget", "/raw", std::string(600, 'x'), "600", 599, 1},
      {"chunked body over the budget", "/raw", std::string(600, 'x'), std::nullopt, 599, 1},
      {"text fits, its tree does not", "/json", text, std::to_string(text.size()), 599, 1},
      {"raw body that fits", "/raw", std::string(500, 'x'), "500", 204, 1},
      {"JSON body that fits", "/json", "[0]", "3", 204, 1},
      // The allocator, not the budget, found memory short.
      {"handler out of memory", "/exhausted", std::string(500, 'x'), "500", 599, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case, so `handled` and the budget start at zero.
    BudgetedTable table(512);
    HttpRequest request = post_request(c.path, "application/json");
    if (c.declared) request.headers.add("content-length", *c.declared);
    ScriptedBodyReader reader(c.body);
    const HttpReply reply = table.router.dispatch(request, &reader);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reader.reads, c.reads);
    // Only a 204 means the handler ran; every refusal happens before it.
    EXPECT_EQ(table.handled, c.status == 204 ? 1 : 0);
    // Whether the request was refused, thrown on or served, the whole draw is given back.
    EXPECT_EQ(table.budget->in_use(), 0u);
  }
}

TEST(MemoryBudget, WithoutAnAnswerOfItsOwnARouteRefusesInPlainText) {
  // A limit of 8: the 21-byte body on /raw is over it, while "few" fits but its handler throws.
  auto budget = std::make_shared<MemoryBudget>(8);
  Router router;
  router.route("/raw", "POST", [](HttpRequest&) { return HttpReply::empty(204); });
  router.route("/exhausted", "POST", [](HttpRequest&) -> HttpReply { throw std::bad_alloc(); });
  router.memory_budget(budget);
  for (const auto& [path, body] :
       {std::pair{"/raw", "more than eight bytes"}, std::pair{"/exhausted", "few"}}) {
    SCOPED_TRACE(path);
    HttpRequest request = post_request(path, std::nullopt, body);
    // The body is already in the request, so no reader is given.
    const HttpReply reply = router.dispatch(request, nullptr);
    EXPECT_EQ(reply.status, 503u);
    // With no refusal set through memory_refusal, both the budget's refusal and the allocator's
    // answer 503 with the same plain text.
    EXPECT_EQ(reply.text(), kMemoryBudgetRefusal);
    EXPECT_EQ(budget->in_use(), 0u);
  }
}

// A reply stream that reports when it is destroyed.
class WatchedStream final : public ReplyStream {
 public:
  // Sets the caller's flag when destroyed; `next` ends the stream at once.
  explicit WatchedStream(bool& destroyed) : destroyed_(destroyed) {}
  ~WatchedStream() override { destroyed_ = true; }
  StreamStep next(MonotonicTime) override { return StreamStep::end(); }

 private:
  // Held by reference, so the flag must outlive the stream.
  bool& destroyed_;
};

TEST(MemoryBudget, AStreamedReplyHoldsItsRequestsBodyUntilItIsDoneWith) {
  auto budget = std::make_shared<MemoryBudget>(1024);
  bool destroyed = false;
  Router router;
  router.json_route("/stream", "POST", [&destroyed](HttpRequest&, Json) {
    HttpReply reply;
    reply.body = std::make_unique<WatchedStream>(destroyed);
    return reply;
  });
  router.memory_budget(budget);
  HttpRequest request = post_request("/stream", "application/json", R"({"a":[1,2,3]})");
  {
    HttpReply reply = router.dispatch(request, nullptr);
    ASSERT_TRUE(reply.is_stream());
    // While the reply lives, more than the raw request text is still counted.
    EXPECT_GT(budget->in_use(), request.body.size());
    EXPECT_EQ(std::get<ReplyStreamPtr>(reply.body)->next({}).kind, StreamStep::Kind::kEnd);
  }
  // Leaving the scope destroys the reply and its stream, and only then does the budget's use
  // return to zero.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(budget->in_use(), 0u);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
