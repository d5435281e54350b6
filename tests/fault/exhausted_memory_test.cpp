// Requests whose handling runs out of memory while memory stays out: each fails alone, answered
// with a refusal made beforehand or broken off without allocating, and the process goes on.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "failure/error_reply.hpp"
#include "fault/failing_allocator.hpp"
#include "main/http/routes.hpp"
#include "platform/heap.hpp"
#include "platform/http_router.hpp"
#include "platform/server/workers.hpp"
#include "support/compat_registry.hpp"
#include "support/dispatch_router.hpp"
#include "support/fixtures.hpp"

namespace pellorin {
namespace {

using platform::HttpReply;
using platform::HttpRequest;
using testing::FailingAllocations;

// A route whose handler runs out of memory and leaves it out: from the `nth` allocation its thread
// makes after the handler, every one fails, until the test lets go of `failing`.
platform::Router exhausted_route(std::optional<FailingAllocations>& failing,
                                 const std::size_t& nth) {
  platform::Router table;
  table.route("/v1/exhausted", "POST", [&failing, &nth](HttpRequest&) -> HttpReply {
    failing.emplace(nth);
    throw std::bad_alloc();
  });
  return table;
}

// The gated table's refusal is built, if at all, while every allocation past some point fails:
// at each point in turn, the request gets the whole refusal or the exception its worker catches.
// A refusal built as a JSON tree at that moment leaves half a tree to a destructor that allocates
// and cannot throw, and the process ends.
TEST(ExhaustedMemory, TheGatedTablesRefusalFailsAloneAtEveryAllocation) {
  testing::DispatchRouter router(std::string(testing::kCompatRegistry), "http://127.0.0.1:9");
  std::optional<FailingAllocations> failing;
  std::size_t nth = 1;
  const platform::Router table =
      main::layer_router(exhausted_route(failing, nth), router.shared_state());
  std::size_t thrown = 0;
  for (;; ++nth) {
    ASSERT_LT(nth, 10'000u) << "the refusal never came whole";
    HttpRequest request;
    request.method = "POST";
    request.path = "/v1/exhausted";
    request.headers.add("x-api-key", std::string(router.state().router_key.view()));
    std::optional<HttpReply> reply;
    try {
      reply = table.dispatch(request, nullptr);
    } catch (const std::bad_alloc&) {
    }
    ASSERT_TRUE(failing.has_value()) << "the handler never ran";
    const std::size_t failed = failing->failed();
    failing.reset();
    if (!reply) {
      EXPECT_GT(failed, 0u);
      ++thrown;
      continue;
    }
    SCOPED_TRACE("refusal whole from allocation " + std::to_string(nth));
    EXPECT_EQ(reply->status, 503u);
    EXPECT_EQ(reply->headers.get("content-type"), "application/json");
    const platform::Json body = testing::parse_fixture(reply->text());
    EXPECT_EQ(body["error"]["code"], "router_memory_exhausted");
    EXPECT_EQ(body["error"]["message"], platform::kMemoryBudgetRefusal);
    break;
  }
  EXPECT_GT(thrown, 0u) << "no allocation of the refusal was made to fail";
}

// A worker whose request ran out of memory, and whose refusal could not be copied either, breaks
// the reply off through its channel and returns: anything it built on the way (a 500 of its own)
// would need memory there is none of.
TEST(ExhaustedMemory, AWorkerThatCannotCopyTheRefusalBreaksTheReplyOff) {
  std::optional<FailingAllocations> failing;
  const std::size_t first = 1;
  platform::Router table = exhausted_route(failing, first);
  table.memory_refusal(HttpReply::json(503, R"({"error":"out of memory"})"));
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake_fd, 0);
  {
    platform::server::ReadyList ready(wake_fd);
    platform::server::Job job;
    job.channel =
        std::make_shared<platform::server::ReplyChannel>(1, 0, platform::CancelToken(), ready);
    job.request.method = "POST";
    job.request.path = "/v1/exhausted";
    bool escaped = false;
    try {
      platform::server::run_job(job, table, platform::ServerLimits{}, {});
    } catch (const std::bad_alloc&) {
      escaped = true;
    }
    ASSERT_TRUE(failing.has_value()) << "the handler never ran";
    failing.reset();
    EXPECT_FALSE(escaped) << "the worker let the failure out";
    const auto piece = job.channel->take();
    ASSERT_TRUE(piece.has_value()) << "the poller was told nothing";
    EXPECT_EQ(piece->kind, platform::server::ReplyPiece::Kind::kAbort);
    job.answered = true;
  }
  ::close(wake_fd);
}

// When an allocation fails, the JSON trees in the frames it unwinds are taken apart while memory
// is still out, and taking a tree apart allocates, in a destructor that cannot throw. With the
// allocation reserve those allocations get room, and the failure reaches the frame that catches
// it. The tree is the router's own error form, which the handlers build everywhere.
TEST(ExhaustedMemory, TreesInTheFramesAFailedAllocationUnwindsAreTakenApartWithTheReserve) {
  platform::install_allocation_reserve();
  // Outlives the frame it unwinds, so that memory stays out while the tree is taken apart.
  std::optional<FailingAllocations> failing;
  bool caught = false;
  try {
    const main::ErrorReply reply = main::build_error_reply(
        503, main::FailureCode::kRouterMemoryExhausted, platform::kMemoryBudgetRefusal);
    failing.emplace(1);
    const std::string more(100, 'x');
  } catch (const std::bad_alloc&) {
    caught = true;
  }
  const std::size_t failed = failing->failed();
  failing.reset();
  std::set_new_handler(nullptr);
  EXPECT_TRUE(caught);
  // The string's allocation, then the first of the tree's, each refused once.
  EXPECT_GT(failed, 1u);
  EXPECT_LT(platform::allocation_reserve_slices(), platform::kAllocationReserveSlices);
  platform::refill_allocation_reserve();
  EXPECT_EQ(platform::allocation_reserve_slices(), platform::kAllocationReserveSlices);
}

}  // namespace
}  // namespace pellorin
