/*
 * Starts pthreads with a chosen stack size and wraps each one in a move-only Thread that joins it
 * unless it was joined or detached. start_thread puts the work on the heap, and run_work takes
 * ownership of it on the new thread. start_helper_thread lets a test's ThreadStart replace
 * start_thread.
 */
#include "platform/thread_start.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

namespace pellorin::platform {
namespace {

// The thread's root: an exception escaping the work ends the process here, as std::thread's
// does.
void* run_work(void* argument) noexcept {
  // Owning the pointer here frees the work once it has run.
  const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(argument));
  (*work)();
  return nullptr;
}

std::size_t whole_stack_bytes(std::size_t wanted) {
  const long least = ::sysconf(_SC_THREAD_STACK_MIN);
  const long page = ::sysconf(_SC_PAGESIZE);
  // Falls back to fixed sizes when sysconf fails. For example, wanted 20000 with 4096-byte pages
  // rounds up to 20480.
  std::size_t bytes = std::max(wanted, static_cast<std::size_t>(least > 0 ? least : 16384));
  const std::size_t page_bytes = page > 0 ? static_cast<std::size_t>(page) : 4096;
  return (bytes + page_bytes - 1) / page_bytes * page_bytes;
}

}  // namespace

Thread::~Thread() {
  if (started_) join();
}

// The moved-from object loses started_, so its destructor joins nothing.
Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (started_) join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

void Thread::join() {
  if (!started_) return;
  ::pthread_join(handle_, nullptr);
  // Clearing started_ keeps the destructor from joining a second time.
  started_ = false;
}

void Thread::detach() {
  if (!started_) return;
  ::pthread_detach(handle_);
  started_ = false;
}

std::expected<Thread, std::error_code> start_thread(std::function<void()> work,
                                                    std::size_t stack_bytes) {
  pthread_attr_t attributes;
  if (const int error = ::pthread_attr_init(&attributes); error != 0) {
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  pthread_t handle{};
  int error = ::pthread_attr_setstacksize(&attributes, whole_stack_bytes(stack_bytes));
  // The attributes are destroyed on every path after a successful init.
  if (error == 0) error = ::pthread_create(&handle, &attributes, &run_work, owned.get());
  ::pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  // The thread owns the work now.
  [[maybe_unused]] auto* released = owned.release();
  return Thread(handle);
}

std::expected<Thread, std::error_code> start_helper_thread(const ThreadStart& start,
                                                           std::function<void()> work) {
  if (start) return start(std::move(work));
  return start_thread(std::move(work));
}

}  // namespace pellorin::platform
