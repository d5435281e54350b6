// A broadcast wake-up for sleepers that wait for "something changed, look again" with a
// deadline, such as an admission that sleeps until a rate window opens unless the rate state
// changes first.
//
// Race-free use: read generation() BEFORE checking the condition, then sleep with
// wait_until(deadline, token, seen). Every notify_all() bumps the generation, so a notify that
// lands between the check and the sleep makes the sleep return kNotified at once instead of
// being lost:
//
//   for (;;) {
//     const auto seen = signal.generation();
//     if (ready()) break;
//     if (signal.wait_until(deadline, token, seen) != WakeReason::kNotified) break;
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/cancel_token.hpp"

namespace pellorin::platform {

enum class WakeReason {
  kNotified,   // notify_all() was called after the generation the caller had seen
  kDeadline,   // the deadline passed first
  kCancelled,  // the token fired first
};

class WakeSignal {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  WakeSignal() = default;
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Wakes every current sleeper and every later wait_until() that passes an older generation.
  void notify_all();
  std::uint64_t generation() const;

  // Sleeps until the generation differs from `seen_generation`, the deadline passes or the
  // token fires. A token already fired wins over everything, then a notify, then the deadline;
  // a deadline already passed returns at once.
  WakeReason wait_until(Deadline deadline, const CancelToken& token, std::uint64_t seen_generation);
  // Sleeps until the next notify_all() after this call starts (or the deadline, or the token).
  // Only for callers that re-check nothing; see the race-free pattern above.
  WakeReason wait_until(Deadline deadline, const CancelToken& token);

  // Threads inside wait_until().
  std::size_t sleepers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t generation_ = 0;
  std::size_t sleepers_ = 0;
};

// Sleeps for `duration` unless the token fires first. False when it fired.
bool sleep_unless_cancelled(std::chrono::steady_clock::duration duration, const CancelToken& token);

}  // namespace pellorin::platform
