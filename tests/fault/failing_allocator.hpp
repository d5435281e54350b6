// Allocations that fail on purpose, on one thread, from a chosen one on: how a process that has
// run out of memory looks to the code that runs in it. The fault test executable replaces the
// global operator new and delete for this, which no other test executable does.
#pragma once

#include <cstddef>

namespace pellorin::testing {

// From the `nth` allocation the calling thread makes through operator new (1: the next one), every
// one fails until the guard goes: it calls the new-handler, if one is set, as the library's
// operator new does, and gets through once for each time the handler returns (the handler made
// room); otherwise it throws std::bad_alloc (null from the nothrow forms).
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t nth);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // How many allocations failed so far.
  std::size_t failed() const;
};

}  // namespace pellorin::testing
