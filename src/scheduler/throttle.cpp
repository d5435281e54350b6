/*
 * Records provider throttles in a rate store under its pacing lock. record_throttle checks the
 * feedback, prunes, derives the model's failure count and delay, decides the scope and stores the
 * model cooldown before saving. For an account scope it then calls record_adaptive_rate_limit,
 * which, like record_rate_limit, goes through apply_retry_after to extend the global cooldown and,
 * given a ceiling, cut adaptive pacing. Every write that reaches the save raises the store's wake
 * signal through WakeOnExit, whether the save succeeds or not.
 */
#include "scheduler/throttle.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "pacing/pacing_clock.hpp"
#include "pacing/wait_seconds.hpp"
#include "platform/error_text.hpp"
#include "platform/saturating.hpp"
#include "scheduler/admission.hpp"

namespace pellorin::scheduler {
namespace {

using platform::fail;
using platform::Json;

// Another model throttled this recently makes an undetermined throttle account-wide.
constexpr std::chrono::seconds kRecentThrottle{60};
// The backoff doubles at most this many times.
constexpr std::uint32_t kMaxDoublings = 20;

// Rejects NaN, infinities and negative values; zero seconds is valid.
bool is_valid_seconds(double seconds) { return std::isfinite(seconds) && seconds >= 0; }

std::expected<void, std::string> check_feedback(std::optional<double> provider_retry_after,
                                                std::string_view model, double base_backoff,
                                                double max_backoff) {
  // Because base_backoff must be at least 0 and at most max_backoff, a negative max_backoff is
  // rejected as well.
  if (model.empty() || !is_valid_seconds(base_backoff) || !std::isfinite(max_backoff) ||
      base_backoff > max_backoff ||
      (provider_retry_after && !is_valid_seconds(*provider_retry_after))) {
    return fail(kInvalidFeedbackError);
  }
  return {};
}

// The failure count of this throttle: kept while the model's cooldown runs, one more once it
// has ended, 1 for a model without an entry.
std::uint32_t failure_count(const PacingState& pacing, std::string_view model, Instant now) {
  const auto entry = pacing.models.find(model);
  // Model entries can be erased by prune_request_window once their cooldown has ended and
  // kModelMemory has passed, so a long-quiet model starts over at 1.
  if (entry == pacing.models.end()) return 1;
  const std::uint32_t failures = entry->second.failures;
  // A throttle that arrives while the cooldown still runs repeats the same count and does not
  // escalate.
  if (entry->second.until > now) return failures;
  return platform::saturating_add(failures, 1);
}

double backoff_seconds(double base_backoff, double max_backoff, std::uint32_t failures) {
  // Example: base 2, max 60. Failures 3 gives 2 doublings, 2·4 = 8 seconds. Failures 10 gives
  // 2·512 = 1024, capped at 60.
  const double doublings = std::min(failures - 1, kMaxDoublings);
  return std::min(base_backoff * std::exp2(doublings), max_backoff);
}

// An undetermined throttle is account-wide when some other model of the store failed less than
// a minute ago (or, by the clock, after now).
bool another_model_throttled_recently(const PacingState& pacing, std::string_view model,
                                      Instant now) {
  // A failed_at later than now counts as recent, so a clock that went backwards never hides
  // another model's throttle.
  return std::ranges::any_of(pacing.models, [&](const auto& entry) {
    const auto& [name, cooldown] = entry;
    return name != model &&
           (cooldown.failed_at > now || now - cooldown.failed_at < kRecentThrottle);
  });
}

struct Scope {
  CooldownScope scope;
  std::string_view reason;
};

// A provider hint decides on its own. Only an undetermined hint looks at the other models' recent
// failures.
Scope decide_scope(ScopeHint hint, const PacingState& pacing, std::string_view model, Instant now) {
  switch (hint) {
    case ScopeHint::kModelLimit:
      return {CooldownScope::kModel, "provider_model_limit"};
    case ScopeHint::kAccountLimit:
      return {CooldownScope::kAccount, "provider_account_limit"};
    case ScopeHint::kUndetermined:
      break;
  }
  if (another_model_throttled_recently(pacing, model, now)) {
    return {CooldownScope::kAccount, "multiple_models_throttled"};
  }
  return {CooldownScope::kModel, "single_model_rejection"};
}

// Raises the store's wake signal when it goes out of scope, so sleeping admissions see a change
// whichever way the record ends after changing the store.
class WakeOnExit {
 public:
  explicit WakeOnExit(platform::WakeSignal& wake) : wake_(wake) {}
  WakeOnExit(const WakeOnExit&) = delete;
  WakeOnExit& operator=(const WakeOnExit&) = delete;
  // Destroyed at the end of the enclosing block, so the notify also runs on the early return after
  // a failed save.
  ~WakeOnExit() { wake_.notify_all(); }

