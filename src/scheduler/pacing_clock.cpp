#include "scheduler/pacing_clock.hpp"

#include <algorithm>
#include <cmath>

namespace pellorin::scheduler {
namespace {

// `at` + `by`, stopping at the clock's last instant instead of overflowing.
Instant saturating_add(Instant at, Instant::duration by) {
  if (at.time_since_epoch() > Instant::duration::max() - by) return Instant::max();
  return at + by;
}

// The age of `then` at `now`; a `then` in the future is age zero.
Instant::duration age(Instant then, Instant now) {
  return now > then ? now - then : Instant::duration::zero();
}

}  // namespace

Instant::duration spacing_interval(std::uint64_t limit) {
  using Duration = Instant::duration;
  if (limit == 0) return Duration::max();
  const double seconds = 60.0 / static_cast<double>(limit) + 0.05;
  const double ticks = std::round(seconds * static_cast<double>(Duration::period::den) /
                                  static_cast<double>(Duration::period::num));
  // Below 2^63 ticks every double converts without overflow; the gap for a limit of 1 is about
  // 60 seconds, so this only guards unusual clock resolutions.
  if (!(ticks < 9223372036854775808.0)) return Duration::max();
  return Duration(static_cast<Duration::rep>(ticks));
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

}  // namespace pellorin::scheduler
