/*
 * Decides and waits for admission to one rate store. reserve_slot makes a single decision under
 * the store's pacing lock, checking in turn a model cooldown, the adaptive in-flight limit and the
 * pacing clock; a grant enters the start in the window and, outside unlimited mode, saves the
 * state. acquire_admission counts itself into the store's queue counters, holds the store's
 * admission turn when no model is named, and repeats reservations, sleeping on the store's wake
 * signal between them. A QueuedAdmission guard settles the queued and canceled counts on every
 * return path, so no exit leaves the counters unbalanced.
 */
#include "scheduler/admission.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

#include "pacing/wait_seconds.hpp"
#include "platform/error_text.hpp"

namespace pellorin::scheduler {
namespace {

using platform::Json;
using telemetry::QueueCounters;

// A relaxed load: the value is only compared against a limit and orders no other data.
std::uint64_t read_counter(const std::atomic<std::uint64_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}

// A refusal: granted stays false, and the grant-only fields keep their defaults.
AdmissionDecision wait_answer(double seconds, std::optional<WaitingFor> waiting_for) {
  AdmissionDecision answer;
  answer.retry_after_seconds = seconds;
  answer.waiting_for = waiting_for;
  return answer;
}

// The bookkeeping of one admission wait: counted in `queued` from the start; on every end
// without a grant also counted in `canceled`. The admission turn, when taken, is released with
// it, after the counts are settled.
class QueuedAdmission {
 public:
  explicit QueuedAdmission(QueueCounters& counters) : counters_(counters) {}
  QueuedAdmission(const QueuedAdmission&) = delete;
  QueuedAdmission& operator=(const QueuedAdmission&) = delete;
  // Runs on every return from acquire_admission, including the queue-full return just after
  // construction, so `queued` is always decremented; `canceled` counts only ends that never
  // reached grant().
  ~QueuedAdmission() {
    turn_.reset();
    if (!granted_) counters_.canceled.fetch_add(1, std::memory_order_relaxed);
    counters_.queued.fetch_sub(1, std::memory_order_relaxed);
  }

  // Keeps the FairMutex guard alive for the whole wait, so requests without a model reserve one at
  // a time in arrival order.
  void hold_turn(platform::FairMutex::Guard turn) { turn_.emplace(std::move(turn)); }
  // Marking the grant is what keeps the destructor from counting this admission as canceled.
  void grant(std::uint64_t waited_ms) {
    counters_.total_queue_ms.fetch_add(waited_ms, std::memory_order_relaxed);
    granted_ = true;
  }

