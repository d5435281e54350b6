#include "pacing/pacing_clock.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "platform/saturating.hpp"

namespace pellorin::scheduler {
namespace {

// The age of `then` at `now`; a `then` in the future is age zero.
Instant::duration age(Instant then, Instant now) {
  return now > then ? now - then : Instant::duration::zero();
}

// `at` + `by`, stopping at the clock's last instant instead of overflowing.
Instant saturating_add(Instant at, Instant::duration by) {
  return checked_add(at, by).value_or(Instant::max());
}

// Completions since the last adjustment; a counter below the mark (after a reload) counts none.
std::uint64_t completions_since(const AdaptivePacing& entry, std::uint64_t completed) {
  return completed > entry.completed_at_adjustment ? completed - entry.completed_at_adjustment : 0;
}

void mark_adjusted(AdaptivePacing& entry, std::uint64_t completed, Instant now) {
  entry.adjusted_at = now;
  entry.completed_at_adjustment = completed;
}

// Successful completions that earn the adaptive limit one more request per minute.
constexpr std::uint64_t kCompletionsPerStep = 8;

}  // namespace

std::optional<Instant::duration> seconds_to_duration(double seconds) {
  using Duration = Instant::duration;
  static_assert(std::is_same_v<Duration::rep, std::int64_t>);
  if (!(seconds >= 0)) return std::nullopt;  // negative or NaN
  const double ticks = std::round(seconds * static_cast<double>(Duration::period::den) /
                                  static_cast<double>(Duration::period::num));
  // Below 2^63 ticks every double converts without overflow; infinity and larger fail here.
  if (!(ticks < 9223372036854775808.0)) return std::nullopt;
  return Duration(static_cast<Duration::rep>(ticks));
}

std::optional<Instant> checked_add(Instant at, Instant::duration by) {
  if (by > Instant::duration::zero() && at.time_since_epoch() > Instant::duration::max() - by) {
    return std::nullopt;
  }
  return at + by;
}

double to_seconds(Instant::duration span) { return std::chrono::duration<double>(span).count(); }

Instant::duration spacing_interval(std::uint64_t limit) {
  if (limit == 0) return Instant::duration::max();
  // The gap for a limit of 1 is about 60 seconds, so the fallback only guards unusual clock
  // resolutions.
  return seconds_to_duration(60.0 / static_cast<double>(limit) + 0.05)
      .value_or(Instant::duration::max());
}

void prune_request_window(PacingState& pacing, Instant now) {
  while (!pacing.calls.empty() && age(pacing.calls.front(), now) >= kRequestWindow) {
    pacing.calls.pop_front();
  }
  if (pacing.cooldown_until && now >= *pacing.cooldown_until) pacing.cooldown_until.reset();
  std::erase_if(pacing.models, [now](const auto& entry) {
    const ModelCooldown& cooldown = entry.second;
    return cooldown.until <= now && age(cooldown.failed_at, now) >= kModelMemory;
  });
}

Instant::duration next_request_time(const PacingState& pacing, Instant now, std::uint64_t limit,
                                    AdmissionMode mode) {
  Instant start = pacing.cooldown_until.value_or(now);
  if (mode != AdmissionMode::kUnlimited) {
    if (mode == AdmissionMode::kAdaptive && pacing.adaptive) {
      limit = std::min(limit, pacing.adaptive->rpm);
    }
    if (!pacing.calls.empty()) {
      if (pacing.calls.size() >= limit) {
        start = std::max(start, saturating_add(pacing.calls.front(), kRequestWindow));
      }
      if (mode == AdmissionMode::kPaced || mode == AdmissionMode::kAdaptive) {
        start = std::max(start, saturating_add(pacing.calls.back(), spacing_interval(limit)));
      }
    }
  }
  return start > now ? start - now : Instant::duration::zero();
}

void create_adaptive_entry(PacingState& pacing, std::uint64_t ceiling, std::uint64_t completed,
                           Instant now) {
  if (pacing.adaptive) return;
  pacing.adaptive = AdaptivePacing{
      .rpm = ceiling, .concurrency = 2, .completed_at_adjustment = completed, .adjusted_at = now};
}

void grow_adaptive_pacing(PacingState& pacing, std::uint64_t ceiling, std::uint64_t completed,
                          Instant now) {
  AdaptivePacing& entry = *pacing.adaptive;
  entry.rpm = std::min(entry.rpm, ceiling);
  if (pacing.cooldown_until || age(entry.adjusted_at, now) < kRequestWindow ||
      completions_since(entry, completed) < kCompletionsPerStep) {
    return;
  }
  if (entry.rpm < ceiling) ++entry.rpm;
  // The smallest whole number not below 85 % of the ceiling.
  const std::uint64_t scaled = platform::saturating_mul(ceiling, 85);
  const std::uint64_t threshold = scaled / 100 + (scaled % 100 != 0 ? 1 : 0);
  if (entry.rpm >= threshold) entry.concurrency = 2;
  mark_adjusted(entry, completed, now);
}

void cut_adaptive_pacing(PacingState& pacing, std::uint64_t ceiling, std::uint64_t completed,
                         Instant now) {
  AdaptivePacing& entry = *pacing.adaptive;
  const bool cooldown_running = pacing.cooldown_until && *pacing.cooldown_until > now;
  if (!cooldown_running) {
    entry.rpm =
        std::max<std::uint64_t>(platform::saturating_mul(std::min(entry.rpm, ceiling), 7) / 10, 1);
    entry.concurrency = 1;
  }
  mark_adjusted(entry, completed, now);
}

}  // namespace pellorin::scheduler
