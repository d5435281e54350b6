/*
 * Converts Clock readings to Unix time, provides the process's real clock, and a mutex-guarded
 * manual clock whose two readings move together.
 */
#include "platform/clock.hpp"

namespace pellorin::platform {

std::uint64_t Clock::unix_ms() const {
  auto since = system_now().time_since_epoch();
  // A system time before the epoch has a negative count, which is clamped to 0 rather than wrapped
  // by the unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

double Clock::unix_seconds_f64() const {
  // Unlike unix_ms, a time before the epoch gives a negative value here.
  return std::chrono::duration<double>(system_now().time_since_epoch()).count();
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

// Starts at an arbitrary fixed point so tests are repeatable: 2026-01-01T00:00:00Z.
ManualClock::ManualClock()
    : monotonic_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      system_(SystemTime{} + std::chrono::seconds(1767225600)) {}

MonotonicTime ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

SystemTime ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  monotonic_ += by;
  // duration_cast truncates, so when the system clock's period is coarser than nanoseconds,
  // system_ can lag monotonic_ by a fraction of a period.
  system_ += std::chrono::duration_cast<SystemTime::duration>(by);
}

void ManualClock::set_system(SystemTime at) {
  std::lock_guard lock(mutex_);
  system_ = at;
}

}  // namespace pellorin::platform