 private:
  QueueCounters& counters_;
  std::optional<platform::FairMutex::Guard> turn_;
  bool granted_ = false;
};

// Adapts WakeSignal::wait_until to the AdmissionSleep signature; passing `seen` lets a generation
// moved since the caller read it end the wait at once.
platform::WakeReason sleep_on_wake_signal(Instant deadline, platform::WakeSignal& wake,
                                          std::uint64_t seen, const platform::CancelToken& token) {
  return wake.wait_until(deadline, token, seen);
}

}  // namespace

std::string_view waiting_for_name(WaitingFor reason) {
  switch (reason) {
    case WaitingFor::kModelCooldown:
      return "model_cooldown";
    case WaitingFor::kInFlight:
      return "in_flight";
  }
  // Reached only by a value outside the enumerators, since the switch has no default.
  return "in_flight";
}

// Example: a grant with 3 starts in the window under limit 40 gives
// {"granted":true,"local_rpm_limit":40,"ok":true,"requests_last_minute":3,"retry_after_seconds":0}.
Json to_json(const AdmissionDecision& decision) {
  Json answer = {{"ok", true}, {"granted", decision.granted}};
  if (decision.granted) {
    answer["retry_after_seconds"] = 0;
    answer["requests_last_minute"] = decision.requests_last_minute;
    answer["local_rpm_limit"] =
        decision.local_rpm_limit ? Json(*decision.local_rpm_limit) : Json(nullptr);
    return answer;
  }
  answer["retry_after_seconds"] = seconds_or_null(decision.retry_after_seconds);
  if (decision.waiting_for) answer["waiting_for"] = waiting_for_name(*decision.waiting_for);
  return answer;
}

std::expected<AdmissionDecision, std::string> reserve_slot(std::optional<std::string_view> model,
                                                           std::uint64_t limit, RateState& state,
                                                           AdmissionMode mode,
                                                           const platform::CancelToken& token,
                                                           const platform::Clock& clock) {
  // Every check and the push of the start happen under this one lock, so two requests on the same
  // store cannot both take the last slot.
  auto pacing = state.pacing.lock(token);
  if (!pacing) return platform::fail(platform::kCancelledError);
  const Instant now = clock.monotonic_now();
  // The window is pruned against the same `now` that every check below uses.
  prune_request_window(**pacing, now);

  if (model) {
    const auto cooldown = (*pacing)->models.find(*model);
    // A cooldown ending at or before `now` is ignored. Example: until = now + 2.5 s gives a
    // 2.5-second wait naming kModelCooldown.
    if (cooldown != (*pacing)->models.end() && cooldown->second.until > now) {
      return wait_answer(to_seconds(cooldown->second.until - now), WaitingFor::kModelCooldown);
    }
  }

  if (mode == AdmissionMode::kAdaptive) {
    // A zero ceiling is refused before any adaptive entry is created from it.
    if (limit == 0) return platform::fail(kZeroCeilingError);
    const std::uint64_t completed = read_counter(state.counters->completed);
    // The adaptive entry is created, then grown from the completed count, before its concurrency
    // is read below.
    create_adaptive_entry(**pacing, limit, completed, now);
    grow_adaptive_pacing(**pacing, limit, completed, now);
    if (read_counter(state.counters->active) >= (*pacing)->adaptive->concurrency) {
      // No deadline is known for an in-flight request to finish, so the answer is a fixed short
      // poll.
      return wait_answer(kInFlightPollSeconds, WaitingFor::kInFlight);
    }
  }

  const Instant::duration wait = next_request_time(**pacing, now, limit, mode);
  if (wait > Instant::duration::zero()) return wait_answer(to_seconds(wait), std::nullopt);

  (*pacing)->calls.push_back(now);
  const bool unlimited = mode == AdmissionMode::kUnlimited;
  if (!unlimited) {
    if (auto saved = save_rate_state(state, **pacing, now); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  AdmissionDecision grant;
  grant.granted = true;
  // Counted after the push, so this start is included.
  grant.requests_last_minute = (*pacing)->calls.size();
  if (!unlimited) grant.local_rpm_limit = limit;
  return grant;
}

std::expected<void, std::string> acquire_admission(std::optional<std::string_view> model,
                                                   std::uint64_t limit, std::uint64_t capacity,
                                                   RateState& state, AdmissionMode mode,
                                                   const platform::CancelToken& token,
                                                   const platform::Clock& clock) {
  // Static, so the std::function wrapper is built once and shared by every call.
  static const AdmissionSleep kWakeSignalSleep = sleep_on_wake_signal;
  return acquire_admission(model, limit, capacity, state, mode, token, clock, kWakeSignalSleep);
}

std::expected<void, std::string> acquire_admission(std::optional<std::string_view> model,
                                                   std::uint64_t limit, std::uint64_t capacity,
                                                   RateState& state, AdmissionMode mode,
                                                   const platform::CancelToken& token,
                                                   const platform::Clock& clock,
                                                   const AdmissionSleep& sleep) {
  QueueCounters& counters = *state.counters;
  // fetch_add returns the count before this admission. With capacity 8, a ninth concurrent waiter
  // sees 8 and fails; the guard built next undoes its increment.
  const std::uint64_t ahead = counters.queued.fetch_add(1, std::memory_order_relaxed);
  QueuedAdmission admission(counters);
  if (ahead >= capacity) return platform::fail(kQueueFullError);
  // Taken after the capacity check, so the waited time includes the turn wait but not a refused
  // entry.
  const Instant entered = clock.monotonic_now();

  if (!model) {
    auto turn = state.admission_turn.lock(token);
    if (!turn) return platform::fail(platform::kCancelledError);
    admission.hold_turn(std::move(*turn));
  }

  for (;;) {
    // Read before the reservation, so a cooldown recorded between its answer and the sleep
    // still ends the sleep at once.
    const std::uint64_t seen = state.wake.generation();
    auto decision = reserve_slot(model, limit, state, mode, token, clock);
    if (!decision) return std::unexpected(std::move(decision.error()));
    if (decision->granted) {
      const auto waited = clock.monotonic_now() - entered;
      // Floored to whole milliseconds and clamped at 0, so a clock reading earlier than `entered`
      // adds nothing.
      admission.grant(static_cast<std::uint64_t>(std::max<std::int64_t>(
          std::chrono::floor<std::chrono::milliseconds>(waited).count(), 0)));
      return {};
    }

    // A NaN or infinite wait cannot become a deadline, so it ends the admission with an error.
    if (!std::isfinite(decision->retry_after_seconds)) return platform::fail(kInvalidWaitError);
    // A wait that cannot convert falls back to 60 s, and any longer wait is capped at 60 s.
    // Example: a 150-second cooldown sleeps 60 s, then reserves again and sees 90 s left.
    const auto wait = std::min<Instant::duration>(
        seconds_to_duration(decision->retry_after_seconds).value_or(kLongestAdmissionSleep),
        kLongestAdmissionSleep);
    const Instant deadline = clock.monotonic_now() + wait;
    // Only cancellation leaves the loop; a reached deadline and a wake both go back to reserve
    // again.
    if (sleep(deadline, state.wake, seen, token) == platform::WakeReason::kCancelled) {
      return platform::fail(platform::kCancelledError);
    }
  }
}

}  // namespace pellorin::scheduler
