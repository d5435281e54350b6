// The server's worker pool: the threads it starts of its own accord.
#include "platform/server/workers.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>

namespace pellorin::platform::server {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;

// The stack of the calling thread, as its creator sized it.
std::size_t own_stack_bytes() {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
  std::size_t bytes = 0;
  ::pthread_attr_getstacksize(&attributes, &bytes);
  ::pthread_attr_destroy(&attributes);
  return bytes;
}

// A worker the pool starts with no starter of the server's has the worker stack, not the
// process default of 8 MiB: a burst of streamed requests holds one worker each, and at the
// default a process with a few hundred MB of address space runs out of it at a few dozen.
TEST(WorkerPool, AWorkerStartedWithoutAStarterHasTheWorkerStack) {
  std::promise<std::size_t> stack;
  WorkerPool pool(
      {}, [&stack](Job&) { stack.set_value(own_stack_bytes()); },
      [] { return std::unique_ptr<Job>(); });
  auto job = std::make_unique<Job>();
  ASSERT_TRUE(pool.submit(job));
  auto measured = stack.get_future();
  ASSERT_EQ(measured.wait_for(30s), std::future_status::ready) << "the job never ran";
  const std::size_t bytes = measured.get();
  pool.close();
  EXPECT_GE(bytes, kWorkerStackBytes);
  // Less than four times it: glibc may hand over the cached stack of a thread that has ended.
  EXPECT_LT(bytes, 4 * kWorkerStackBytes);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform::server
