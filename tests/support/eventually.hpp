// Waiting in tests for another thread to reach a point that can be observed (a queue length,
// a counter) rather than sleeping and hoping it got there.
#pragma once

#include <chrono>
#include <thread>

namespace pellorin::testing {

// Polls `condition` every 200 microseconds until it holds (true) or `limit` passes (false). The
// limit is only a guard against a hung test, far above any normal wait.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace pellorin::testing