 private:
  platform::WakeSignal& wake_;
};

}  // namespace

std::string_view cooldown_scope_name(CooldownScope scope) {
  switch (scope) {
    case CooldownScope::kAccount:
      return "account";
    case CooldownScope::kModel:
      return "model";
  }
  // Reached only for a value outside the enum; it reports "model".
  return "model";
}

Json to_json(const ThrottleRecord& record) {
  return Json{{"retry_after_seconds", seconds_or_null(record.delay_seconds)},
              {"cooldown_scope", cooldown_scope_name(record.scope)},
              {"scope_reason", record.scope_reason}};
}

std::expected<ThrottleRecord, std::string> record_throttle(
    std::optional<double> provider_retry_after, std::uint64_t ceiling, ScopeHint hint,
    RateState& state, std::string_view model, double base_backoff, double max_backoff,
    const platform::CancelToken& token, const platform::Clock& clock) {
  // A bad argument is reported before the lock is waited for or the store changed.
  if (auto checked = check_feedback(provider_retry_after, model, base_backoff, max_backoff);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const Instant now = clock.monotonic_now();
  Instant until;
  Scope scope{};
  {
    auto pacing = state.pacing.lock(token);
    // A cancelled lock wait ends the record with the cancelled error and leaves the store
    // untouched.
    if (!pacing) return fail(platform::kCancelledError);
    prune_request_window(**pacing, now);

    const std::uint32_t failures = failure_count(**pacing, model, now);
    // A given Retry-After, even 0, replaces the computed backoff entirely.
    const double delay =
        provider_retry_after.value_or(backoff_seconds(base_backoff, max_backoff, failures));
    const auto duration = seconds_to_duration(delay);
    // A delay too large for the duration type or for now plus the delay gives the range error
    // before anything is stored.
    const auto end = duration ? checked_add(now, *duration) : std::nullopt;
    if (!end) return fail(kModelCooldownRangeError);

    scope = decide_scope(hint, **pacing, model, now);
    const auto existing = (*pacing)->models.find(model);
    // Keeps the later end, so a short Retry-After never cuts a longer running cooldown. The
    // failure count and failed_at are still refreshed.
    until = existing == (*pacing)->models.end() ? *end : std::max(existing->second.until, *end);
    (*pacing)->models.insert_or_assign(
        std::string(model), ModelCooldown{.until = until, .failed_at = now, .failures = failures});
    // Declared after the lock guard, so it is destroyed first: admissions are woken as the block
    // closes, just before the lock is released.
    WakeOnExit wake(state.wake);
    if (auto saved = save_rate_state(state, **pacing, now); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }

  // Measured from the stored end, so an earlier, longer cooldown is reported rather than this
  // throttle's own delay.
  const double delay_seconds = to_seconds(until - now);
  if (scope.scope == CooldownScope::kAccount) {
    // Runs after the block has released the lock, since apply_retry_after takes the same lock
    // again. A failure there is returned even though the model cooldown is already saved.
    if (auto global = record_adaptive_rate_limit(state, delay_seconds, ceiling, token, clock);
        !global) {
      return std::unexpected(std::move(global.error()));
    }
  }
  return ThrottleRecord{
      .delay_seconds = delay_seconds, .scope = scope.scope, .scope_reason = scope.reason};
}

std::expected<Json, std::string> record_rate_limit(RateState& state, double retry_after,
                                                   const platform::CancelToken& token,
                                                   const platform::Clock& clock) {
  // No ceiling, so only the global cooldown moves and adaptive pacing is left alone.
  return apply_retry_after(std::nullopt, state, retry_after, token, clock);
}

std::expected<Json, std::string> record_adaptive_rate_limit(RateState& state, double retry_after,
                                                            std::uint64_t ceiling,
                                                            const platform::CancelToken& token,
                                                            const platform::Clock& clock) {
  // A zero ceiling is refused before the store is locked.
  if (ceiling == 0) return fail(kZeroCeilingError);
  return apply_retry_after(ceiling, state, retry_after, token, clock);
}

std::expected<Json, std::string> apply_retry_after(std::optional<std::uint64_t> ceiling,
                                                   RateState& state, double retry_after,
                                                   const platform::CancelToken& token,
                                                   const platform::Clock& clock) {
  // Checked before locking, so invalid input never waits on the lock or touches the store.
  if (!is_valid_seconds(retry_after)) return fail(kInvalidRetryAfterError);
  auto pacing = state.pacing.lock(token);
  if (!pacing) return fail(platform::kCancelledError);
  const Instant now = clock.monotonic_now();
  const auto duration = seconds_to_duration(retry_after);
  const auto end = duration ? checked_add(now, *duration) : std::nullopt;
  if (!end) return fail(kRetryAfterRangeError);

  if (ceiling) {
    // Reads counters without a null check, unlike status_snapshot.
    const std::uint64_t completed = state.counters->completed.load(std::memory_order_relaxed);
    // The adaptive entry is made first, so the cut below always has an entry to lower.
    create_adaptive_entry(**pacing, *ceiling, completed, now);
    // Judged by the global cooldown as it stood before this record.
    cut_adaptive_pacing(**pacing, *ceiling, completed, now);
  }
  // Like the model cooldown, the global cooldown only grows. With 30 seconds left and a
  // Retry-After of 10, it keeps the 30.
  const Instant cooldown_end = std::max((*pacing)->cooldown_until.value_or(now), *end);
  (*pacing)->cooldown_until = cooldown_end;

  WakeOnExit wake(state.wake);
  if (auto saved = save_rate_state(state, **pacing, now); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  // Reports the whole global cooldown, which may be longer than the `retry_after` given.
  return Json{{"ok", true}, {"retry_after_seconds", whole_wait_seconds(cooldown_end - now)}};
}

}  // namespace pellorin::scheduler
