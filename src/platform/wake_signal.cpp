#include "platform/wake_signal.hpp"

namespace pellorin::platform {

void WakeSignal::notify_all() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  // The signal outlives its sleepers, so notifying after unlocking is safe and spares them
  // waking only to block on `mutex_`.
  wake_.notify_all();
}

std::uint64_t WakeSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

WakeReason WakeSignal::wait_until(Deadline deadline, const CancelToken& token,
                                  std::uint64_t seen_generation) {
  // Registered before taking `mutex_` and dropped after releasing it (declaration order): the
  // callback takes `mutex_`, and runs at once on this thread if the token has already fired.
  // Taking `mutex_` in the callback is what keeps a firing between our check of the token and
  // our sleep from being lost.
  CancelRegistration on_cancel = token.on_cancel([this] {
    { std::lock_guard guard(mutex_); }
    wake_.notify_all();
  });
  std::unique_lock lock(mutex_);
  ++sleepers_;
  WakeReason reason = WakeReason::kDeadline;
  for (;;) {
    if (token.is_cancelled()) {
      reason = WakeReason::kCancelled;
      break;
    }
    if (generation_ != seen_generation) {
      reason = WakeReason::kNotified;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    wake_.wait_until(lock, deadline);
  }
  --sleepers_;
  return reason;
}

WakeReason WakeSignal::wait_until(Deadline deadline, const CancelToken& token) {
  return wait_until(deadline, token, generation());
}

std::size_t WakeSignal::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool sleep_unless_cancelled(std::chrono::steady_clock::duration duration,
                            const CancelToken& token) {
  WakeSignal never_notified;
  return never_notified.wait_until(std::chrono::steady_clock::now() + duration, token) !=
         WakeReason::kCancelled;
}

}  // namespace pellorin::platform
