#include "fault/failing_allocator.hpp"

#include <cstdlib>
#include <new>

namespace pellorin::testing {
namespace {

// While `failing`, the thread's allocations fail once `allocations_left` of them have been made,
// the last of those included, except as many as the new-handler made room for (`given_back`).
// Constant-initialized, so that reading them never allocates, even while a thread starts.
thread_local bool failing = false;
thread_local std::size_t allocations_left = 0;
thread_local std::size_t allocations_failed = 0;
thread_local std::size_t given_back = 0;

// True when this allocation is to fail.
bool fails_now() {
  if (!failing) return false;
  if (allocations_left > 1) {
    --allocations_left;
    return false;
  }
  allocations_left = 0;
  if (given_back > 0) {
    --given_back;
    return false;
  }
  ++allocations_failed;
  return true;
}

// As the library's operator new does: an allocation that fails calls the new-handler, which
// throws std::bad_alloc or returns once it has made room, and is then tried again. Here the room
// it made is taken to be enough for the one allocation.
void* allocate(std::size_t size) {
  for (;;) {
    if (!fails_now()) {
      if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
    if (failing) ++given_back;
  }
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

FailingAllocations::FailingAllocations(std::size_t nth) {
  allocations_left = nth == 0 ? 1 : nth;
  allocations_failed = 0;
  given_back = 0;
  failing = true;
}

FailingAllocations::~FailingAllocations() { failing = false; }

std::size_t FailingAllocations::failed() const { return allocations_failed; }

}  // namespace pellorin::testing

// The forms that take an alignment are left to the runtime: each pairs with its own delete.
void* operator new(std::size_t size) { return pellorin::testing::allocate(size); }
void* operator new[](std::size_t size) { return pellorin::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return pellorin::testing::allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return pellorin::testing::allocate_or_null(size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
