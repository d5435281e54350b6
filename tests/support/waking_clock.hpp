// A wake that lands while an admission is deciding. Another request may record or end a cooldown
// and wake the store's sleepers at any moment, also while this one holds the scheduler lock for its
// reservation; the sleep that follows must still see that wake, or it sleeps through the change.
#pragma once

#include <vector>

#include "pacing/rate_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/wake_signal.hpp"
#include "scheduler/admission.hpp"

namespace pellorin::testing {

// Reads `time`, and whenever it is read while `store`'s scheduler lock is held (a reservation
// deciding) first wakes the store's sleepers.
class WakingClock final : public platform::Clock {
 public:
  WakingClock(const platform::ManualClock& time, scheduler::RateState& store)
      : time_(time), store_(store) {}

  platform::MonotonicTime monotonic_now() const override {
    if (store_.pacing.is_locked()) store_.wake.notify_all();
    return time_.monotonic_now();
  }
  platform::SystemTime system_now() const override { return time_.system_now(); }

 private:
  const platform::ManualClock& time_;
  scheduler::RateState& store_;
};

// Sleeps the production way without waiting: notes how a wait on the store's wake would end at
// once (kNotified when a wake came after `seen`, else kDeadline), then moves `time` to the
// deadline so the admission goes on.
inline scheduler::AdmissionSleep noting_sleep(platform::ManualClock& time,
                                              std::vector<platform::WakeReason>& reasons) {
  return [&time, &reasons](scheduler::Instant deadline, platform::WakeSignal& wake,
                           std::uint64_t seen, const platform::CancelToken& token) {
    const platform::WakeReason reason =
        wake.wait_until(platform::WakeSignal::Deadline::clock::now(), token, seen);
    reasons.push_back(reason);
    if (deadline > time.monotonic_now()) time.advance(deadline - time.monotonic_now());
    return reason;
  };
}

}  // namespace pellorin::testing
