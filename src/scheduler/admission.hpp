// Admission to a rate store: one reservation is a single decision under the scheduler lock
// (start now, and enter the start in the window, or wait this long); the admission wait repeats
// reservations, sleeping in between, inside a bounded queue.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pacing/pacing_clock.hpp"
#include "pacing/rate_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/wake_signal.hpp"

namespace pellorin::scheduler {

// What holds a reservation back when it is not granted; a wait the pacing clock alone asks for
// names nothing.
enum class WaitingFor : std::uint8_t { kModelCooldown, kInFlight };

// "model_cooldown" or "in_flight".
std::string_view waiting_for_name(WaitingFor reason);

// The answer of one reservation.
struct AdmissionDecision {
  bool granted = false;
  // Seconds to wait before asking again, with fraction; 0 in a grant.
  double retry_after_seconds = 0;
  std::optional<WaitingFor> waiting_for;  // never in a grant
  // A grant only: the starts in the window, this one included, and the limit passed in (none in
  // unlimited mode).
  std::uint64_t requests_last_minute = 0;
  std::optional<std::uint64_t> local_rpm_limit;
};

// The decision as its JSON object, keys in ascending order: "ok" (always true), "granted",
// "retry_after_seconds" (the integer 0 in a grant, else a float; null when not finite),
// "waiting_for" (absent in a grant and for a pacing wait), and in a grant
// "requests_last_minute" and "local_rpm_limit" (null in unlimited mode).
platform::Json to_json(const AdmissionDecision& decision);

inline constexpr std::string_view kQueueFullError = "Native request queue is full";
inline constexpr std::string_view kZeroCeilingError =
    "Adaptive pacing requires a positive configured ceiling";
inline constexpr std::string_view kInvalidWaitError = "Invalid reservation wait";

// The longest single admission sleep: a long cooldown is looked at again at least this often.
inline constexpr std::chrono::seconds kLongestAdmissionSleep{60};
// How often adaptive mode looks again while the in-flight limit is reached.
inline constexpr double kInFlightPollSeconds = 0.25;

// One reservation for a request that names `model` (or none), under the connection's configured
// requests per minute `limit` (the ceiling in adaptive mode) and `mode`. A grant enters the start
// in the window and, outside unlimited mode, saves rate.json under the lock; a failed save is
// the error (the start stays in memory). Fails with platform::kCancelledError when the token fires
// while it waits for the scheduler lock.
std::expected<AdmissionDecision, std::string> reserve_slot(
    std::optional<std::string_view> model, std::uint64_t limit, RateState& state,
    AdmissionMode mode, const platform::CancelToken& token,
    const platform::Clock& clock = platform::system_clock());

// How an admission sleeps: until `deadline`, or until `wake` moves past generation `seen`, or
// until the token fires. The production form is WakeSignal::wait_until; tests pass one that
// moves a ManualClock instead of sleeping.
using AdmissionSleep =
    std::function<platform::WakeReason(Instant deadline, platform::WakeSignal& wake,
                                       std::uint64_t seen, const platform::CancelToken& token)>;

// Waits until the request may start, then returns; the caller raises `active` for the time the
// request is in flight. At most `capacity` admissions of the store wait at once (a later one
// fails with kQueueFullError). Requests that name no model take turns through the store's
// admission turn, in arrival order, for the whole wait; model-bound ones do not. Each sleep
// lasts the announced wait, at most a minute, and ends early when a cooldown is recorded. Every
// end without a grant (an error, the queue full, the token fired) counts the admission in
// `canceled`; a grant adds its whole waited milliseconds to `total_queue_ms`.
std::expected<void, std::string> acquire_admission(
    std::optional<std::string_view> model, std::uint64_t limit, std::uint64_t capacity,
    RateState& state, AdmissionMode mode, const platform::CancelToken& token,
    const platform::Clock& clock = platform::system_clock());
std::expected<void, std::string> acquire_admission(std::optional<std::string_view> model,
                                                   std::uint64_t limit, std::uint64_t capacity,
                                                   RateState& state, AdmissionMode mode,
                                                   const platform::CancelToken& token,
                                                   const platform::Clock& clock,
                                                   const AdmissionSleep& sleep);

}  // namespace pellorin::scheduler
